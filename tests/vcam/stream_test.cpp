// The camera's frame stream read through raw bulk transfers and cut by the stream parser:
// distance frames that decode to the scene, gray frames, the calibration package frame, pacing,
// and the stream faults.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/usb.h"
#include "vcam/render.h"

namespace {

using vt::CameraTest;

// Checks what the virtual camera sends on bulk endpoint 0x81, from decoded distances to damaged,
// lost and missing frames. Each test starts capture on the fixture's fresh camera and reads either
// through vt::capture, which feeds the stream parser, or with libusb_bulk_transfer directly where
// the transfer result itself matters. cam_ and h_ are two ends of one device: faults, pacing and
// the sent-frame count go through cam_, host traffic through h_. Settings that must shape the
// first frame are made before capture starts.
class Stream : public CameraTest {};

// The index i counts 16-bit samples, not bytes, and is not checked, so callers must first
// establish the frame's length.
uint16_t sample(const vt::Frame& f, size_t i) { return vt::get16(&f.data[2 * i]); }

TEST_F(Stream, DistanceFramesDecodeToTheScene) {
  ASSERT_TRUE(vt::capture_start(h_));
  const auto frames = vt::capture(h_, 2);
  ASSERT_EQ(frames.size(), 2u);
  const vt::Frame& f = frames[1];
  const int w = f.hdr.width, h = f.hdr.height;
  ASSERT_EQ(f.hdr.frame_format, 2);
  ASSERT_EQ(w, cam_.frame_width());
  ASSERT_EQ(h, cam_.frame_height());
  // Four planes of two bytes per pixel: a 320 x 240 frame would hold 614400 bytes. This also keeps
  // the plane offsets used below inside the data.
  ASSERT_EQ(f.hdr.frame_len, size_t(w) * h * 8);
  EXPECT_GT(int16_t(f.hdr.temp1), 200);
  EXPECT_GT(int16_t(f.hdr.temp2), 200);
  // The cast lets the 16-bit index wrap: from 65535 to 0 still counts as a step of 1.
  EXPECT_EQ(uint16_t(frames[1].hdr.frame_idx - frames[0].hdr.frame_idx), 1);

  // Four DCS planes in raw order; the phase of (DCS2 - DCS0, DCS3 - DCS1) is the distance, up to
  // the camera's system phase. Plain math here, not the library's pipeline.
  const std::vector<float> truth = cam_.truth_distance();
  const double range = cam_.range_m();
  const double system_phase = vcam::ModelParams{}.system_phase;
  const size_t n = size_t(w) * h;
  std::vector<double> errors;
  for (int row = 0; row < h; row += 3) {
    for (int col = 0; col < w; col += 3) {
      // The planes are in raw order while truth runs row by row, so the image position is mapped
      // first. One index serves all four planes, which lie n samples apart.
      const size_t i = vcam::raw_index_of(col, row, w, h / 2);
      const double d0 = sample(f, i), d1 = sample(f, n + i), d2 = sample(f, 2 * n + i),
                   d3 = sample(f, 3 * n + i);
      // One clipped sample is enough to bend the phase, so the pixel is skipped if any of the four
      // sits at either end of the 12-bit range.
      if (std::max({d0, d1, d2, d3}) >= 4095 || std::min({d0, d1, d2, d3}) <= 0) continue;
      if (std::hypot(d2 - d0, d3 - d1) < 100) continue;  // too dark to trust
      // A full turn is 30000 units. With d2 - d0 = 0 and d3 - d1 = 500 the angle is a quarter
      // turn, which gives 7500 before the system phase is added.
      double p = std::atan2(d3 - d1, d2 - d0) / (2 * M_PI) * 30000.0 + system_phase;
      // fmod keeps the sign of its argument, so two whole turns are added first: -7500 becomes
      // 52500 and then 22500.
      p = std::fmod(p + 60000.0, 30000.0);
      errors.push_back(std::abs(p / 30000.0 * range - truth[size_t(row) * w + col]));
    }
  }
  // The loops visit about one pixel in nine, and more than half of those must survive. It also
  // ensures that the median below has elements to work on.
  ASSERT_GT(errors.size(), n / 9 / 2);  // most of the image is usable
  // The median ignores a minority of large errors, such as pixels whose phase wrapped to the other
  // end of the range.
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.10);
}

TEST_F(Stream, ImagingModeZeroGivesGrayFrames) {
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(10, {0})}));
  ASSERT_TRUE(vt::capture_start(h_));
  const auto frames = vt::capture(h_, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.frame_format, 0);
  // One plane of two bytes per pixel, a quarter of a distance frame of the same size.
  EXPECT_EQ(frames[0].hdr.frame_len, size_t(frames[0].hdr.width) * frames[0].hdr.height * 2);
}

TEST_F(Stream, UploadModeSendsExactlyOnePackageFrame) {
  const auto info = vt::param_get(h_, {8});
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[0][0], 1);
  // Bytes 7 to 10 of parameter 8 announce the size of the package frame; the frame header is held
  // to it below.
  const uint32_t fsize = vt::get32(&info[0][7]);
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(0, {9})}));
  vcam::set_time_scale(200.0);
  ASSERT_TRUE(vt::capture_start(h_));
  // Two frames are requested so that an unwanted second one would show. Timed-out reads count
  // towards the 40, which ends the wait.
  const auto frames = vt::capture(h_, 2, 40, nullptr, fsize + 64);
  ASSERT_EQ(frames.size(), 1u);  // the second never comes: the reads time out
  const vt::Frame& f = frames[0];
  EXPECT_EQ(f.hdr.frame_format, 171);
  ASSERT_EQ(f.hdr.frame_len, fsize);
  ASSERT_GE(f.data.size(), 17u);
  EXPECT_NE(f.data[0], 0);
  EXPECT_EQ(f.data[2], 1);
  const uint32_t zip_len = vt::get32(&f.data[11]);
  // Must hold before libarchive gets the pointer, because it reads straight from f.data.
  ASSERT_LE(17u + zip_len, f.data.size());

  // The archive holds this chip's record: the parameter block, then whole 320 x 240 images.
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_memory(a, f.data.data() + 17, zip_len), ARCHIVE_OK);
  archive_entry* e = nullptr;
  bool found = false;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (std::string(archive_entry_pathname(e)) != "calib_and_param_017.bin") continue;
    found = true;
    std::vector<uint8_t> rec;
    char buf[65536];
    la_ssize_t r;
    while ((r = archive_read_data(a, buf, sizeof(buf))) > 0) rec.insert(rec.end(), buf, buf + r);
    // An image takes 153600 bytes, which is 600 x 256, so the remainder is the parameter block
    // alone: 153600 + 20 bytes leave 20.
    const size_t param = rec.size() % 256;
    EXPECT_TRUE(param == 16 || param == 20) << param;
    EXPECT_GT(rec.size(), param);
    EXPECT_EQ((rec.size() - param) % (320 * 240 * 2), 0u);
  }
  // Without this, an archive lacking the record would pass, since the checks in the loop would not
  // run.
  EXPECT_TRUE(found);
  archive_read_free(a);
  // The camera's own count also rules out a second frame that was sent but not delivered by the
  // parser.
  EXPECT_EQ(cam_.frames_sent(), 1u);
}

TEST_F(Stream, StopEndsTheStream) {
  vcam::set_time_scale(200.0);
  ASSERT_TRUE(vt::capture_start(h_));
  // Proves that the stream was running, so the silence after the stop is the stop's doing.
  ASSERT_EQ(vt::capture(h_, 1).size(), 1u);
  ASSERT_TRUE(vt::capture_stop(h_));
  std::vector<uint8_t> buf(131072);
  // Starts at -1 so that the final 0 must have been written by the transfer.
  int got = -1;
  EXPECT_EQ(libusb_bulk_transfer(h_, 0x81, buf.data(), int(buf.size()), &got, 500),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(got, 0);
}

TEST_F(Stream, FramesTheHostDidNotReadAreLost) {
  // The fixture leaves the camera unthrottled; a fixed rate is needed for elapsed time to mean a
  // number of frames.
  cam_.set_fps(30);
  vcam::set_time_scale(100.0);
  ASSERT_TRUE(vt::capture_start(h_));
  const auto first = vt::capture(h_, 1);
  ASSERT_EQ(first.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // 3 s of bus time, unread
  const auto later = vt::capture(h_, 1);
  ASSERT_EQ(later.size(), 1u);
  // Three seconds at 30 frames per second make about 90 frames, so a gap above 10 leaves wide room
  // for timing jitter.
  EXPECT_GT(uint16_t(later[0].hdr.frame_idx - first[0].hdr.frame_idx), 10);
}

// The member pointer lets one test body set any of the fault flags and read the same one back.
struct Damage {
  const char* name;
  bool vcam::Faults::*flag;
  bool parser_notices;  // the header chain breaks: the parser discards bytes
};

class StreamDamage : public CameraTest, public ::testing::WithParamInterface<Damage> {
 protected:
  // SetUp attaches the camera with this result, so the limit is in place before the first packet.
  // Starting from the base config keeps its frame rate and noise.
  vcam::CameraConfig config() const override {
    vcam::CameraConfig c = CameraTest::config();
    c.max_payload = 200000;  // several packets per frame, so a packet index can jump
    return c;
  }
};

TEST_P(StreamDamage, HitsOneFrameAndTheStreamRecovers) {
  vcam::Faults f;
  f.*(GetParam().flag) = true;
  cam_.set_faults(f);
  ASSERT_TRUE(vt::capture_start(h_));
  vx_stream_state_t st{};
  const auto frames = vt::capture(h_, 3, 400, &st);
  ASSERT_EQ(frames.size(), 3u);                    // later frames arrive whole
  EXPECT_FALSE(cam_.faults().*(GetParam().flag));  // one-shot damage cleared itself
  if (GetParam().parser_notices) {
    EXPECT_GT(st.bytes_discarded, 0u);
  } else {
    // Inverted payload bytes leave the headers intact; the samples leave the 12-bit range.
    EXPECT_EQ(st.bytes_discarded, 0u);
    const auto& d = frames[0].data;
    bool wild = false;
    // A 12-bit sample with both bytes inverted lands far above 4095: 0x0123 becomes 0xFEDC, or
    // 65244.
    for (size_t i = 0; i + 1 < d.size(); i += 2) wild |= vt::get16(&d[i]) > 4095;
    EXPECT_TRUE(wild);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamDamage,
    ::testing::Values(Damage{"Corrupt", &vcam::Faults::stream_corrupt, false},
                      Damage{"Drop", &vcam::Faults::stream_drop, true},
                      Damage{"Insert", &vcam::Faults::stream_insert, true},
                      Damage{"BadChecksum", &vcam::Faults::stream_bad_checksum, true},
                      Damage{"IndexJump", &vcam::Faults::stream_index_jump, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stream, PeriodicDamageKeepsHitting) {
  vcam::Faults f;
  f.stream_bad_checksum = true;
  f.damage_every = 2;
  cam_.set_faults(f);
  ASSERT_TRUE(vt::capture_start(h_));
  vx_stream_state_t st{};
  const auto frames = vt::capture(h_, 6, 400, &st);
  EXPECT_EQ(frames.size(), 6u);
  EXPECT_TRUE(cam_.faults().stream_bad_checksum);
  // Six good frames have at least five damaged ones between them, hence 11.
  EXPECT_GE(cam_.frames_sent(), 11u);  // every second frame was lost on the way
}

TEST_F(Stream, BulkFaults) {
  vcam::set_time_scale(200.0);
  ASSERT_TRUE(vt::capture_start(h_));
  std::vector<uint8_t> buf(131072);
  int got = 0;
  vcam::Faults f;
  f.bulk_stall = true;
  cam_.set_faults(f);
  EXPECT_EQ(libusb_bulk_transfer(h_, 0x81, buf.data(), int(buf.size()), &got, 500),
            LIBUSB_ERROR_PIPE);
  // Starts from cleared faults so that the stall does not carry over into the timeout check.
  f = {};
  f.bulk_timeout = true;
  cam_.set_faults(f);
  EXPECT_EQ(libusb_bulk_transfer(h_, 0x81, buf.data(), int(buf.size()), &got, 500),
            LIBUSB_ERROR_TIMEOUT);
  cam_.set_faults({});
  // No libusb_clear_halt comes before this read, so clearing the faults must be enough to get data
  // flowing again.
  EXPECT_EQ(libusb_bulk_transfer(h_, 0x81, buf.data(), int(buf.size()), &got, 500), 0);
  EXPECT_GT(got, 0);
}

TEST_F(Stream, UnplugAfterSomeFrames) {
  vcam::Faults f;
  f.unplug_after_frames = 2;
  cam_.set_faults(f);
  ASSERT_TRUE(vt::capture_start(h_));
  std::vector<uint8_t> buf(131072);
  int got = 0, r = 0;
  // The first error ends the loop, and a timeout would too, so the check on r below is what tells
  // an unplug from silence.
  for (int i = 0; i < 100 && r == 0; ++i) {
    r = libusb_bulk_transfer(h_, 0x81, buf.data(), int(buf.size()), &got, 500);
  }
  EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_FALSE(cam_.attached());
  EXPECT_EQ(cam_.frames_sent(), 2u);
}

}  // namespace
