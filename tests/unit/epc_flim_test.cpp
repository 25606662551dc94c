// FLIM timing without a camera: results, the stored repetition count and flash width, the chips
// without skip bits and the step limit.
#include <gtest/gtest.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_flim.h>

#include "epc/config.h"
#include "epc/flim.h"
#include "tests/common/epc_state.h"

namespace {

class EpcFlim : public testing::Test {
 protected:
  void SetUp() override {
    vxtest::reset_epc_state();
    testing::internal::CaptureStdout();  // the bridge's lines: no camera is bound
  }
  void TearDown() override {
    testing::internal::GetCapturedStdout();
    vxtest::reset_epc_state();
  }
};

TEST_F(EpcFlim, ZeroCountNeedsSkipBits) {
  struct {
    int part_type, ic_version, result;
  } cases[] = {{1, 2, -1}, {3, 0, -1}, {1, 3, 0}, {3, 3, 0}, {2, 0, 0}, {4, 0, 0}};
  int (*const setters[])(int) = {flimSetT1,   flimSetT2,         flimSetT3,        flimSetT4,
                                 flimSetTREP, flimSetFlashDelay, flimSetFlashWidth};
  for (const auto& c : cases) {
    configSetPartType(c.part_type);
    configSetIcVersion(c.ic_version);
    for (auto set : setters) EXPECT_EQ(set(0), c.result) << c.part_type << "/" << c.ic_version;
    EXPECT_EQ(flimSetT1(0x10000), c.result) << "only the low 16 bits count";
    for (int index = 1; index <= 7; ++index) EXPECT_EQ(flimSetDelay(index, 0), c.result);
    EXPECT_EQ(flimSetT1(5), 0);
  }
}

TEST_F(EpcFlim, StoredValues) {
  EXPECT_EQ(flimGetRepetitions(), 1);
  EXPECT_EQ(flimGetFlashWidth(), 0);
  EXPECT_EQ(flimSetRepetitions(1000), 999);
  EXPECT_EQ(flimGetRepetitions(), 1000);
  EXPECT_EQ(flimSetRepetitions(0), 0);
  EXPECT_EQ(flimGetRepetitions(), 0);
  configSetPartType(2);
  flimSetFlashWidth(77);
  EXPECT_EQ(flimGetFlashWidth(), 77);
  flimSetDelay(1, 12);
  EXPECT_EQ(flimGetFlashWidth(), 12) << "index 1 is the flash width";
  EXPECT_EQ(flimSetDelay(0, 5), -1);
  EXPECT_EQ(flimSetDelay(8, 5), -1);
}

TEST_F(EpcFlim, StepIsLimitedTo16Bits) {
  // Without a camera the clock registers read 0: 4 MHz system clock, 250 ns period.
  EXPECT_EQ(flimGetStep(), 32767);
}

}  // namespace
