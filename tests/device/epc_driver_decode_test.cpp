// The EPC driver against the virtual camera: frame information, distance and gray decode with
// their failures, undistortion, lens parameters, the frame-valid flag and the filter calls.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "epc_driver_support.h"

namespace {

using epctest::EpcTest;
using epctest::frame_info;
using epctest::kH;
using epctest::kN;
using epctest::kW;

// Below 65300 a value scales as v / 30000 * range, so with a range of 12.5 m 15000 gives 6.25 and
// even 65299 still gives 27.2079. From 65300 on the expected result is v / 1000 whatever the
// range, which keeps a code such as 65400 recognisable as 65.4 in the distance image.
TEST(EpcConversion, PhasesBecomeMetresAndCodesStayReadable) {
  struct Case {
    uint16_t v;
    float m;
  } cases[] = {{30000, 12.5f}, {15000, 6.25f}, {0, 0.0f},        {65300, 65.3f},
               {65400, 65.4f}, {65500, 65.5f}, {65299, 27.2079f}};
  for (const Case& c : cases) EXPECT_NEAR(vxtof::epc_phase_to_metres(c.v, 12.5f), c.m, 1e-3) << c.v;
}

TEST(EpcConversion, AutoExposureStepFollowsTheSaturation) {
  // The rows sit on the edges of the steps. 20 still gives 10 while 20.5 gives 20, and 1000 is
  // capped at 90. A ratio equal to the threshold (5) already steps by 10. Below the threshold the
  // count in high decides: 3 with 600 gives 10, with 100 gives 0. A ratio of 0 gives no step even
  // with 600.
  struct Case {
    float r;
    uint16_t threshold;
    uint32_t high;
    int step;
  } cases[] = {{20, 5, 0, 10},  {20.5f, 5, 0, 20}, {95, 5, 0, 90}, {45, 5, 0, 40},  {5, 5, 0, 10},
               {3, 5, 600, 10}, {3, 5, 100, 0},    {0, 5, 600, 0}, {1000, 5, 0, 90}};
  for (const Case& c : cases) {
    EXPECT_EQ(vxtof::epc_ae_step(c.r, c.threshold, c.high), c.step) << c.r << " " << c.high;
  }
}

class EpcDecodeTest : public EpcTest {
 protected:
  // Opens a camera without a calibration package. A gtest ASSERT needs a void function, so the
  // check here only records the failure and each caller has to assert the pointer again before
  // using it.
  vxtof_dev_t* open_quiet(vcam::SceneKind kind = vcam::SceneKind::FlatWall) {
    cam_ = attach(quiet_camera(false, kind));
    vxtof_dev_t* dev = open_device();
    EXPECT_NE(dev, nullptr);
    return dev;
  }
  vcam::CameraRef cam_;
};

TEST_F(EpcDecodeTest, CapturedFrameGivesMetresAndAmplitudes) {
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  vxtof_frame_info_t fi{};
  std::vector<uint8_t> raw = capture(dev, &fi);
  EXPECT_EQ(fi.width, kW);
  EXPECT_EQ(fi.height, kH);
  EXPECT_EQ(fi.frame_format, 2);
  // 8 bytes for each of the 320 x 240 pixels make the 614400 bytes that the length checks of the
  // next test quote.
  EXPECT_EQ(fi.bytes_per_pixel, 8);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 1);

  // The images start at -1, a value no decoded pixel should have, so a gray pixel left unwritten
  // would fail the minimum check below.
  std::vector<float> dist(kN, -1.0f), gray(kN, -1.0f);
  EXPECT_EQ(vxtof_frame_get_distance(dev, dist.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  // The frame information may be left out: with a null pointer the call must still decode all kN
  // pixels.
  EXPECT_EQ(vxtof_frame_get_gray(dev, gray.data(), kN, raw.data(), fi.frame_size, nullptr), kN);
  std::vector<float> sorted = dist;
  // nth_element puts the median at kN / 2 without sorting the rest. It works on a copy because it
  // reorders its input, and the median keeps a few outlying pixels from deciding the result.
  std::nth_element(sorted.begin(), sorted.begin() + kN / 2, sorted.end());
  // A 2 m wall; without calibration the camera reads a few centimetres long.
  EXPECT_NEAR(sorted[kN / 2], 2.0f, 0.15f);
  EXPECT_GT(*std::min_element(gray.begin(), gray.end()), 0.0f);
  // This call names no device; it decodes for the camera that is open at the moment and answers 0
  // once that is closed, as the filter test checks.
  EXPECT_EQ(vxtof_raw2dist(dist.data(), kN, raw.data(), fi.frame_size), kN);
}

TEST_F(EpcDecodeTest, WrongLengthsAndFormatsFail) {
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  vxtof_frame_info_t fi{};
  std::vector<uint8_t> raw = capture(dev, &fi);
  std::vector<float> out(kN);

  // One byte less than the frame information promises is refused before the decoder is reached,
  // hence the different function name in the log.
  EXPECT_EQ(vxtof_frame_get_distance(dev, out.data(), kN, raw.data(), fi.frame_size - 1, &fi), 0u);
  EXPECT_TRUE(
      logged("[_vxtof_frame_get_float32] raw frame length too small: datalen=614399, "
             "frlen=614400"));
  // The source is complete here, so the call gets as far as the decoder, which finds room for only
  // (76800 - 1) * 4 = 307196 bytes. This failure also clears the frame-valid flag.
  EXPECT_EQ(vxtof_frame_get_distance(dev, out.data(), kN - 1, raw.data(), fi.frame_size, &fi), 0u);
  EXPECT_TRUE(logged("[epc_frame_decode] wrong data len: src=614400, dst=307196", "ERR"));
  EXPECT_EQ(epc_adapater_get_frame_valid(), 0);

  // Information and data now agree on 614399 bytes, so the first length check passes and the
  // decoder's own has to catch it. The log is cleared because the previous case already left a
  // "wrong data len" line.
  vxtof_frame_info_t short_info = fi;
  short_info.frame_size = 8 * kN - 1;
  clear_log();
  EXPECT_EQ(vxtof_frame_get_gray(dev, out.data(), kN, raw.data(), 8 * kN - 1, &short_info), 0u);
  EXPECT_TRUE(logged("wrong data len: src=614399"));
  EXPECT_TRUE(logged("[_vxtof_frame_get_float32] raw frame decode to 2 failed: -1"));

  for (uint16_t format : {8, 171, 3}) {
    vxtof_frame_info_t other = fi;
    other.frame_format = format;
    // Set to 1 before each format, so that the 0 read afterwards can only come from this refused
    // decode.
    epc_adapater_set_frame_valid(1);
    EXPECT_EQ(vxtof_frame_get_distance(dev, out.data(), kN, raw.data(), fi.frame_size, &other), 0u)
        << format;
    EXPECT_EQ(epc_adapater_get_frame_valid(), 0) << format;
  }
  EXPECT_TRUE(logged("[epc_frame_decode] Calibration data frame,size:614400", "INF"));
  // An unknown kind through the driver table.
  vxtof_driver_t* row = row_of(dev);
  // The driver table takes the size of the destination in bytes, kN * 4, where the public calls
  // take a number of floats.
  EXPECT_EQ(row->ops->frame_decode(row, out.data(), kN * 4, 3, raw.data(), fi.frame_size, &fi), -1);
  // A frame whose size does not fit its width and height gets no information.
  vx_frame_hdr_t hdr{};
  hdr.frame_len = kN * 8 + 2;
  hdr.frame_format = 2;
  vxtof_frame_info_t got{};
  // A width that is not 0 beforehand shows that a refused header clears the information instead of
  // leaving old values in it.
  got.width = 7;
  EXPECT_EQ(row->ops->frame_get_info(row, &got, &hdr), 0);
  EXPECT_EQ(got.width, 0u);
  // With format 171 a length far below that of a distance image is accepted and handed on
  // unchanged as frame_size.
  hdr.frame_len = 4096;
  hdr.frame_format = 171;
  EXPECT_EQ(row->ops->frame_get_info(row, &got, &hdr), 1);
  EXPECT_EQ(got.frame_size, 4096u);
}

TEST_F(EpcDecodeTest, GrayFrameGivesOnlyAGrayImage) {
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  const vxtof_frame_info_t fi = frame_info(0, kW, kH, 1);
  // One 16-bit value per pixel, between 2048 and 2147, in place of the 8 bytes per pixel of a
  // distance frame.
  const std::vector<uint8_t> raw =
      epctest::raw_frame(1, kN, [](uint32_t, uint32_t i) { return uint16_t(2048 + i % 100); });
  std::vector<float> out(kN, -1.0f);
  EXPECT_EQ(vxtof_frame_get_gray(dev, out.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v >= 0 && v < 65536; }));
  // Raised first so that the refused distance decode is what takes it down.
  epc_adapater_set_frame_valid(1);
  EXPECT_EQ(vxtof_frame_get_distance(dev, out.data(), kN, raw.data(), fi.frame_size, &fi), 0u);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 0);
}

TEST_F(EpcDecodeTest, UndistortionKeepsTheImageSizeAndFillsOutside) {
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  vxtof_frame_info_t fi{};
  std::vector<uint8_t> raw = capture(dev, &fi);
  // The -1 marks pixels that were never written: a pixel whose source lies outside the image must
  // be filled too, not skipped.
  std::vector<float> plain(kN), undist(kN, -1.0f);
  ASSERT_EQ(vxtof_frame_get_distance(dev, plain.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  ASSERT_EQ(vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0), 1);
  ASSERT_EQ(vxtof_frame_get_distance(dev, undist.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  EXPECT_NE(plain, undist);
  EXPECT_TRUE(std::none_of(undist.begin(), undist.end(), [](float v) { return v < 0; }));

  // Other sizes: undistorted when the lens map divides them, as they are otherwise; 4N always.
  struct Case {
    uint32_t w, h;
    bool undistorted;
  } cases[] = {{160, 120, true}, {300, 200, false}};
  for (const Case& c : cases) {
    const uint32_t n = c.w * c.h;
    // The small frame is simply the first small.frame_size bytes of the full capture, not a scaled
    // picture. That is enough, since only the two decodes of the same bytes are compared.
    vxtof_frame_info_t small = frame_info(2, c.w, c.h);
    std::vector<float> on(n, -1.0f), off(n, -1.0f);
    EXPECT_EQ(vxtof_frame_get_distance(dev, on.data(), n, raw.data(), small.frame_size, &small), n);
    vxtof_filter_disable(dev, VXTOF_FILTER_UNDISTORT);
    EXPECT_EQ(vxtof_frame_get_distance(dev, off.data(), n, raw.data(), small.frame_size, &small),
              n);
    // Switched on again because the next case begins with the filtered decode.
    vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0);
    EXPECT_EQ(on != off, c.undistorted) << c.w;
    EXPECT_TRUE(std::none_of(on.begin(), on.end(), [](float v) { return v < 0; })) << c.w;
  }
}

// The temporary image of the undistortion is taken once and kept: frame after frame, distance
// and gray, smaller images too, the results stay those of the first frame. Without memory for it
// the frame comes out as it is, with a warning.
TEST_F(EpcDecodeTest, UndistortionKeepsItsTemporaryImage) {
  // Static, so that the lambda can reach them without a capture.
  static std::atomic<int> calls{0};
  static std::atomic<bool> fail{false};
  vxtof::epc_set_float_alloc([](size_t n) -> float* {
    ++calls;
    return fail ? nullptr : new float[n]();
  });
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  vxtof_frame_info_t fi{};
  std::vector<uint8_t> raw = capture(dev, &fi);
  std::vector<float> plain(kN), first(kN), again(kN), gray(kN), gray_again(kN);
  ASSERT_EQ(vxtof_frame_get_distance(dev, plain.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  ASSERT_EQ(vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0), 1);
  // Counting starts after the plain decode, so the total covers the undistorted frames alone.
  calls = 0;
  ASSERT_EQ(vxtof_frame_get_distance(dev, first.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  ASSERT_EQ(vxtof_frame_get_gray(dev, gray.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  // The small frames alternate with full ones: 160 * 120 values fit into the image taken for kN,
  // so neither the change of size nor the way back may allocate again.
  vxtof_frame_info_t small = frame_info(2, 160, 120);
  std::vector<float> half(160 * 120);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        vxtof_frame_get_distance(dev, half.data(), 160 * 120, raw.data(), small.frame_size, &small),
        160u * 120u);
    ASSERT_EQ(vxtof_frame_get_distance(dev, again.data(), kN, raw.data(), fi.frame_size, &fi), kN);
    ASSERT_EQ(vxtof_frame_get_gray(dev, gray_again.data(), kN, raw.data(), fi.frame_size, &fi), kN);
    EXPECT_EQ(again, first) << i;
    EXPECT_EQ(gray_again, gray) << i;
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(first, plain);
  vxtof_dev_close(dev);

  // Set between two sessions, because the first one already holds its image and would not ask for
  // memory again.
  fail = true;
  dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0), 1);
  std::vector<float> fallback(kN);
  EXPECT_EQ(vxtof_frame_get_distance(dev, fallback.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  EXPECT_EQ(fallback, plain);
  EXPECT_TRUE(logged("no memory for undistortion", "WRN"));
  fail = false;
}

TEST_F(EpcDecodeTest, LensParametersScaleWithTheImageSize) {
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  vxtof_driver_t* row = row_of(dev);
  vx_calib_len_param_t lens{};
  // Centre and focal lengths are the 640x480 values halved. At 160x120 they halve once more: cx
  // goes from 162.00372 to 81.00186.
  ASSERT_EQ(row->ops->lens_param_get(row, &lens, 320, 240), 1);
  EXPECT_NEAR(lens.cx, 162.00372, 1e-9);
  EXPECT_NEAR(lens.cy, 110.054925, 1e-9);
  EXPECT_NEAR(lens.fx, 319.331685, 1e-9);
  EXPECT_NEAR(lens.fy, 319.25846, 1e-9);
  EXPECT_DOUBLE_EQ(lens.k1, -0.27313);
  ASSERT_EQ(row->ops->lens_param_get(row, &lens, 160, 120), 1);
  EXPECT_NEAR(lens.cx, 81.00186, 1e-9);
  EXPECT_EQ(lens.width, 160);
  // 300 does not divide 640, and a width or height of 0 gives no usable scale; all three sizes
  // must answer 0.
  for (auto [w, h] : {std::pair{300, 200}, {0, 240}, {320, 0}}) {
    EXPECT_EQ(row->ops->lens_param_get(row, &lens, w, h), 0) << w << "x" << h;
  }
  EXPECT_TRUE(
      logged("[epc_lens_param_get] lens param not match the frame size: lens: 640x480, "
             "frame: 300x200",
             "WRN"));
}

TEST_F(EpcDecodeTest, PointCloudFromTheDriverLens) {
  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  std::vector<float> img(kN, 1.0f), pts(3 * kN);
  EXPECT_EQ(vxtof_frame_get_pcl(dev, pts.data(), 3 * kN, img.data(), kN, kW, kH, nullptr), kN);
  // Pixel (162, 110) sits next to the principal point: Z close to 1 - 20e-6 * fx.
  const float* p = &pts[3 * (110 * kW + 162)];
  EXPECT_NEAR(p[2], 0.993613f, 1e-5);
  // 300x200 fits neither the kN distances passed in nor the lens, so no point is produced.
  EXPECT_EQ(vxtof_frame_get_pcl(dev, pts.data(), 3 * kN, img.data(), kN, 300, 200, nullptr), 0u);
}

TEST_F(EpcDecodeTest, FilterCallsAndFrameValidOutsideTheDriver) {
  // Without an open camera the frame-valid flag reads 1 and cannot be changed.
  EXPECT_EQ(g_vx_dev, nullptr);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
  epc_adapater_set_frame_valid(0);  // no camera: nothing to change
  EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
  // The filter calls tell three cases apart: -1 for no device, 0 for a driver that cannot filter,
  // 1 for a request accepted.
  EXPECT_EQ(vxtof_filter_enable(nullptr, VXTOF_FILTER_UNDISTORT, nullptr, 0), -1);
  EXPECT_EQ(vxtof_filter_disable(nullptr, VXTOF_FILTER_UNDISTORT), -1);

  vxtof_dev_t* dev = open_quiet();
  ASSERT_NE(dev, nullptr);
  // Bare numbers such as 9 and 2 are answered with 1 as well, so that answer alone does not prove
  // a filter works. The amplitude limit is therefore read back after a decode.
  EXPECT_EQ(vxtof_filter_disable(dev, 9), 1);
  EXPECT_EQ(vxtof_filter_enable(dev, 2, nullptr, 0), 1);
  const uint32_t amp = 100;
  EXPECT_EQ(vxtof_filter_enable(dev, VXTOF_FILTER_MIN_AMP, const_cast<uint32_t*>(&amp), 4), 1);
  vxtof_frame_info_t fi{};
  std::vector<uint8_t> raw = capture(dev, &fi);
  std::vector<float> out(kN);
  ASSERT_EQ(vxtof_frame_get_distance(dev, out.data(), kN, raw.data(), fi.frame_size, &fi), kN);
  EXPECT_EQ(apiGetMinAmplitude(), 100);
  vxtof_dev_close(dev);
  EXPECT_EQ(vxtof_raw2gray(out.data(), kN, raw.data(), fi.frame_size), 0u);
  EXPECT_EQ(vxtof_frame_get_gray(dev, out.data(), kN, raw.data(), fi.frame_size, &fi), 0u);
}

TEST_F(EpcDecodeTest, DriverWithoutFiltersAnswersZero) {
  vcam::CameraConfig c = quiet_camera(false);
  // The product name decides which driver is bound. This one offers neither filters nor a lens, so
  // the filter calls answer 0 and there is no point cloud.
  c.product = "VXTOF-T0-320x240";
  attach(c);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0), 0);
  EXPECT_EQ(vxtof_filter_disable(dev, VXTOF_FILTER_UNDISTORT), 0);
  std::vector<float> img(kN, 1.0f), pts(3 * kN);
  EXPECT_EQ(vxtof_frame_get_pcl(dev, pts.data(), 3 * kN, img.data(), kN, kW, kH, nullptr), 0u);
  EXPECT_TRUE(logged("[vxtof_frame_get_pcl] Cannot generate PCL: no lens parameter in driver."));
}

TEST_F(EpcDecodeTest, FailedStartUpLeavesEveryOperationHarmless) {
  vcam::CameraRef cam = attach(quiet_camera(false));
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // The chip information cannot be read: the start-up (and so init) fails.
  vcam::Faults f;
  // The fault is set only after the camera has opened normally; init is then called a second time
  // through the driver table to make the start-up fail.
  f.fail_text = "no";
  f.fail_request = 0xC0;
  cam.set_faults(f);
  vxtof_driver_t* row = row_of(dev);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->ops->init(row, dev), 0);
  EXPECT_TRUE(logged("[epc_init] epc_adapter_init failed!", "ERR"));
  EXPECT_EQ(row->priv, nullptr);
  // The camera answers again from here on, so the refusals below come from the missing driver
  // state (priv is null) and not from the bus.
  cam.set_faults(vcam::Faults{});

  std::vector<uint8_t> raw(kN * 8);
  std::vector<float> out(kN);
  vxtof_frame_info_t fi = frame_info(2);
  EXPECT_EQ(vxtof_frame_get_distance(dev, out.data(), kN, raw.data(), fi.frame_size, &fi), 0u);
  EXPECT_EQ(vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0), 0);
  EXPECT_EQ(vxtof_filter_disable(dev, VXTOF_FILTER_UNDISTORT), 0);
  vx_frame_hdr_t hdr{};
  hdr.frame_len = kN * 8;
  // With priv null each operation has to return its own failure value instead of using the state:
  // 0 for the frame information and the calibration names, -1 for loading a calibration or a
  // configuration.
  EXPECT_EQ(row->ops->frame_get_info(row, &fi, &hdr), 0);
  EXPECT_EQ(row->ops->calib_load(row, nullptr, 0, 2), -1);
  EXPECT_EQ(row->ops->config_reload(row, nullptr, 5, 2), -1);
  EXPECT_EQ(row->ops->calib_names_get(row, &dev->calib_names[0], 0), 0);
}

}  // namespace
