// DCS and gray rendering of a scene in the chip's raw readout order, and the calibration rig.
#include "vcam/render.h"

#include <algorithm>
#include <cmath>

namespace vcam {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTurn = 30000.0;
constexpr int kAdcMax = 4095;
// The cache is rebuilt when the delay shift moves by more than this (phase units): a cyclic error
// of 30 units with 4 cycles per range changes by at most 0.03 units within it.
constexpr double kDelayShiftTolerance = 1.0;

double wrap_phase(double p) {
  if (p >= 0 && p < kTurn) return p;
  if (p >= kTurn && p < 2 * kTurn) return p - kTurn;
  if (p < 0 && p >= -kTurn) return p + kTurn;
  p = std::fmod(p, kTurn);
  return p < 0 ? p + kTurn : p;
}

uint16_t to_adc(double v) {
  if (!(v > 0)) return 0;
  if (v >= kAdcMax) return kAdcMax;
  return uint16_t(v + 0.5);
}

void put16(std::vector<uint8_t>& out, size_t sample, uint16_t v) {
  out[2 * sample] = uint8_t(v & 0xFF);
  out[2 * sample + 1] = uint8_t(v >> 8);
}

// Seeded noise: one independent normal value per (frame, sample).
class Noise {
 public:
  Noise(uint64_t seed, uint64_t frame, double scale)
      : base_(mix64(seed * 0x9E3779B97F4A7C15ull ^ mix64(frame))), scale_(scale) {}
  double operator()(size_t sample, double sigma) const {
    if (scale_ == 0) return 0;
    return scale_ * sigma * hash_normal_fast(mix64(base_ + sample));
  }

 private:
  uint64_t base_;
  double scale_;
};

double delay_shift(const ReadoutSettings& s) { return s.delay_steps * s.delay_step_phase; }

}  // namespace

size_t raw_index_of(int col, int row, int cols, int rows_per_half) {
  if (row < rows_per_half) return size_t(rows_per_half - 1 - row) * 2 * cols + col;
  return size_t(row - rows_per_half) * 2 * cols + cols + col;
}

void pixel_of_raw_index(size_t n, int cols, int rows_per_half, int* col, int* row) {
  const size_t line = n / (2 * size_t(cols));
  const int x = int(n % (2 * size_t(cols)));
  if (x < cols) {
    *col = x;
    *row = rows_per_half - 1 - int(line);
  } else {
    *col = x - cols;
    *row = rows_per_half + int(line);
  }
}

double range_m(const ModelParams& m, double modulation_khz) {
  return m.c_div2 / (modulation_khz * 1000.0);
}

double true_phase(const ModelParams& m, double modulation_khz, double distance_m) {
  return wrap_phase(kTurn * distance_m / range_m(m, modulation_khz));
}

double revealed_phase(const Scene& scene, const GridPixel& px, double p, const ReadoutSettings& s) {
  const ModelParams& m = scene.model();
  const double range_mm = m.c_div2 / s.modulation_khz;
  const double temp_phase = m.temp_coef_mm * kTurn / range_mm;
  // The delay moves the phase the mixer sees, so the cyclic error follows it; the temperature
  // drift is added after the mixer.
  const double delayed = p + delay_shift(s);
  return wrap_phase(delayed + px.nu_offset + scene.cyclic(wrap_phase(delayed)) +
                    temp_phase * (s.chip_temp - m.temp_cal) - m.system_phase);
}

double amplitude_of(const ModelParams& m, const GridPixel& px, double integration_us) {
  const double d = std::max<double>(px.distance_m, 0.05);
  return m.amp_gain * px.reflectivity * (integration_us / 1000.0) / (d * d);
}

namespace {

void build_cache(const Scene& scene, const ReadoutSettings& s, RenderCache& c) {
  const ModelParams& m = scene.model();
  const int cols = s.cols, rph = s.rows_per_half, rows = 2 * rph;
  const size_t n_pix = size_t(cols) * rows;
  c.valid = true;
  c.modulation_khz = s.modulation_khz;
  c.integration_us = s.integration_us;
  c.x0 = s.x0;
  c.y0 = s.y0;
  c.cols = cols;
  c.rows_per_half = rph;
  c.illumination_off = s.illumination_off;
  c.delay_shift = delay_shift(s);
  for (auto* v : {&c.a_cos, &c.a_sin, &c.base, &c.sigma, &c.gray, &c.gray_sigma})
    v->assign(n_pix, 0);
  c.stuck.assign(n_pix, -1);
  // The cached vector holds the delay shift with its cyclic error; only the temperature drift
  // turns it per frame.
  ReadoutSettings drift_free = s;
  drift_free.chip_temp = m.temp_cal;
  const int dx = s.x0 - kGridOffsetX, dy = s.y0 - kGridOffsetY;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      const GridPixel& px = scene.at(col + dx, row + dy);
      const size_t n = raw_index_of(col, row, cols, rph);
      c.stuck[n] = px.stuck;
      c.base[n] = float(2048.0 + px.dsnu);
      const double a = s.illumination_off ? 0.0 : amplitude_of(m, px, s.integration_us);
      const double p = true_phase(m, s.modulation_khz, px.distance_m);
      const double theta = 2.0 * kPi * revealed_phase(scene, px, p, drift_free) / kTurn;
      c.a_cos[n] = float(a * std::cos(theta));
      c.a_sin[n] = float(a * std::sin(theta));
      c.sigma[n] = float(std::sqrt(m.read_noise * m.read_noise + m.shot_noise * a));
      double g = 0;
      if (!s.illumination_off) {
        const double d = std::max<double>(px.distance_m, 0.05);
        g = m.gray_gain * px.prnu * px.reflectivity * (s.integration_us / 1000.0) / (d * d);
      }
      c.gray[n] = float(g);
      c.gray_sigma[n] = float(std::sqrt(m.read_noise * m.read_noise + m.shot_noise * g));
    }
  }
}

bool cache_fits(const RenderCache& c, const ReadoutSettings& s) {
  return c.valid && c.modulation_khz == s.modulation_khz && c.integration_us == s.integration_us &&
         c.x0 == s.x0 && c.y0 == s.y0 && c.cols == s.cols && c.rows_per_half == s.rows_per_half &&
         c.illumination_off == s.illumination_off &&
         std::abs(c.delay_shift - delay_shift(s)) <= kDelayShiftTolerance;
}

}  // namespace

void render_frame(const Scene& scene, const ReadoutSettings& s, RenderCache& cache,
                  SensorFrame& out) {
  const ModelParams& m = scene.model();
  if (!cache_fits(cache, s)) build_cache(scene, s, cache);
  const size_t n_pix = size_t(s.cols) * 2 * s.rows_per_half;
  const bool gray = s.imaging_mode == 0;
  const int planes = gray ? 1 : std::clamp(s.dcs_count, 1, 4);
  out.width = uint16_t(s.cols);
  out.height = uint16_t(2 * s.rows_per_half);
  out.format = gray || planes == 1 ? 0 : (planes == 2 ? 8 : 2);
  out.data.assign(n_pix * planes * 2, 0);
  const Noise noise(scene.config().seed, s.frame_number, scene.config().noise);

  if (gray) {
    for (size_t n = 0; n < n_pix; ++n) {
      const uint16_t v =
          cache.stuck[n] >= 0
              ? uint16_t(cache.stuck[n])
              : to_adc(cache.base[n] + cache.gray[n] + noise(n, cache.gray_sigma[n]));
      put16(out.data, n, v);
    }
    return;
  }
  // Temperature drift turns every pixel's DCS vector by the same angle, and so does what is left
  // of the delay shift beyond the cached one (the step length follows the chip temperature).
  const double range_mm = m.c_div2 / s.modulation_khz;
  const double shift = m.temp_coef_mm * kTurn / range_mm * (s.chip_temp - m.temp_cal) +
                       delay_shift(s) - cache.delay_shift;
  const double cs = std::cos(2.0 * kPi * shift / kTurn), sn = std::sin(2.0 * kPi * shift / kTurn);
  for (size_t n = 0; n < n_pix; ++n) {
    if (cache.stuck[n] >= 0) {
      for (int k = 0; k < planes; ++k) put16(out.data, k * n_pix + n, uint16_t(cache.stuck[n]));
      continue;
    }
    const double c = cache.a_cos[n] * cs - cache.a_sin[n] * sn;
    const double si = cache.a_sin[n] * cs + cache.a_cos[n] * sn;
    const double base = cache.base[n];
    // DCS0..3 = 2048 - A cos, 2048 - A sin, 2048 + A cos, 2048 + A sin: the arctangent of
    // (DCS3 - DCS1, DCS2 - DCS0) is theta and half the vector length is A.
    const double dcs[4] = {base - c, base - si, base + c, base + si};
    for (int k = 0; k < planes; ++k) {
      const size_t at = k * n_pix + n;
      put16(out.data, at, to_adc(dcs[k] + noise(at, cache.sigma[n])));
    }
  }
}

double delay_step_ns(uint8_t delay_code, double chip_temp) {
  const double base = delay_code == 0xFF ? 1.8 : (delay_code - 128) * 0.003 + 1.8;
  return base + (chip_temp - 270.0) * 0.00395 / 10.0;
}

double delay_step_mm(uint8_t delay_code, double chip_temp) {
  return 150.0 * delay_step_ns(delay_code, chip_temp);
}

RigResult simulate_rig(const Scene& chip, double modulation_khz, double step_mm, int count) {
  const ModelParams& m = chip.model();
  RigResult r;
  r.temp_cal = m.temp_cal;
  r.temp_cal_ib = m.ib_temp_cal;
  r.step_mm = step_mm;
  const size_t n_pix = size_t(kCalibCols) * kCalibRows;
  r.images.assign(n_pix * std::max(count, 0), 0);
  // The host's view of the rig: the box sits at trunc(885000 / maxDistanceCM) phase units and
  // every step adds step_mm in its integer millimetre range.
  const double max_cm = std::trunc(m.c_div2 / (modulation_khz * 10.0));
  const double range16 = std::trunc(m.c_div2 / modulation_khz);
  const double box = std::trunc(885000.0 / max_cm);
  const double step_phase = step_mm * kTurn / range16;
  std::vector<double> prev(n_pix, 0.0);
  const double drift_free = 15000.0 - m.system_phase;  // at the calibration temperature
  int64_t sum0 = 0;
  for (int l = 0; l < count; ++l) {
    const double p = wrap_phase(box + l * step_phase);
    const double common =
        p + chip.cyclic(p) + drift_free;  // same for every pixel of the flat target
    for (int row = 0; row < kCalibRows; ++row) {
      for (int col = 0; col < kCalibCols; ++col) {
        const size_t i = size_t(row) * kCalibCols + col;
        const GridPixel& px = chip.at(col, row);
        double v;
        if (px.stuck >= 0) {
          // All four DCS equal: outside the ADC limits a code, otherwise the zero vector's phase.
          v = (px.stuck < 1 || px.stuck > 4094) ? 65500.0 : 15000.0;
        } else {
          v = wrap_phase(common + px.nu_offset);
          if (l > 0 && v < prev[i]) v += kTurn;  // unwrapped across steps
        }
        prev[i] = v;
        const uint16_t q = uint16_t(std::clamp<long>(std::lround(v), 0, 65535));
        r.images[size_t(l) * n_pix + i] = q;
        if (l == 0) sum0 += q;
      }
    }
  }
  r.offset_drnu = count > 0 ? int32_t(sum0 / int64_t(n_pix)) : 0;
  return r;
}

}  // namespace vcam
