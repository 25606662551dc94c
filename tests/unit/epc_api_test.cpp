// Facade of the sensor model: argument checks, the DCS count it derives, the settings it combines
// and the forwarding that keeps the hysteresis and the pipeline consistent.
#include <gtest/gtest.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>

#include <cmath>
#include <string>

#include "base/log.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "tests/common/epc_fixtures.h"

namespace {

// Adds nothing of its own; the name groups the facade tests, and log_ comes from EpcLogTest.
class ApiTest : public vxtest::EpcLogTest {};

TEST_F(ApiTest, RegionOfInterestChecks) {
  struct Case {
    int x0, x1, y0, y1;
    int result;
    const char* message;
  };
  // The ends are inclusive: the accepted row has 323 - 4 + 1 = 320 columns and 125 - 6 + 1 = 120
  // rows per half. The refused rows vary parity, order, sign and size around it.
  const Case cases[] = {
      {3, 323, 6, 125, -1, "bad x coordinates\n"},
      {4, 324, 6, 125, -1, "bad x coordinates\n"},
      {4, 329, 6, 125, -1, "bad x coordinates\n"},
      {6, 3, 6, 125, -1, "bad x coordinates\n"},
      {-2, 323, 6, 125, -1, "bad x coordinates\n"},
      {4, 323, 6, 126, -1, "bad y coordinates\n"},
      {4, 323, 7, 125, -1, "bad y coordinates\n"},
      {4, 323, 6, 127, -1, "bad y coordinates\n"},
      {4, 323, 8, 5, -1, "bad y coordinates\n"},
      {0, 3, 0, 1, -1, "bad x coordinates\n"},
      {4, 323, 6, 125, 0, ""},
  };
  for (const Case& c : cases) {
    // A size that no case asks for, so a refused call must leave 100 columns and an accepted one
    // must replace them.
    pruSetSize(100, 50);
    testing::internal::CaptureStdout();
    EXPECT_EQ(apiSetROI(c.x0, c.x1, c.y0, c.y1, 32), c.result) << c.x0 << " " << c.x1;
    std::string out = testing::internal::GetCapturedStdout();
    if (c.result == 0) {
      EXPECT_EQ(pruGetNCols(), 320);
      EXPECT_EQ(pruGetNRowsPerHalf(), 120);
      EXPECT_EQ(readOutGetTopLeftX(), 4);
      EXPECT_EQ(readOutGetBottomRightY(), 125);
    } else {
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
      EXPECT_EQ(pruGetNCols(), 100);  // nothing changed
    }
  }
  // With this column reduction the refusal is about size instead of coordinates: 0..9 is 10
  // columns, fewer than the 12 required, while the 2 rows are enough.
  pruSetColReduction(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(apiSetROI(0, 9, 0, 1, 32), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("size too small: min size = 12 x 2\n"),
            std::string::npos);
}

TEST_F(ApiTest, ModulationFrequencyIndexRange) {
  // An index outside the range is refused, not limited to the nearest one, and the mode set before
  // stays in force.
  for (int bad : {6, -1, 100}) {
    EXPECT_EQ(apiSetModulationFrequency(bad, 32), -1);
    EXPECT_EQ(configGetModFreqMode(), 1);
  }
  EXPECT_EQ(apiSetModulationFrequency(0, 32), 0);
  EXPECT_EQ(configGetModFreqMode(), 0);
}

TEST_F(ApiTest, DcsCountFollowsPiDelayAndDualMgx) {
  struct Case {
    int pi, mgx, dcs;
  };
  // The count starts at 2, doubles with pi delay and halves with dual MGX: 2 * 2 / 2 = 2 with
  // both. The last row repeats the first to show that the count also returns to 4 afterwards.
  const Case cases[] = {{1, 0, 4}, {1, 1, 2}, {0, 1, 1}, {0, 0, 2}, {1, 0, 4}};
  for (const Case& c : cases) {
    apiEnableDualMGX(c.mgx, 32);
    // Any non-zero argument, here 5, is stored and returned as 1.
    EXPECT_EQ(apiEnablePiDelay(c.pi ? 5 : 0, 32), c.pi);
    EXPECT_EQ(vxtof::api_dcs_count(), c.dcs);
    EXPECT_EQ(pruGetNDCS(), c.dcs);
    EXPECT_EQ(calculationIsPiDelay(), c.pi);
    EXPECT_EQ(calculationIsDualMGX(), c.mgx);
  }
  // Loading a configuration sets the DCS count too: 1 for configuration 0 and 4 for configuration
  // 1.
  apiLoadConfig(0, 32);
  EXPECT_EQ(pruGetNDCS(), 1);
  apiLoadConfig(1, 32);
  EXPECT_EQ(pruGetNDCS(), 4);
}

TEST_F(ApiTest, ModeAndReductionsAreNormalised) {
  EXPECT_EQ(apiSelectMode(-3, 32), 0);
  EXPECT_EQ(calculationIsPN(), 0);
  EXPECT_EQ(apiSelectMode(7, 32), 1);
  EXPECT_EQ(calculationIsPN(), 1);
  // The argument is an exponent limited to 0..3, so 9 becomes 3 and the factor is 1 << 3 = 8.
  EXPECT_EQ(apiSetRowReduction(9, 32), 3);
  EXPECT_EQ(pruGetRowReduction(), 8u);
  EXPECT_EQ(apiSetRowReduction(-2, 32), 0);
  EXPECT_EQ(pruGetRowReduction(), 1u);
  // Vertical binning shares the row reduction: it raises a factor of 1 to 2 but keeps a larger
  // one.
  EXPECT_EQ(apiEnableVerticalBinning(1, 32), 1);
  EXPECT_EQ(pruGetRowReduction(), 2u);
  apiSetRowReduction(2, 32);
  apiEnableVerticalBinning(1, 32);
  EXPECT_EQ(pruGetRowReduction(), 4u);  // already reduced enough
  // Switching binning off puts the factor back to 1, not to the 4 that was set before it.
  EXPECT_EQ(apiEnableVerticalBinning(0, 32), 0);
  EXPECT_EQ(pruGetRowReduction(), 1u);
  EXPECT_EQ(apiEnableHorizontalBinning(3, 32), 1);
  EXPECT_EQ(pruGetColReduction(), 2u);
  EXPECT_EQ(apiEnableHDR(2, 32), 1);
  EXPECT_EQ(calculationIsHDR(), 1);
}

TEST_F(ApiTest, MinimumAmplitudeMovesTheHysteresis) {
  EXPECT_EQ(apiSetMinAmplitude(30), 30);
  EXPECT_EQ(apiGetMinAmplitude(), 30);
  // The hysteresis is the distance below the minimum amplitude: on at 30, off below 30 - 20 = 10.
  apiSetHysteresis(20);
  // A pixel that is off stays off at 29, turns on at 30, and then holds down to 10, so the order
  // of these calls matters.
  EXPECT_EQ(hysteresisUpdate(1, 29), 0);
  EXPECT_EQ(hysteresisUpdate(1, 30), 1);
  EXPECT_EQ(hysteresisUpdate(1, 10), 1);
  apiSetMinAmplitude(50);  // lower threshold 30, state cleared
  // Pixel 1 was on a moment ago; the new minimum must clear that, or 49 would count as still on.
  EXPECT_EQ(hysteresisIsEnabled(1), 0);
  EXPECT_EQ(hysteresisUpdate(1, 49), 0);
  EXPECT_EQ(hysteresisUpdate(1, 50), 1);
  EXPECT_EQ(hysteresisUpdate(1, 30), 1);
  EXPECT_EQ(hysteresisUpdate(1, 29), 0);
}

TEST_F(ApiTest, CalibrationSettings) {
  apiSetDRNUDiffTemp(0.75);
  // Stored in tenths as an integer: 0.75 * 10 = 7.5, cut to 7.
  EXPECT_EQ(calibrateGetDRNUDiffTemp(), 7);
  apiSetDRNUDelay(3);
  // Given in seconds, kept in milliseconds.
  EXPECT_EQ(calibrateGetDRNUCalibrateDelay(), 3000);
  EXPECT_EQ(apiSetDRNUAverage(12), 12);
  EXPECT_EQ(calibrateGetDRNUAverage(), 12);
  // The capture proves that the message goes to the log and nothing to standard output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(apiSetSpeedOfLight(299792458.0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(log_.find("[apiSetSpeedOfLight] apiSetSpeedOflight: 299792458.00\n"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(apiGetSpeedOfLightDev2(), 149896229.0);
  // apiSetTempCoef takes no part type and writes to the current one, so it is selected first and
  // read back at index 2.
  configSetPartType(2);
  apiSetTempCoef(2.5);
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(2), 2.5);
  EXPECT_EQ(apiPrint(3), 3);
  EXPECT_EQ(configPrint(), 3);
  EXPECT_DOUBLE_EQ(apiSetAmbientLightFactor(500), 500 / std::sqrt(700.0));
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactorOrg(), 500);
  testing::internal::CaptureStdout();
  // The result is cut to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(apiTest(70000), static_cast<uint16_t>(70000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(log_.find("[apiTest] test... \n"), std::string::npos);
}

// Both threshold calibration points at one integration time would divide by zero: the gain of
// the earlier point is kept and the threshold stays a number.
TEST_F(ApiTest, EqualThresholdCalibrationPointsKeepTheGain) {
  ASSERT_EQ(apiSetIntegrationTime3D(700, 0), 0);
  // Each threshold call takes the current integration time as the time of its point, so the time
  // has to be set first.
  apiSetAddArgMin(100);  // gain (280 - 100) / (2000 - 700)
  // Cleared so that "kept" can only come from the next call.
  log_.clear();
  apiSetAddArgMax(300);  // same time
  EXPECT_NE(log_.find("kept"), std::string::npos) << log_;
  ASSERT_EQ(apiSetIntegrationTime3D(800, 0), 0);
  // At 800 the kept gain gives 100 + 100 * 180 / 1300 = 113.8, cut to 113.
  EXPECT_EQ(configGetDcsAdd_threshold(), static_cast<int>(100 + 100 * (180.0 / 1300)));
}

TEST_F(ApiTest, ForwardersReturnTheirValues) {
  EXPECT_EQ(apiEnableAdcOverflow(1), 1);
  EXPECT_EQ(adcOverflowIsEnabled(), 1);
  EXPECT_EQ(apiEnableSaturation(1), 1);
  // Limited, not refused: 5 becomes 3, and an averaging of 0 in the next line becomes 1.
  EXPECT_EQ(apiSetImageProcessing(5), 3);
  EXPECT_EQ(apiSetImageAveraging(0), 1u);
  EXPECT_EQ(apiSetImageDifferenceThreshold(40), 40);
  EXPECT_EQ(apiEnableKalman(1), 0);
  EXPECT_EQ(apiCorrectDRNU(0), 0);
  // Returns 0 although the correction is switched on, so the result says nothing about the state;
  // the getter does.
  EXPECT_EQ(apiCorrectAmbientLight(1), 0);
  EXPECT_EQ(calculationGetEnableAmbientLight(), 1);
  // Just the low 16 bits are kept: 0x12345 becomes 0x2345.
  EXPECT_EQ(apiSetEnableImaging(0x12345), 0x2345);
  EXPECT_EQ(apiGetImagingTime(), 15000);
  EXPECT_EQ(apiCalibrateFlim(), 0);
  EXPECT_EQ(apiIsFlimCorrectionAvailable(), 0);
  EXPECT_EQ(apiSelectPolynomial(0, 9, 32), 0x7FE7);
  uint8_t buf[2] = {};
  EXPECT_EQ(apiReadRegister(0, 2, buf, 32), -1);  // no camera bound
}

}  // namespace
