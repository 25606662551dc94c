// Configuration state without a camera: initial values, identity, clock and HDR arithmetic on
// register values, integration time limits, the DCS-addition threshold line and the trace.
#include <gtest/gtest.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_i2c.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "tests/common/epc_state.h"

namespace {

// Drives the configuration through its setters and compares the getters, return codes and captured
// log lines with fixed numbers. The configuration outlives a single test, so the fixture resets it
// before and after each one and collects log text in lines_ in between. The clock tests need none
// of this, because they pass register values straight to arithmetic functions, and so run without
// the fixture. Setters tested here also move derived values: a new 3D time changes both the
// DCS-addition threshold and the ambient light factor. Tests that reach a register write or read
// capture stdout, since no camera is bound.
class EpcConfig : public testing::Test {
 protected:
  void SetUp() override {
    vxtest::reset_epc_state();
    // Installed after the reset, so anything the reset logs stays out of lines_ and tests can
    // count lines exactly.
    vxtof::set_log_sink(
        [this](unsigned, const char*, const std::string& text) { lines_.push_back(text); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be detached before the fixture is
    // destroyed; doing it first also keeps the second reset out of lines_.
    vxtof::set_log_sink(nullptr);
    vxtest::reset_epc_state();
  }
  std::vector<std::string> lines_;
};

TEST_F(EpcConfig, InitialValues) {
  EXPECT_EQ(configGetCurrentMode(), 0);
  EXPECT_EQ(configGetModFreqMode(), 1);
  EXPECT_EQ(configGetModulationFrequency(), 12000);
  EXPECT_EQ(configGetIntegrationTime2D(), 700);
  EXPECT_EQ(configGetIntegrationTime3D(), 700);
  EXPECT_EQ(configGetIntegrationTime3DHDR(), 700);
  EXPECT_EQ(configGetDCS(), 4);
  // 8000 is only the starting value. The first accepted 3D time replaces it with a computed one,
  // even when that time is again 700 (threshold 139).
  EXPECT_EQ(configGetDcsAdd_threshold(), 8000);
  EXPECT_EQ(configStatusEnableAddArg(), 0);
  EXPECT_EQ(configIsFLIM(), 0);
  EXPECT_EQ(configPrint(), 0);
  EXPECT_EQ(configGetChipType(), 0);
  // The table starts at zero although the current frequency already reads 12000; the count of 6
  // below is the table's size, not the number of filled entries.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(configGetModulationFrequencies()[i], 0);
  EXPECT_EQ(configGetModFreqCount(), 6);
  EXPECT_EQ(configGetModeCount(), 3);
  EXPECT_EQ(configGetImagingTime(), 15000);
  EXPECT_EQ(configSaveParameters(), 0);
}

// The chip type is part type * 10 + version and is recomputed by either setter: 2 and 0 give 20,
// version 3 gives 23, then part type 4 keeps the version and gives 43.
TEST_F(EpcConfig, ChipTypeFollowsPartTypeAndVersion) {
  EXPECT_EQ(configSetPartType(2), 20);
  EXPECT_EQ(configSetPartVersion(3), 23);
  EXPECT_EQ(configSetPartType(4), 43);
  EXPECT_EQ(configGetChipType(), 43);
  EXPECT_EQ(configSetWaferID(0x1234), 0x1234);
  EXPECT_EQ(configSetChipID(17), 17);
  EXPECT_EQ(configSetDeviceAddress(32), 32);
}

TEST(EpcClock, SystemClockAndFrequencyTable) {
  // R[0x82] & 0x1F = 23 and no shift: 96 MHz; the upper bits of both registers are ignored.
  int sys = vxtof::sys_clk_khz(0x00, 23 | 0xE0);
  // (23 + 1) * 4000 kHz = 96000. The table below starts at a quarter of that, 24000, and halves
  // with each entry.
  EXPECT_EQ(sys, 96000);
  int16_t table[6];
  vxtof::modulation_table(sys, table);
  const int16_t want[6] = {24000, 12000, 6000, 3000, 1500, 750};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(table[i], want[i]) << i;
  EXPECT_EQ(vxtof::sys_clk_khz(0x10, 23), 48000) << "bits 4-5 of R[0x81] shift the clock";
  // Bits 4-5 hold 3 here, so the clock is halved three times: 96000 / 8 = 12000. In 0xCF those two
  // bits are 0 and the others have no effect.
  EXPECT_EQ(vxtof::sys_clk_khz(0x30, 23), 12000);
  EXPECT_EQ(vxtof::sys_clk_khz(0xCF, 23), 96000);
  EXPECT_DOUBLE_EQ(vxtof::tmod_clk_ns(0, 19, 0), 12.5);
  EXPECT_NEAR(vxtof::tmod_clk_ns(0, 23, 1), 20.8333, 1e-4);
}

TEST(EpcClock, DividerCodes) {
  // Entry i has the code 2^i - 1, that is i low bits set.
  const uint8_t codes[6] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F};
  for (int i = 0; i < 6; ++i) {
    int entry = -1;
    EXPECT_EQ(vxtof::divider_code(i, &entry), codes[i]);
    EXPECT_EQ(entry, i);
  }
  // An index outside 0 to 5 falls back to entry 1, and the entry actually used is reported through
  // the pointer.
  for (int bad : {-1, 6, 100}) {
    int entry = -1;
    EXPECT_EQ(vxtof::divider_code(bad, &entry), 0x01);
    EXPECT_EQ(entry, 1);
  }
}

TEST(EpcClock, HdrCodesAt80MHz) {
  struct {
    int t3d, thdr;
    uint32_t n, code3d, code_hdr;
  } cases[] = {
      {700, 100, 1, 55999, 7999},    {2000, 100, 3, 53332, 2665},
      {100, 2000, 3, 2665, 53332},   {0, 0, 1, 0, 0},
      {4000, 4000, 5, 63999, 63999},
  };
  // Each code is time / (12.5 ns * multiplier) - 1, rounded down, and both times share one
  // multiplier, chosen so that the longer one fits 16 bits. 2000 us is 160000 periods: halves
  // would still be 80000, so the multiplier is 3 and the code 53333 - 1 = 53332, while 100 us
  // becomes 2666 - 1 = 2665. A zero time gives code 0 instead of wrapping below zero.
  for (const auto& c : cases) {
    vxtof::HdrCodes h = vxtof::hdr_codes(12.5, c.t3d, c.thdr);
    EXPECT_EQ(h.multiplier, c.n) << c.t3d;
    EXPECT_EQ(h.code3d, c.code3d) << c.t3d;
    EXPECT_EQ(h.code_hdr, c.code_hdr) << c.t3d;
    EXPECT_LT(h.code3d, 65536u);
  }
}

// Both limits are inclusive: 0 to 4000 for the 3D and HDR times, 0 to 1000000 for the 2D time.
TEST_F(EpcConfig, IntegrationTimeLimits) {
  EXPECT_EQ(configSetIntegrationTime3D(4000), 0);
  EXPECT_EQ(configGetIntegrationTime3D(), 4000);
  EXPECT_EQ(configSetIntegrationTime3D(4001), -1);
  EXPECT_EQ(configSetIntegrationTime3D(-1), -1);
  EXPECT_EQ(configGetIntegrationTime3D(), 4000) << "a refused time changes nothing";
  EXPECT_EQ(configSetIntegrationTime3DHDR(4001), -1);
  EXPECT_EQ(configGetIntegrationTime3DHDR(), 700);
  EXPECT_EQ(configSetIntegrationTime2D(1000000), 0);
  EXPECT_EQ(configSetIntegrationTime2D(1000001), -1);
  EXPECT_EQ(configSetIntegrationTime2D(-5), -1);
  EXPECT_EQ(configGetIntegrationTime2D(), 1000000);
  EXPECT_EQ(configSetIntegrationTime(123), 0);
  EXPECT_EQ(configGetIntegrationTime2D(), 1000000) << "the plain send stores nothing";
}

TEST_F(EpcConfig, DcsAddThresholdFollowsThe3DTime) {
  struct {
    // These values lie on a line through (150, 80) and (2000, 280) with slope 200 / 1850 = 0.1081:
    // 700 gives 80 + 550 * 0.1081 = 139.5, truncated to 139. Below the first point the threshold
    // stays at 80, where the line itself would give about 64 at time 0.
    int t, threshold;
  } cases[] = {{700, 139}, {150, 80}, {0, 80}, {151, 80}, {4000, 496}};
  for (const auto& c : cases) {
    ASSERT_EQ(configSetIntegrationTime3D(c.t), 0);
    EXPECT_EQ(configGetDcsAdd_threshold(), c.threshold) << c.t;
  }
}

TEST_F(EpcConfig, AmbientLightFactorFollowsThe3DTime) {
  calculationSetAmbientLightFactorOrg(250.0);
  ASSERT_EQ(configGetCurrentMode(), 0);
  ASSERT_EQ(configSetIntegrationTime3D(625), 0);  // mode 0: nothing is sent, the factor moves
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 10.0);
  calculationSetAmbientLightFactorOrg(500.0);
  testing::internal::CaptureStdout();  // no camera: the divider write fails
  configSetModulationFrequency(1, 32);
  testing::internal::GetCapturedStdout();
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 20.0) << "a frequency change re-applies it";
  // A refused time must leave the derived factor alone too, not just the stored time.
  EXPECT_EQ(configSetIntegrationTime3D(5000), -1);
  EXPECT_DOUBLE_EQ(calculationGetAmbientLightFactor(), 20.0);
  vxtof::correction_reset();
}

TEST_F(EpcConfig, ThresholdCalibrationPoints) {
  configSetIntegrationTime3D(200);
  // Each calibration call pairs its argument with the 3D time in force, so the time has to be set
  // first. The slope is now 180 / 1800 = 0.1, and 1100 gives 100 + 900 * 0.1 = 190.
  EXPECT_EQ(configSetAddArgMin(100), 100);  // points (200, 100) and (2000, 280)
  configSetIntegrationTime3D(1100);
  EXPECT_EQ(configGetDcsAdd_threshold(), 190);
  // This replaces the upper point: the slope becomes 300 / 900 = 0.3333, and 500 gives 100 + 300 *
  // 0.3333 = 200.
  EXPECT_EQ(configSetAddArgMax(400), 400);  // points (200, 100) and (1100, 400)
  configSetIntegrationTime3D(500);
  EXPECT_EQ(configGetDcsAdd_threshold(), 200);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "[configSetAddArgMax] gain: 0.3333 \n"),
            lines_.end());

  // A second point at the same time has no slope: the previous gain stays.
  configSetIntegrationTime3D(200);
  lines_.clear();
  // Both points would now lie at time 200, making the slope a division by zero. With the old gain
  // kept, 500 still gives 200.
  configSetAddArgMax(999);
  configSetIntegrationTime3D(500);
  EXPECT_EQ(configGetDcsAdd_threshold(), 200);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("gain 0.3333 kept"), std::string::npos) << lines_[0];
}

TEST_F(EpcConfig, ImagingModeSelection) {
  struct {
    // configLoad returns 0 for unknown modes as well; after 7 or -1 the current mode is 0.
    int mode, current;
  } cases[] = {{1, 1}, {2, 2}, {0, 0}, {7, 0}, {-1, 0}};
  testing::internal::CaptureStdout();  // no camera: the register lines of mode 1
  for (const auto& c : cases) {
    EXPECT_EQ(configLoad(c.mode, 32), 0);
    EXPECT_EQ(configGetCurrentMode(), c.current) << c.mode;
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(EpcConfig, PrintTraceIsGatedAndLimited) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(print(1, 1, "hidden %d\n", 1), 0);
  configSetPrint(2);
  // A piece passes when the low byte of its first argument is nonzero and its level is not above
  // the configured one. The result is the number of bytes taken, 8 here with the newline, or 0
  // when it is held back.
  EXPECT_EQ(print(1, 2, "shown %d\n", 2), 8);
  EXPECT_EQ(print(0x100, 1, "low byte of enable is 0\n"), 0);
  EXPECT_EQ(print(1, 3, "above the level\n"), 0);
  // Pieces of a line make one log line once the line is complete; a piece is at most 515 bytes.
  std::string long_text(600, 'x');
  // 600 bytes are cut to 515, and without a newline nothing is logged yet; the next piece
  // completes the line.
  EXPECT_EQ(print(1, 0, "%s", long_text.c_str()), 515);
  EXPECT_EQ(print(1, 0, "%s", "y\n"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the trace is a log line, not output";
  EXPECT_EQ(lines_, (std::vector<std::string>{"[print] shown 2\n",
                                              "[print] " + std::string(515, 'x') + "y\n"}));
}

TEST_F(EpcConfig, ModulationFrequencyTraceAtPrintLevel) {
  configGetModulationFrequency();
  EXPECT_TRUE(lines_.empty());
  configSetPrint(1);
  EXPECT_EQ(configGetModulationFrequency(), 12000);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[configGetModulationFrequency] ---- modulation frequency = 12000 ----\n");
}

TEST_F(EpcConfig, PrintChipParamReportsEveryField) {
  configSetPartType(2);
  configSetPartVersion(3);
  configSetWaferID(5);
  configSetDeviceAddress(32);
  configSetGX(0x10);
  configSetGZ(-268);
  printChipParam();
  ASSERT_EQ(lines_.size(), 40u);
  EXPECT_EQ(lines_[0], "[printChipParam] *** device type and IDs: \n");
  EXPECT_EQ(lines_[1], "[printChipParam] chip_type: 23 \n");
  EXPECT_EQ(lines_[4], "[printChipParam] waferID: 5 \n");
  EXPECT_EQ(lines_[7], "[printChipParam] devAddress: 0x20 \n");
  EXPECT_EQ(lines_[11], "[printChipParam] modulationFrequencies[0]: 0 \n");
  EXPECT_EQ(lines_[34], "[printChipParam] gX: 0x10 \n");
  EXPECT_EQ(lines_[39], "[printChipParam] gZ: -268 \n");
}

TEST_F(EpcConfig, RegisterReadoutsWithoutCameraAreZero) {
  // Without a bound camera every read fails; the read buffers start at 0.
  ASSERT_EQ(g_vx_dev, nullptr);
  testing::internal::CaptureStdout();
  uint16_t info[8];
  // The last of the eight info values comes from the configuration, not from a register, so it is
  // 9 although every read fails.
  configSetSequencerVersion(9);
  EXPECT_EQ(chipInfoGetInfo(32, info), 8);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(info[i], 0) << i;
  EXPECT_EQ(info[7], 9);
  uint16_t regs[256];
  dumpAllRegisters(32, regs);
  for (uint16_t r : regs) EXPECT_EQ(r, 0);
  EXPECT_EQ(configIsABS(32), 0);
  // Zeroed clock registers still decode to a valid clock: (0 + 1) * 4000 kHz with no shift.
  EXPECT_EQ(configGetSysClk(), 4000);
  testing::internal::GetCapturedStdout();
}

}  // namespace
