// Point clouds: one 3-D point per valid pixel of a distance image, from the principal point and
// focal lengths of the caller or of the device's chip driver.
#include <vxtof/cmap.h>
#include <vxtof/driver.h>
#include <vxtof/lens.h>
#include <vxtof/pcl.h>

#include <cmath>
#include <cstdint>

#include "base/log.h"
#include "base/session.h"
#include "output/cmap.h"

namespace {

constexpr float kMaxDistance = 60.0f;  // at and above this a pixel holds a code, not a distance
constexpr long double kLensShift = 20 * 0.000001L;

struct Lens {
  float cx, cy, fx, fy, depth_scale;
};

bool valid_distance(float d) { return d > 0.0f && d < kMaxDistance; }  // false for NaN

// The point of pixel (x, y) at distance z (already scaled): the ray through the pixel, with the
// square roots in single precision.
void point_of(const Lens& l, uint32_t x, uint32_t y, float z, float* out) {
  const float dx = static_cast<float>(x) - l.cx;
  const float dy = static_cast<float>(y) - l.cy;
  const float rx = std::sqrt(l.fx * l.fx + dx * dx);
  const float ry = std::sqrt(l.fy * l.fy + dy * dy);
  const long double zl = z;
  out[0] = static_cast<float>(zl * dx / rx - kLensShift * dx);
  out[1] = static_cast<float>(zl * dy / ry - kLensShift * dy);
  out[2] = static_cast<float>(zl * l.fx / rx - kLensShift * l.fx);
}

// The shared colour map's colour of z in millimetres.
float colour_of(float z) {
  const double mm = std::trunc(static_cast<double>(z) * 1000.0);
  const int32_t v = mm >= INT32_MAX ? INT32_MAX : mm <= INT32_MIN ? INT32_MIN : int32_t(mm);
  return static_cast<float>(vx_cmap_get_color(vxtof::shared_cmap(), v));
}

// Lens parameters of the caller, or of the device's driver for a w x h image.
bool lens_for(vxtof_dev_t* dev, const vxtof_pcl_lens_t* given, uint32_t w, uint32_t h, Lens* out,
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

// Writes the points of the valid pixels, per floats each, until fewer than per floats are left.
template <typename Fourth>
uint32_t fill_points(float* points, uint32_t len, const float* img, uint32_t w, uint32_t h,
                     const Lens& lens, uint32_t per, Fourth fourth) {
  uint32_t count = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (uint64_t{per} * count + per - 1 >= len) return count;
      const float d = img[size_t{y} * w + x];
      if (!valid_distance(d)) continue;
      const float z = d * lens.depth_scale;
      float* p = points + size_t{per} * count;
      point_of(lens, x, y, z, p);
      if (per == 4) p[3] = fourth(z);
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" {

uint32_t vxtof_frame_get_pcl(vxtof_dev_t* dev, float* points, uint32_t points_len, const float* img,
                             uint32_t, uint32_t w, uint32_t h, const vxtof_pcl_lens_t* lens) {
  if (!dev) return 0;
  Lens l;
  if (!lens_for(dev, lens, w, h, &l, __func__)) return 0;
  if (!points || !img) return 0;
  vxtof::BusyScope busy(dev);
  return fill_points(points, points_len, img, w, h, l, 3, [](float z) { return z; });
}

uint32_t vxtof_frame_get_pcl_xyzd(vxtof_dev_t* dev, float* points, uint32_t points_len,
                                  const float* img, uint32_t, uint32_t w, uint32_t h,
                                  uint8_t pseudo_color, const vxtof_pcl_lens_t* lens) {
  if (!dev) return 0;
  Lens l;
  if (!lens_for(dev, lens, w, h, &l, __func__)) return 0;
  if (!points || !img) return 0;
  vxtof::BusyScope busy(dev);
  return fill_points(points, points_len, img, w, h, l, 4,
                     [pseudo_color](float z) { return pseudo_color ? colour_of(z) : z; });
}

uint32_t vxtof_depth_to_pcl(float* points, uint32_t points_len, const float* img, uint32_t h,
                            uint32_t w, const vxtof_pcl_lens_t* lens) {
  if (!points || !img || !lens) return 0;
  const Lens l{lens->cx, lens->cy, lens->fx, lens->fy, 1.0f};
  return fill_points(points, points_len, img, w, h, l, 3, [](float z) { return z; });
}

}  // extern "C"
