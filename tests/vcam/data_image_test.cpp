// The data image actions of command 0xCC: information, announcement, erase, checked chunks
// with their acknowledgements, read-back, and when a new image takes effect.
#include <cstring>

#include "support/usb.h"
#include "vcam/calib_package.h"
#include "vcam/flash.h"

namespace {

using vt::CameraTest;

// Drives the image transfer of command 0xCC from the host side through h_ and compares the outcome
// with what cam_ holds in its flash. A write has to go in order: announce, erase, poll
// acknowledgements until the erase is over, then send chunks, each confirmed by the number of the
// next one wanted. Reading back starts with an information request, which picks the image and sets
// the read position to its start. The fixture wraps the single actions, so that tests can either
// run a whole write or break the sequence at a chosen point.
constexpr uint32_t kChunk = 1018;

// The defaults mark a missing or short reply: neither value is one the tests expect, and a status
// of 0xFF also ends the loops that poll while the status is 4.
struct Ack {
  uint32_t next = 0xFFFFFFFF;
  uint8_t status = 0xFF;
};

class DataImage : public CameraTest {
 protected:
  struct Info {
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0, address = 0;
  };

  // A reply of the wrong size leaves the size at 0, which makes read_back return no data. For a
  // type with nothing stored the camera reports 0xFFFFFFFF instead.
  Info info(uint8_t type) {
    std::vector<uint8_t> req(16, 0);
    req[0] = type;
    const auto r = vt::ask(h_, 0xCC, 0, req, 16);
    Info i;
    if (r.size() != 16) return i;
    i.type = r[0];
    i.version = vt::get16(&r[2]);
    i.size = vt::get32(&r[4]);
    i.address = vt::get32(&r[8]);
    return i;
  }

  // Status is 3 once an image is announced, 4 while the erase runs and 1 when chunks are accepted.
  // The next field counts chunks from 0, so it equals the number taken so far.
  Ack ack() {
    const auto r = vt::ask(h_, 0xCC, 4, std::vector<uint8_t>(13, 0), 13);
    Ack a;
    if (r.size() == 13) {
      a.next = vt::get32(&r[0]);
      a.status = r[4];
    }
    return a;
  }

  bool announce(uint8_t type, uint16_t version, uint32_t size) {
    std::vector<uint8_t> v{type, 0};
    vt::put16(v, version);
    vt::put32(v, size);
    vt::put32(v, 0);
    return vt::run(h_, 0xCC, 1, v);
  }

  // Size must equal the announced one, otherwise the camera refuses and stays in the announced
  // state.
  bool erase(uint8_t type, uint32_t size) {
    std::vector<uint8_t> v{type};
    vt::put32(v, size);
    vt::put32(v, kChunk);
    vt::put32(v, 0);
    return vt::run(h_, 0xCC, 7, v);
  }

  // The checksum covers the data alone, not the length field. Six bytes of header and a full chunk
  // of 1018 make 1024 bytes. With break_crc the lowest checksum bit is flipped, so that the data
  // itself stays intact.
  bool chunk(const uint8_t* data, uint32_t n, bool break_crc = false) {
    std::vector<uint8_t> v;
    vt::put16(v, uint16_t(vcam::crc16(data, n) ^ (break_crc ? 1 : 0)));
    vt::put32(v, n);
    v.insert(v.end(), data, data + n);
    return vt::run(h_, 0xCC, 6, v);
  }

  // The host side of a whole write, as the library drives it; false at the first surprise.
  bool write(uint8_t type, uint16_t version, const std::vector<uint8_t>& img) {
    const uint32_t size = uint32_t(img.size());
    if (!announce(type, version, size)) return false;
    Ack a = ack();
    if (a.next != 0 || a.status != 3) return false;
    if (!erase(type, size)) return false;
    int erasing = 0;
    while ((a = ack()).status == 4) ++erasing;
    // At least one acknowledgement must have shown the erase in progress; a camera that was ready
    // at once would fail here.
    if (erasing == 0 || a.next != 0 || a.status != 1) return false;
    // Rounds up: 2036 bytes give 2 full chunks, 2037 give 3, the last holding a single byte.
    const uint32_t chunks = (size + kChunk - 1) / kChunk;
    for (uint32_t c = 0; c < chunks;) {
      const uint32_t n = std::min(kChunk, size - c * kChunk);
      if (!chunk(img.data() + c * kChunk, n)) return false;
      a = ack();
      if (a.next != c + 1) return false;
      c = a.next;
    }
    return true;
  }

  // The request carries only a length, low byte first in bytes 4 and 5 (450 is 194 and 1). It
  // names neither type nor offset, so info() must come first, and the camera advances the position
  // by itself.
  std::vector<uint8_t> read_back(uint8_t type, uint32_t piece = 450) {
    const Info i = info(type);
    std::vector<uint8_t> data;
    for (uint32_t left = i.size; left > 0;) {
      const uint32_t n = std::min(piece, left);
      std::vector<uint8_t> req(12, 0);
      req[4] = uint8_t(n);
      req[5] = uint8_t(n >> 8);
      const auto r = vt::ask(h_, 0xCC, 17, req, uint16_t(n));
      if (r.size() != n) return {};
      data.insert(data.end(), r.begin(), r.end());
      left -= n;
    }
    return data;
  }
};

// One chunk further on, the values are shifted by 1018 * 7 modulo 256 = 214, so swapped or
// repeated chunks show up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
  return v;
}

TEST_F(DataImage, InformationPerType) {
  const Info fw = info(0);
  EXPECT_EQ(fw.type, 0);
  EXPECT_EQ(fw.version, 0x0102);
  EXPECT_GT(fw.size, 0u);
  const Info calib = info(vcam::kCalibDataType);
  EXPECT_EQ(calib.size, cam_.flash(vcam::kCalibDataType).data.size());
  EXPECT_EQ(info(9).size, 0xFFFFFFFFu);  // nothing stored
  vcam::Faults f;
  f.no_calibration = true;
  cam_.set_faults(f);
  EXPECT_EQ(info(vcam::kCalibDataType).size, 0xFFFFFFFFu);
}

TEST_F(DataImage, DataImageWrittenAndReadBack) {
  // Covers one lone byte, exactly two chunks, one byte more than that, and a last chunk of 928
  // bytes. The seed changes with the size, so an image left from the round before cannot pass.
  for (size_t size : {size_t(1), size_t(2036), size_t(2037), size_t(5000)}) {
    SCOPED_TRACE(size);
    const auto img = pattern(size, uint8_t(size));
    ASSERT_TRUE(write(9, 3, img));
    // Data types other than firmware take effect as soon as the last chunk arrived.
    const vcam::FlashImage stored = cam_.flash(9);
    EXPECT_TRUE(stored.valid);
    EXPECT_EQ(stored.version, 3);
    EXPECT_EQ(stored.data, img);
    EXPECT_EQ(read_back(9), img);
  }
}

TEST_F(DataImage, FirmwareTakesEffectAtTheNextReset) {
  const auto img = pattern(3000, 1);
  ASSERT_TRUE(write(0, 0x0200, img));
  EXPECT_EQ(info(0).version, 0x0102);
  ASSERT_TRUE(vt::run(h_, 0xC0, 0, {0, 0, 0, 0}));
  EXPECT_EQ(info(0).version, 0x0200);
  EXPECT_EQ(cam_.flash(0).data, img);
}

TEST_F(DataImage, NewCalibrationPackageIsWhatTheCameraReportsAndSends) {
  // 1044 is 4 * 256 + 20, which keeps the 20-byte remainder by which a host splits off the
  // parameter block.
  const auto pkg = vcam::make_calib_package({{vcam::calib_record_name(17), pattern(1044, 5)}}, 7);
  ASSERT_FALSE(pkg.empty());
  ASSERT_TRUE(write(vcam::kCalibDataType, 7, pkg));
  const auto p8 = vt::param_get(h_, {8});
  ASSERT_EQ(p8.size(), 1u);
  EXPECT_EQ(p8[0][0], 1);
  EXPECT_EQ(vt::get32(&p8[0][3]), 7u);
  EXPECT_EQ(vt::get32(&p8[0][7]), pkg.size());
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(0, {9})}));
  ASSERT_TRUE(vt::capture_start(h_));
  const auto frames = vt::capture(h_, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, pkg);
}

TEST_F(DataImage, ReadBackInPiecesContinuesWhereTheLastEnded) {
  const auto whole = cam_.flash(0).data;
  const auto pieces = read_back(0, 450);
  EXPECT_EQ(pieces, whole);
  // Asking beyond the end fails with a text.
  info(0);
  std::vector<uint8_t> req(12, 0);
  req[4] = 0x00;
  req[5] = 0x10;  // 4096 bytes
  // Takes all whole pieces of 4096 bytes, so that the request after the loop must cross the end,
  // whatever the image size is.
  for (size_t got = 0; got + 4096 <= whole.size(); got += 4096) {
    ASSERT_EQ(vt::ask(h_, 0xCC, 17, req, 4096).size(), 4096u);
  }
  EXPECT_TRUE(vt::ask(h_, 0xCC, 17, req, 4096).empty());
  EXPECT_EQ(vt::status(h_).text, "read beyond end of data");
}

TEST_F(DataImage, BadChunkIsRefusedAndAskedForAgain) {
  const auto img = pattern(3000, 9);
  ASSERT_TRUE(announce(9, 1, 3000));
  ASSERT_EQ(ack().status, 3);
  ASSERT_TRUE(erase(9, 3000));
  while (ack().status == 4) {
  }
  ASSERT_TRUE(chunk(img.data(), kChunk));
  EXPECT_EQ(ack().next, 1u);
  EXPECT_FALSE(chunk(img.data() + kChunk, kChunk, /*break_crc=*/true));
  EXPECT_EQ(vt::status(h_).text, "chunk checksum mismatch");
  EXPECT_EQ(ack().next, 1u);
  // The checksum is right this time; the length alone gets the chunk refused, and chunk 1 is still
  // the one wanted.
  EXPECT_FALSE(chunk(img.data() + kChunk, 100));  // a chunk must be full but the last
  EXPECT_EQ(ack().next, 1u);
  ASSERT_TRUE(chunk(img.data() + kChunk, kChunk));
  ASSERT_TRUE(chunk(img.data() + 2 * kChunk, 3000 - 2 * kChunk));
  const Ack a = ack();
  EXPECT_EQ(a.next, 3u);
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(cam_.flash(9).data, img);
}

TEST_F(DataImage, OutOfOrderActionsFail) {
  EXPECT_FALSE(erase(9, 100));  // nothing announced
  EXPECT_EQ(vt::status(h_).text, "no image announced");
  const auto img = pattern(100, 0);
  EXPECT_FALSE(chunk(img.data(), 100));
  EXPECT_EQ(vt::status(h_).text, "not ready for data");
  EXPECT_FALSE(announce(9, 1, 0));
  EXPECT_FALSE(announce(9, 1, 64u << 20));
  ASSERT_TRUE(announce(9, 1, 100));
  EXPECT_FALSE(erase(9, 101));  // does not match the announcement
  EXPECT_EQ(ack().status, 3);
  EXPECT_FALSE(cam_.flash(9).valid);
}

// Chunks are sent by hand because write() gives up on an unexpected number. After chunk 1 the
// right answer is 2; Repeat says 1 and Skip says 3.
TEST_F(DataImage, AcknowledgementNamesAWrongNextChunkOnce) {
  struct Case {
    vcam::AckFault fault;
    uint32_t said;  // what the acknowledgement after chunk 1 names
  };
  const Case cases[] = {{vcam::AckFault::Repeat, 1}, {vcam::AckFault::Skip, 3}};
  const auto img = pattern(3 * kChunk + 10, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    vcam::Faults f;
    f.ack_fault = c.fault;
    f.ack_fault_chunk = 1;
    cam_.set_faults(f);
    ASSERT_TRUE(announce(9, 1, uint32_t(img.size())));
    ASSERT_EQ(ack().status, 3);
    ASSERT_TRUE(erase(9, uint32_t(img.size())));
    while (ack().status == 4) {
    }
    ASSERT_TRUE(chunk(img.data(), kChunk));
    EXPECT_EQ(ack().next, 1u);
    ASSERT_TRUE(chunk(img.data() + kChunk, kChunk));
    const Ack wrong = ack();
    EXPECT_EQ(wrong.next, c.said);
    EXPECT_EQ(wrong.status, 1);
    // Once only: the camera took chunk 1 and wants chunk 2, and says so from now on.
    EXPECT_EQ(cam_.faults().ack_fault, vcam::AckFault::None);
    EXPECT_EQ(ack().next, 2u);
    ASSERT_TRUE(chunk(img.data() + 2 * kChunk, kChunk));
    ASSERT_TRUE(chunk(img.data() + 3 * kChunk, 10));
    EXPECT_EQ(ack().next, 4u);
    EXPECT_EQ(cam_.flash(9).data, img);
  }
}

TEST_F(DataImage, StuckEraseNeverGetsReadyForData) {
  vcam::Faults f;
  f.erase_stuck = true;
  cam_.set_faults(f);
  const auto img = pattern(100, 2);
  ASSERT_TRUE(announce(9, 1, 100));
  ASSERT_EQ(ack().status, 3);
  ASSERT_TRUE(erase(9, 100));
  // Polls four times kEraseQueries, so an erase that is merely slow by that count would be
  // noticed.
  for (int i = 0; i < 4 * vcam::kEraseQueries; ++i) {
    const Ack a = ack();
    ASSERT_EQ(a.status, 4) << i;
    ASSERT_EQ(a.next, 0u);
  }
  EXPECT_FALSE(chunk(img.data(), 100));
  EXPECT_EQ(vt::status(h_).text, "not ready for data");
  // Cleared, the erase goes on to its end.
  cam_.set_faults({});
  while (ack().status == 4) {
  }
  ASSERT_TRUE(chunk(img.data(), 100));
  EXPECT_EQ(ack().next, 1u);
  EXPECT_EQ(cam_.flash(9).data, img);
}

TEST_F(DataImage, ReadBackFailsAfterNPieces) {
  const auto whole = cam_.flash(0).data;
  vcam::Faults f;
  f.read_fail_after = 2;
  cam_.set_faults(f);
  // Selects the image and makes sure that four pieces fit, so the refusals below come from the
  // fault and not from the end of the data.
  ASSERT_GT(info(0).size, 4 * 450u);
  std::vector<uint8_t> req(12, 0);
  req[4] = 450 & 0xFF;
  req[5] = 450 >> 8;
  std::vector<uint8_t> got;
  for (int i = 0; i < 2; ++i) {
    const auto r = vt::ask(h_, 0xCC, 17, req, 450);
    ASSERT_EQ(r.size(), 450u) << i;
    got.insert(got.end(), r.begin(), r.end());
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(vt::ask(h_, 0xCC, 17, req, 450).empty());
    EXPECT_EQ(vt::status(h_).text, "flash read error");
  }
  EXPECT_EQ(cam_.faults().read_fail_after, 0u);
  // The failed replies did not move the read position.
  cam_.set_faults({});
  const auto r = vt::ask(h_, 0xCC, 17, req, 450);
  got.insert(got.end(), r.begin(), r.end());
  // Had a failed request advanced the position, the third piece would not be bytes 900 to 1349.
  EXPECT_EQ(got, std::vector<uint8_t>(whole.begin(), whole.begin() + 3 * 450));
}

}  // namespace
