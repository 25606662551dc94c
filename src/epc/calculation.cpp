// Distance and amplitude computation of the EPC depth pipeline: the per-pixel calculator (sine and
// PN models), the overflow/saturation/hysteresis tests, the arctangent table, the computation
// variants, the stage order of a frame and the grayscale readouts.
#include "epc/calculation.h"

#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "epc/context.h"
#include "epc/correction.h"
#include "epc/i2c.h"

namespace {

using vxtof::kCodeLowAmplitude;
using vxtof::kCodeOverflow;
using vxtof::kCodeSaturated;
using vxtof::kEpcMaxPixels;
using vxtof::kEpcOutputCapacity;
using vxtof::kEpcPlane;

// rawIndex runs over a whole raw block in the dual MGX and 2-DCS variants: up to four planes.
constexpr uint32_t kHysteresisSize = 4 * kEpcMaxPixels;
constexpr int kBwCapacity = 4 * kEpcMaxPixels;
constexpr int kPhaseTurn = 30000;
constexpr int kHalfTurnShift = 315000;

struct CalcState {
  // Calculator, one pixel at a time.
  uint16_t pixelDCS0 = 0, pixelDCS1 = 0, pixelDCS2 = 0, pixelDCS3 = 0;
  int32_t arg1 = 0, arg2 = 0;
  int8_t amplitudeDivider = 1;
  int32_t indexMemory = 0;
  // Settings.
  uint16_t pixelMask = 0x0FFF;
  uint16_t adcOverflowMin = 1;
  uint16_t adcOverflowMax = 4094;
  int32_t adcOverflowEnabled = 0;
  int32_t saturationEnabled = 0;
  uint8_t saturated = 0;
  int32_t upperThreshold = 0;
  int32_t hysteresisWidth = 0;
  int32_t lowerThreshold = 0;
  // Entries from 0 up to this bound may hold 1; clearing stops there, which keeps the
  // per-frame threshold update cheap.
  uint32_t hysteresisUsed = 0;
  bool forceIterators = false;
  uint8_t hysteresis[kHysteresisSize] = {};
  uint16_t atanTable[4096] = {};
  uint16_t out[kEpcOutputCapacity] = {};
  uint16_t bwOut[kBwCapacity] = {};
  // The arctangent table widened to 32 bits, which vector loops can gather from.
  int32_t atanWide[4096] = {};
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_calc (vxtof::epc_state<CalcState, vxtof::EpcSlot::calculation>())

bool is_epc635() {
  int t = configGetPartType();
  return t == 4 || t == 5;
}

void hysteresis_clear() {
  std::memset(g_calc.hysteresis, 0, g_calc.hysteresisUsed);
  g_calc.hysteresisUsed = 0;
}

inline int hysteresis_step(uint32_t index, int amplitude) {
  if (index >= kHysteresisSize) {
    // No state for such a pixel: it is valid only from the upper threshold up.
    return amplitude >= g_calc.upperThreshold ? 1 : 0;
  }
  uint8_t& s = g_calc.hysteresis[index];
  if (amplitude >= g_calc.upperThreshold) {
    s = 1;
    if (index >= g_calc.hysteresisUsed) g_calc.hysteresisUsed = index + 1;
    return 1;
  }
  if (amplitude >= g_calc.lowerThreshold) return s;
  s = 0;
  return 0;
}

// Phase lookup for arguments whose rotated values keep y * 4096 within 32 bits (|y|, |x| up to
// 65535, which every DCS difference satisfies). Same result as atan2_lut, written with selects
// instead of branches because the quadrant of neighbouring pixels is not predictable.
inline int atan2_fast(int32_t y, int32_t x) {
  if (y == 0) return x < 0 ? 15000 : 0;
  // y < 0: turn by half a period, so that y > 0.
  const int32_t s = y >> 31;
  y = (y ^ s) - s;
  x = (x ^ s) - s;
  int base = s & 15000;
  // x <= 0: turn by a quarter, so that x > 0.
  const bool quarter = x <= 0;
  const int32_t qy = quarter ? -x : y;
  const int32_t qx = quarter ? y : x;
  base += quarter ? 7500 : 0;
  // Upper octant: measured from the diagonal.
  const bool upper = qy >= qx;
  base += upper ? 3750 : 0;
  const int32_t oy = upper ? qy - qx : qy;
  const int32_t ox = upper ? qy + qx : qx;
  // The double quotient truncates to the integer one: it is never closer to the next integer
  // than 1/ox, far above its rounding error.
  return base + g_calc.atanTable[static_cast<int32_t>(static_cast<double>(oy * 4096) / ox)];
}

inline int16_t sine_amplitude(int32_t a1, int32_t a2, int divider) {
  double a = std::sqrt(static_cast<double>(a1) * a1 + static_cast<double>(a2) * a2) / divider;
  return static_cast<int16_t>(static_cast<int32_t>(a));
}

inline int16_t pn_amplitude(int32_t a1, int32_t a2, int divider) {
  return static_cast<int16_t>((std::abs(a1) + std::abs(a2)) / divider);
}

inline uint16_t pn_distance(int32_t a1, int32_t a2) {
  int32_t s = std::abs(a1) + std::abs(a2);
  if (s == 0) return 0;
  return static_cast<uint16_t>(
      static_cast<int32_t>(static_cast<double>(std::abs(a1)) / s * kPhaseTurn + 0.5));
}

inline uint32_t code_word(uint16_t code) { return (static_cast<uint32_t>(code) << 16) | code; }

inline bool overflow4(uint16_t d0, uint16_t d1, uint16_t d2, uint16_t d3) {
  uint16_t lo = g_calc.adcOverflowMin, hi = g_calc.adcOverflowMax;
  return g_calc.adcOverflowEnabled &&
         (d0 < lo || d0 > hi || d1 < lo || d1 > hi || d2 < lo || d2 > hi || d3 < lo || d3 > hi);
}

int divider() { return g_calc.amplitudeDivider != 0 ? g_calc.amplitudeDivider : 1; }

// --- computation variants -------------------------------------------------------------------

enum class Model { kSine, kPn };

struct Geometry {
  int cols;
  int halves;
  int rows_per_half;
  int rows;
};

Geometry geometry() {
  Geometry g{};
  g.cols = pruGetNCols();
  g.halves = pruGetNumberOfHalves();
  g.rows_per_half = pruGetNRowsPerHalf();
  g.rows = g.rows_per_half * g.halves;
  return g;
}

// Stores one pixel's result in the output image, within its capacity.
inline void put(int mode, uint32_t p, uint32_t j, uint32_t word) {
  if (mode == 1) {
    if (j < static_cast<uint32_t>(kEpcPlane)) g_calc.out[j] = static_cast<uint16_t>(word);
  } else if (mode == 0) {
    if (j < static_cast<uint32_t>(kEpcPlane)) g_calc.out[j] = static_cast<uint16_t>(word);
  } else if (mode == 2) {
    if (j < static_cast<uint32_t>(kEpcPlane)) g_calc.out[j] = static_cast<uint16_t>(word);
    uint64_t a = static_cast<uint64_t>(p) + j;
    if (a < static_cast<uint64_t>(kEpcOutputCapacity)) {
      g_calc.out[a] = static_cast<uint16_t>(word >> 16);
    }
  }
}

// Result of the calculator for the current pixel in the given mode (amplitude alone for mode 1,
// so that no hysteresis runs).
template <Model M>
inline uint32_t calc_result(int mode) {
  if (mode == 1) {
    uint16_t a = M == Model::kSine ? calculatorGetAmpSine() : calculatorGetAmpPN();
    return a;
  }
  return M == Model::kSine ? calculatorGetDistAndAmpSine() : calculatorGetDistAndAmpPN();
}

int count_for(int mode, uint32_t p) {
  uint32_t plane = p < static_cast<uint32_t>(kEpcPlane) ? p : kEpcPlane;
  return static_cast<int>(mode == 2 ? 2 * plane : plane);
}

// Default (plane) order through the pixel iterator: the general path of every variant.
template <Model M, int kDcs>
int run_default_iterated(int mode, const uint16_t* raw, uint32_t s, const Geometry& g, bool ambient,
                         bool add_arg) {
  const uint32_t p = s / kDcs;
  auto at = [&](uint64_t i) -> uint16_t { return i < s ? raw[i] : 0; };
  const bool shift = is_epc635();
  const float threshold = static_cast<float>(configGetDcsAdd_threshold());
  const bool trace = configPrint() > 1;
  calculatorInit(kDcs == 4 ? 2 : 1);
  iteratorDefaultInit(p, static_cast<uint32_t>(g.cols), static_cast<uint32_t>(g.rows));
  vx_epc_pixel_pos_t pos{};
  while (iteratorDefaultHasNext()) {
    iteratorDefaultNext(&pos);
    const uint32_t n = pos.rawIndex;
    uint16_t d[4] = {at(n), at(static_cast<uint64_t>(p) + n), 0, 0};
    if (kDcs == 4) {
      d[2] = at(2ull * p + n);
      d[3] = at(3ull * p + n);
      if (add_arg) {
        int s02 = d[0] + d[2], s13 = d[1] + d[3];
        if (shift) {
          s02 >>= 4;
          s13 >>= 4;
        }
        float e02 = std::fabs(static_cast<float>(s02 - 4096));
        float e13 = std::fabs(static_cast<float>(s13 - 4096));
        if (n == 4500 && trace) {
          print(1, 2, "print 4500 dcs0+2: %2.4f dcs0+2: %2.4f threshold %d \n", e02, e13,
                configGetDcsAdd_threshold());
        }
        if (!(threshold > e02 && threshold > e13)) d[0] = d[1] = d[2] = d[3] = 0;
      }
    }
    if (ambient) {
      uint16_t gray = temperatureGetGrayscalePixel(static_cast<int>(n));
      d[0] = calculationAmbientDCSCorrectionPixel(d[0], gray);
      d[1] = calculationAmbientDCSCorrectionPixel(d[1], gray);
    }
    if (kDcs == 4) {
      calculatorSetArgs4DCS(d[0], d[1], d[2], d[3], n, n);
    } else {
      calculatorSetArgs2DCS(d[0], d[1], n, n);
    }
    put(mode, p, pos.sortedIndex, calc_result<M>(mode));
  }
  return count_for(mode, p);
}

// The same computation as run_default_iterated for the plain sine case (no DCS-addition filter,
// no ambient light) with the pixel order computed line by line instead of through the iterator.
// This is the path of every camera frame, so it keeps all state in locals.
template <int kDcs, int kMode>
void run_default_direct(const uint16_t* raw, uint32_t p, const Geometry& g) {
  const uint16_t mask = g_calc.pixelMask;
  const uint16_t lo = g_calc.adcOverflowMin, hi = g_calc.adcOverflowMax;
  const bool adc = g_calc.adcOverflowEnabled != 0;
  const bool sat = g_calc.saturationEnabled != 0;
  const bool shift = is_epc635();
  constexpr int div = kDcs == 4 ? 2 : 1;
  const int upper = g_calc.upperThreshold, lower = g_calc.lowerThreshold;
  auto square_bound = [](int t) -> int64_t {
    return t <= 0 ? 0 : static_cast<int64_t>(div) * t * div * t;
  };
  const int64_t q_upper = square_bound(upper), q_lower = square_bound(lower);
  const int64_t q_wrap = square_bound(32768);
  uint8_t* hyst = g_calc.hysteresis;
  uint16_t* out = g_calc.out;
  const uint16_t* p0 = raw;
  const uint16_t* p1 = raw + p;
  const uint16_t* p2 = kDcs == 4 ? raw + 2 * static_cast<size_t>(p) : nullptr;
  const uint16_t* p3 = kDcs == 4 ? raw + 3 * static_cast<size_t>(p) : nullptr;
  const int w = g.cols;
  const int seg_count = g.halves;  // 1 or 2 row segments per raw line
  uint32_t n = 0;
  uint32_t used = g_calc.hysteresisUsed;
  for (int y = 0; n < p; ++y) {
    for (int seg = 0; seg < seg_count && n < p; ++seg) {
      int row = seg_count == 2 ? (seg == 0 ? g.rows / 2 - 1 - y : g.rows / 2 + y) : g.rows - 1 - y;
      uint32_t j = static_cast<uint32_t>(row * w);
      uint32_t end = n + static_cast<uint32_t>(w) < p ? n + static_cast<uint32_t>(w) : p;
      for (; n < end; ++n, ++j) {
        uint16_t r0 = p0[n], r1 = p1[n];
        uint16_t r2 = kDcs == 4 ? p2[n] : 0, r3 = kDcs == 4 ? p3[n] : 0;
        uint16_t d0 = r0 & mask, d1 = r1 & mask;
        uint16_t d2 = kDcs == 4 ? static_cast<uint16_t>(r2 & mask) : lo;
        uint16_t d3 = kDcs == 4 ? static_cast<uint16_t>(r3 & mask) : lo;
        uint16_t code = 0;
        if (sat &&
            (r0 == 0x0FFF || r1 == 0x0FFF || (kDcs == 4 && (r2 == 0x0FFF || r3 == 0x0FFF)))) {
          code = kCodeSaturated;
        } else if (adc && (d0 < lo || d0 > hi || d1 < lo || d1 > hi || d2 < lo || d2 > hi ||
                           d3 < lo || d3 > hi)) {
          code = kCodeOverflow;
        }
        if (code) {
          if (kMode != 1) {
            out[j] = code;
            if (kMode == 2) out[p + j] = code;
          } else {
            out[j] = code;
          }
          continue;
        }
        int32_t a1, a2;
        if (kDcs == 4) {
          a1 = static_cast<int32_t>(d3) - d1;
          a2 = static_cast<int32_t>(d2) - d0;
          if (shift) {
            a1 >>= 4;
            a2 >>= 4;
          }
        } else {
          int32_t s0 = d0, s1 = d1;
          if (shift) {
            s0 >>= 4;
            s1 >>= 4;
          }
          a2 = 2048 - s0;
          a1 = 2048 - s1;
        }
        int16_t amp = 0;
        bool ge_upper, ge_lower;
        if (kMode == 0) {
          // Only the comparisons with the thresholds matter here: trunc(sqrt(q) / div) >= T is
          // q >= (div * T)^2 for T >= 1 and always true for T <= 0, as long as the amplitude
          // does not wrap in 16 bits. This saves the square root of every pixel.
          const int64_t q = static_cast<int64_t>(a1) * a1 + static_cast<int64_t>(a2) * a2;
          if (q < q_wrap) {
            ge_upper = q >= q_upper;
            ge_lower = q >= q_lower;
          } else {
            amp = sine_amplitude(a1, a2, div);
            ge_upper = amp >= upper;
            ge_lower = amp >= lower;
          }
        } else {
          amp = sine_amplitude(a1, a2, div);
          if (kMode == 1) {
            out[j] = static_cast<uint16_t>(amp);
            continue;
          }
          ge_upper = amp >= upper;
          ge_lower = amp >= lower;
        }
        if (ge_upper) {
          hyst[n] = 1;
          if (n >= used) used = n + 1;
        } else if (!ge_lower) {
          hyst[n] = 0;
        }
        if (!ge_upper && !(ge_lower && hyst[n])) {
          out[j] = kCodeLowAmplitude;
          if (kMode == 2) out[p + j] = kCodeLowAmplitude;
          continue;
        }
        const int phase = atan2_fast(a1, a2) + 15000;  // half a period on, modulo 30000
        out[j] = static_cast<uint16_t>(phase >= kPhaseTurn ? phase - kPhaseTurn : phase);
        if (kMode == 2) out[p + j] = static_cast<uint16_t>(amp);
      }
    }
  }
  g_calc.hysteresisUsed = used;
}

// What the distance loop of a 4-DCS frame needs per pixel, fixed for the frame.
struct DistanceFrame {
  int32_t mask, lo, hi, adc, sat, shift;
  // Threshold tests through the squared amplitude: amplitude >= t exactly when q >= 4 t^2 (t > 0),
  // so no square root is needed; a bound beyond 31 bits is never reached (its enable is 0).
  int32_t q_upper, q_lower, upper_on, lower_on;
};

// Pixels of the distance loop per call, and its working rows.
constexpr int kDistanceChunk = 256;
struct DistanceScratch {
  int32_t index[kDistanceChunk];  // arctangent table index
  int32_t base[kDistanceChunk];   // phase base of the octant, half a period on
  int32_t code[kDistanceChunk];   // the pixel's code, or -1 for a phase
};
thread_local DistanceScratch g_distance;  // per thread: decodes run in parallel

// Up to kDistanceChunk pixels of one raw line segment of a 4-DCS frame, from sample 0 of each
// plane pointer on, written to out in order. Every value is computed for every pixel and only
// selected afterwards, so that the compiler vectorises the loops; the phase is that of
// atan2_fast, its table index divided in double (exact here: the quotient is never within its
// rounding error of the next integer). Sets *seen_upper when a pixel reached the upper threshold.
VX_VECTOR_CLONES void distance_chunk(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2,
                                     const uint16_t* p3, int count, const DistanceFrame& k,
                                     const int32_t* __restrict table, uint8_t* __restrict hyst,
                                     uint16_t* __restrict out, DistanceScratch& s,
                                     int32_t* seen_upper) {
  const int32_t mask = k.mask, lo = k.lo, hi = k.hi, adc = k.adc, sat = k.sat, sh = k.shift;
  const int32_t q_upper = k.q_upper, q_lower = k.q_lower;
  const int32_t upper_on = k.upper_on, lower_on = k.lower_on;
  int32_t* __restrict indices = s.index;
  int32_t* __restrict bases = s.base;
  int32_t* __restrict codes = s.code;
  int32_t any_upper = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t r0 = p0[i], r1 = p1[i], r2 = p2[i], r3 = p3[i];
    const int32_t d0 = r0 & mask, d1 = r1 & mask, d2 = r2 & mask, d3 = r3 & mask;
    const int32_t is_sat =
        sat & ((r0 == 0x0FFF) | (r1 == 0x0FFF) | (r2 == 0x0FFF) | (r3 == 0x0FFF));
    const int32_t is_ovf = adc & ((d0 < lo) | (d0 > hi) | (d1 < lo) | (d1 > hi) | (d2 < lo) |
                                  (d2 > hi) | (d3 < lo) | (d3 > hi));
    int32_t y = (d3 - d1) >> sh;
    int32_t x = (d2 - d0) >> sh;
    const int32_t q = y * y + x * x;
    const int32_t ge_upper = (q >= q_upper) & upper_on;
    const int32_t ge_lower = (q >= q_lower) & lower_on;
    // Octant rotation: y < 0 turns by half a period, x <= 0 by a quarter, the upper octant is
    // measured from the diagonal; y == 0 reads table entry 0 on its own base.
    const int32_t zero = y == 0;
    const int32_t zero_base = (x >> 31) & 15000;
    const int32_t sy = y >> 31;
    y = (y ^ sy) - sy;
    x = (x ^ sy) - sy;
    int32_t base = sy & 15000;
    const int32_t quarter = x <= 0 ? -1 : 0;
    const int32_t qy = (quarter & -x) | (~quarter & y);
    const int32_t qx = (quarter & y) | (~quarter & x);
    base += quarter & 7500;
    const int32_t upper = qy >= qx ? -1 : 0;
    int32_t oy = qy - (upper & qx);
    int32_t ox = qx + (upper & qy);
    base += upper & 3750;
    oy = zero ? 0 : oy;
    ox = zero ? 1 : ox;
    base = zero ? zero_base : base;
    indices[i] = static_cast<int32_t>(static_cast<double>(oy * 4096) / ox);
    bases[i] = base + 15000;  // half a period on, modulo 30000 below
    // Hysteresis: valid from the upper threshold on, kept down to the lower one; saturation and
    // overflow leave the state alone.
    const int32_t before = hyst[i];
    const int32_t state = ge_upper | (ge_lower & before);
    const int32_t coded = is_sat | is_ovf;
    hyst[i] = static_cast<uint8_t>(state ^ ((state ^ before) & -coded));
    any_upper |= ge_upper;
    int32_t c = state ? -1 : kCodeLowAmplitude;
    c = is_ovf ? kCodeOverflow : c;
    c = is_sat ? kCodeSaturated : c;
    codes[i] = c;
  }
  for (int i = 0; i < count; ++i) {
    int32_t phase = bases[i] + table[indices[i]];
    phase = phase >= kPhaseTurn ? phase - kPhaseTurn : phase;
    out[i] = static_cast<uint16_t>(codes[i] < 0 ? phase : codes[i]);
  }
  *seen_upper |= any_upper;
}

// The distance of a 4-DCS frame, with the same results as run_default_direct, one raw line
// segment (one output row part) at a time. Needs DCS differences whose squares add up within 31
// bits (12-bit values, or shifted ones).
void run_distance_4dcs(const uint16_t* raw, uint32_t p, const Geometry& g) {
  DistanceFrame k{};
  k.mask = g_calc.pixelMask;
  k.lo = g_calc.adcOverflowMin;
  k.hi = g_calc.adcOverflowMax;
  k.adc = g_calc.adcOverflowEnabled != 0 ? 1 : 0;
  k.sat = g_calc.saturationEnabled != 0 ? 1 : 0;
  k.shift = is_epc635() ? 4 : 0;
  auto square_bound = [](int t) -> int64_t { return t <= 0 ? 0 : int64_t{2} * t * 2 * t; };
  const int64_t qu64 = square_bound(g_calc.upperThreshold);
  const int64_t ql64 = square_bound(g_calc.lowerThreshold);
  k.upper_on = qu64 > 0x7FFFFFFF ? 0 : 1;
  k.lower_on = ql64 > 0x7FFFFFFF ? 0 : 1;
  k.q_upper = k.upper_on ? static_cast<int32_t>(qu64) : 0;
  k.q_lower = k.lower_on ? static_cast<int32_t>(ql64) : 0;
  const uint16_t* p0 = raw;
  const uint16_t* p1 = raw + p;
  const uint16_t* p2 = raw + 2 * static_cast<size_t>(p);
  const uint16_t* p3 = raw + 3 * static_cast<size_t>(p);
  const int w = g.cols;
  const int segments = g.halves;
  int32_t seen_upper = 0;
  uint32_t n = 0;
  for (int y = 0; n < p; ++y) {
    for (int seg = 0; seg < segments && n < p; ++seg) {
      const int row =
          segments == 2 ? (seg == 0 ? g.rows / 2 - 1 - y : g.rows / 2 + y) : g.rows - 1 - y;
      const uint32_t end = n + static_cast<uint32_t>(w) < p ? n + static_cast<uint32_t>(w) : p;
      uint16_t* out = g_calc.out + static_cast<size_t>(row) * w;
      while (n < end) {
        const int count = static_cast<int>(std::min<uint32_t>(end - n, kDistanceChunk));
        distance_chunk(p0 + n, p1 + n, p2 + n, p3 + n, count, k, g_calc.atanWide,
                       g_calc.hysteresis + n, out, g_distance, &seen_upper);
        n += static_cast<uint32_t>(count);
        out += count;
      }
    }
  }
  // The state may hold 1 anywhere below p now; clearing that much is cheap.
  if (seen_upper && p > g_calc.hysteresisUsed) g_calc.hysteresisUsed = p;
}

// Whether the direct loop covers this frame: one or two halves, rows within 8 bits, the whole
// pixel range inside one plane and the hysteresis state.
bool direct_applies(const Geometry& g, uint32_t p) {
  if (g_calc.forceIterators) return false;
  if (g.halves != 1 && g.halves != 2) return false;
  if (g.cols <= 0 || g.rows_per_half <= 0 || g.rows > 255) return false;
  int64_t n = static_cast<int64_t>(g.cols) * g.rows;
  return n <= kEpcMaxPixels && p <= n;
}

template <int kDcs>
int run_default_sine(int mode, uint16_t** samples) {
  uint32_t s = static_cast<uint32_t>(pruGetImage(samples));
  const uint16_t* raw = *samples;
  const bool ambient = calculationGetEnableAmbientLight() != 0;
  const bool add_arg = kDcs == 4 && configStatusEnableAddArg() != 0;
  if (ambient) {
    // In 64 bits: the calibration temperature comes from a file and may be any 32-bit value.
    calculationSetDiffTemp(static_cast<int>(static_cast<int64_t>(temperatureGetTemperature()) -
                                            calibrateGetTempCalib()));
  }
  Geometry g = geometry();
  uint32_t p = s / kDcs;
  int count;
  if (!raw) {
    count = count_for(mode, 0);
  } else if (!ambient && !add_arg && mode >= 0 && mode <= 2 && direct_applies(g, p)) {
    calculatorInit(kDcs == 4 ? 2 : 1);
    // 12-bit (or shifted) DCS values keep the squared amplitude within 31 bits.
    const bool narrow = g_calc.pixelMask <= 0x0FFF || is_epc635();
    if (mode == 0 && kDcs == 4 && narrow) {
      run_distance_4dcs(raw, p, g);
    } else if (mode == 0) {
      run_default_direct<kDcs, 0>(raw, p, g);
    }
    if (mode == 1) run_default_direct<kDcs, 1>(raw, p, g);
    if (mode == 2) run_default_direct<kDcs, 2>(raw, p, g);
    count = count_for(mode, p);
  } else {
    count = run_default_iterated<Model::kSine, kDcs>(mode, raw, s, g, ambient, add_arg);
  }
  *samples = g_calc.out;
  return count;
}

template <int kDcs>
int run_default_pn(int mode, uint16_t** samples) {
  uint32_t s = static_cast<uint32_t>(pruGetImage(samples));
  const uint16_t* raw = *samples;
  Geometry g = geometry();
  int count = raw ? run_default_iterated<Model::kPn, kDcs>(mode, raw, s, g, false, false)
                  : count_for(mode, 0);
  *samples = g_calc.out;
  return count;
}

// Dual MGX order: a pixel's second DCS sits one raw line (cols x halves samples) later.
template <Model M, int kDcs>
int run_mgx(int mode, uint16_t** samples) {
  uint32_t s = static_cast<uint32_t>(pruGetImage(samples));
  const uint16_t* raw = *samples;
  Geometry g = geometry();
  const uint32_t p = s / (kDcs == 4 ? 4 : 2);
  if (!raw) {
    *samples = g_calc.out;
    return count_for(mode, 0);
  }
  auto at = [&](uint64_t i) -> uint16_t { return i < s ? raw[i] : 0; };
  const uint64_t line = static_cast<uint64_t>(g.cols > 0 ? g.cols : 0) *
                        static_cast<uint64_t>(g.halves > 0 ? g.halves : 0);
  const uint64_t half = s / 2;
  calculatorInit(kDcs == 4 ? 2 : 1);
  iteratorMGXInit(kDcs == 4 ? s / 2 : s, static_cast<uint32_t>(g.cols),
                  static_cast<uint32_t>(g.rows));
  vx_epc_pixel_pos_t pos{};
  while (iteratorMGXHasNext()) {
    iteratorMGXNext(&pos);
    const uint64_t n = pos.rawIndex;
    if (kDcs == 4) {
      calculatorSetArgs4DCS(at(n), at(n + line), at(half + n), at(half + n + line), pos.rawIndex,
                            pos.seq);
    } else {
      calculatorSetArgs2DCS(at(n), at(n + line), pos.rawIndex, pos.seq);
    }
    put(mode, p, pos.sortedIndex, calc_result<M>(mode));
  }
  *samples = g_calc.out;
  return count_for(mode, p);
}

int run_selected_variant(int mode, uint16_t** samples) {
  const bool pn = calculationIsPN() != 0;
  if (calculationIsDualMGX()) {
    if (calculationIsPiDelay()) {
      return pn ? calcPNMGXPiDelayGetDataSorted(mode, samples)
                : calcMGXPiDelayGetDataSorted(mode, samples);
    }
    return pn ? calcPNMGXNoPiDelayGetDataSorted(mode, samples)
              : calcMGXNoPiDelayGetDataSorted(mode, samples);
  }
  if (calculationIsPiDelay()) {
    return pn ? calcPNDefPiDelayGetDataSorted(mode, samples)
              : calcDefPiDelayGetDataSorted(mode, samples);
  }
  return pn ? calcPNDefNoPiDelayGetDataSorted(mode, samples)
            : calcDefNoPiDelayGetDataSorted(mode, samples);
}

int run_distance_frame(int mode, uint16_t** samples) {
  const int saved_offset = calibrationGetOffsetPhase();
  const int drnu = calculationGetEnableDRNU();
  if (drnu != 0) calibrationSetOffset(0);
  int count = run_selected_variant(mode, samples);
  imageCorrect(samples);
  imageProcess(samples);
  imageAverage(samples);
  imageDifference(samples);
  calculationFalmanFiltering(samples);
  if (drnu == 1) {
    calibrationSetOffsetPhase(saved_offset);
    calculationCorrectDRNU(samples);
  } else if (drnu == 2) {
    calibrationSetOffsetPhase(saved_offset);
    calculationCorrectDRNU2_opt(*samples, *samples);
  } else if (calculationGetEnableTemperature()) {
    calculationTemperatureCompensation(samples);
  }
  calculationAddOffset(samples);
  return count;
}

// --- grayscale readouts -----------------------------------------------------------------------

// One grayscale sample with its codes; kept is the value a valid sample contributes.
struct BwSample {
  bool code;
  uint16_t value;
};

BwSample bw_sample(uint16_t raw, bool epc635) {
  if (g_calc.saturationEnabled && raw == 0x0FFF) return {true, kCodeSaturated};
  uint16_t v = raw & g_calc.pixelMask;
  uint16_t tested = epc635 ? raw : v;
  if (g_calc.adcOverflowEnabled &&
      (tested < g_calc.adcOverflowMin || tested > g_calc.adcOverflowMax)) {
    return {true, kCodeOverflow};
  }
  return {false, epc635 ? static_cast<uint16_t>(v >> 4) : v};
}

// Output index of sample n of a plane: raw lines of two rows (top half upwards, bottom half
// downwards) or, with one_half, of one row stored bottom first. -1 when it falls outside.
int64_t bw_sorted(uint32_t n, const Geometry& g, bool one_half) {
  if (g.cols <= 0) return -1;
  int64_t w = g.cols;
  int64_t row, col;
  if (one_half) {
    int64_t y = n / w;
    col = n % w;
    row = g.rows_per_half - 1 - y;
  } else {
    int64_t y = n / (2 * w);
    int64_t x = n % (2 * w);
    if (x < w) {
      row = g.rows_per_half - 1 - y;
      col = x;
    } else {
      row = g.rows_per_half + y;
      col = x - w;
    }
  }
  if (row < 0) return -1;
  return row * w + col;
}

}  // namespace

namespace vxtof {

int epc_image_pixels() {
  int64_t n = static_cast<int64_t>(pruGetNCols()) * pruGetNRowsPerHalf() * pruGetNumberOfHalves();
  if (n < 0) return 0;
  return n > kEpcPlane ? kEpcPlane : static_cast<int>(n);
}

void calculation_reset() {
  CalcState& c = g_calc;
  c.pixelDCS0 = c.pixelDCS1 = c.pixelDCS2 = c.pixelDCS3 = 0;
  c.arg1 = c.arg2 = 0;
  c.amplitudeDivider = 1;
  c.indexMemory = 0;
  c.pixelMask = 0x0FFF;
  c.adcOverflowMin = 1;
  c.adcOverflowMax = 4094;
  c.adcOverflowEnabled = 0;
  c.saturationEnabled = 0;
  c.saturated = 0;
  c.upperThreshold = c.hysteresisWidth = c.lowerThreshold = 0;
  std::memset(c.hysteresis, 0, sizeof(c.hysteresis));
  c.hysteresisUsed = 0;
  c.forceIterators = false;
  std::memset(c.atanTable, 0, sizeof(c.atanTable));
  std::memset(c.atanWide, 0, sizeof(c.atanWide));
  std::memset(c.out, 0, sizeof(c.out));
  std::memset(c.bwOut, 0, sizeof(c.bwOut));
}

void calculation_force_iterators(bool on) { g_calc.forceIterators = on; }

uint16_t atan2_table_entry(int i) { return i >= 0 && i < 4096 ? g_calc.atanTable[i] : 0; }

}  // namespace vxtof

extern "C" {

// --- calculator ---------------------------------------------------------------------------------

void calculatorInit(int divider) { g_calc.amplitudeDivider = static_cast<int8_t>(divider); }

void calculatorSetArgs2DCS(uint16_t dcs0, uint16_t dcs1, uint32_t raw_index, uint32_t seq) {
  (void)seq;
  CalcState& c = g_calc;
  c.pixelDCS0 = dcs0 & c.pixelMask;
  c.pixelDCS1 = dcs1 & c.pixelMask;
  c.pixelDCS2 = c.pixelDCS3 = c.adcOverflowMin;
  saturationSet2DCS(dcs0, dcs1);
  c.indexMemory = static_cast<int32_t>(raw_index);
  int32_t s0 = c.pixelDCS0, s1 = c.pixelDCS1;
  if (is_epc635()) {
    s0 >>= 4;
    s1 >>= 4;
  }
  c.arg2 = 2048 - s0;
  c.arg1 = 2048 - s1;
}

void calculatorSetArgs4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3,
                           uint32_t raw_index, uint32_t seq) {
  (void)seq;
  CalcState& c = g_calc;
  c.pixelDCS0 = dcs0 & c.pixelMask;
  c.pixelDCS1 = dcs1 & c.pixelMask;
  c.pixelDCS2 = dcs2 & c.pixelMask;
  c.pixelDCS3 = dcs3 & c.pixelMask;
  saturationSet4DCS(dcs0, dcs1, dcs2, dcs3);
  c.indexMemory = static_cast<int32_t>(raw_index);
  c.arg1 = static_cast<int32_t>(c.pixelDCS3) - c.pixelDCS1;
  c.arg2 = static_cast<int32_t>(c.pixelDCS2) - c.pixelDCS0;
  if (is_epc635()) {
    c.arg1 >>= 4;
    c.arg2 >>= 4;
  }
}

uint16_t calculatorGetAmpSine(void) {
  const CalcState& c = g_calc;
  if (saturationCheck()) return kCodeSaturated;
  if (overflow4(c.pixelDCS0, c.pixelDCS1, c.pixelDCS2, c.pixelDCS3)) return kCodeOverflow;
  return static_cast<uint16_t>(sine_amplitude(c.arg1, c.arg2, divider()));
}

uint32_t calculatorGetDistAndAmpSine(void) {
  const CalcState& c = g_calc;
  if (saturationCheck()) return code_word(kCodeSaturated);
  if (overflow4(c.pixelDCS0, c.pixelDCS1, c.pixelDCS2, c.pixelDCS3)) {
    return code_word(kCodeOverflow);
  }
  int16_t amp = sine_amplitude(c.arg1, c.arg2, divider());
  if (!hysteresis_step(static_cast<uint32_t>(c.indexMemory), amp)) {
    return code_word(kCodeLowAmplitude);
  }
  uint32_t dist = static_cast<uint32_t>((atan2_lut(c.arg1, c.arg2) + kHalfTurnShift) % kPhaseTurn);
  return (static_cast<uint32_t>(static_cast<uint16_t>(amp)) << 16) | dist;
}

uint16_t calculatorGetAmpPN(void) {
  const CalcState& c = g_calc;
  if (saturationCheck()) return kCodeSaturated;
  if (overflow4(c.pixelDCS0, c.pixelDCS1, c.pixelDCS2, c.pixelDCS3)) return kCodeOverflow;
  return static_cast<uint16_t>(pn_amplitude(c.arg1, c.arg2, divider()));
}

uint32_t calculatorGetDistAndAmpPN(void) {
  const CalcState& c = g_calc;
  if (saturationCheck()) return code_word(kCodeSaturated);
  if (overflow4(c.pixelDCS0, c.pixelDCS1, c.pixelDCS2, c.pixelDCS3)) {
    return code_word(kCodeOverflow);
  }
  int16_t amp = pn_amplitude(c.arg1, c.arg2, divider());
  if (!hysteresis_step(static_cast<uint32_t>(c.indexMemory), amp)) {
    return code_word(kCodeLowAmplitude);
  }
  return (static_cast<uint32_t>(static_cast<uint16_t>(amp)) << 16) | pn_distance(c.arg1, c.arg2);
}

uint16_t calculatorSetPixelMask(uint16_t mask) { return g_calc.pixelMask = mask; }
uint16_t calculatorGetPixelMask(void) { return g_calc.pixelMask; }

// --- detection ----------------------------------------------------------------------------------

uint16_t adcOverflowSetMin(uint16_t value) { return g_calc.adcOverflowMin = value; }
uint16_t adcOverflowGetMin(void) { return g_calc.adcOverflowMin; }
uint16_t adcOverflowSetMax(uint16_t value) { return g_calc.adcOverflowMax = value; }
uint16_t adcOverflowGetMax(void) { return g_calc.adcOverflowMax; }
int adcOverflowEnable(int on) { return g_calc.adcOverflowEnabled = on; }
int adcOverflowIsEnabled(void) { return g_calc.adcOverflowEnabled; }

int adcOverflowCheck1DCS(uint16_t dcs0) { return overflow4(dcs0, dcs0, dcs0, dcs0) ? 1 : 0; }
int adcOverflowCheck2DCS(uint16_t dcs0, uint16_t dcs1) {
  return overflow4(dcs0, dcs1, dcs0, dcs1) ? 1 : 0;
}
int adcOverflowCheck4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3) {
  return overflow4(dcs0, dcs1, dcs2, dcs3) ? 1 : 0;
}

void saturationSet1DCS(uint16_t dcs0) { g_calc.saturated = dcs0 == 0x0FFF; }
void saturationSet2DCS(uint16_t dcs0, uint16_t dcs1) {
  g_calc.saturated = dcs0 == 0x0FFF || dcs1 == 0x0FFF;
}
void saturationSet4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3) {
  g_calc.saturated = dcs0 == 0x0FFF || dcs1 == 0x0FFF || dcs2 == 0x0FFF || dcs3 == 0x0FFF;
}
int saturationEnable(int on) { return g_calc.saturationEnabled = on; }
int saturationCheck(void) { return g_calc.saturationEnabled ? g_calc.saturated : 0; }
void saturationSetSaturationBit(void) {}

int hysteresisSetThresholds(int threshold, int width) {
  g_calc.upperThreshold = threshold;
  g_calc.hysteresisWidth = width;
  g_calc.lowerThreshold = threshold - width;
  hysteresis_clear();
  return width;
}

void hysteresisUpdateThresholds(int threshold) {
  g_calc.upperThreshold = threshold;
  g_calc.lowerThreshold = threshold - g_calc.hysteresisWidth;
  hysteresis_clear();
}

int hysteresisUpdate(uint32_t index, int amplitude) { return hysteresis_step(index, amplitude); }

int hysteresisIsEnabled(uint32_t index) {
  return index < kHysteresisSize ? g_calc.hysteresis[index] : 0;
}

// --- arctangent -------------------------------------------------------------------------------

int atan2lut_Init(void) {
  const double scale = 15000.0 / M_PI;
  for (int i = 0; i < 4096; ++i) {
    g_calc.atanTable[i] = static_cast<uint16_t>(std::lround(std::atan2(i, 4095.0) * scale));
    g_calc.atanWide[i] = g_calc.atanTable[i];
  }
  return 0;
}

int atan2_lut(int y_in, int x_in) {
  // 64 bits so that any pair of integers rotates and scales without overflow.
  int64_t y = y_in, x = x_in;
  if (y == 0) return x < 0 ? 15000 : 0;
  int base;
  if (y > 0) {
    if (x > 0) {
      base = 0;
    } else {
      base = 7500;
      int64_t t = -x;
      x = y;
      y = t;
    }
  } else if (x < 0) {
    base = 15000;
    y = -y;
    x = -x;
  } else {
    base = 22500;
    int64_t t = x;
    x = -y;
    y = t;
  }
  if (y >= x) {
    base += 3750;
    int64_t t = y - x;
    x = y + x;
    y = t;
  }
  return base + g_calc.atanTable[(y * 4096) / x];
}

// --- variants and stage order -------------------------------------------------------------------

int calcDefNoPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_default_sine<2>(mode, samples);
}
int calcDefPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_default_sine<4>(mode, samples);
}
int calcMGXNoPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_mgx<Model::kSine, 2>(mode, samples);
}
int calcMGXPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_mgx<Model::kSine, 4>(mode, samples);
}
int calcPNDefNoPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_default_pn<2>(mode, samples);
}
int calcPNDefPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_default_pn<4>(mode, samples);
}
int calcPNMGXNoPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_mgx<Model::kPn, 2>(mode, samples);
}
int calcPNMGXPiDelayGetDataSorted(int mode, uint16_t** samples) {
  return run_mgx<Model::kPn, 4>(mode, samples);
}

int calculationDistanceSorted(uint16_t** samples) { return run_distance_frame(0, samples); }
int calculationDistanceAndAmplitudeSorted(uint16_t** samples) {
  return run_distance_frame(2, samples);
}
int calculationAmplitudeSorted(uint16_t** samples) { return run_selected_variant(1, samples); }

// --- PN polynomial ----------------------------------------------------------------------------

int pnSelectPolynomial(int length_code, int choice, int addr) {
  static const uint16_t kPolynomials[7][5] = {
      {0x402B, 0x4039, 0x4053, 0x405F, 0x7FE7}, {0x201B, 0x2027, 0x2035, 0x2053, 0x3FFD},
      {0x1053, 0x1069, 0x107B, 0x107D, 0x1FC9}, {0x0805, 0x0817, 0x082B, 0x082D, 0x0FE9},
      {0x0409, 0x041B, 0x0427, 0x042D, 0x07F9}, {0x0211, 0x021B, 0x0221, 0x022D, 0x03FB},
      {0x011D, 0x012B, 0x012D, 0x014D, 0x01F5}};
  if (length_code < 1) length_code = 1;
  if (length_code > 7) length_code = 7;
  if (choice < 0) choice = 0;
  if (choice > 4) choice = 4;
  vxtof::reg_update(addr, 0x92, 0xF8, static_cast<uint8_t>(length_code));
  uint16_t poly = kPolynomials[length_code - 1][choice];
  uint8_t bytes[2] = {static_cast<uint8_t>(poly >> 8), static_cast<uint8_t>(poly & 0xFF)};
  VX_DBG("i2cData[0] = %X\n", bytes[0]);
  VX_DBG("i2cData[1] = %X\n", bytes[1]);
  vxtof::reg_write_block(addr, 0x8C, 2, bytes);
  return poly;
}

// --- grayscale ----------------------------------------------------------------------------------

int calculationBW(uint16_t** samples) {
  int s = pruGetImage(samples);
  uint16_t* d = *samples;
  if (!d || s <= 0) return s;
  int h = s / 2;
  if (configGetCurrentMode() == 2) {
    for (int i = 0; i < h; ++i) {
      uint16_t a = d[i];
      d[i] = (a & 0x800) ? static_cast<uint16_t>((a & 0xFFF) - 2048) : 0;
      uint16_t b = d[h + i] & 0xFFF;
      d[h + i] = b > 2048 ? 0 : static_cast<uint16_t>(2048 - b);
    }
  } else {
    for (int i = 0; i < 2 * h; ++i) d[i] &= 0x0FFF;
  }
  return s;
}

int calcBWSorted(uint16_t** samples) {
  int s = pruGetImage(samples);
  const uint16_t* raw = *samples;
  *samples = g_calc.bwOut;
  if (!raw || s <= 0) return s;
  const Geometry g = geometry();
  const bool epc635 = is_epc635();
  const int ndcs = pruGetNDCS() > 0 ? pruGetNDCS() : 1;
  const uint32_t plane = static_cast<uint32_t>(s / ndcs);
  if (plane == 0) return s;
  uint16_t* out = g_calc.bwOut;
  auto store = [&](int64_t index, uint16_t v) {
    if (index >= 0 && index < kBwCapacity) out[index] = v;
  };
  if (configGetCurrentMode() == 2) {
    const uint32_t half = static_cast<uint32_t>(s) / 2;
    for (uint32_t i = 0; i < half; ++i) {
      int64_t pos = bw_sorted(i % plane, g, false);
      if (pos < 0) continue;
      pos += static_cast<int64_t>(i / plane) * plane;
      BwSample a = bw_sample(raw[i], epc635);
      BwSample b = bw_sample(raw[half + i], epc635);
      uint16_t va, vb;
      if (epc635) {
        va = a.code ? a.value : static_cast<uint16_t>(a.value - 2048);
        vb = b.code ? b.value : static_cast<uint16_t>(b.value - 2048);
      } else {
        va = a.code ? a.value : static_cast<uint16_t>(a.value > 2048 ? a.value - 2048 : 0);
        vb = b.code ? b.value : static_cast<uint16_t>(b.value < 2048 ? 2048 - b.value : 0);
      }
      store(pos, va);
      store(pos + half, vb);
    }
    return s;
  }
  for (uint32_t i = 0; i < static_cast<uint32_t>(s); ++i) {
    int64_t pos = bw_sorted(i % plane, g, epc635);
    if (pos < 0 || pos >= plane) continue;
    store(pos + static_cast<int64_t>(i / plane) * plane, bw_sample(raw[i], epc635).value);
  }
  return s;
}

int calculationBWSorted(uint16_t** samples) {
  int s = calcBWSorted(samples);
  if (vxtof::grayscale_correction_on()) calculateGrayscaleCorrection(*samples);
  return s;
}

int calculationDCSSorted(uint16_t** samples) {
  const bool ambient = calculationGetEnableAmbientLight() != 0;
  if (ambient) vxtof::ambient_copy_gray(temperatureGetGrayscaleData());
  int s = calcBWSorted(samples);
  if (vxtof::grayscale_correction_on()) calculateGrayscaleCorrection(*samples);
  if (ambient) {
    int ndcs = pruGetNDCS() > 0 ? pruGetNDCS() : 1;
    calculationAmbientDCSCorrection(samples, s / ndcs);
  }
  return s;
}

int setEnableImaging(int on) { return on & 0xFFFF; }

}  // extern "C"
