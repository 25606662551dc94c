// Distance and amplitude computation: calculator models, detection, hysteresis, arctangent table,
// computation variants, the stage order of a frame and the grayscale readout.
#include <gtest/gtest.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "tests/common/epc_state.h"

namespace {

// A fresh model with its arctangent table built, as every distance calculation needs it.
void reset_all() {
  vxtest::reset_epc_state();
  atan2lut_Init();
}

uint16_t distance_of(uint32_t word) { return static_cast<uint16_t>(word & 0xFFFF); }
uint16_t amplitude_of(uint32_t word) { return static_cast<uint16_t>(word >> 16); }

class CalculationTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // Pushes a frame of the current geometry; the samples must outlive the next pipeline run.
  void push(std::vector<uint16_t>& samples) {
    image_ = {};
    image_.frame_info.frame_size = static_cast<uint32_t>(samples.size() * 2);
    image_.data = samples.data();
    pruSetImage(&image_);
  }

  static std::vector<uint16_t> planes(uint32_t s, std::initializer_list<uint16_t> values) {
    std::vector<uint16_t> f(s);
    const uint32_t plane = s / static_cast<uint32_t>(values.size());
    uint32_t k = 0;
    for (uint16_t v : values) {
      for (uint32_t i = 0; i < plane; ++i) f[k * plane + i] = v;
      ++k;
    }
    return f;
  }

  vx_epc_raw_image_t image_{};
};

struct SineCase {
  uint16_t d[4];
  uint16_t distance;
  uint16_t amplitude;
};

TEST_F(CalculationTest, SineModelFourDcsPhaseAndAmplitude) {
  const SineCase cases[] = {
      {{1000, 2000, 3000, 2000}, 15000, 1000}, {{3000, 2000, 1000, 2000}, 0, 1000},
      {{2000, 1000, 2000, 3000}, 22500, 1000}, {{2000, 3000, 2000, 1000}, 7500, 1000},
      {{1000, 1000, 3000, 3000}, 18750, 1414},
  };
  for (const SineCase& c : cases) {
    calculatorInit(2);
    calculatorSetArgs4DCS(c.d[0], c.d[1], c.d[2], c.d[3], 0, 0);
    uint32_t word = calculatorGetDistAndAmpSine();
    EXPECT_EQ(distance_of(word), c.distance) << c.d[0] << " " << c.d[1] << " " << c.d[2];
    EXPECT_EQ(amplitude_of(word), c.amplitude);
    EXPECT_EQ(calculatorGetAmpSine(), c.amplitude);
  }
}

TEST_F(CalculationTest, SineModelTwoDcsAgainstMidScale) {
  const SineCase cases[] = {{{3048, 2048, 0, 0}, 0, 1000}, {{2048, 1048, 0, 0}, 22500, 1000}};
  for (const SineCase& c : cases) {
    calculatorInit(1);
    calculatorSetArgs2DCS(c.d[0], c.d[1], 0, 0);
    uint32_t word = calculatorGetDistAndAmpSine();
    EXPECT_EQ(distance_of(word), c.distance);
    EXPECT_EQ(amplitude_of(word), c.amplitude);
  }
}

TEST_F(CalculationTest, PnModelLinearRatio) {
  calculatorInit(2);
  // arg2 = 0, arg1 = 1000: the top of the PN range.
  calculatorSetArgs4DCS(1500, 1000, 1500, 2000, 0, 0);
  uint32_t word = calculatorGetDistAndAmpPN();
  EXPECT_EQ(distance_of(word), 30000);
  EXPECT_EQ(amplitude_of(word), 500);
  // arg1 = 1000, arg2 = 3000: a quarter of the range, amplitude (1000 + 3000) / 2.
  calculatorSetArgs4DCS(1000, 1000, 4000, 2000, 0, 0);
  word = calculatorGetDistAndAmpPN();
  EXPECT_EQ(distance_of(word), 7500);
  EXPECT_EQ(amplitude_of(word), 2000);
  calculatorSetArgs4DCS(1000, 1000, 1000, 1000, 0, 0);
  EXPECT_EQ(distance_of(calculatorGetDistAndAmpPN()), 0);
}

TEST_F(CalculationTest, ArctangentLookup) {
  struct Case {
    int y, x, phase;
  };
  const Case cases[] = {{0, 5, 0},      {0, -5, 15000},  {5, 5, 3750},   {5, 0, 7500},
                        {5, -5, 11250}, {-5, -5, 18750}, {-1, 0, 22500}, {-5, 5, 26250},
                        {100, 1, 7452}, {1, 100, 47},    {0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(atan2_lut(c.y, c.x), c.phase) << c.y << "," << c.x;
  EXPECT_EQ(vxtof::atan2_table_entry(2048), 2214);
  EXPECT_EQ(vxtof::atan2_table_entry(4095), 3750);
  EXPECT_EQ(vxtof::atan2_table_entry(0), 0);
  // Extreme arguments neither overflow nor leave the range.
  int p = atan2_lut(2147483647, -2147483647 - 1);
  EXPECT_GE(p, 0);
  EXPECT_LT(p, 30000);
}

TEST_F(CalculationTest, OverflowUsesMaskedValuesSaturationUsesRawValues) {
  struct Case {
    int overflow_on, saturation_on;
    uint16_t dcs0;
    uint16_t code;  // 0: measured normally
  };
  const Case cases[] = {
      {1, 0, 0, 65500},      {1, 0, 4095, 65500},   {0, 0, 0, 0},
      {0, 0, 4095, 0},       {0, 1, 0x0FFF, 65400}, {0, 1, 0x1FFF, 0},
      {1, 1, 0x0FFF, 65400}, {1, 0, 0x1800, 0},  // 0x800 after the mask: inside the limits
  };
  for (const Case& c : cases) {
    adcOverflowEnable(c.overflow_on);
    saturationEnable(c.saturation_on);
    calculatorInit(2);
    calculatorSetArgs4DCS(c.dcs0, 2000, 3000, 2000, 0, 0);
    uint32_t word = calculatorGetDistAndAmpSine();
    uint16_t amp = calculatorGetAmpSine();
    if (c.code) {
      EXPECT_EQ(distance_of(word), c.code) << c.dcs0;
      EXPECT_EQ(amplitude_of(word), c.code);
      EXPECT_EQ(amp, c.code);
    } else {
      EXPECT_LT(distance_of(word), 30000) << c.dcs0;
      EXPECT_LT(amp, 65300);
    }
  }
}

TEST_F(CalculationTest, HysteresisKeepsAPixelValidUntilTheLowerThreshold) {
  EXPECT_EQ(hysteresisSetThresholds(30, 20), 20);
  // Amplitudes per frame and whether the pixel is measured.
  const struct {
    int amplitude;
    bool valid;
  } frames[] = {{20, false}, {30, true}, {20, true}, {10, true}, {9, false}, {20, false}};
  for (const auto& f : frames) {
    calculatorInit(1);
    calculatorSetArgs2DCS(static_cast<uint16_t>(2048 + f.amplitude), 2048, 7, 7);
    uint16_t d = distance_of(calculatorGetDistAndAmpSine());
    EXPECT_EQ(d != 65300, f.valid) << f.amplitude;
  }
  EXPECT_EQ(hysteresisIsEnabled(7), 0);
  hysteresisUpdate(7, 30);
  EXPECT_EQ(hysteresisIsEnabled(7), 1);
  hysteresisUpdateThresholds(40);  // clears, lower becomes 20
  EXPECT_EQ(hysteresisIsEnabled(7), 0);
  EXPECT_EQ(hysteresisUpdate(7, 25), 0);
  EXPECT_EQ(hysteresisUpdate(7, 40), 1);
  EXPECT_EQ(hysteresisUpdate(7, 20), 1);
  EXPECT_EQ(hysteresisUpdate(7, 19), 0);
  // Indices beyond every image have no state and do not crash.
  EXPECT_EQ(hysteresisUpdate(0xFFFFFFFFu, 40), 1);
  EXPECT_EQ(hysteresisIsEnabled(0xFFFFFFFFu), 0);
}

TEST_F(CalculationTest, DistanceFrameSortsPixelsAndAddsTheOffset) {
  const uint32_t s = 320 * 4 * 120 * 2;
  std::vector<uint16_t> f = planes(s, {1000, 1000, 3000, 3000});  // phase 18750 everywhere
  // Raw sample 0 is row 119, column 0 and gets phase 15000; sample 320 is row 120, column 0.
  f[0] = 1000;
  f[s / 4] = 2000;
  f[2 * s / 4] = 3000;
  f[3 * s / 4] = 2000;
  f[320] = 0;  // overflow
  adcOverflowEnable(1);
  calibrationSetOffsetPhase(-6600);
  push(f);
  uint16_t* out = nullptr;
  ASSERT_EQ(calculationDistanceSorted(&out), 76800);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[38080], (15000 - 6600));
  EXPECT_EQ(out[38400], 65500);
  EXPECT_EQ(out[0], (18750 - 6600));
  EXPECT_EQ(out[76799], (18750 - 6600));

  // Distance and amplitude: the amplitude plane follows, offsets touch only the distances.
  push(f);
  ASSERT_EQ(calculationDistanceAndAmplitudeSorted(&out), 2 * 76800);
  EXPECT_EQ(out[38080], 15000 - 6600);
  EXPECT_EQ(out[76800 + 38080], 1000);
  EXPECT_EQ(out[76800 + 0], 1414);
  EXPECT_EQ(out[76800 + 38400], 65500);
}

TEST_F(CalculationTest, AmplitudeFrameSkipsHysteresisAndCorrections) {
  const uint32_t s = 320 * 4 * 120 * 2;
  std::vector<uint16_t> f = planes(s, {2000, 2000, 2100, 2000});  // amplitude 50
  calibrationSetOffsetPhase(-6600);
  hysteresisSetThresholds(1000, 20);
  push(f);
  uint16_t* out = nullptr;
  ASSERT_EQ(calculationAmplitudeSorted(&out), 76800);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[76799], 50);
  push(f);
  ASSERT_EQ(calculationDistanceSorted(&out), 76800);
  EXPECT_EQ(out[0], 65300);  // below the minimum amplitude, no offset on a code
}

// The direct loops of the camera path and the iterator path give the same images, frame after
// frame (the hysteresis carries over), for both default variants, all three modes and both chip
// families (12-bit samples, and 16-bit epc635 samples shifted by 4).
TEST_F(CalculationTest, DirectAndIteratedPathsAgree) {
  std::mt19937 rng(7);
  const uint32_t s = 320 * 4 * 120 * 2;
  for (int part : {2, 4}) {
    std::uniform_int_distribution<int> dcs(0, part == 4 ? 65535 : 4095);
    std::vector<std::vector<uint16_t>> frames(3, std::vector<uint16_t>(s));
    for (auto& fr : frames)
      for (auto& v : fr) v = static_cast<uint16_t>(dcs(rng));
    for (int pi = 0; pi <= 1; ++pi) {
      for (int mode = 0; mode <= 2; ++mode) {
        std::vector<std::vector<uint16_t>> results[2];
        for (int forced = 0; forced <= 1; ++forced) {
          reset_all();
          configSetPartType(part);
          if (part == 4) {
            calculatorSetPixelMask(0xFFFF);
            adcOverflowSetMin(16);
            adcOverflowSetMax(65503);
          }
          vxtof::calculation_force_iterators(forced != 0);
          calculationEnablePiDelay(pi);
          adcOverflowEnable(1);
          saturationEnable(1);
          hysteresisSetThresholds(300, 100);
          for (auto fr : frames) {
            push(fr);
            uint16_t* out = nullptr;
            int n = pi ? calcDefPiDelayGetDataSorted(mode, &out)
                       : calcDefNoPiDelayGetDataSorted(mode, &out);
            results[forced].emplace_back(out, out + n);
          }
        }
        EXPECT_EQ(results[0], results[1]) << "part " << part << " pi " << pi << " mode " << mode;
      }
    }
  }
}

// The distance loop of 4-DCS frames against the per-pixel calculator, for the settings it reads
// once per frame: geometry (one or two halves, rows not a multiple of its chunk or vectors),
// thresholds (none, negative, beyond any amplitude), detection on and off. The frames mix
// values near mid-scale (phase on the axes and diagonals, y = 0, equal DCS) with the ADC limits,
// saturated and masked-off values; three frames carry the hysteresis over.
TEST_F(CalculationTest, DistanceLoopMatchesTheCalculatorOnEdgeCases) {
  struct Case {
    int cols, rows_per_half, halves;
    int threshold, width;
    int adc, sat;
  };
  const Case cases[] = {
      {320, 120, 2, 30, 20, 1, 0}, {300, 5, 2, 300, 100, 1, 1}, {257, 7, 1, 0, 0, 0, 1},
      {33, 3, 1, -5, 10, 1, 1},    {64, 2, 2, 40000, 5, 0, 0},  {320, 120, 2, 2, 1, 0, 0},
  };
  std::mt19937 rng(11);
  const uint16_t specials[] = {0, 1, 4094, 4095, 0x1FFF, 0xFFFF, 2048, 2047, 2049};
  std::uniform_int_distribution<int> pick(0, 9), near(-3, 3), any(0, 4095);
  std::uniform_int_distribution<int> special(0, std::size(specials) - 1);
  for (const Case& c : cases) {
    const uint32_t s = static_cast<uint32_t>(c.cols * c.rows_per_half * c.halves * 4);
    std::vector<std::vector<uint16_t>> frames(3, std::vector<uint16_t>(s));
    for (auto& fr : frames) {
      for (auto& v : fr) {
        const int kind = pick(rng);
        v = static_cast<uint16_t>(kind == 0  ? specials[special(rng)]
                                  : kind < 5 ? 2048 + near(rng) * (kind == 1 ? 1 : 700)
                                             : any(rng));
      }
    }
    std::vector<std::vector<uint16_t>> results[2];
    for (int forced = 0; forced <= 1; ++forced) {
      reset_all();
      vxtof::calculation_force_iterators(forced != 0);
      if (c.halves == 1) {
        configSetPartType(4);  // one-half geometry, but keep the 12-bit mask and limits
        pruInit();
        configSetPartType(2);
      }
      pruSetSize(static_cast<uint32_t>(c.cols), static_cast<uint32_t>(c.rows_per_half));
      ASSERT_EQ(pruGetNumberOfHalves(), c.halves);
      adcOverflowEnable(c.adc);
      saturationEnable(c.sat);
      hysteresisSetThresholds(c.threshold, c.width);
      for (auto fr : frames) {
        push(fr);
        uint16_t* out = nullptr;
        int n = calcDefPiDelayGetDataSorted(0, &out);
        ASSERT_EQ(n, static_cast<int>(s / 4));
        results[forced].emplace_back(out, out + n);
      }
    }
    EXPECT_EQ(results[0], results[1])
        << c.cols << " x " << c.rows_per_half << " x " << c.halves << " threshold " << c.threshold;
  }
}

// Every variant reads its DCS values from its own layout; a frame holding one pixel value in
// that layout gives that pixel's result everywhere, with the variant's pixel count.
TEST_F(CalculationTest, VariantsFollowTheReadoutFlags) {
  struct Case {
    int pi, mgx, pn, dcs;
    int count;
    uint16_t distance;
  };
  // DCS values 1000, 1000, 3000, 3000 (4 DCS) and 3048, 2048 (2 DCS).
  const Case cases[] = {
      {1, 0, 0, 4, 76800, 18750}, {0, 0, 0, 2, 76800, 0},     {1, 1, 0, 2, 38400, 18750},
      {0, 1, 0, 1, 38400, 0},     {1, 0, 1, 4, 76800, 15000}, {0, 0, 1, 2, 76800, 0},
      {1, 1, 1, 2, 38400, 15000}, {0, 1, 1, 1, 38400, 0},
  };
  for (const Case& c : cases) {
    reset_all();
    calculationEnablePiDelay(c.pi);
    calculationEnableDualMGX(c.mgx);
    calculationEnablePN(c.pn);
    pruSetDCS(c.dcs);
    const uint32_t s = 320u * c.dcs * 240u;
    const uint32_t line = 640;
    std::vector<uint16_t> f(s);
    for (uint32_t i = 0; i < s; ++i) {
      if (c.mgx) {
        bool second_block = c.pi && i >= s / 2;
        bool odd_line = ((i % (s / (c.pi ? 2 : 1))) / line) % 2 == 1;
        if (c.pi) {
          f[i] = second_block ? 3000 : 1000;
        } else {
          f[i] = odd_line ? 2048 : 3048;
        }
      } else if (c.pi) {
        f[i] = i < s / 2 ? 1000 : 3000;
      } else {
        f[i] = i < s / 2 ? 3048 : 2048;
      }
    }
    push(f);
    uint16_t* out = nullptr;
    ASSERT_EQ(calculationDistanceSorted(&out), c.count) << c.pi << c.mgx << c.pn;
    for (int k : {0, c.count / 2, c.count - 1}) {
      EXPECT_EQ(out[k], c.distance) << c.pi << c.mgx << c.pn << " pixel " << k;
    }
  }
}

TEST_F(CalculationTest, DcsAdditionFilterDropsInconsistentPixels) {
  const uint32_t s = 320 * 4 * 120 * 2;
  // DCS0 + DCS2 = 4000 and DCS1 + DCS3 = 4000: 96 from the mid sum.
  std::vector<uint16_t> f = planes(s, {1000, 1000, 3000, 3000});
  configEnableAddArg(1);
  configSetDcsAdd_threshold(97);
  push(f);
  uint16_t* out = nullptr;
  calcDefPiDelayGetDataSorted(0, &out);
  EXPECT_EQ(out[0], 18750);
  configSetDcsAdd_threshold(96);
  adcOverflowEnable(1);
  push(f);
  calcDefPiDelayGetDataSorted(0, &out);
  EXPECT_EQ(out[0], 65500);  // the zeroed DCS values lie below the ADC minimum
}

TEST_F(CalculationTest, PnPolynomialClampsItsArguments) {
  EXPECT_EQ(pnSelectPolynomial(0, 0, 32), 0x402B);
  EXPECT_EQ(pnSelectPolynomial(3, 2, 32), 0x107B);
  EXPECT_EQ(pnSelectPolynomial(9, 7, 32), 0x01F5);
  EXPECT_EQ(pnSelectPolynomial(-4, -1, 32), 0x402B);
}

TEST_F(CalculationTest, GrayscaleReadoutSortsPlanesAndMarksCodes) {
  pruSetDCS(1);
  const uint32_t s = 320 * 120 * 2;
  std::vector<uint16_t> f(s, 0x0234);
  f[0] = 0x0FFF;
  f[1] = 0;
  f[2] = 0x1234;
  f[320] = 0x0100;
  saturationEnable(1);
  adcOverflowEnable(1);
  push(f);
  uint16_t* out = nullptr;
  ASSERT_EQ(calculationBWSorted(&out), static_cast<int>(s));
  EXPECT_EQ(out[38080], 65400);
  EXPECT_EQ(out[38081], 65500);
  EXPECT_EQ(out[38082], 0x0234);
  EXPECT_EQ(out[38400], 0x0100);
  EXPECT_EQ(out[0], 0x0234);

  f[0] = 0x1ABC;
  push(f);
  ASSERT_EQ(calculationBW(&out), static_cast<int>(s));
  EXPECT_EQ(f[0], 0x0ABC);  // masked in place
}

TEST(PipelineRounding, HalfAwayFromZeroAndSafeConversions) {
  const struct {
    double v;
    int64_t r;
  } cases[] = {
      {2.5, 3},        {2.4999999, 2},           {-2.5, -3}, {-2.4999999, -2}, {0.5, 1},
      {-0.5, -1},      {0.49999999999999994, 0}, {1e300, 0}, {-1e300, 0},      {std::nan(""), 0},
      {65535.5, 65536}};
  for (const auto& c : cases) {
    EXPECT_EQ(vxtof::round_i64(c.v), c.r) << c.v;
    EXPECT_EQ(vxtof::round_i64(c.v), std::isfinite(c.v) && std::fabs(c.v) < 9e18
                                         ? static_cast<int64_t>(std::round(c.v))
                                         : 0);
  }
  EXPECT_EQ(vxtof::round_u16(-2.5), 65533);
}

TEST_F(CalculationTest, OversizedGeometryStaysInsideTheBuffers) {
  pruSetSize(640, 200);  // far beyond the sensor
  uint32_t s = vxtof::pru_frame_samples();
  std::vector<uint16_t> f(s, 2000);
  push(f);
  uint16_t* out = nullptr;
  int n = calculationDistanceAndAmplitudeSorted(&out);
  EXPECT_LE(n, vxtof::kEpcOutputCapacity);
  calculationEnablePiDelay(0);
  push(f);
  n = calculationAmplitudeSorted(&out);
  EXPECT_LE(n, vxtof::kEpcOutputCapacity);
}

}  // namespace
