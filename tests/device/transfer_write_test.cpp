// Writing images into the virtual camera: chunking and CRC as the camera's flash receives them,
// the version check, the waits per data type, the single actions, and the failures that must stop
// a write before it announces anything or before it sends data.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fixture.h"
#include "transfer/transfer_internal.h"
#include "vcam/flash.h"

namespace {

using vxtest::DeviceTest;

// The attached camera reports 5, so a write has to ask for at least 6 to be accepted; 5 itself is
// refused as not newer.
constexpr uint16_t kCameraVersion = 5;

// Repeatable test bytes. The (i >> 8) term breaks the period of 256 that i * 131 alone would have:
// with seed 1, byte 0 is 7 ^ 1 = 6 and byte 256 is 8 ^ 1 = 9. A block stored at the wrong multiple
// of 256 therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) ^ seed);
  return v;
}

// The name is relative, so the file lands in the working directory, where the library is then told
// to find it. Truncating drops what an earlier case wrote, an empty vector gives an existing file
// of length 0, and the stream closes on return, before the library opens the file.
void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts the value together byte by byte, so it works at unaligned places such as offset 2 of a
// chunk header and on any host byte order. Each byte is widened before the shift to keep p[3] <<
// 24 out of signed int.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class TransferWriteTest : public DeviceTest {
 protected:
  void SetUp() override {
    // The order matters: the base fixture comes first, the camera is on the bus before the open
    // looks for it, and the recorded commands and log are cleared last, so that a test sees its
    // own traffic and not that of the open.
    DeviceTest::SetUp();
    vcam::CameraConfig c;
    c.firmware_version = kCameraVersion;  // the version the information query reports
    cam_ = attach(c);
    ASSERT_EQ(vxtof_ll_dev_open(&usb_), &usb_) << log_text();
    // Shrinks the waits after a write, so the 20000 ms for firmware takes about 20 ms here.
    old_scale_ = vxtof::set_transfer_wait_scale(0.001);
    cam_.clear_commands();
    clear_log();
  }
  void TearDown() override {
    vxtof::set_transfer_wait_scale(old_scale_);
    // The device is closed before the base fixture is torn down; a record without an open device
    // is skipped.
    if (usb_.priv) vxtof_ll_dev_close(&usb_);
    DeviceTest::TearDown();
  }

  // OUT data stages of command 0xCC with this action, oldest first.
  std::vector<std::vector<uint8_t>> sent(uint16_t action) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : cam_.commands()) {
      // Bit 0x80 of the request type is the USB direction bit and is set for reads from the
      // camera. Dropping those leaves one entry per OUT stage, even for actions that send a record
      // first and then read a reply.
      if (c.request == 0xCC && c.value == action && !(c.request_type & 0x80)) out.push_back(c.data);
    }
    return out;
  }

  // Runs the camera through announcement and erase up to "ready for data".
  void announce_and_erase(uint8_t type, uint16_t version, uint32_t size) {
    // For type 9, version 6 and size 700 (0x02BC) the record starts 9, 0, 6, 0, 0xBC, 0x02; the
    // initialiser sets the remaining bytes to zero.
    uint8_t ann[VXTOF_DATA_ANNOUNCE_LEN] = {
        type, 0, uint8_t(version), uint8_t(version >> 8), uint8_t(size), uint8_t(size >> 8)};
    ASSERT_EQ(al_data_send_action_info(&usb_, VXTOF_DATA_ACT_ANNOUNCE, ann, nullptr), 1);
    uint8_t ack[VXTOF_DATA_ACK_LEN] = {};
    ASSERT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK, ack), 1);
    EXPECT_EQ(ack[4], VXTOF_DATA_ACK_ANNOUNCED);
    // The size sits one byte after the type here, unlike in the announcement, and bytes 5 and 6
    // hold the chunk length 1018 (0x03FA) as FA 03.
    uint8_t erase[VXTOF_DATA_ERASE_LEN] = {type, uint8_t(size),        uint8_t(size >> 8), 0,
                                           0,    uint8_t(1018 & 0xFF), uint8_t(1018 >> 8)};
    ASSERT_EQ(al_data_send_action_info(&usb_, VXTOF_DATA_ACT_ERASE, erase, nullptr), 1);
    // The erase runs on in the camera after the request has been accepted, so its state is asked
    // for again until it is no longer "erasing". A failed query leaves the helper through the
    // ASSERT instead of looping on.
    do {
      ASSERT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK, ack), 1);
    } while (ack[4] == VXTOF_DATA_ACK_ERASING);
    ASSERT_EQ(ack[4], VXTOF_DATA_ACK_READY);
    // The first four bytes of an acknowledgement are the index of the chunk the camera wants next,
    // 0 before any data.
    ASSERT_EQ(le32(ack), 0u);
  }

  vcam::CameraRef cam_;
  vxtof_ll_dev_t usb_{};
  // Stays 1.0 if SetUp stops before it changes the scale, because TearDown runs and sets this
  // value in that case too.
  double old_scale_ = 1.0;
};

// The lengths in chunks add up to size, which lets the test use them as running offsets into the
// image.
struct ChunkCase {
  size_t size;
  std::vector<uint32_t> chunks;  // data lengths in the order sent
};

TEST_F(TransferWriteTest, ImageArrivesInChunksOf1018WithTheirCrc) {
  // The sizes lie on both sides of the chunk limit: 2036 is exactly 2 * 1018 and must not be
  // followed by an empty third chunk, while 2037 leaves a last chunk of a single byte.
  const std::vector<ChunkCase> cases = {
      {2036, {1018, 1018}}, {2037, {1018, 1018, 1}}, {1, {1}}, {1018, {1018}}, {1019, {1018, 1}}};
  uint16_t version = kCameraVersion + 1;
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.size);
    const auto image = pattern(c.size, static_cast<uint32_t>(c.size));
    write_file("image.bin", image);
    // Without this the chunks, announcements and erase requests of the previous size would be
    // counted again below.
    cam_.clear_commands();
    clear_log();
    ASSERT_EQ(vxtof_bin_data_write(&usb_, 9, version, 0, "image.bin"), 1) << log_text();

    const vcam::FlashImage stored = cam_.flash(9);
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ(stored.version, version);
    EXPECT_EQ(stored.data, image);

    const auto chunks = sent(VXTOF_DATA_ACT_CHUNK);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    size_t off = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& ch = chunks[i];
      // A chunk is a 6-byte header and its data: the CRC in bytes 0 and 1, the length in bytes 2
      // to 5, both low byte first. The last chunk of the 2037-byte image is thus 7 bytes long and
      // gives its length as 1.
      ASSERT_EQ(ch.size(), 6 + c.chunks[i]);
      EXPECT_EQ(le32(ch.data() + 2), c.chunks[i]);
      EXPECT_TRUE(std::equal(ch.begin() + 6, ch.end(), image.begin() + off));
      // The CRC covers the data from byte 6 on and leaves the header out.
      EXPECT_EQ(ch[0] | ch[1] << 8, al_data_calc_crc(ch.data() + 6, uint16_t(c.chunks[i])));
      off += c.chunks[i];
    }
    // Announcement and erase request name the type and the whole size.
    const auto ann = sent(VXTOF_DATA_ACT_ANNOUNCE);
    ASSERT_EQ(ann.size(), 1u);
    // Twelve bytes in all. For the first case, version 6 and 2036 bytes (0x07F4), they begin 9, 0,
    // 6, 0, 0xF4, 0x07, and the rest has to be zero.
    EXPECT_EQ(ann[0],
              (std::vector<uint8_t>{9, 0, uint8_t(version), uint8_t(version >> 8), uint8_t(c.size),
                                    uint8_t(c.size >> 8), 0, 0, 0, 0, 0, 0}));
    const auto erase = sent(VXTOF_DATA_ACT_ERASE);
    ASSERT_EQ(erase.size(), 1u);
    // FA 03 is the chunk length 1018, sent unchanged even when the image is smaller than one
    // chunk.
    EXPECT_EQ(erase[0], (std::vector<uint8_t>{9, uint8_t(c.size), uint8_t(c.size >> 8), 0, 0, 0xFA,
                                              0x03, 0, 0, 0, 0, 0, 0}));
    // The version asked for is that of data type 0.
    const auto info = sent(VXTOF_DATA_ACT_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], std::vector<uint8_t>(16, 0));
    EXPECT_EQ(count_logged("Data transfer finished.", "INF"), 1);
    EXPECT_FALSE(logged("", "ERR")) << log_text();
    ++version;  // the camera's type 0 stays at its version; each write may use a newer one
  }
}

TEST_F(TransferWriteTest, VersionMustBeNewerThanTheCameras) {
  struct Case {
    uint16_t version;
    int result;
    const char* message;
  };
  // In the refusals "Target" is the camera's version and "Now" the one asked for. The message of
  // the accepted case describes the camera's type 0 image, which is why it says 65536 bytes
  // although the file has 100 and the write goes to type 9.
  const Case cases[] = {
      {5, -1, "[vxtof_bin_data_write] Wrong version(Target:5,Now:5)\n"},
      {4, -1, "[vxtof_bin_data_write] Wrong version(Target:5,Now:4)\n"},
      {0, -1, "[vxtof_bin_data_write] Wrong version(Target:5,Now:0)\n"},
      {6, 1, "[vxtof_bin_data_write] Version:5,type:0, addr:0x100000,data size:65536\n"},
  };
  write_file("image.bin", pattern(100, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    cam_.clear_commands();
    clear_log();
    EXPECT_EQ(vxtof_bin_data_write(&usb_, 9, c.version, 0, "image.bin"), c.result);
    EXPECT_TRUE(logged(c.message)) << log_text();
    // Refused before anything is announced.
    EXPECT_EQ(sent(VXTOF_DATA_ACT_ANNOUNCE).size(), c.result == 1 ? 1u : 0u);
  }
}

TEST_F(TransferWriteTest, FinishedWriteResetsAndWaitsByType) {
  struct Case {
    uint8_t type;
    bool reset;
    bool warns;
  };
  // Types 0 and 1 reset the camera and warn, 2 and 3 warn without a reset, and 4 and 9 do neither.
  const Case cases[] = {{0, true, true},  {1, true, true},   {2, false, true},
                        {3, false, true}, {4, false, false}, {9, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    const auto image = pattern(1500, c.type);
    write_file("image.bin", image);
    clear_log();
    // The camera's reset counter runs on through the cases, so each one compares against its value
    // before the write.
    const uint32_t resets = cam_.resets(0);
    ASSERT_EQ(vxtof_ll_firmware_upgrade(&usb_, c.type, kCameraVersion + 1, "image.bin"), 1)
        << log_text();
    EXPECT_EQ(cam_.resets(0) - resets, c.reset ? 1u : 0u);
    EXPECT_EQ(logged("[vxtof_bin_data_write]  * Wait board to reset...\n", "WRN"), c.reset);
    // The dashed line is logged twice per warning, and not at all for the types without a wait.
    EXPECT_EQ(count_logged("[vxtof_bin_data_write] "
                           "----------------------------------------------------------\n",
                           "WRN"),
              c.warns ? 2 : 0);
    EXPECT_EQ(logged("!!! DO NOT RESET or POWER OFF the board until return !!!!\n", "WRN"),
              c.warns);
    // Firmware takes effect with the reset, data images at once.
    EXPECT_EQ(cam_.flash(c.type).data, image);
    // A finished type 0 write leaves the camera at version 6. Every case asks for 6 and is checked
    // against type 0, so the next one would be refused as not newer unless version 5 were put
    // back.
    if (c.type == 0) cam_.set_flash(0, {true, kCameraVersion, 0x100000, pattern(10, 0)});
  }
  // The waits themselves, before scaling.
  EXPECT_EQ(vxtof::transfer_wait_ms(0), 20000u);
  EXPECT_EQ(vxtof::transfer_wait_ms(1), 20000u);
  EXPECT_EQ(vxtof::transfer_wait_ms(2), 7000u);
  EXPECT_EQ(vxtof::transfer_wait_ms(3), 7000u);
  EXPECT_EQ(vxtof::transfer_wait_ms(9), 0u);
}

TEST_F(TransferWriteTest, FailuresBeforeTheAnnouncementSendNothingFurther) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;  // empty with missing: no file at all
    bool missing;
    vcam::Faults faults;
    const char* message;
  };
  // Cuts one byte off the reply: the request still goes out, and the failure appears in the read
  // half of the exchange.
  vcam::Faults short_reply;
  short_reply.short_reply = 1;
  vcam::Faults refused;
  refused.fail_text = "flash locked";
  refused.fail_request = 0xCC;
  // The information query sends a record and then reads the reply, so a refusal is reported for
  // its write phase and a short reply for its read phase. An empty file opens well and therefore
  // gives the general failure message, not the one about opening.
  const Case cases[] = {
      {"no file", {}, true, {}, "[vxtof_bin_data_write] File open failed\n"},
      {"empty file", {}, false, {}, "[vxtof_bin_data_write] data upgrade failed!\n"},
      {"short information reply", pattern(10, 2), false, short_reply,
       "[al_get_data_info] read phase failed\n"},
      {"information refused", pattern(10, 2), false, refused,
       "[al_get_data_info] write phase failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise the file of an earlier case or test would still be there for the case that needs
    // none.
    std::remove("image.bin");
    if (!c.missing) write_file("image.bin", c.file);
    cam_.set_faults(c.faults);
    cam_.clear_commands();
    clear_log();
    // Version 100 is far above the camera's 5, which rules out the version check as the reason for
    // the refusal.
    EXPECT_EQ(vxtof_bin_data_write(&usb_, 9, 100, 0, "image.bin"), -1);
    EXPECT_TRUE(logged(c.message)) << log_text();
    EXPECT_TRUE(sent(VXTOF_DATA_ACT_ANNOUNCE).empty());
    EXPECT_FALSE(cam_.flash(9).valid);
  }
  clear_log();
  // A null name is handled like a file that cannot be opened. The log line before it prints the
  // name as "(null)".
  EXPECT_EQ(vxtof_bin_data_write(&usb_, 9, 100, 0, nullptr), -1);
  EXPECT_TRUE(logged("[vxtof_bin_data_write] name:(null), type:9, version:100\n", "INF"));
  EXPECT_TRUE(logged("[vxtof_bin_data_write] File open failed\n", "INF"));
}

// A library clock that moves on by a tenth of a second whenever it is read: the library's minute
// passes after some hundred readings, however slow or busy the machine, while no single command
// wait (about a second) can run out before its transfer completes.
std::atomic<uint64_t> g_step_clock_ms{0};

// fetch_add returns the time before the step, so the first reading is the stored start value. A
// reading of 1000000100 ms becomes 1000000 s and 100 * 1000 = 100000 us. At 100 ms a reading, 60 s
// take 600 readings.
void stepping_clock(vx_timeval_t* tv) {
  const uint64_t t = g_step_clock_ms.fetch_add(100);
  tv->tv_sec = static_cast<uint32_t>(t / 1000);
  tv->tv_usec = static_cast<uint32_t>(t % 1000 * 1000);
}

TEST_F(TransferWriteTest, EraseThatNeverEndsGivesUpAfterAMinute) {
  const vcam::FlashImage before = cam_.flash(9);
  write_file("image.bin", pattern(3000, 3));
  vcam::Faults f;
  f.erase_stuck = true;
  cam_.set_faults(f);
  g_step_clock_ms.store(1000000000);
  // The clock is shared by the whole library and has to be put back after the write. The check in
  // between is an EXPECT, so the restoring line is reached even when it fails.
  vxtof::set_clock(stepping_clock);
  EXPECT_EQ(vxtof_bin_data_write(&usb_, 9, 6, 0, "image.bin"), -1);
  vxtof::set_clock(nullptr);
  EXPECT_TRUE(logged("[vxtof_bin_data_write] flash erase still running after 60 s\n", "WRN"))
      << log_text();
  EXPECT_TRUE(logged("[vxtof_bin_data_write] DATA ACK failed\n", "ERR"));
  EXPECT_TRUE(logged("[vxtof_bin_data_write] data upgrade failed!\n", "ERR"));
  // This line is logged once the camera is ready for data; its absence shows that the write did
  // not get past the erase.
  EXPECT_FALSE(logged("Download....."));
  // It kept asking the stuck camera for longer than a healthy erase takes, then sent no data.
  EXPECT_EQ(sent(VXTOF_DATA_ACT_ERASE).size(), 1u);
  // Each acknowledgement query starts with an OUT stage, so the number of those stages is the
  // number of queries.
  EXPECT_GT(sent(VXTOF_DATA_ACT_ACK).size(), size_t(vcam::kEraseQueries) + 1);
  EXPECT_TRUE(sent(VXTOF_DATA_ACT_CHUNK).empty());
  EXPECT_EQ(cam_.resets(0), 0u);
  EXPECT_EQ(cam_.flash(9).valid, before.valid);
}

TEST_F(TransferWriteTest, FailureDuringTheChunksNeitherResetsNorWaits) {
  // chunks_sent counts the chunk commands the camera recorded, chunks_accepted those it completed
  // with status 0. They differ when the camera itself refuses the chunk.
  struct Case {
    const char* what;
    vcam::Faults faults;
    bool at_download;  // set once the camera is ready for data, else before the write
    const char* message;
    size_t chunks_sent;
    size_t chunks_accepted;
  };
  vcam::Faults refused;
  refused.fail_text = "flash write error";
  refused.fail_request = 0xCC;
  // The chunk itself gets through; what arrives one byte short is the acknowledgement read after
  // it.
  vcam::Faults short_ack;
  short_ack.short_reply = 1;
  vcam::Faults repeat;
  repeat.ack_fault = vcam::AckFault::Repeat;
  // Chunk indices start at 0. After chunk 3 a correct acknowledgement asks for 4; the repeat asks
  // for 3 again and the skip goes past 4. Both show after four chunks, 0 to 3, have been sent and
  // accepted.
  repeat.ack_fault_chunk = 3;
  vcam::Faults skip = repeat;
  skip.ack_fault = vcam::AckFault::Skip;
  vcam::Faults repeat_first = repeat;
  repeat_first.ack_fault_chunk = 0;
  // The letter in each message tells the steps apart: D for a chunk that could not be sent, C for
  // an acknowledgement that could not be read, A for an index that did not move on and B for one
  // that went too far.
  const Case cases[] = {
      {"chunk refused", refused, true, "[vxtof_bin_data_write] Data transfer failed D.\n", 1, 0},
      {"acknowledgement cut short", short_ack, true,
       "[vxtof_bin_data_write] Data transfer failed C.\n", 1, 1},
      {"acknowledgement repeats chunk 3", repeat, false,
       "[vxtof_bin_data_write] Data transfer failed A.indx3, 3\n", 4, 4},
      {"acknowledgement repeats chunk 0", repeat_first, false,
       "[vxtof_bin_data_write] Data transfer failed A.indx0, 0\n", 1, 1},
      {"acknowledgement skips chunk 4", skip, false,
       "[vxtof_bin_data_write] Data transfer failed B.\n", 4, 4},
  };
  const auto image = pattern(5000, 6);  // five chunks
  write_file("image.bin", image);
  const vcam::FlashImage firmware = cam_.flash(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The information query, announcement and erase use request 0xCC as well. A fault meant for
    // the data phase would stop the write there if it were set from the start.
    cam_.set_faults(c.at_download ? vcam::Faults{} : c.faults);
    cam_.clear_commands();
    // Begins as true for faults that are already set, so the sink leaves them alone and the check
    // after the write holds for both kinds of case.
    std::atomic<bool> fired{!c.at_download};
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink is called while the write logs, so the fault is in place before the first chunk
    // goes out: the refused case counts one chunk sent and none accepted. The mutex is there
    // because log lines can come from more than one thread.
    vxtof::set_log_sink([&](unsigned, const char* tag, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(std::string(tag) + " " + text);
      if (!fired.load() && text.find("] Download.....") != std::string::npos) {
        fired.store(true);
        cam_.set_faults(c.faults);
      }
    });
    const uint32_t resets = cam_.resets(0);
    // Type 0 is the one to test here, as a finished write of it would reset the camera, log the
    // warnings and wait.
    EXPECT_EQ(vxtof_bin_data_write(&usb_, 0, kCameraVersion + 1, 0, "image.bin"), -1);
    // The sink refers to locals of this loop pass, so it has to be gone before they are. After
    // this the lines are also read without the lock.
    vxtof::set_log_sink(nullptr);
    EXPECT_TRUE(fired.load());
    auto seen = [&](const std::string& t) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(t) != std::string::npos; });
    };
    // Lines were stored as tag, space and text, so this search checks the tag together with the
    // message.
    EXPECT_TRUE(seen(std::string("INF ") + c.message));
    EXPECT_TRUE(seen("ERR [vxtof_bin_data_write] data upgrade failed!\n"));
    EXPECT_FALSE(seen("Data transfer finished."));
    EXPECT_FALSE(seen("Wait board to reset"));
    EXPECT_FALSE(seen("DO NOT RESET"));
    EXPECT_EQ(cam_.resets(0), resets);

    // The chunks went in order and stopped at the failure; none was sent again or skipped.
    size_t accepted = 0, n = 0;
    for (const auto& cmd : cam_.commands()) {
      if (cmd.request != 0xCC || cmd.value != VXTOF_DATA_ACT_CHUNK) continue;
      // 5000 bytes are four full chunks and one of 928. Every case fails by the fourth chunk at
      // the latest, so a shorter one must not turn up.
      ASSERT_EQ(cmd.data.size(), 6 + 1018u);
      EXPECT_TRUE(std::equal(cmd.data.begin() + 6, cmd.data.end(), image.begin() + n * 1018))
          << "chunk " << n;
      accepted += cmd.status == 0;
      ++n;
    }
    EXPECT_EQ(n, c.chunks_sent);
    EXPECT_EQ(accepted, c.chunks_accepted);
    // The camera's firmware is what it was: the partial image never takes effect, not even at
    // the next reset.
    EXPECT_EQ(vxtof_ll_dev_reset(&usb_, 0), 1);
    const vcam::FlashImage now = cam_.flash(0);
    EXPECT_EQ(now.version, firmware.version);
    EXPECT_EQ(now.data, firmware.data);
  }
}

TEST_F(TransferWriteTest, CameraRejectsAChunkWithAWrongCrc) {
  const auto image = pattern(700, 4);
  // 700 bytes fit into one chunk, so a single accepted chunk completes the image.
  announce_and_erase(9, 6, 700);
  uint8_t hdr[VXTOF_DATA_CHUNK_HDR_LEN] = {0, 0, uint8_t(700 & 0xFF), uint8_t(700 >> 8), 0, 0};
  const uint16_t crc = al_data_calc_crc(image.data(), 700);
  // Flipping bit 8 leaves the low byte of the CRC right and spoils one bit of the high byte, which
  // the camera has to notice.
  hdr[0] = uint8_t(crc ^ 0x0100);
  hdr[1] = uint8_t((crc ^ 0x0100) >> 8);
  EXPECT_EQ(al_data_send_action_info(&usb_, VXTOF_DATA_ACT_CHUNK, hdr, image.data()), -1);
  EXPECT_TRUE(logged("chunk checksum mismatch", "ERR")) << log_text();
  uint8_t ack[VXTOF_DATA_ACK_LEN] = {};
  ASSERT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK, ack), 1);
  EXPECT_EQ(le32(ack), 0u);  // the camera still wants chunk 0
  EXPECT_FALSE(cam_.flash(9).valid);

  // The same chunk is sent again with the right CRC and without a new announcement or erase: the
  // refusal left the camera waiting for chunk 0.
  hdr[0] = uint8_t(crc);
  hdr[1] = uint8_t(crc >> 8);
  EXPECT_EQ(al_data_send_action_info(&usb_, VXTOF_DATA_ACT_CHUNK, hdr, image.data()), 1);
  ASSERT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK, ack), 1);
  // The next index is 1, and as the announced 700 bytes have arrived, the flash now holds the
  // image.
  EXPECT_EQ(le32(ack), 1u);
  EXPECT_EQ(cam_.flash(9).data, image);
}

TEST_F(TransferWriteTest, SingleActionsRefuseWhatIsNoAction) {
  const std::vector<uint8_t> data(2000, 0x5A);
  // Puts the length into bytes 2 to 4 and leaves the CRC at 0. For 0x10000 those bytes are 0, 0,
  // 1, so a length taken from the low 16 bits alone would read as 0.
  auto chunk_hdr = [](uint32_t n) {
    return std::vector<uint8_t>{0, 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0};
  };
  struct Case {
    const char* what;
    uint8_t action;
    std::vector<uint8_t> record;
    const uint8_t* chunk;
  };
  // The chunk limits are tried from both sides, 0 and 1019. The claim of 65536 bytes is longer
  // than the 2000-byte buffer, so it must be refused before the data is read.
  const Case cases[] = {
      {"unknown action", 2, std::vector<uint8_t>(16, 0), nullptr},
      {"read-back action", VXTOF_DATA_ACT_PAYLOAD, std::vector<uint8_t>(16, 0), nullptr},
      {"empty chunk", VXTOF_DATA_ACT_CHUNK, chunk_hdr(0), data.data()},
      {"chunk above 1018", VXTOF_DATA_ACT_CHUNK, chunk_hdr(1019), data.data()},
      {"huge chunk", VXTOF_DATA_ACT_CHUNK, chunk_hdr(0x10000), data.data()},
      {"chunk without data", VXTOF_DATA_ACT_CHUNK, chunk_hdr(10), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(al_data_send_action_info(&usb_, c.action, c.record.data(), c.chunk), -1);
  }
  EXPECT_EQ(al_data_send_action_info(&usb_, VXTOF_DATA_ACT_ANNOUNCE, nullptr, nullptr), -1);
  uint8_t dst[16] = {};
  // Reading an action it does not know returns 1, where sending one returns -1. In both cases
  // nothing reaches the camera, as the next check shows for all the calls so far.
  EXPECT_EQ(al_data_read_action_info(&usb_, 9, dst), 1);
  EXPECT_TRUE(cam_.commands().empty());

  // The short acknowledgement reads 9 bytes; the camera's state names the announcement.
  uint8_t ann[VXTOF_DATA_ANNOUNCE_LEN] = {9, 0, 6, 0, 10};
  ASSERT_EQ(al_data_send_action_info(&usb_, VXTOF_DATA_ACT_ANNOUNCE, ann, nullptr), 1);
  EXPECT_TRUE(logged("[al_data_send_action_info] type = 9, version = 6, size = 10\n", "INF"));
  // Fills the buffer with a marker so that a write past the ninth byte can be seen.
  std::memset(dst, 0xEE, sizeof dst);
  ASSERT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK_SHORT, dst), 1);
  EXPECT_EQ(dst[4], VXTOF_DATA_ACK_ANNOUNCED);
  EXPECT_EQ(dst[9], 0xEE);  // nothing beyond the 9 bytes
}

TEST_F(TransferWriteTest, AcknowledgementPhasesReportWhichHalfFailed) {
  uint8_t dst[VXTOF_DATA_ACK_LEN] = {};
  vcam::Faults f;
  f.fail_text = "busy flash";
  f.fail_request = 0xCC;
  cam_.set_faults(f);
  // The two halves give different results: 0 when the request could not be sent, -1 when the reply
  // did not arrive whole.
  EXPECT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK, dst), 0);
  EXPECT_TRUE(logged("[al_data_read_action_info] Write phase failed\n", "ERR")) << log_text();
  // Clears the refusal first; with it still set the write phase would fail again and the short
  // reply would not be reached.
  f = {};
  f.short_reply = 2;
  cam_.set_faults(f);
  EXPECT_EQ(al_data_read_action_info(&usb_, VXTOF_DATA_ACT_ACK, dst), -1);
  EXPECT_TRUE(logged("[al_data_read_action_info] Read phase failed\n", "ERR")) << log_text();
}

TEST_F(TransferWriteTest, ImageFileCheck) {
  const auto image = pattern(3000, 9);
  write_file("image.bin", image);
  write_file("empty.bin", {});
  uint32_t size = 0;
  EXPECT_EQ(al_data_build_file_buffer("image.bin", &size), 1);
  EXPECT_EQ(size, 3000u);
  EXPECT_TRUE(logged("[al_data_build_file_buffer] Loading data image file:image.bin\n", "INF"));
  // The log ends with the length and the first byte of the file as two hex digits. With seed 9
  // that byte is 63 ^ 9 = 54, so the text is "3000,36".
  EXPECT_TRUE(logged("[al_data_build_file_buffer] File read ok,3000," +
                     std::string(1, "0123456789abcdef"[image[0] >> 4]) +
                     std::string(1, "0123456789abcdef"[image[0] & 15]) + "\n"))
      << log_text();
  EXPECT_TRUE(logged("[al_data_build_file_buffer] Data image file loaded.\n"));
  // An empty file is no image, whatever the size output held before.
  clear_log();
  // A value other than 0 beforehand proves that the call itself sets the size to 0.
  size = 1234;
  EXPECT_EQ(al_data_build_file_buffer("empty.bin", &size), -1);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(logged("[al_data_build_file_buffer] Data image file loading failed.\n"));
  clear_log();
  size = 77;
  // A missing file gives the same -1 as an empty one, but without the "loading failed" line, which
  // belongs to files that could be opened.
  EXPECT_EQ(al_data_build_file_buffer("missing.bin", &size), -1);
  EXPECT_FALSE(logged("failed"));
  EXPECT_EQ(al_data_build_file_buffer(nullptr, &size), -1);
}

TEST_F(TransferWriteTest, PublicCallsNeedAnOpenDevice) {
  write_file("image.bin", pattern(10, 5));
  vxtof_dev_t* closed = new_record();
  EXPECT_EQ(vxtof_firmware_upgrade(closed, 9, 6, "image.bin"), -1);
  EXPECT_EQ(vxtof_data_download(nullptr, "image.bin", 9, 6, 0), -1);
  EXPECT_EQ(vxtof_data_upload(closed, 9, "out.bin"), -1);
  EXPECT_TRUE(logged("[vxtof_firmware_upgrade] Wrong params\n", "DBG"));
  EXPECT_TRUE(logged("[vxtof_data_download] Wrong params\n", "DBG"));
  EXPECT_TRUE(logged("[vxtof_data_upload] Wrong params\n", "DBG"));
  // A refused call must not leave the record marked as busy.
  EXPECT_EQ(closed->busy, 0);
  EXPECT_TRUE(cam_.commands().empty());
}

}  // namespace

namespace {

// Does not open the camera in SetUp as the fixture above does, because this test opens it through
// the public call.
class TransferDeviceTest : public DeviceTest {};

TEST_F(TransferDeviceTest, PublicCallsWriteAndReadBackThroughAnOpenDevice) {
  vcam::CameraConfig c;
  c.firmware_version = kCameraVersion;
  auto cam = attach(c);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr) << log_text();
  const auto image = pattern(2500, 11);
  write_file("image.bin", image);

  // The device is busy while the call works on it, and free again afterwards.
  std::atomic<int> busy_inside{-1};
  // Notes the busy flag at a log line written in the middle of each call. The flag is a plain byte
  // in the record, so it is read through atomic_ref in case another thread changes it.
  vxtof::set_log_sink([&](unsigned, const char*, const std::string& text) {
    if (text.find("] Get info") != std::string::npos) {
      busy_inside.store(std::atomic_ref<uint8_t>(dev->busy).load());
    }
  });
  // This fixture does not shorten the waits itself; with the scale, the 7000 ms for type 3 become
  // about 7 ms.
  const double old_scale = vxtof::set_transfer_wait_scale(0.001);
  EXPECT_EQ(vxtof_data_download(dev, "image.bin", 3, kCameraVersion + 1, 0xDEADBEEF), 1);
  EXPECT_EQ(busy_inside.load(), 1);
  EXPECT_EQ(dev->busy, 0);
  EXPECT_EQ(cam.flash(3).data, image);

  // Back to "not seen", so that the value noted during the download cannot pass for the upload.
  busy_inside.store(-1);
  EXPECT_EQ(vxtof_data_upload(dev, 3, "back.bin"), 1);
  EXPECT_EQ(busy_inside.load(), 1);
  EXPECT_EQ(dev->busy, 0);
  std::ifstream f("back.bin", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), image);

  // Writing type 3 as version 6 did not change type 0, which still reports 5, so asking for 5 is
  // refused. The failing path has to free the device as well.
  EXPECT_EQ(vxtof_firmware_upgrade(dev, 9, kCameraVersion, "image.bin"), -1);  // not newer
  EXPECT_EQ(dev->busy, 0);
  vxtof::set_transfer_wait_scale(old_scale);
  // The sink holds references to busy_inside and dev and must be removed before they go out of
  // scope.
  vxtof::set_log_sink(nullptr);
}

}  // namespace
