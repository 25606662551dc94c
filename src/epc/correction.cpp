// Per-pixel corrections of the EPC depth pipeline: DRNU correction (lookup tables or calibration
// distance images), temperature compensation, phase offset, ambient light correction and the
// grayscale gain/offset tables with their loader.
#include "epc/correction.h"

#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "epc/calculation.h"
#include "epc/context.h"
#include "epc/i2c.h"

namespace {

using vxtof::kEpcMaxPixels;
using vxtof::round_u16;
using vxtof::to_i64;

constexpr int kPhaseTurn = 30000;
constexpr double kBoxPhase = 885000.0;  // phase units of 29.5 cm times 1 cm
constexpr int kMaxLutIndex = 49;
constexpr int kSearchWindow = 29;
constexpr int kDcsCapacity = 4 * kEpcMaxPixels;

struct CorrectionState {
  int32_t drnuMode = 0;
  int32_t temperature = 0;
  int32_t ambientLight = 0;
  int16_t diffTemp = 0;
  double ambientLightFactor = 250.0;
  double ambientLightFactorOrg = 250.0;
  int32_t grayscaleOffset = 0;
  int32_t grayscaleGain = 0;
  double gain[kEpcMaxPixels];
  double offset[kEpcMaxPixels] = {};
  uint16_t gray[kEpcMaxPixels] = {};

  CorrectionState() {
    for (double& g : gain) g = 1.0;
  }
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_corr (vxtof::epc_state<CorrectionState, vxtof::EpcSlot::correction>())

// Pixels the DRNU correction by calibration images handles per chunk, and its working rows.
constexpr int kDrnuChunk = 256;
struct DrnuScratch {
  double r[kDrnuChunk];
  int32_t l[kDrnuChunk];
  int32_t e0[kDrnuChunk], e1[kDrnuChunk], e2[kDrnuChunk];
  int32_t cls[kDrnuChunk];
  int32_t res[kDrnuChunk];  // the new value, or -1 where the pixel keeps its input for now
};
thread_local DrnuScratch g_drnu;  // per thread: decodes run in parallel

bool is_epc635() {
  int t = configGetPartType();
  return t == 4 || t == 5;
}

// Derived quantities of one frame.
struct Scale {
  double step_lsb;     // calibration distance step in phase units
  double temp_lsb;     // phase units per tenth of a degree of the chip
  double ib_temp_lsb;  // the same for the illumination
};

Scale frame_scale() {
  double mm = vxtof::max_distance_mm();
  int part = configGetPartType();
  Scale s{};
  s.step_lsb = calibrateGetStepCalMM() * kPhaseTurn / mm;
  s.temp_lsb = calibrateGetTempCoef(part) * kPhaseTurn / mm;
  s.ib_temp_lsb = calibrateGetIbTempCoef(part) * kPhaseTurn / mm;
  return s;
}

struct Frame {
  int cols;
  int rows;
  int pixels;
};

Frame frame() {
  Frame f{};
  f.cols = pruGetNCols();
  f.rows = pruGetNRowsPerHalf() * pruGetNumberOfHalves();
  f.pixels = vxtof::epc_image_pixels();
  if (f.cols <= 0 || f.rows <= 0) f.pixels = 0;
  return f;
}

// Calibration pixel of output pixel (row, col) for the current region of interest; -1 outside
// the calibration tables.
struct CalibIndex {
  int dx;
  int dy;
  int width;
  int64_t of(int row, int col) const {
    int64_t j = static_cast<int64_t>(col + dx) + static_cast<int64_t>(row + dy) * width;
    return j >= 0 && j < kEpcMaxPixels ? j : -1;
  }
};

CalibIndex calib_index() {
  return {readOutGetTopLeftX() - 4, readOutGetTopLeftY() - 6, calibrateGetWidth()};
}

void write_drnu_registers() {
  int addr = configGetDeviceAddress();
  vxtof::reg_write(addr, 0x71, 0);
  vxtof::reg_write(addr, 0x72, 0);
  vxtof::reg_write(addr, 0x73, 0);
  vxtof::reg_write(addr, 0xAE, g_corr.drnuMode != 0 ? 4 : 1);
}

// Ambient light share of a gray value.
int16_t ambient_share(int gray) {
  return static_cast<int16_t>(to_i64(std::round((gray - 2048) / g_corr.ambientLightFactor)));
}

// Reads up to `rows` lines of numbers into table[0..count), continuing the position across lines
// and ignoring numbers beyond `cols` on a line. Returns the number of missing lines logged.
void read_table(std::istream& in, double* table, int count, int rows, int cols, bool gains) {
  int pos = 0;
  int missing = 0;
  std::string line;
  for (int r = 0; r < rows; ++r) {
    if (!std::getline(in, line)) {
      ++missing;
      if (gains) {
        vx_log(VX_LOG_DBG, "DBG", "[%s] error gain: %d\n", "calculateLoadGrayscaleGainOffset",
               missing);
      } else {
        vx_log(VX_LOG_DBG, "DBG", "[%s] error offset: %d\n", "calculateLoadGrayscaleGainOffset",
               missing);
      }
      continue;
    }
    const char* p = line.c_str();
    int on_line = 0;
    while (*p && on_line < cols) {
      while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
      if (!*p) break;
      char* end = nullptr;
      double v = std::strtod(p, &end);
      if (end == p) {
        // Not a number: the word counts as 0 and is skipped.
        while (*p && *p != ' ' && *p != '\t') ++p;
        v = 0.0;
      } else {
        p = end;
      }
      if (pos < count) table[pos++] = v;
      ++on_line;
    }
  }
}

// --- DRNU by calibration images -----------------------------------------------------------------

constexpr int64_t kImageStore = int64_t{VX_CALIB_MAX_DISTANCES} * VX_CALIB_MAX_PIXELS;

// What one frame of the correction by calibration images reads.
struct Drnu2Frame {
  double shift;  // temperature term in phase units
  double step;   // calibration step in phase units
  const uint16_t* mins;
  const uint16_t* maxs;
  const uint16_t* images;
  int64_t nd;
  int64_t image_size;

  // Pixel j of calibration image l; images outside the store read 0, like the accessor.
  double image_at(int64_t l, int64_t j) const {
    const int64_t i = l * image_size + j;
    return images && i >= 0 && i < kImageStore ? images[i] : 0.0;
  }
};

// One pixel, step by step; j < 0 is a pixel outside the calibration tables. Codes are left alone.
void drnu2_pixel(const Drnu2Frame& d, uint16_t v, int64_t j, uint16_t* out) {
  if (v >= vxtof::kCodeLowAmplitude) return;
  const double r = v - d.shift;
  int lo = 0, hi = 0;
  if (j >= 0 && d.mins && d.maxs) {
    lo = d.mins[j];
    hi = d.maxs[j];
  }
  if (lo >= hi) {
    *out = round_u16(r);
    return;
  }
  if (r <= lo) {
    *out = vxtof::kCodeLowAmplitude;
    return;
  }
  if (r >= hi) {
    *out = vxtof::kCodeOverflow;
    return;
  }
  const int64_t u = to_i64((r - lo) * static_cast<double>(d.nd) / (hi - lo));
  // The estimate reaches nd - 1 in the upper part of the last step, where no image follows;
  // start the search at the last step instead of giving up on a value inside the range.
  int64_t l = u < d.nd - 2 ? u : d.nd - 2;
  double e_val = 0, f_val = 0;
  bool have_e = false, have_f = false, found = false;
  while (l >= u - kSearchWindow && l <= u + kSearchWindow && l >= 0 && l + 1 < d.nd) {
    // A step up or down reuses the neighbouring image already read.
    if (!have_e) e_val = d.image_at(l, j);
    if (!have_f) f_val = d.image_at(l + 1, j);
    if (e_val <= r && r < f_val) {
      found = true;
      break;
    }
    if (r < e_val) {
      --l;
      f_val = e_val;
      have_f = true;
      have_e = false;
    } else {
      ++l;
      e_val = f_val;
      have_e = true;
      have_f = false;
    }
  }
  if (!found) {
    vx_log(VX_LOG_DBG, "DBG",
           "[%s]  cannot find proper dist in calibration: %.2f (min=%d, max=%d)\n",
           "calculationCorrectDRNU2_opt", r, lo, hi);
    *out = round_u16(r);
  } else if (e_val == f_val) {
    *out = round_u16(d.step * static_cast<double>(l));
  } else {
    *out = round_u16(d.step * static_cast<double>(l) + d.step * (r - e_val) / (f_val - e_val));
  }
}

// The chunked loop below rounds in 32 bits and reads the images without bounds checks per
// pixel; it runs when the frame's numbers allow that, otherwise every pixel goes step by step.
bool drnu2_fast_applies(const Drnu2Frame& d) {
  constexpr double kLimit = 1 << 30;
  return d.images && d.mins && d.maxs && d.nd >= 2 && d.nd <= VX_CALIB_MAX_DISTANCES &&
         d.image_size > 0 && std::isfinite(d.shift) && std::fabs(d.shift) < kLimit / 2 &&
         std::isfinite(d.step) && std::fabs(d.step) * static_cast<double>(d.nd + 1) < kLimit;
}

// Calibration pixels j0 .. j0 + n - 1 lie inside the tables and every image of the store.
bool drnu2_chunk_fits(const Drnu2Frame& d, int64_t j0, int n) {
  const int64_t last = j0 + n - 1;
  return j0 >= 0 && last < kEpcMaxPixels && (d.nd - 1) * d.image_size + last < kImageStore;
}

// One chunk of pixels whose calibration pixels run from j0 on. Most pixels find their step at
// the estimate or one image below; those are decided in straight loops that the compiler
// vectorises, and the rest are left (res -1) to the step-by-step search. Same results as
// drnu2_pixel for every pixel decided here. Returns the number of pixels left.
VX_VECTOR_CLONES int drnu2_chunk(const Drnu2Frame& d, const uint16_t* in, uint16_t* out, int64_t j0,
                                 int n, DrnuScratch& s) {
  // Every value is computed for every pixel and only selected afterwards: a comparison or a
  // division under a condition would keep the loops scalar.
  double* __restrict rs = s.r;
  int32_t* __restrict ls = s.l;
  int32_t* __restrict cls = s.cls;
  const uint16_t* __restrict mins = d.mins + j0;
  const uint16_t* __restrict maxs = d.maxs + j0;
  const double shift = d.shift, nd = static_cast<double>(d.nd);
  const int32_t last_step = static_cast<int32_t>(d.nd - 2);
  for (int i = 0; i < n; ++i) {
    const int32_t v = in[i];
    const int32_t lo = mins[i], hi = maxs[i];
    const double r = v - shift;
    // The first outcome that holds decides: a code stays, no range, below, above, search.
    const int32_t keep = v >= vxtof::kCodeLowAmplitude;
    const int32_t flat = lo >= hi;
    const int32_t below = r <= lo;
    const int32_t above = r >= hi;
    const int32_t search = (keep | flat | below | above) ^ 1;
    // The others take 0 / 1, so that nothing converts out of range.
    const double num = (r - lo) * nd;
    const double den = static_cast<double>(search ? hi - lo : 1);
    const int32_t u = static_cast<int32_t>((search ? num : 0.0) / den);
    ls[i] = u < last_step ? u : last_step;
    rs[i] = r;
    cls[i] = keep | flat << 1 | below << 2 | above << 3;
  }
  int32_t* __restrict e0 = s.e0;
  int32_t* __restrict e1 = s.e1;
  int32_t* __restrict e2 = s.e2;
  const uint16_t* img = d.images + j0;
  const int64_t size = d.image_size;
  for (int i = 0; i < n; ++i) {
    // Below the first image the nearest one is read instead (and not used).
    const int32_t l = ls[i];
    const uint16_t* p = img + l * size + i;
    const int64_t below_off = l >= 1 ? -size : 0;
    e1[i] = p[0];
    e2[i] = p[size];
    e0[i] = p[below_off];
  }
  int32_t* __restrict res = s.res;
  const double step = d.step;
  int left = 0;
  for (int i = 0; i < n; ++i) {
    const double r = rs[i];
    const int32_t l = ls[i];
    const double a = e0[i], b = e1[i], c = e2[i];
    const int32_t has_down = l >= 1;
    const int32_t lt_b = r < b, lt_c = r < c, ge_a = a <= r;
    // The search from l: found at l or one image down. The estimate rather errs upwards, so a
    // step up (and anything further) is left to the step-by-step search.
    const int32_t down_hit = lt_b & has_down & ge_a;
    const int32_t found = ((lt_b ^ 1) & lt_c) | down_hit;
    double lower = b, upper = c;
    lower = down_hit ? a : lower;
    upper = down_hit ? b : upper;
    const int32_t at = l - down_hit;
    const int32_t k = cls[i];
    const int32_t interpolate = (k == 0) & found;
    // A found step has lower < upper; other pixels take a harmless denominator.
    const double den = interpolate ? upper - lower : 1.0;
    const double y = step * static_cast<double>(at) + step * (r - lower) / den;
    // Rounding half away from zero in 32 bits, as round_u16 does in 64.
    const double x = interpolate ? y : r;
    const int32_t t = static_cast<int32_t>(x);
    const double frac = x - static_cast<double>(t);
    int32_t v = t;
    v = frac >= 0.5 ? v + 1 : v;
    v = frac <= -0.5 ? v - 1 : v;
    v &= 0xFFFF;
    // The lowest outcome bit decides: 1 a code stays, 2 no range, 4 below, 8 above.
    v = (k & 15) == 8 ? vxtof::kCodeOverflow : v;
    v = (k & 7) == 4 ? vxtof::kCodeLowAmplitude : v;
    // -1: keep the input, a code or a pixel for the step-by-step search (which reads the input
    // again, also when out is in).
    const int32_t pending = (k == 0) & (found ^ 1);
    v = ((k & 1) | pending) ? -1 : v;
    res[i] = v;
    left += pending;
  }
  for (int i = 0; i < n; ++i) out[i] = res[i] < 0 ? out[i] : static_cast<uint16_t>(res[i]);
  return left;
}

// (v + offset) modulo 30000 for every value that is not a code, offset in 0..29999. The sum
// stays below 4 turns, so three conditional subtractions replace the division.
VX_VECTOR_CLONES void add_offset(uint16_t* img, int n, int32_t offset) {
  for (int k = 0; k < n; ++k) {
    const int32_t v = img[k];
    int32_t t = v + offset;
    t = t >= kPhaseTurn ? t - kPhaseTurn : t;
    t = t >= kPhaseTurn ? t - kPhaseTurn : t;
    t = t >= kPhaseTurn ? t - kPhaseTurn : t;
    const int32_t code = (v == vxtof::kCodeLowAmplitude) | (v == vxtof::kCodeSaturated) |
                         (v == vxtof::kCodeOverflow);
    img[k] = static_cast<uint16_t>(code ? v : t);
  }
}

}  // namespace

namespace vxtof {

bool grayscale_correction_on() { return g_corr.grayscaleOffset || g_corr.grayscaleGain; }

void ambient_copy_gray(const uint16_t* snapshot) {
  if (!snapshot) return;
  std::memcpy(g_corr.gray, snapshot, sizeof(g_corr.gray));
}

uint16_t max_distance_mm() {
  int f = configGetModulationFrequency();
  if (f <= 0) return 0;
  return trunc_u16(calibrateGetSpeedOfLightDiv2() / f);
}

uint16_t max_distance_cm() {
  int f = configGetModulationFrequency();
  if (f <= 0) return 0;
  return trunc_u16(calibrateGetSpeedOfLightDiv2() / (static_cast<double>(f) * 10));
}

void set_grayscale_tables(const double* gain, const double* offset, int count) {
  for (int j = 0; j < kEpcMaxPixels; ++j) {
    const bool in = gain && offset && j < count;
    g_corr.gain[j] = in ? gain[j] : 1.0;
    g_corr.offset[j] = in ? offset[j] : 0.0;
  }
}

double grayscale_gain(int j) { return j >= 0 && j < kEpcMaxPixels ? g_corr.gain[j] : 1.0; }
double grayscale_offset(int j) { return j >= 0 && j < kEpcMaxPixels ? g_corr.offset[j] : 0.0; }

void correction_reset() {
  CorrectionState& c = g_corr;
  c.drnuMode = c.temperature = c.ambientLight = 0;
  c.diffTemp = 0;
  c.ambientLightFactor = c.ambientLightFactorOrg = 250.0;
  c.grayscaleOffset = c.grayscaleGain = 0;
  for (double& g : c.gain) g = 1.0;
  std::memset(c.offset, 0, sizeof(c.offset));
  std::memset(c.gray, 0, sizeof(c.gray));
}

}  // namespace vxtof

extern "C" {

int calculationSetEnableDRNU(int mode) {
  g_corr.drnuMode = mode;
  write_drnu_registers();
  if (mode == 0) {
    calibrationSetDefaultOffsetPhase(calibrateGetoffsetPhaseDefaultFPN());
    return 0;
  }
  int offset =
      static_cast<int>(to_i64(kBoxPhase / vxtof::max_distance_cm() - calibrationGetOffsetDRNU()));
  calibrationSetDefaultOffsetPhase(offset);
  calibrationSetOffsetPhase(offset);
  return offset;
}

int calculationGetEnableDRNU(void) { return g_corr.drnuMode; }

int calculationSetEnableTemperature(int on) {
  g_corr.temperature = on;
  write_drnu_registers();
  return on;
}

int calculationGetEnableTemperature(void) { return g_corr.temperature; }
int calculationSetEnableAmbientLight(int on) { return g_corr.ambientLight = on; }
int calculationGetEnableAmbientLight(void) { return g_corr.ambientLight; }
int calculationSetDiffTemp(int tenths) {
  g_corr.diffTemp = static_cast<int16_t>(tenths);
  return g_corr.diffTemp;
}

int calculationCorrectDRNU(uint16_t** samples) {
  if (g_corr.drnuMode == 0 || !samples || !*samples) return 0;
  uint16_t* img = *samples;
  const Frame f = frame();
  const Scale sc = frame_scale();
  const int o = calibrationGetOffsetDRNU();
  double e = 0;
  if (g_corr.temperature) {
    // In double: calibration files are outside input and may hold any 32-bit temperature.
    e = g_corr.ambientLight
            ? g_corr.diffTemp
            : static_cast<double>(temperatureGetTemperature()) - calibrateGetTempCalib();
  }
  for (int k = 0; k < f.pixels; ++k) {
    uint16_t v = img[k];
    if (v >= vxtof::kCodeLowAmplitude) continue;
    int64_t diff = static_cast<int64_t>(v) - o;
    if (diff < 0) diff += kPhaseTurn;
    int64_t index = to_i64(std::round(diff / sc.step_lsb));
    if (index < 0) index = 0;
    if (index > kMaxLutIndex) index = kMaxLutIndex;
    double corrected = v - static_cast<double>(calibrateGetDRNULutPixel(static_cast<int>(index),
                                                                        k / f.cols, k % f.cols));
    if (g_corr.temperature) corrected -= 3.12262 * e;
    img[k] = round_u16(corrected);
  }
  return 0;
}

int calculationCorrectDRNU2_opt(uint16_t* out, const uint16_t* in) {
  if (!out || !in) return 0;
  const Frame f = frame();
  const Scale sc = frame_scale();
  const bool temperature = g_corr.temperature != 0;
  double e = 0;
  if (temperature) {
    e = g_corr.ambientLight
            ? g_corr.diffTemp
            : static_cast<double>(static_cast<int16_t>(temperatureGetTemperatureByFrameHeader())) -
                  calibrateGetTempCalib();
  }
  Drnu2Frame d{};
  d.shift = temperature ? e * sc.temp_lsb : 0.0;
  d.step = sc.step_lsb;
  d.mins = calibrationGetDistImagesDRNUMin(1);
  d.maxs = calibrationGetDistImagesDRNUMax(1);
  d.images = calibrationGetDistImages();
  d.nd = calibrateGetNumDistances();
  d.image_size =
      static_cast<int64_t>(calibrateGetWidth()) * static_cast<int64_t>(calibrateGetHeight());
  const CalibIndex ci = calib_index();
  const bool fast = drnu2_fast_applies(d);
  for (int row = 0, k = 0; row < f.rows && k < f.pixels; ++row) {
    for (int col = 0; col < f.cols && k < f.pixels;) {
      const int n = std::min({kDrnuChunk, f.cols - col, f.pixels - k});
      const int64_t j0 =
          static_cast<int64_t>(col + ci.dx) + static_cast<int64_t>(row + ci.dy) * ci.width;
      if (fast && drnu2_chunk_fits(d, j0, n)) {
        const int left = drnu2_chunk(d, in + k, out + k, j0, n, g_drnu);
        for (int i = 0; i < n && left > 0; ++i) {
          if (g_drnu.res[i] < 0 && g_drnu.cls[i] == 0) {
            drnu2_pixel(d, in[k + i], j0 + i, &out[k + i]);
          }
        }
      } else {
        for (int i = 0; i < n; ++i) drnu2_pixel(d, in[k + i], ci.of(row, col + i), &out[k + i]);
      }
      col += n;
      k += n;
    }
  }
  return 0;
}

int calculationTemperatureCompensation(uint16_t** samples) {
  if (!g_corr.temperature || !samples || !*samples) return 0;
  uint16_t* img = *samples;
  double temp_diff, ib_temp_diff;
  if (g_corr.ambientLight) {
    temp_diff = g_corr.diffTemp;
    ib_temp_diff = 0;
  } else {
    temp_diff =
        static_cast<double>(static_cast<int16_t>(temperatureGetTemperatureByFrameHeader())) -
        calibrateGetTempCalib();
    ib_temp_diff =
        static_cast<double>(static_cast<int16_t>(temperatureGetIbTemperatureByFrameHeader())) -
        calibrateGetIbTempCalib();
    VX_DBG("tempDiff = %.2f\n", temp_diff);
    VX_DBG("ibtempDiff = %.2f\n", ib_temp_diff);
  }
  print(1, 2, "calculationTemperatureCompensation: calibrateGetTempCoef= %2.6f\n",
        calibrateGetTempCoef(configGetPartType()));
  const Scale sc = frame_scale();
  const int64_t t = to_i64(std::round(temp_diff * sc.temp_lsb)) +
                    to_i64(std::round(ib_temp_diff * sc.ib_temp_lsb));
  const int n = frame().pixels;
  for (int k = 0; k < n; ++k) {
    uint16_t v = img[k];
    if (v > 65299) continue;
    const uint16_t w = static_cast<uint16_t>(v - t);
    // w - 1.7777 truncated toward zero: w - 2 from 2 up, 0 for 1, -1 for 0.
    img[k] = static_cast<uint16_t>(w >= 2 ? w - 2 : (w == 1 ? 0 : 0xFFFF));
  }
  return 0;
}

void calculationAddOffset(uint16_t** samples) {
  if (!samples || !*samples) return;
  uint16_t* img = *samples;
  int64_t o;
  if (g_corr.drnuMode != 2) {
    o = calibrationGetOffsetPhase();
  } else if (calibrationIsDefaultEnabled() == 1) {
    o = to_i64(kBoxPhase / vxtof::max_distance_cm());
  } else {
    o = static_cast<int64_t>(calibrationGetOffsetPhase()) + calibrationGetOffsetDRNU();
  }
  const int32_t oo = static_cast<int32_t>(((o % kPhaseTurn) + kPhaseTurn) % kPhaseTurn);
  add_offset(img, frame().pixels, oo);
}

uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray) {
  if (is_epc635()) {
    int16_t a = ambient_share(gray >> 4);
    return static_cast<uint16_t>(dcs - static_cast<int16_t>(a * 16));
  }
  return static_cast<uint16_t>(dcs - ambient_share(gray));
}

void calculationAmbientDCSCorrection(uint16_t** samples, int per_dcs) {
  if (!samples || !*samples || per_dcs < 0) return;
  uint16_t* img = *samples;
  const Frame f = frame();
  const CalibIndex ci = calib_index();
  const bool epc635 = is_epc635();
  print(1, 2, "gAmbientLightFactor = %2.4f  pixelPerDCS= %d \n", g_corr.ambientLightFactor,
        per_dcs);
  for (int row = 0, k = 0; row < f.rows && k < f.pixels; ++row) {
    for (int col = 0; col < f.cols && k < f.pixels; ++col, ++k) {
      if (static_cast<int64_t>(k) + per_dcs >= kDcsCapacity) return;
      int64_t j = ci.of(row, col);
      int gray = j >= 0 ? g_corr.gray[j] : 0;
      if (epc635) gray >>= 4;
      int16_t a = ambient_share(gray);
      uint16_t d0 = img[k], d1 = img[per_dcs + k];
      img[k] = static_cast<uint16_t>(d0 - a);
      img[per_dcs + k] = static_cast<uint16_t>(d1 - a);
      if (k < 10) {
        print(1, 2, "dcs0= %d  dcs1= %d  newDCS0= %d  newDCS1= %d  ampGray= %d\n", d0, d1, img[k],
              img[per_dcs + k], gray);
      }
    }
  }
}

double calculationSetAmbientLightFactor(double factor) {
  return g_corr.ambientLightFactor = factor;
}
double calculationGetAmbientLightFactor(void) { return g_corr.ambientLightFactor; }
double calculationSetAmbientLightFactorOrg(double factor) {
  return g_corr.ambientLightFactorOrg = factor;
}
double calculationGetAmbientLightFactorOrg(void) { return g_corr.ambientLightFactorOrg; }

int calculateLoadGrayscaleGainOffset(void) {
  std::memset(g_corr.offset, 0, sizeof(g_corr.offset));
  for (double& g : g_corr.gain) g = 1.0;
  char path[64];
  std::snprintf(path, sizeof(path),
                is_epc635() ? "grayscale635_gain_offset_W%03i_C%03i.txt"
                            : "grayscale660_gain_offset_W%03i_C%03i.txt",
                configGetWaferID(), configGetChipID());
  const std::string file = vxtof::data_file_path(path);
  // Read whole through a regular-file check, so a FIFO at the name cannot block the load.
  std::string text;
  {
    FILE* stream = vxtof::open_regular_read(file);
    if (!stream) {
      VX_DBG("Could not open %s file.\n", file.c_str());
      return -1;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
    std::fclose(stream);
  }
  std::istringstream in(text);
  VX_DBG("%s\n", file.c_str());
  const Frame f = frame();
  // The tables hold one sensor image; a larger geometry fills only that much.
  const int count = f.pixels < kEpcMaxPixels ? f.pixels : kEpcMaxPixels;
  read_table(in, g_corr.gain, count, f.rows, f.cols, true);
  read_table(in, g_corr.offset, count, f.rows, f.cols, false);
  return 0;
}

int setCorrectGrayscaleOffset(int on) { return g_corr.grayscaleOffset = on; }
int setCorrectGrayscaleGain(int on) { return g_corr.grayscaleGain = on; }

void calculateGrayscaleCorrection(uint16_t* image) {
  if (!image) return;
  const Frame f = frame();
  print(1, 2, "grayscale offsetX= %d offsetY=%d  width= %d  height = %d\n",
        readOutGetTopLeftX() - 4, readOutGetTopLeftY() - 6, f.cols, f.rows);
  const CalibIndex ci = calib_index();
  for (int row = 0, k = 0; row < f.rows && k < f.pixels; ++row) {
    for (int col = 0; col < f.cols && k < f.pixels; ++col, ++k) {
      if (image[k] > 65299) continue;
      int64_t j = ci.of(row, col);
      double v = image[k];
      if (g_corr.grayscaleOffset) v = std::round(v - vxtof::grayscale_offset(static_cast<int>(j)));
      if (g_corr.grayscaleGain) {
        v = std::round((v - 2048) * vxtof::grayscale_gain(static_cast<int>(j)) + 2048);
      }
      image[k] = static_cast<uint16_t>(to_i64(v));
    }
  }
}

}  // extern "C"
