// Grayscale calibration and bad-pixel search against the virtual camera: bright and dark scenes
// turned into offsets and gains that even out the chip's gray response, and the sensor's stuck
// pixels found in the short test readout with the chip's readout restored afterwards.
#include <vxtof/epc_api.h>
#include <vxtof/epc_calibration.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "epc_driver_support.h"

namespace {

namespace fs = std::filesystem;
using epctest::EpcTest;

constexpr int kAddr = 32;

class EpcCalibrationGrayTest : public EpcTest {};

TEST_F(EpcCalibrationGrayTest, BrightAndDarkScenesEvenOutTheGrayResponse) {
  vcam::CameraConfig c = quiet_camera(false, vcam::SceneKind::Bright);
  c.scene.noise = 0.5;
  vcam::CameraRef cam = attach(c);
  ASSERT_NE(open_device(), nullptr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(apiCalibrateGrayscale(1), 0);
  ASSERT_TRUE(fs::exists(data_file("grayscale_temp_image.txt")));
  vcam::SceneConfig dark = c.scene;
  dark.kind = vcam::SceneKind::Dark;
  cam.set_scene(dark);
  ASSERT_EQ(apiCalibrateGrayscale(0), 0);
  testing::internal::GetCapturedStdout();

  const int32_t* bright = calculationGetGrayscaleBright();
  const int32_t* darkimg = calculationGetGrayscaleDark();
  const double* gain = calculationGetGrayscaleGains();
  const double* offset = calculationGetGrayscaleOffsets();
  // The chip's gray gain spread and dark offsets, as the scene made them.
  const vcam::Scene scene(dark, c.chip, c.model);
  int checked = 0, off = 0;
  for (int row = 0; row < 240; ++row) {
    for (int col = 0; col < 320; ++col) {
      const int i = row * 320 + col;
      const vcam::GridPixel& px = scene.at(col, row);
      ASSERT_GT(bright[i] - darkimg[i], 100) << i;  // the bright scene is brighter
      EXPECT_DOUBLE_EQ(offset[i], darkimg[i] - 2048.0);
      ++checked;
      // The gain undoes the pixel's own response, and the offset holds its dark level.
      off += std::fabs(gain[i] * px.prnu - gain[0] * scene.at(0, 0).prnu) > 0.01 ||
             std::fabs(offset[i] - px.dsnu - (offset[0] - scene.at(0, 0).dsnu)) > 2.5;
    }
  }
  EXPECT_LT(off, checked / 100);
  // The correction holds the new tables (as the file keeps them) and the file is there.
  EXPECT_NEAR(vxtof::grayscale_gain(1234), gain[1234], 1e-4);
  EXPECT_NEAR(vxtof::grayscale_offset(1234), offset[1234], 1e-2);
  std::ifstream in(data_file("grayscale660_gain_offset_W005_C017.txt"));
  int lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, 2 * 240);
  // The chip stays in the grayscale mode.
  EXPECT_EQ(configGetCurrentMode(), 0);
}

TEST_F(EpcCalibrationGrayTest, SearchFindsTheStuckPixelsAndRestoresTheReadout) {
  vcam::CameraConfig c = quiet_camera(false, vcam::SceneKind::Boxes);
  c.scene.noise = 1.0;
  c.scene.bad_pixels = true;
  vcam::CameraRef cam = attach(c);
  ASSERT_NE(open_device(), nullptr);
  // A readout window of the application's own, and the camera's timing and switches.
  ASSERT_EQ(apiSetROI(10, 309, 8, 101, kAddr), 0);
  const int mode = configGetCurrentMode();
  uint8_t before[256];
  for (int r = 0; r < 256; ++r) before[r] = cam.sensor_register(static_cast<uint8_t>(r));

  testing::internal::CaptureStdout();
  const int found = calibrationSearchBadPixelsWithMin();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(found, static_cast<int>(vcam::bad_pixel_list().size()));
  std::vector<int16_t> values(2 * 320 * 240);
  ASSERT_EQ(apiGetBadPixels(values.data()), 2 * found);
  for (const vcam::BadPixel& b : vcam::bad_pixel_list()) {
    bool listed = false;
    for (int k = 0; k < found; ++k)
      listed |= values[2 * k] == b.col + 4 && values[2 * k + 1] == b.row + 6;
    EXPECT_TRUE(listed) << b.col << "," << b.row;
  }
  std::ifstream in(data_file("calibration/PT02_W005_C017_bad_pixels.txt"));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "4 6");  // the pixel in image row 0, column 0

  for (int r : {0x24, 0xA0, 0xA1, 0xA2, 0xA3, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B})
    EXPECT_EQ(cam.sensor_register(static_cast<uint8_t>(r)), before[r]) << std::hex << r;
  EXPECT_EQ(configGetCurrentMode(), mode);
}

}  // namespace
