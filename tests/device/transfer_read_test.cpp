// Reading stored data back from the virtual camera: piece sizes, byte-identical files, the
// default name, a type without valid data, and faults that must leave an existing file alone.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fixture.h"

namespace {

using vxtest::DeviceTest;
namespace fs = std::filesystem;

// Reads stored data from the virtual camera into files and checks the bytes, the piece requests
// and the files left in the folder. A test puts a pattern in flash with store(), often writes an
// older file with another seed, and then calls vxtof_bin_data_read, so old and new content can be
// told apart. piece_requests() rebuilds the requested lengths from the recorded commands.
// ReadFaultTest swaps in its own log sink to start a fault in the middle of a read.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>((i * 151 + seed * 3 + (i >> 9)) ^ seed);
  return v;
}

void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so existence has
// to be checked with dir_names().
std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

// Names in a folder (the working directory unless given), to see that no temporary file is left
// behind.
std::vector<std::string> dir_names(const fs::path& dir = ".") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t le32(const uint8_t* p) {
  // Lowest byte first: C2 01 00 00 gives 0xC2 + 0x100 = 450.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Works on a low-level device that open_device() does not know about, so this class has to close
// it itself.
class TransferReadTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Must follow the base set-up, which makes the test's own folder the current one. Run earlier,
    // this would delete the contents of the folder the program was started in.
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    cam_ = attach();
    ASSERT_EQ(vxtof_ll_dev_open(&usb_), &usb_) << log_text();
    cam_.clear_commands();
    clear_log();
  }
  void TearDown() override {
    // Closed before the base tear-down clears the bus. A null priv means there is nothing to
    // close, for instance when set-up stopped before the open.
    if (usb_.priv) vxtof_ll_dev_close(&usb_);
    DeviceTest::TearDown();
  }

  void store(uint8_t type, const std::vector<uint8_t>& data) {
    // Valid data with version 3 at address 0x500000, the values the INF line in
    // StoredDataArrivesInPiecesOf450 is checked for.
    cam_.set_flash(type, {true, 3, 0x00500000u, data});
  }

  // Lengths asked for by the payload requests, and whether their unused bytes were 0.
  std::vector<uint32_t> piece_requests(bool* clean) const {
    std::vector<uint32_t> out;
    *clean = true;
    for (const auto& c : cam_.commands()) {
      // Bit 0x80 of the request type marks a transfer towards the host. Skipping those leaves the
      // outgoing half, which carries the length.
      if (c.request != 0xCC || c.value != 17 || (c.request_type & 0x80)) continue;
      // A request of the wrong size is left out of the list and makes clean false, so both results
      // need checking.
      if (c.data.size() != 12) {
        *clean = false;
        continue;
      }
      out.push_back(le32(c.data.data() + 4));
      // The length takes bytes 4 to 7; the other eight must be 0. Once false, clean stays false
      // for the rest of the loop.
      for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) *clean = *clean && c.data[i] == 0;
    }
    return out;
  }

  vcam::CameraRef cam_;
  vxtof_ll_dev_t usb_{};
};

TEST_F(TransferReadTest, StoredDataArrivesInPiecesOf450) {
  struct Case {
    size_t size;
    std::vector<uint32_t> pieces;
  };
  // Full pieces of 450 and then the remainder: 2000 is 4 * 450 + 200, an exact multiple such as
  // 900 has no short piece, and size 0 sends no payload request.
  const Case cases[] = {{900, {450, 450}}, {901, {450, 450, 1}},
                        {450, {450}},      {1, {1}},
                        {0, {}},           {2000, {450, 450, 450, 450, 200}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = pattern(c.size, static_cast<uint32_t>(c.size));
    store(5, data);
    write_file("out.bin", pattern(3000, 1));  // replaced, also by a shorter or empty result
    cam_.clear_commands();
    clear_log();
    ASSERT_EQ(vxtof_bin_data_read(&usb_, 5, "out.bin"), 1) << log_text();
    EXPECT_EQ(read_file("out.bin"), cam_.flash(5).data);
    // Together with the line above, this also shows that reading left the flash content unchanged.
    EXPECT_EQ(read_file("out.bin"), data);
    bool clean = false;
    EXPECT_EQ(piece_requests(&clean), c.pieces);
    EXPECT_TRUE(clean);
    EXPECT_TRUE(logged("[vxtof_bin_data_read] Version:3,type:5, addr:0x500000,data size:" +
                           std::to_string(c.size) + "\n",
                       "INF"))
        << log_text();
    // For size 0 this is the check that out.bin is still there, since read_file() cannot tell an
    // empty file from a missing one.
    EXPECT_EQ(dir_names(), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(TransferReadTest, WithoutANameTheDataGoToCalibBin) {
  const auto data = pattern(1200, 7);
  store(vcam::kCalibDataType, data);
  // The old file is longer than the 1200 bytes read, so a tail left over from it would fail the
  // comparison.
  write_file(data_file("calib.bin"), pattern(5000, 2));
  ASSERT_EQ(vxtof_bin_data_read(&usb_, vcam::kCalibDataType, nullptr), 1) << log_text();
  EXPECT_EQ(read_file(data_file("calib.bin")), data);
  EXPECT_EQ(dir_names(data_dir()), std::vector<std::string>{"calib.bin"});
  EXPECT_TRUE(dir_names().empty());  // nothing in the working directory
}

TEST_F(TransferReadTest, TypeWithoutValidDataReadsNothing) {
  const auto old = pattern(600, 4);
  write_file(data_file("calib.bin"), old);
  // Nothing was stored for type 7; its size is logged as -1 and the call ends before any payload
  // request.
  EXPECT_EQ(vxtof_bin_data_read(&usb_, 7, nullptr), -1);
  EXPECT_TRUE(logged("[vxtof_bin_data_read] No valid data to read, please check\n", "ERR"));
  EXPECT_TRUE(logged("data size:-1\n", "INF")) << log_text();
  EXPECT_EQ(read_file(data_file("calib.bin")), old);
  bool clean = false;
  EXPECT_TRUE(piece_requests(&clean).empty());
}

// A sink that can also act on the camera once a message was logged, for faults that must begin
// after the information query.
class ReadFaultTest : public TransferReadTest {
 protected:
  // Replaces the fixture's sink, so logged() and log_text() get no new messages and seen() must be
  // used. The action runs once, inside the library's log call, which places the fault between the
  // size message and the first piece. It runs with mutex_ held, so it must not log through the
  // library or call seen().
  void on_message(const std::string& text, std::function<void()> action) {
    vxtof::set_log_sink([this, text, action](unsigned, const char* tag, const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::string(tag) + " " + t);
      if (action && !fired_ && t.find(text) != std::string::npos) {
        fired_ = true;
        action();
      }
    });
  }
  bool seen(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool fired_ = false;
};

TEST_F(ReadFaultTest, FailedReadLeavesAnExistingFileUntouched) {
  struct Case {
    const char* what;
    vcam::Faults faults;                               // set before the read
    std::function<void(vcam::CameraRef&)> once_sized;  // applied once the size is known
    const char* message;
    const char* where;
    size_t asked;  // pieces requested, the failed one included
  };
  auto read_fail = [](uint32_t pieces) {
    vcam::Faults f;
    // The number of pieces that still succeed. With 1, the first 450 bytes arrive, the error names
    // byte 450 and two pieces have been requested.
    f.read_fail_after = pieces;
    return f;
  };
  const Case cases[] = {
      {"first piece fails", read_fail(0), nullptr, "[al_get_data_payload] read phase failed\n",
       "Data read failed at byte 0 of 1350, calib.bin not written", 1},
      {"second piece fails", read_fail(1), nullptr, "[al_get_data_payload] read phase failed\n",
       "Data read failed at byte 450 of 1350, calib.bin not written", 2},
      {"last piece fails", read_fail(2), nullptr, "[al_get_data_payload] read phase failed\n",
       "Data read failed at byte 900 of 1350, calib.bin not written", 3},
      {"requests refused",
       {},
       [](vcam::CameraRef& cam) {
         vcam::Faults f;
         f.fail_text = "flash read error";
         f.fail_request = 0xCC;
         cam.set_faults(f);
       },
       "[al_get_data_payload] write phase failed\n",
       "Data read failed at byte 0 of 1350, calib.bin not written",
       1},
      {"camera unplugged",
       {},
       [](vcam::CameraRef& cam) { cam.detach(); },
       "[al_get_data_payload] write phase failed\n",
       "Data read failed at byte 0 of 1350, calib.bin not written",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto old = pattern(700, 9);
    write_file(data_file("calib.bin"), old);
    store(5, pattern(1350, 5));
    cam_.set_faults(c.faults);
    cam_.clear_commands();
    // Both are kept across on_message() calls, so without this reset a later case would not fire
    // its action and could match an earlier case's messages.
    fired_ = false;
    lines_.clear();
    on_message("data size:1350",
               c.once_sized ? [&] { c.once_sized(cam_); } : std::function<void()>());
    EXPECT_EQ(vxtof_bin_data_read(&usb_, 5, nullptr), -1);
    // The action refers to this round's c, so the sink must be gone before the loop moves on.
    vxtof::set_log_sink(nullptr);
    EXPECT_EQ(fired_, c.once_sized != nullptr);
    EXPECT_TRUE(seen(c.message));
    // The default file is named with the data folder it is in.
    std::string where = c.where;
    where.replace(where.find("calib.bin"), 9, data_file("calib.bin").string());
    EXPECT_TRUE(seen("ERR [vxtof_bin_data_read] " + where)) << where;
    EXPECT_EQ(read_file(data_file("calib.bin")), old);
    EXPECT_EQ(dir_names(data_dir()), std::vector<std::string>{"calib.bin"});
    // An unplugged camera needs a new one and a fresh open for later cases. The checks below are
    // skipped because the new camera has neither the recorded commands nor the stored data.
    if (!cam_.attached()) {
      vxtof_ll_dev_close(&usb_);
      cam_ = attach();
      ASSERT_EQ(vxtof_ll_dev_open(&usb_), &usb_);
      continue;
    }
    // Nothing was asked again after the failure, and the stored data are as they were.
    bool clean = false;
    const auto asked = piece_requests(&clean);
    // Parentheses matter here: this is c.asked copies of 450, not a list of two numbers. The size
    // 1350 is 3 * 450, so even the last piece is a full one.
    EXPECT_EQ(asked, std::vector<uint32_t>(c.asked, 450));
    EXPECT_EQ(cam_.flash(5).data, pattern(1350, 5));
    cam_.set_faults({});
  }
}

TEST_F(TransferReadTest, FailedInformationQueryCreatesNoFile) {
  vcam::Faults f;
  f.short_reply = 3;
  cam_.set_faults(f);
  // Valid data are present, so the failure comes from the short reply and not from an empty type.
  store(5, pattern(100, 1));
  EXPECT_EQ(vxtof_bin_data_read(&usb_, 5, "out.bin"), -1);
  EXPECT_TRUE(logged("[al_get_data_info] read phase failed\n", "ERR")) << log_text();
  EXPECT_TRUE(dir_names().empty());
}

TEST_F(TransferReadTest, OutputThatCannotBeCreatedFailsBeforeReading) {
  store(5, pattern(100, 1));
  // The parent folders do not exist. That no piece is requested shows the output is opened before
  // the payload is read.
  EXPECT_EQ(vxtof_bin_data_read(&usb_, 5, "no/such/dir/out.bin"), -1);
  EXPECT_TRUE(logged("[vxtof_bin_data_read] File open failed\n", "ERR")) << log_text();
  bool clean = false;
  EXPECT_TRUE(piece_requests(&clean).empty());
}

}  // namespace
