// Temperatures without a camera: the frame header words and their sign, the register and pixel
// conversions, the fixed illumination ADC and the smoothing filter.
#include <gtest/gtest.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_temperature.h>

#include "epc/config.h"
#include "epc/temperature.h"
#include "tests/common/epc_state.h"

namespace {

// Covers the temperature functions in two groups. Those that go through shared library state, such
// as the frame header words, the filter memory and the grayscale snapshot, use this fixture, which
// resets that state before and after each test. The pure conversions take all their input as
// arguments and run as plain tests; they need a suite name of their own because GoogleTest does
// not allow TEST and TEST_F in one suite. Temperatures are whole tenths of a degree.
class EpcTemperature : public testing::Test {
 protected:
  void SetUp() override { vxtest::reset_epc_state(); }
  void TearDown() override { vxtest::reset_epc_state(); }
};

// The getters return the unsigned words unchanged, and the sign appears only in the cast to
// int16_t: 0xFFF6 reads as 65526 and becomes -10, which is -1.0 C.
TEST_F(EpcTemperature, FrameHeaderWords) {
  struct {
    uint16_t chip, illumination;
    int16_t chip_c, illumination_c;
  } cases[] = {{0x0169, 0x0155, 361, 341}, {0xFFF6, 0x8000, -10, -32768}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    // The order is fixed: chip word first, illumination word second.
    const uint16_t words[2] = {c.chip, c.illumination};
    temperatureSetTemperatureByFrameHeader(words);
    EXPECT_EQ(temperatureGetTemperatureByFrameHeader(), c.chip);
    EXPECT_EQ(temperatureGetIbTemperatureByFrameHeader(), c.illumination);
    EXPECT_EQ(static_cast<int16_t>(temperatureGetTemperatureByFrameHeader()), c.chip_c);
    EXPECT_EQ(static_cast<int16_t>(temperatureGetIbTemperatureByFrameHeader()), c.illumination_c);
  }
}

TEST_F(EpcTemperature, ParameterReadoutWithoutCameraIsZero) {
  configSetPartType(2);
  EXPECT_EQ(temperatureGetTemperature(), 0);
  // The fives mark the array, so a write by the failed read would be noticed.
  int16_t t[4] = {5, 5, 5, 5};
  EXPECT_EQ(temperatureGetTemperatures(32, t), 0);
  EXPECT_EQ(t[0], 5) << "nothing is copied from a failed read";
  EXPECT_EQ(temperatureGetTemperatureChip(32, t), 0);
}

TEST(EpcTemperatureConversion, RegisterRawValue) {
  // ((high << 8) & 0x3FFF | low) / 4 + 0.5 - 2048, truncated.
  EXPECT_EQ(vxtof::temperature_raw(0x20, 0x00), 0);
  EXPECT_EQ(vxtof::temperature_raw(0xE0, 0x00), 0) << "bits above 13 are dropped";
  // 0x2400 is 9216; a quarter of that is 2304, and 2304 + 0.5 - 2048 = 256.5 is cut to 256.
  EXPECT_EQ(vxtof::temperature_raw(0x24, 0x00), 256);
  // -2047.5 is cut towards zero, which gives -2047 and not -2048.
  EXPECT_EQ(vxtof::temperature_raw(0x00, 0x00), -2047);
}

// Trims of 0xFF leave the base offset and slope as they are. Results are cut to tenths and not
// rounded, so 36.886 C gives 368.
TEST(EpcTemperatureConversion, RegisterAndPixelReadouts) {
  struct {
    int16_t raw;
    uint8_t offset_trim, slope_trim;
    bool epc635;
    int16_t want;
  } cases[] = {
      {1082, 0xFF, 0xFF, false, 270},       // at the base offset: 27 C
      {1082 + 37, 0xFF, 0xFF, false, 368},  // 37 / 3.7424 + 27 = 36.886
      {1072, 137, 0xFF, false, 270},        // a trim of 137 lowers the base offset by 10
      {1397, 0xFF, 0xFF, true, 269},        // epc635 base 1397.46, slope 4.678: 26.90 C
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxtof::temperature_from_register(c.raw, c.offset_trim, c.slope_trim, c.epc635),
              c.want)
        << c.raw;
  }
  // The pixel conversion has its 25.0 C point at the raw value where the register conversion gives
  // 27.0 C; the offset trim shifts both alike.
  EXPECT_EQ(vxtof::temperature_from_pixels(1082, 0xFF, 0xFF), 250);
  EXPECT_EQ(vxtof::temperature_from_pixels(1072, 137, 0xFF), 250);
}

TEST_F(EpcTemperature, IlluminationFromTheFixedAdc) {
  int16_t t[2] = {};
  EXPECT_EQ(temperatureGetTemperatureIllumination(t), 2);
  EXPECT_EQ(t[0], 1220);
  EXPECT_EQ(t[1], 1220);
  EXPECT_EQ(temperatureGetLastTempIllumination(), 1220);
  EXPECT_EQ(adcOpen(2), 2);
  EXPECT_EQ(adcOpen(8), -1);
  EXPECT_EQ(adcGetValue(), 1024);
  EXPECT_EQ(adcGetValueMillivolts(), 450);
  // 450 mV over a resistance of 9 gives 50 mA, that is 50000 microamperes. A resistance of 0 is
  // refused with -1 instead of being divided by.
  EXPECT_EQ(adcGetValueMicroAmpere(0, 9), 50000);
  EXPECT_EQ(adcGetValueMicroAmpere(0, 0), -1);
}

// Each entry becomes the mean of its input and its own previous output, which starts at 0: 400
// gives 200, then (200 + 400) / 2 = 300. Likewise -100 gives -50, then -75.
TEST_F(EpcTemperature, KalmanFilterHalvesTowardsThePreviousOutput) {
  int16_t v[9] = {400, -100, 0, 0, 0, 0, 0, 0, 77};
  // The return value is the count passed in, even though the ninth entry is left unfiltered.
  EXPECT_EQ(temperatureKalmanFilter(v, 9), 9);
  EXPECT_EQ(v[0], 200);
  EXPECT_EQ(v[1], -50);
  EXPECT_EQ(v[8], 77) << "at most eight entries";
  int16_t w[2] = {400, -100};
  temperatureKalmanFilter(w, 2);
  EXPECT_EQ(w[0], 300);
  EXPECT_EQ(w[1], -75);
  int16_t z[1] = {5};
  EXPECT_EQ(temperatureKalmanFilter(z, 0), 0);
  EXPECT_EQ(z[0], 5);
}

// Indexes outside 0 to 82655 read as 0, so the getter needs no range check by its caller.
TEST_F(EpcTemperature, GrayscaleSnapshotStartsEmpty) {
  EXPECT_EQ(temperatureGetGrayscalePixel(0), 0);
  EXPECT_EQ(temperatureGetGrayscalePixel(-1), 0);
  EXPECT_EQ(temperatureGetGrayscalePixel(82656), 0);
  ASSERT_NE(temperatureGetGrayscaleData(), nullptr);
  // The returned pointer is the live buffer: what is written here is what the pixel getter reads.
  temperatureGetGrayscaleData()[82655] = 12;
  EXPECT_EQ(temperatureGetGrayscalePixel(82655), 12);
}

}  // namespace
