// The library writes nothing to the program's standard output or error: its progress and failure
// messages (the calibration procedures, the register bridge, the facade's argument checks) are
// log lines, which the program has switched off on the console and keeps in its log file.
#include <vxtof/epc.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/app.h"

namespace {

class QuietOutputTest : public vxuser::AppTest {};

TEST_F(QuietOutputTest, CalibrationAndFailuresStayInTheLog) {
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  // A short DRNU pass: a few steps of one frame each.
  calibrateSetNumDistances(4);
  apiSetDRNUAverage(1);
  apiSetDRNUDelay(0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(apiCalibrateDRNU(), 0);
  EXPECT_GE(calibrationSearchBadPixelsWithMin(), 0);
  EXPECT_EQ(apiSetROI(3, 2, 0, 1, 32), -1);
  uint8_t byte = 0, *p = &byte;
  EXPECT_EQ(i2c(200, 'r', 0, 1, &p), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  vxtof_dev_close(dev);

  std::ifstream in(root_dir() / "vxtof.log");
  std::stringstream log;
  log << in.rdbuf();
  for (const char* line : {"[DBG] [capture_frame]  get one frame #", "[ERR] [apiSetROI] bad x",
                           "[ERR] [i2c] Device address is out of range."}) {
    EXPECT_NE(log.str().find(line), std::string::npos) << line;
  }
}

}  // namespace
