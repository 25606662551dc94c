// Depth pipeline internals shared by the calculation, correction and filter modules: buffer
// capacities, the numeric conversions every stage uses, and test hooks.
#pragma once

#include <cmath>
#include <cstdint>

// Per-pixel loops that gain from wider vectors get an AVX2 clone next to the baseline one, chosen
// at load time, so the library still runs on any x86-64. Only instructions that give the same
// results are enabled (no FMA contraction). The loops compare and divide for every pixel and
// select afterwards; they never look at floating-point exception flags, which lets the compiler
// turn those comparisons into vector selects (the values are the same).
// Sanitizer builds keep one version: the load-time resolver of the clones runs before the
// sanitizer runtime is ready, and instrumented code is not measured anyway.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VX_VECTOR_CLONES \
  __attribute__((target_clones("avx2", "default"), optimize("no-trapping-math")))
#else
#define VX_VECTOR_CLONES
#endif

namespace vxtof {

// Largest image the pipeline handles: 328 x 252 pixels per plane.
constexpr int kEpcMaxPixels = 328 * 252;
// One output plane: the iterators count rows in 8 bits, so a sorted index stays below
// 256 * 328 whatever the geometry says.
constexpr int kEpcPlane = 256 * 328;
// The distance-and-amplitude output holds two planes.
constexpr int kEpcOutputCapacity = 2 * kEpcPlane;

constexpr uint16_t kCodeLowAmplitude = 65300;
constexpr uint16_t kCodeSaturated = 65400;
constexpr uint16_t kCodeOverflow = 65500;

// Converts to an integer the way a C cast would, but defined for every input: values outside
// the 64-bit range and NaN give 0, so a degenerate calibration cannot trigger undefined
// behaviour.
inline int64_t to_i64(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<int64_t>(v);
}
// Rounding half away from zero without a library call: the fraction v - trunc(v) is exact for
// every double in the 64-bit range, so this equals std::round there.
inline int64_t round_i64(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  int64_t t = static_cast<int64_t>(v);
  double frac = v - static_cast<double>(t);
  // Without branches: the fraction of neighbouring pixels is not predictable.
  return t + static_cast<int64_t>(frac >= 0.5) - static_cast<int64_t>(frac <= -0.5);
}
// Rounding half away from zero, then kept as 16 bits (wrapping like a 16-bit store).
inline uint16_t round_u16(double v) { return static_cast<uint16_t>(round_i64(v)); }
inline uint16_t trunc_u16(double v) { return static_cast<uint16_t>(to_i64(v)); }

// Pixels of one output plane for the current geometry (rows x columns), limited to the plane.
int epc_image_pixels();

// Back to the values before the first start-up.
void calculation_reset();
// Makes the computation variants take the general path (pixel iterators) even where the direct
// loop applies, so that tests can hold the two against each other.
void calculation_force_iterators(bool on);
// The arctangent table entry i (0..4095).
uint16_t atan2_table_entry(int i);

}  // namespace vxtof
