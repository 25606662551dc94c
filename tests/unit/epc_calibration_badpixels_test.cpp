// Bad-pixel search on a pushed gray frame (the window around the dark level), and the reader of
// the list file.
#include <gtest/gtest.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_pru.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/pru.h"
#include "tests/common/epc_fixtures.h"

namespace {

namespace fs = std::filesystem;

const char kList[] = "calibration/PT02_W005_C017_bad_pixels.txt";

class EpcCalibrationBadPixels : public vxtest::EpcScratchTest {
 protected:
  void prepare() override {
    configSetPartType(2);
    configSetWaferID(5);
    configSetChipID(17);
    pruInit();
  }
};

TEST_F(EpcCalibrationBadPixels, WindowAroundTheDarkLevelIsGood) {
  // A frame of the search geometry at the dark level, with the window's edges and the values
  // just outside it at four samples of the first plane.
  std::vector<uint16_t> raw(320 * 240 * 4, 2048);
  raw[10] = 2000;
  raw[20] = 2096;
  raw[30] = 1999;
  raw[40] = 2097;
  vx_epc_raw_image_t image{};
  image.frame_info.frame_size = static_cast<uint32_t>(raw.size() * 2);
  image.data = raw.data();
  pruSetImage(&image);
  ASSERT_FALSE(fs::exists("calibration"));
  testing::internal::CaptureStdout();  // the register bridge says that no camera is bound
  EXPECT_EQ(calibrationSearchBadPixelsWithMin(), 2);
  testing::internal::GetCapturedStdout();
  std::vector<int16_t> values(2 * 320 * 240);
  EXPECT_EQ(calibrationGetBadPixels(values.data()), 4);
}

TEST_F(EpcCalibrationBadPixels, ListReader) {
  struct Case {
    const char* content;
    int result;
    std::vector<int16_t> values;
  } cases[] = {
      {"", 0, {}},
      {"4 6\n323 245\n", 4, {4, 6, 323, 245}},
      {"4 6\n1 2 3\n", -1, {4, 6}},
  };
  fs::create_directories(data("calibration"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    log_.clear();
    std::ofstream(data(kList), std::ios::binary) << c.content;
    std::vector<int16_t> values(16, -1);
    EXPECT_EQ(apiGetBadPixels(values.data()), c.result);
    EXPECT_EQ(std::vector<int16_t>(values.begin(), values.begin() + long(c.values.size())),
              c.values);
    EXPECT_EQ(log_.find("File does not contain a proper calibration.") != std::string::npos,
              c.result < 0);
  }
  // More values than the caller has room for.
  std::ofstream(data(kList), std::ios::binary) << "1 2\n3 4\n5 6\n";
  std::vector<int16_t> four(4);
  EXPECT_EQ(calibrationGetBadPixelsN(four.data(), 4), -1);
  fs::remove(data(kList));
  EXPECT_EQ(apiGetBadPixels(four.data()), -1);
  EXPECT_NE(log_.find("Could not open " + data(kList) + " file."), std::string::npos);
}

}  // namespace
