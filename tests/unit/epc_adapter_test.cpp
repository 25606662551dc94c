// Sensor model start-up without a camera: the tuning parameters, a re-initialisation with no
// calibration files, and a camera whose chip information cannot be read.
#include <gtest/gtest.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_i2c.h>

#include <cmath>
#include <string>

#include "base/log.h"
#include "epc/adapter.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "tests/common/epc_fixtures.h"

namespace {

// Adds nothing of its own; log_, which the tests search for messages, comes from EpcLogTest.
class AdapterTest : public vxtest::EpcLogTest {};

TEST_F(AdapterTest, LoadParametersSetsTheTuningValues) {
  // A value other than the expected 0, so the check of configPrint below proves that loading
  // overwrote it.
  configSetPrint(2);
  EXPECT_EQ(configLoadParameters(), 0);
  // The factor in use is the given one divided by the square root of 700, 250 / 26.458 = 9.449;
  // the Org getter returns the plain 250.
  EXPECT_NEAR(calculationGetAmbientLightFactor(), 250 / std::sqrt(700.0), 1e-12);
  EXPECT_NEAR(calculationGetAmbientLightFactor(), 9.449, 1e-3);
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactorOrg(), 250);
  EXPECT_EQ(configPrint(), 0);
  EXPECT_EQ(calibrateGetDRNUDiffTemp(), 7);
  EXPECT_EQ(calibrateGetDRNUCalibrateDelay(), 5000);
  EXPECT_EQ(calibrateGetDRNUAverage(), 25);
  // The index is the part type: 4 is the epc635 and 2 the epc660, as the log lines below name
  // them.
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(4), 1.56131);
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(2), 1.7);
  EXPECT_DOUBLE_EQ(calibrateGetIbTempCoef(2), 1.6674);
  EXPECT_DOUBLE_EQ(calibrateGetSpeedOfLightDiv2(), 149896229.0);
  // Each line is searched for on its own, so their order in the log is free but the number format
  // is not.
  for (const char* line :
       {"[configLoadParameters] ambientLightFactor = 250.0000\n",
        "[configLoadParameters] print = 0\n", "[configLoadParameters] diffTemp = 7\n",
        "[configLoadParameters] drnuDelay = 5000\n",
        "[configLoadParameters] numAveragedFrames = 25\n",
        "[configLoadParameters] epc635_TemperatureCoeff = 1.561310\n",
        "[configLoadParameters] epc660_TemperatureCoeff = 1.700000\n",
        "[configLoadParameters] speed of light div 2 = 149896229.00\n",
        "[configLoadParameters] epc660_IbTemperatureCoeff = 1.667400\n"}) {
    EXPECT_NE(log_.find(line), std::string::npos) << line;
  }
}

TEST_F(AdapterTest, InitWithoutCalibrationFilesLeavesTheCorrectionsOff) {
  // Has to come before configInit, which derives the pixel mask and the calibration size from the
  // part type.
  configSetPartType(2);
  EXPECT_EQ(configInit(32), 0);
  // Missing files are not an error: configInit still returns 0, and the corrections that depend on
  // them stay disabled.
  EXPECT_EQ(configIsEnabledDRNUCorrection(), 0);
  EXPECT_EQ(configIsEnabledDRNU2Correction(), 0);
  EXPECT_EQ(configIsEnabledGrayscaleCorrection(), 0);
  EXPECT_EQ(configIsEnabledTemperatureCorrection(), 0);
  EXPECT_EQ(calculationGetEnableDRNU(), 0);
  EXPECT_EQ(calibrateGetWidth(), 320);
  EXPECT_EQ(calibrateGetHeight(), 240);
  EXPECT_EQ(configGetSequencerVersion(), 9);
  EXPECT_EQ(configGetGZ(), -268);
  // Part type 2 keeps 12 bits of a sample, 0x0FFF.
  EXPECT_EQ(calculatorGetPixelMask(), 0x0FFF);
  EXPECT_EQ(vxtof::atan2_table_entry(4095), 3750);
  EXPECT_NE(log_.find("[printChipParam] sequencerVersion: 9 \n"), std::string::npos);

  configSetPartType(4);  // epc635: 16-bit samples, wider ADC limits, smaller calibration
  // A second initialisation in the same process must replace what the first one left, so 320 x 240
  // becomes 160 x 60.
  configInit(32);
  EXPECT_EQ(calculatorGetPixelMask(), 0xFFFF);
  EXPECT_EQ(adcOverflowGetMin(), 16);
  EXPECT_EQ(adcOverflowGetMax(), 65503);
  EXPECT_EQ(calibrateGetWidth(), 160);
  EXPECT_EQ(calibrateGetHeight(), 60);
}

TEST_F(AdapterTest, UnreadableChipInformationFailsTheBinding) {
  vxtof_dev_t closed{};  // never opened: parameter 7 cannot be read
  // This message goes to standard output and not to the log, so it has to be captured.
  testing::internal::CaptureStdout();
  EXPECT_EQ(epc_adapter_init(&closed), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Get chip info failed\n"),
            std::string::npos);
  // The device is a local variable; a global pointer left to it after the failure would dangle
  // once the test returns.
  EXPECT_EQ(g_vx_dev, nullptr);
  EXPECT_EQ(configGetPartType(), 2);
  // Uninit must also work after an init that failed, and leave the adapter without a device.
  epc_adapter_uninit();
  EXPECT_EQ(g_vx_dev, nullptr);
  EXPECT_FALSE(vxtof::adapter_owns_device());
}

}  // namespace
