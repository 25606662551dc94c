// Point clouds: one 3-D point per valid pixel of a distance image, from the principal point and
// focal lengths of the caller or of the device's chip driver.
#include "output/pcl.h"

#include <vxtof/cmap.h>
#include <vxtof/driver.h>
#include <vxtof/lens.h>
#include <vxtof/pcl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/log.h"
#include "base/session.h"
#include "output/cmap.h"

namespace vxtof {
namespace {

constexpr float kMaxDistance = 60.0f;  // at and above this a pixel holds a code, not a distance
constexpr long double kLensShift = 20 * 0.000001L;

bool valid_distance(float d) { return d > 0.0f && d < kMaxDistance; }  // false for NaN

float ray_length(float f, float delta) { return std::sqrt(f * f + delta * delta); }

// The shared colour map's colour of z in millimetres.
float colour_of(float z) {
  const double mm = std::trunc(static_cast<double>(z) * 1000.0);
  const int32_t v = mm >= INT32_MAX ? INT32_MAX : mm <= INT32_MIN ? INT32_MIN : int32_t(mm);
  return static_cast<float>(vx_cmap_get_color(vxtof::shared_cmap(), v));
}

// One coordinate is z * n / r - shift * n, rounded to float. In double, as z * (n / r) - shift * n
// with both terms from extended precision, it lies within 3.1 units of 2^-53 of (|q| + |b|) from
// the extended-precision value (which itself is within 3 units of 2^-64): the rounding to float
// is the same whenever the whole interval of eight units rounds to one float. Otherwise the
// caller computes the point as the reference does.
struct Term {
  double a;  // n / r
  double b;  // shift * n
};

Term term_of(float n, float r) {
  const long double nl = n;
  return {static_cast<double>(nl / r), static_cast<double>(kLensShift * nl)};
}

// z * a - b as a float into out; false when the rounding is in doubt (see pcl_coordinate).
inline bool double_form(double z, double a, double b, float* out) {
  const double q = z * a;
  const double v = q - b;
  const double e = (std::fabs(q) + std::fabs(b)) * 0x1p-50;
  const float lo = static_cast<float>(v - e);
  const float hi = static_cast<float>(v + e);
  *out = lo;
  return lo == hi;  // false for NaN
}

// The terms of every column (x and z) and row (y) for one lens and image size, kept per thread
// for the next image of the same lens and size, with room for one row of points.
struct Rays {
  PclLens lens{};
  uint32_t w = 0, h = 0;
  bool exact = false;  // the lens is finite; otherwise every point takes the reference
  std::vector<double> ax, bx, az, ay, by;
  double bz = 0;
  std::vector<float> px, py, pz;  // one row of points in the double form
  std::vector<int32_t> taken;     // nonzero where the double form gave the point

  void prepare(const PclLens& l, uint32_t width, uint32_t height) {
    if (w == width && h == height && std::memcmp(&lens, &l, sizeof l) == 0) return;
    w = h = 0;  // until complete
    for (auto* v : {&ax, &bx, &az}) v->resize(width);
    for (auto* v : {&ay, &by}) v->resize(height);
    for (auto* v : {&px, &py, &pz}) v->resize(width);
    taken.resize(width);
    exact =
        std::isfinite(l.cx) && std::isfinite(l.cy) && std::isfinite(l.fx) && std::isfinite(l.fy);
    for (uint32_t i = 0; i < width; ++i) {
      const float dx = static_cast<float>(i) - l.cx;
      const float rx = ray_length(l.fx, dx);
      const Term tx = term_of(dx, rx), tz = term_of(l.fx, rx);
      ax[i] = tx.a;
      bx[i] = tx.b;
      az[i] = tz.a;
      bz = tz.b;
      exact = exact && std::isfinite(rx) && rx != 0.0f;
    }
    for (uint32_t j = 0; j < height; ++j) {
      const float dy = static_cast<float>(j) - l.cy;
      const float ry = ray_length(l.fy, dy);
      const Term ty = term_of(dy, ry);
      ay[j] = ty.a;
      by[j] = ty.b;
      exact = exact && std::isfinite(ry) && ry != 0.0f;
    }
    lens = l;
    w = width;
    h = height;
  }

  // The double form of every pixel of row y, valid or not, and where it holds: a loop without
  // branches over separate arrays, which the compiler turns into vector code.
  __attribute__((target_clones("avx2", "default"))) void compute_row(const float* __restrict row,
                                                                     uint32_t y, float scale) {
    const double a1 = ay[y], b1 = by[y], b2 = bz;
    const double* __restrict a0 = ax.data();
    const double* __restrict b0 = bx.data();
    const double* __restrict a2 = az.data();
    float* __restrict o0 = px.data();
    float* __restrict o1 = py.data();
    float* __restrict o2 = pz.data();
    int32_t* __restrict t = taken.data();
    const uint32_t n = w;
    for (uint32_t x = 0; x < n; ++x) {
      const double z = static_cast<double>(row[x] * scale);
      const bool t0 = double_form(z, a0[x], b0[x], &o0[x]);
      const bool t1 = double_form(z, a1, b1, &o1[x]);
      const bool t2 = double_form(z, a2[x], b2, &o2[x]);
      t[x] = t0 & t1 & t2;
    }
  }
};

}  // namespace

bool pcl_coordinate(double z, double a, double b, float* out) { return double_form(z, a, b, out); }

void pcl_point_reference(const PclLens& l, uint32_t x, uint32_t y, float z, float* out) {
  const float dx = static_cast<float>(x) - l.cx;
  const float dy = static_cast<float>(y) - l.cy;
  const float rx = ray_length(l.fx, dx);
  const float ry = ray_length(l.fy, dy);
  const long double zl = z;
  out[0] = static_cast<float>(zl * dx / rx - kLensShift * dx);
  out[1] = static_cast<float>(zl * dy / ry - kLensShift * dy);
  out[2] = static_cast<float>(zl * l.fx / rx - kLensShift * l.fx);
}

uint32_t pcl_fill(float* points, uint32_t len, const float* img, uint32_t w, uint32_t h,
                  const PclLens& lens, uint32_t per, bool colour) {
  thread_local Rays kept;
  Rays& rays = kept;  // one look-up of the thread's rays, not one per pixel
  bool exact = false;
  try {
    rays.prepare(lens, w, h);
    exact = rays.exact;
  } catch (const std::bad_alloc&) {
    rays = Rays{};  // without memory for the rays every point takes the reference
  }
  const int32_t* taken = rays.taken.data();
  const float *px = rays.px.data(), *py = rays.py.data(), *pz = rays.pz.data();
  const uint32_t room = len / per;  // whole points that fit
  uint32_t count = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const float* row = img + size_t{y} * w;
    if (exact) rays.compute_row(row, y, lens.depth_scale);
    for (uint32_t x = 0; x < w; ++x) {
      if (count >= room) return count;
      const float d = row[x];
      if (!valid_distance(d)) continue;
      const float z = d * lens.depth_scale;
      float* p = points + size_t{per} * count;
      if (exact && taken[x]) {
        p[0] = px[x];
        p[1] = py[x];
        p[2] = pz[x];
      } else {
        pcl_point_reference(lens, x, y, z, p);
      }
      if (per == 4) p[3] = colour ? colour_of(z) : z;
      ++count;
    }
  }
  return count;
}

}  // namespace vxtof

namespace {

using vxtof::PclLens;

// Lens parameters of the caller, or of the device's driver for a w x h image.
bool lens_for(vxtof_dev_t* dev, const vxtof_pcl_lens_t* given, uint32_t w, uint32_t h, PclLens* out,
              const char* fn) {
  if (given) {
    *out = {given->cx, given->cy, given->fx, given->fy, given->depth_scale};
    return true;
  }
  vxtof_driver_t* row = vxtof_dev_get_drv(dev);
  if (!row || !row->ops || !row->ops->lens_param_get) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] Cannot generate PCL: no lens parameter in driver.\n", fn);
    return false;
  }
  vx_calib_len_param_t p{};
  if (w > INT32_MAX || h > INT32_MAX ||
      !row->ops->lens_param_get(row, &p, static_cast<int>(w), static_cast<int>(h))) {
    return false;
  }
  *out = {static_cast<float>(p.cx), static_cast<float>(p.cy), static_cast<float>(p.fx),
          static_cast<float>(p.fy), 1.0f};
  return true;
}

}  // namespace

extern "C" {

uint32_t vxtof_frame_get_pcl(vxtof_dev_t* dev, float* points, uint32_t points_len, const float* img,
                             uint32_t, uint32_t w, uint32_t h, const vxtof_pcl_lens_t* lens) {
  if (!dev) return 0;
  PclLens l;
  if (!lens_for(dev, lens, w, h, &l, __func__)) return 0;
  if (!points || !img) return 0;
  vxtof::BusyScope busy(dev);
  return vxtof::pcl_fill(points, points_len, img, w, h, l, 3, false);
}

uint32_t vxtof_frame_get_pcl_xyzd(vxtof_dev_t* dev, float* points, uint32_t points_len,
                                  const float* img, uint32_t, uint32_t w, uint32_t h,
                                  uint8_t pseudo_color, const vxtof_pcl_lens_t* lens) {
  if (!dev) return 0;
  PclLens l;
  if (!lens_for(dev, lens, w, h, &l, __func__)) return 0;
  if (!points || !img) return 0;
  vxtof::BusyScope busy(dev);
  return vxtof::pcl_fill(points, points_len, img, w, h, l, 4, pseudo_color != 0);
}

uint32_t vxtof_depth_to_pcl(float* points, uint32_t points_len, const float* img, uint32_t h,
                            uint32_t w, const vxtof_pcl_lens_t* lens) {
  if (!points || !img || !lens) return 0;
  const PclLens l{lens->cx, lens->cy, lens->fx, lens->fy, 1.0f};
  return vxtof::pcl_fill(points, points_len, img, w, h, l, 3, false);
}

}  // extern "C"
