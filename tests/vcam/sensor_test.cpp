// The virtual sensor alone: power-up registers, information window, clocks, integration time,
// rendering in the raw readout order checked against the scene with plain math, noise, gray
// frames, temperatures and the readout window.
#include "vcam/sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "vcam/render.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

vcam::SceneConfig scene_of(vcam::SceneKind kind, double d, double noise = 0.0) {
  vcam::SceneConfig s;
  s.kind = kind;
  s.distance_m = d;
  s.noise = noise;
  return s;
}

uint16_t sample(const vcam::SensorFrame& f, size_t i) {
  return uint16_t(f.data[2 * i] | f.data[2 * i + 1] << 8);
}

// DCS k of image pixel (col, row), read back from the two-halves raw order by hand: raw line y
// holds the top-half row H/2 - 1 - y and then the bottom-half row H/2 + y.
uint16_t dcs_at(const vcam::SensorFrame& f, int k, int col, int row) {
  const int w = f.width, half = f.height / 2;
  const size_t line = row < half ? size_t(half - 1 - row) : size_t(row - half);
  const size_t x = row < half ? size_t(col) : size_t(w + col);
  return sample(f, size_t(k) * w * f.height + line * 2 * w + x);
}

// Phase (0..30000) and amplitude of a pixel, as a four-phase arctangent gives them.
void phase_amp(const vcam::SensorFrame& f, int col, int row, double* phase, double* amp) {
  const double a1 = double(dcs_at(f, 3, col, row)) - dcs_at(f, 1, col, row);
  const double a2 = double(dcs_at(f, 2, col, row)) - dcs_at(f, 0, col, row);
  double p = std::atan2(a1, a2) * 15000.0 / kPi;
  *phase = p < 0 ? p + 30000.0 : p;
  *amp = std::sqrt(a1 * a1 + a2 * a2) / 2.0;
}

double wrap_diff(double a, double b) {
  double d = std::fmod(a - b, 30000.0);
  if (d > 15000) d -= 30000;
  if (d < -15000) d += 30000;
  return d;
}

vcam::ModelParams uniform_model() {
  vcam::ModelParams m;
  m.nu_gradient_x = m.nu_bowl = m.nu_sigma = m.nu_cyclic = 0;
  m.dsnu_sigma = 0;
  return m;
}

TEST(SensorRegisters, PowerUpValues) {
  vcam::Sensor s({}, {});
  const struct {
    uint8_t addr, value;
  } cases[] = {
      {0x01, 3},    {0x22, 0x34}, {0x25, 0x31}, {0x28, 0x3E}, {0x2B, 0x3B}, {0x73, 0x00},
      {0x81, 0x00}, {0x82, 0x17}, {0x85, 0x01}, {0x92, 0x34}, {0x96, 0x00}, {0x97, 0x04},
      {0x98, 0x01}, {0x99, 0x43}, {0x9A, 0x06}, {0x9B, 0x7D}, {0xA0, 0x00}, {0xA1, 0x01},
      {0xA2, 0xBB}, {0xA3, 0x7F}, {0xAE, 0x01}, {0xE9, 0x86},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.read_register(c.addr), c.value) << "register 0x" << std::hex << int(c.addr);
  }
  EXPECT_EQ(s.system_clock_khz(), 96000u);
  EXPECT_EQ(s.modulation_khz(), 12000u);
  EXPECT_NEAR(s.effective_integration_us(), 1000.0, 0.03);
}

TEST(SensorRegisters, ResetRestoresPowerUpAndKeepsTheIntegrationParameter) {
  vcam::Sensor s({}, {});
  s.set_integration_time_us(700);
  s.write_register(0x85, 0x03);
  s.write_register(0x73, 9);
  s.write_register(0x99, 0x20);
  s.reset();
  EXPECT_EQ(s.read_register(0x85), 0x01);
  EXPECT_EQ(s.read_register(0x73), 0);
  EXPECT_EQ(s.read_register(0x99), 0x43);
  EXPECT_NEAR(s.effective_integration_us(), 700.0, 0.03);
}

TEST(SensorRegisters, InformationWindowGivesTheChipIdentity) {
  const vcam::ChipId ids[] = {{}, {300, 258, 2, 7}};
  for (const vcam::ChipId& id : ids) {
    vcam::Sensor s(id, {});
    s.write_register(0x11, 0xF5);
    uint8_t b[7];
    for (uint8_t& v : b) v = s.read_register(0x12);
    EXPECT_EQ(b[1] << 8 | b[2], id.wafer);
    EXPECT_EQ(b[3] << 8 | b[4], id.chip);
    EXPECT_EQ(b[5], id.part_type);
    EXPECT_EQ(b[6], id.part_version);
    // Selecting again starts over; a write to the window changes nothing.
    s.write_register(0x11, 0xF8);
    s.write_register(0x12, 0x55);
    EXPECT_EQ(s.peek_register(0x12), id.chip >> 8);
    EXPECT_EQ(s.read_register(0x12), id.chip >> 8);
    EXPECT_EQ(s.read_register(0x12), id.chip & 0xFF);
  }
}

TEST(SensorRegisters, ModulationFrequencyFollowsClockAndDivider) {
  const struct {
    uint8_t r81, r82, r85;
    uint32_t khz;
  } cases[] = {
      {0x00, 0x17, 0x00, 24000}, {0x00, 0x17, 0x01, 12000}, {0x00, 0x17, 0x03, 6000},
      {0x00, 0x17, 0x1F, 750},   {0x10, 0x17, 0x01, 6000},  {0x00, 0x13, 0x00, 20000},
  };
  for (const auto& c : cases) {
    vcam::Sensor s({}, {});
    s.write_register(0x81, c.r81);
    s.write_register(0x82, c.r82);
    s.write_register(0x85, c.r85);
    EXPECT_EQ(s.modulation_khz(), c.khz) << int(c.r85);
    EXPECT_NEAR(s.range_m(), 149896229.0 / (c.khz * 1000.0), 1e-9);
  }
}

TEST(SensorRegisters, IntegrationTimeCodes) {
  vcam::Sensor s({}, {});
  for (uint16_t us : {10, 700, 1365, 1366, 4000}) {
    s.set_integration_time_us(us);
    EXPECT_EQ(s.integration_time_us(), us);
    // One code step is n modulation clock periods of 20.8 ns.
    const int n = s.read_register(0xA0) << 8 | s.read_register(0xA1);
    EXPECT_NEAR(s.effective_integration_us(), us, n * 0.021) << us;
  }
  // The bad-pixel test readout: multiplier 1, code 4 is five clock periods.
  const uint8_t test_readout[] = {0x00, 0x01, 0x00, 0x04};
  for (int i = 0; i < 4; ++i) s.write_register(uint8_t(0xA0 + i), test_readout[i]);
  EXPECT_NEAR(s.effective_integration_us(), 5 / 48.0, 1e-9);
}

TEST(SensorLayout, RawOrderReadsBothHalvesFromTheMiddleOutwards) {
  const struct {
    size_t raw;
    int col, row;
  } cases[] = {{0, 0, 119}, {319, 319, 119}, {320, 0, 120}, {640, 0, 118}, {76799, 319, 239}};
  for (const auto& c : cases) {
    EXPECT_EQ(vcam::raw_index_of(c.col, c.row, 320, 120), c.raw);
    int col = -1, row = -1;
    vcam::pixel_of_raw_index(c.raw, 320, 120, &col, &row);
    EXPECT_EQ(col, c.col);
    EXPECT_EQ(row, c.row);
  }
}

struct RenderCase {
  vcam::SceneKind kind;
  double distance;
  uint8_t divider;  // R[0x85]
};

class SensorRender : public ::testing::TestWithParam<RenderCase> {};

// Without non-uniformity and noise, a frame decoded with a plain arctangent gives every pixel's
// distance and amplitude back: this pins the DCS signs, the plane order and the raw line order.
TEST_P(SensorRender, PlainArctangentGivesTheSceneBack) {
  const vcam::ModelParams m = uniform_model();
  vcam::Sensor s({}, scene_of(GetParam().kind, GetParam().distance), m);
  s.write_register(0x85, GetParam().divider);
  s.set_integration_time_us(1000);  // the code counts modulation clocks: the host sends it again
  vcam::SensorFrame f;
  s.render(0.0, f);
  ASSERT_EQ(f.format, 2);
  ASSERT_EQ(f.width, 320);
  ASSERT_EQ(f.height, 240);
  ASSERT_EQ(f.data.size(), size_t(320) * 240 * 4 * 2);
  const double range = s.range_m();
  const double temp_phase = m.temp_coef_mm * 30000.0 / (range * 1000.0);
  const double drift = temp_phase * (s.chip_temperature_dC(0.0) - m.temp_cal);
  double worst = 0;
  for (int row = 0; row < 240; ++row) {
    for (int col = 0; col < 320; ++col) {
      if (s.is_bad_pixel(col, row)) continue;
      double phase, amp;
      phase_amp(f, col, row, &phase, &amp);
      const double truth = s.truth_distance_m(col, row);
      const double p = std::fmod(phase + m.system_phase - drift + 30000.0, 30000.0);
      const double err_m = wrap_diff(p, 30000.0 * truth / range) * range / 30000.0;
      const double a = m.amp_gain * s.truth_reflectivity(col, row) / (truth * truth);
      ASSERT_NEAR(amp, a, 1.5 + 0.001 * a) << col << "," << row;
      // Rounding the samples to whole LSB is the only error left: about 1 / (2 A) radians.
      ASSERT_LT(std::fabs(err_m), 0.001 + range / (2 * kPi) / a) << col << "," << row;
      worst = std::max(worst, std::fabs(err_m));
    }
  }
  EXPECT_LT(worst, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Scenes, SensorRender,
                         ::testing::Values(RenderCase{vcam::SceneKind::FlatWall, 2.0, 0x01},
                                           RenderCase{vcam::SceneKind::TiltedPlane, 1.5, 0x01},
                                           RenderCase{vcam::SceneKind::Boxes, 2.0, 0x01},
                                           RenderCase{vcam::SceneKind::Boxes, 2.0, 0x00},
                                           RenderCase{vcam::SceneKind::Bright, 1.0, 0x03}));

TEST(SensorRenderModel, NonUniformityAndSystemPhaseBiasTheDefaultReading) {
  // The default model: what an uncalibrated host sees with its default offset of -6600 after
  // its half-turn is a few centimetres long, and pixels scatter around that.
  vcam::Sensor s({}, scene_of(vcam::SceneKind::FlatWall, 2.0));
  vcam::SensorFrame f;
  s.render(0.0, f);
  const double range = s.range_m();
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int row = 0; row < 240; ++row) {
    for (int col = 0; col < 320; ++col) {
      if (s.is_bad_pixel(col, row)) continue;
      double phase, amp;
      phase_amp(f, col, row, &phase, &amp);
      const double host = std::fmod(phase + 15000.0 - 6600.0 + 30000.0, 30000.0);
      const double err = wrap_diff(host, 30000.0 * 2.0 / range) * range / 30000.0;
      sum += err;
      sum2 += err * err;
      ++n;
    }
  }
  const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
  EXPECT_GT(mean, 0.03);
  EXPECT_LT(mean, 0.10);
  EXPECT_GT(sd, 0.005);
  EXPECT_LT(sd, 0.05);
}

TEST(SensorRenderModel, DelayStepShiftsThePhaseByOneCalibrationStep) {
  const vcam::ModelParams m = uniform_model();
  vcam::Sensor s({}, scene_of(vcam::SceneKind::FlatWall, 1.0), m);
  vcam::SensorFrame f0, f5;
  s.render(0.0, f0);
  s.write_register(0x73, 5);
  s.render(0.0, f5);
  const double step_ns = vcam::delay_step_ns(0x86, s.chip_temperature_dC(0.0));
  const double step_phase = step_ns * 4.5e6 * 12000.0 / m.c_div2;
  double p0, p5, a;
  phase_amp(f0, 160, 120, &p0, &a);
  phase_amp(f5, 160, 120, &p5, &a);
  EXPECT_NEAR(wrap_diff(p5, p0), 5 * step_phase, 2.0);
  EXPECT_NEAR(step_phase, 669.2, 1.0);  // 1.818 ns + warm chip at 12 MHz
}

// The calibration rig and the camera stepping its delay at the box distance see the same chip:
// the cyclic error moves with the delayed phase in both, at every step and back again.
TEST(SensorRenderModel, DelayStepsAtTheBoxDistanceMatchTheRig) {
  vcam::ModelParams m;
  m.chip_t0 = m.chip_t1 = m.temp_cal;  // the rig's calibration temperature
  vcam::SceneConfig sc = scene_of(vcam::SceneKind::FlatWall, 708.0 / 30000 * m.c_div2 / 12e6);
  sc.bad_pixels = false;
  vcam::Sensor s({}, sc, m);
  s.set_integration_time_us(50);  // the near wall would saturate the default 1000 us
  const vcam::Scene chip(sc, {}, m);
  const vcam::RigResult rig = vcam::simulate_rig(chip, 12000, s.calibration_step_mm(), 30);
  const size_t n = 320 * 240;
  vcam::SensorFrame first;
  s.render(0.0, first);
  for (int l : {0, 1, 3, 7, 12, 20, 29, 0}) {
    SCOPED_TRACE(l);
    s.write_register(0x73, uint8_t(l));
    vcam::SensorFrame f;
    s.render(0.0, f);
    for (auto [col, row] : {std::pair{160, 120}, std::pair{5, 7}, std::pair{300, 230}}) {
      double phase, amp;
      phase_amp(f, col, row, &phase, &amp);
      const double host = std::fmod(phase + 15000.0, 30000.0);
      // Left: the 12-bit samples of a weak vector; a cyclic error that stays at the true phase
      // would be off by 10 units already at step 1.
      EXPECT_NEAR(wrap_diff(host, rig.images[l * n + size_t(row) * 320 + col]), 0.0, 5.0)
          << col << "," << row;
    }
    if (l == 0) {
      EXPECT_EQ(f.data, first.data);
    }
  }
}

TEST(SensorRenderModel, SamplesClipAtTheAdcLimits) {
  const struct {
    vcam::SceneKind kind;
    double d;
    bool saturates;
  } cases[] = {
      {vcam::SceneKind::Bright, 0.3, true},
      {vcam::SceneKind::Dark, 4.0, false},
  };
  for (const auto& c : cases) {
    vcam::SceneConfig sc = scene_of(c.kind, c.d, 1.0);
    sc.bad_pixels = false;
    vcam::Sensor s({}, sc);
    vcam::SensorFrame f;
    s.render(0.0, f);
    int lo = 0, hi = 0;
    for (size_t i = 0; i < f.data.size() / 2; ++i) {
      const uint16_t v = sample(f, i);
      ASSERT_LE(v, 0x0FFF);
      lo += v == 0;
      hi += v == 0x0FFF;
    }
    EXPECT_EQ(lo > 0 && hi > 0, c.saturates) << lo << " " << hi;
  }
}

TEST(SensorRenderModel, AmplitudeScalesWithIntegrationTime) {
  vcam::Sensor s({}, scene_of(vcam::SceneKind::FlatWall, 2.0));
  double a_long, a_short, p;
  vcam::SensorFrame f;
  s.render(0.0, f);
  phase_amp(f, 160, 120, &p, &a_long);
  s.set_integration_time_us(250);
  s.render(0.0, f);
  phase_amp(f, 160, 120, &p, &a_short);
  EXPECT_NEAR(a_short / a_long, 0.25, 0.03);
}

TEST(SensorNoise, SeededAndReproducible) {
  auto frames = [](uint64_t seed, double noise) {
    vcam::SceneConfig sc = scene_of(vcam::SceneKind::Boxes, 2.0, noise);
    sc.seed = seed;
    vcam::Sensor s({}, sc);
    std::vector<vcam::SensorFrame> out(2);
    s.render(0.0, out[0]);
    s.render(0.0, out[1]);
    return out;
  };
  const auto a = frames(7, 1.0), b = frames(7, 1.0), c = frames(8, 1.0), quiet = frames(7, 0.0);
  EXPECT_EQ(a[0].data, b[0].data);
  EXPECT_EQ(a[1].data, b[1].data);
  EXPECT_NE(a[0].data, a[1].data);
  EXPECT_NE(a[0].data, c[0].data);
  EXPECT_EQ(quiet[0].data, quiet[1].data);
  // The noise is small against the signal: a few LSB per sample.
  double sum2 = 0;
  for (size_t i = 0; i < a[0].data.size() / 2; ++i) {
    const double d = double(sample(a[0], i)) - sample(quiet[0], i);
    sum2 += d * d;
  }
  const double rms = std::sqrt(sum2 / (a[0].data.size() / 2));
  EXPECT_GT(rms, 1.0);
  EXPECT_LT(rms, 8.0);
}

TEST(SensorGray, ImagingModeZeroGivesGrayFrames) {
  vcam::Sensor bright({}, scene_of(vcam::SceneKind::Bright, 1.0, 1.0));
  vcam::Sensor dark({}, scene_of(vcam::SceneKind::Dark, 1.0, 1.0));
  vcam::SensorFrame fb, fd;
  bright.set_imaging_mode(0);
  dark.set_imaging_mode(0);
  bright.render(0.0, fb);
  dark.render(0.0, fd);
  ASSERT_EQ(fb.format, 0);
  ASSERT_EQ(fb.data.size(), size_t(320) * 240 * 2);
  const uint16_t b = dcs_at(fb, 0, 160, 120), d = dcs_at(fd, 0, 160, 120);
  EXPECT_NEAR(b, 2048 + 1200 * 0.95, 100);
  EXPECT_NEAR(d, 2048 + 1200 * 0.05, 30);
}

TEST(SensorGray, ShortTestReadoutIsFlatExceptAtBadPixels) {
  vcam::Sensor s({}, scene_of(vcam::SceneKind::Bright, 1.0, 1.0));
  s.set_imaging_mode(0);
  const uint8_t test_readout[] = {0x00, 0x01, 0x00, 0x04};
  for (int i = 0; i < 4; ++i) s.write_register(uint8_t(0xA0 + i), test_readout[i]);
  s.write_register(0x24, s.read_register(0x24) | 0x03);
  vcam::SensorFrame f;
  s.render(0.0, f);
  std::vector<std::pair<int, int>> found;
  for (int row = 0; row < 240; ++row) {
    for (int col = 0; col < 320; ++col) {
      const uint16_t v = dcs_at(f, 0, col, row);
      if (uint16_t(v - 2000) > 96) found.emplace_back(col, row);
    }
  }
  std::vector<std::pair<int, int>> expected;
  for (const vcam::BadPixel& b : vcam::bad_pixel_list()) expected.emplace_back(b.col, b.row);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(s.is_bad_pixel(0, 0));
}

TEST(SensorTemperature, HeaderWordsDriftAndMatchTheRegisters) {
  vcam::Sensor s({}, {});
  vcam::SensorFrame f;
  int16_t last = 0;
  for (double t : {0.0, 60.0, 600.0, 6000.0}) {
    s.render(t, f);
    EXPECT_EQ(int16_t(f.temp1), s.chip_temperature_dC(t));
    EXPECT_EQ(int16_t(f.temp2), s.illumination_temperature_dC(t));
    EXPECT_GT(int16_t(f.temp1), last);
    last = int16_t(f.temp1);
    int16_t block[5];
    s.temperature_block_dC(t, block);
    EXPECT_EQ((block[0] + block[1] + block[2] + block[3]) / 4, s.chip_temperature_dC(t));
    EXPECT_EQ(block[4], s.illumination_temperature_dC(t));
    // The register readout as the host converts it (first sensor, its trims at 0xE8/0xE9).
    const int word = (s.read_register(0x60) << 8 & 0x3FFF) | s.read_register(0x61);
    const double raw = std::trunc(word * 0.25 + 0.5 - 2048);
    const double offset = 1082 - (s.read_register(0xE8) - 127.0);
    const double slope = 3.7424012151 - (s.read_register(0xE9) - 127.0) / 127.0;
    EXPECT_NEAR(std::trunc(((raw - offset) / slope + 27) * 10), block[0], 3.0) << t;
  }
  EXPECT_NEAR(last, s.model().chip_t1, 1.0);
  // With the sensors switched on for a grayscale-assisted readout the registers count 0.134
  // degrees above 8192, offset by the trim at 0xE8.
  s.write_register(0xD3, s.read_register(0xD3) | 0x60);
  const int v = s.read_register(0x60) << 8 | s.read_register(0x61);
  const double offset = std::trunc(s.read_register(0xE8) / 4.7 - 299);
  int16_t block[5];
  s.temperature_block_dC(6000.0, block);
  EXPECT_NEAR(std::trunc(((v - 8192) * 0.134 + offset) * 10), block[0], 2.0);
}

TEST(SensorWindow, RegionOfInterestShapesTheFrame) {
  vcam::Sensor s({}, scene_of(vcam::SceneKind::Boxes, 2.0));
  const double truth = s.truth_distance_m(96, 4);
  const uint8_t roi[] = {0x00, 100, 0x00, 199, 10, 59};  // columns 100..199, rows 10..59
  for (int i = 0; i < 6; ++i) s.write_register(uint8_t(0x96 + i), roi[i]);
  vcam::SensorFrame f;
  s.render(0.0, f);
  EXPECT_EQ(f.width, 100);
  EXPECT_EQ(f.height, 100);
  EXPECT_EQ(f.data.size(), size_t(100) * 100 * 4 * 2);
  EXPECT_EQ(s.truth_distance_m(0, 0), truth);
  EXPECT_EQ(s.truth_distance_image().size(), size_t(100) * 100);
  // A window the chip cannot read out is cut to what it has, never beyond its 328 x 126 halves.
  const uint8_t wild[] = {0xFF, 0xFF, 0x00, 0x10, 200, 3};
  for (int i = 0; i < 6; ++i) s.write_register(uint8_t(0x96 + i), wild[i]);
  s.render(0.0, f);
  EXPECT_EQ(f.width, 1);
  EXPECT_EQ(f.height, 2);
}

TEST(SensorWindow, DcsCountSelectsThePlanes) {
  const struct {
    uint8_t bits;
    uint16_t format;
    size_t planes;
  } cases[] = {{0x30, 2, 4}, {0x10, 8, 2}, {0x00, 0, 1}};
  for (const auto& c : cases) {
    vcam::Sensor s({}, {});
    s.write_register(0x92, uint8_t((s.read_register(0x92) & ~0x30) | c.bits));
    vcam::SensorFrame f;
    s.render(0.0, f);
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(f.data.size(), size_t(320) * 240 * 2 * c.planes);
  }
}

TEST(SensorScene, NamesRoundTrip) {
  for (auto k : {vcam::SceneKind::FlatWall, vcam::SceneKind::TiltedPlane, vcam::SceneKind::Boxes,
                 vcam::SceneKind::Bright, vcam::SceneKind::Dark}) {
    bool ok = false;
    EXPECT_EQ(vcam::scene_from_name(vcam::scene_name(k), &ok), k);
    EXPECT_TRUE(ok);
  }
  bool ok = true;
  vcam::scene_from_name("moon", &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
