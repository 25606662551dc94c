// Lens undistortion: builds the map from undistorted to distorted pixel positions and applies it,
// at a whole fraction of the map's size, to float images.

#include "output/lens.h"

#include <vxtof/vxmath.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace vxtof {
namespace {

constexpr int kGrid = 9;  // grid points per side for the rectangles
constexpr int kUndistortSteps = 5;
// Messages of the builder carry the public call's name, which is what a user looks for.
constexpr const char* kInitName = "vx_calib_len_init_map";

struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using FloatArray = std::unique_ptr<float[], FreeDeleter>;

float* default_alloc(size_t count) {
  return static_cast<float*>(std::malloc(count * sizeof(float)));
}

// trunc(v + 0.5) as an int; values an int cannot hold (or NaN) give 0 instead of undefined
// behaviour.
int32_t round_half_up(float v) {
  double t = std::trunc(static_cast<double>(v) + 0.5);
  if (!(t >= static_cast<double>(INT32_MIN) && t <= static_cast<double>(INT32_MAX))) return 0;
  return static_cast<int32_t>(t);
}

}  // namespace

void vx_calib_len_rectangles(const double k[9], const vx_calib_len_param_t& lens, const double* p,
                             int w, int h, LensRect* inner, LensRect* outer) {
  const double fx = k[0], cx = k[2], fy = k[4], cy = k[5];
  const double ifx = 1.0 / fx, ify = 1.0 / fy;
  const double k1 = lens.k1, k2 = lens.k2, k3 = lens.k3, p1 = lens.p1, p2 = lens.p2;
  static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* m = p != nullptr ? p : kIdentity;

  float us[kGrid][kGrid];  // [grid row][grid column]
  float vs[kGrid][kGrid];
  for (int l = 0; l < kGrid; ++l) {
    for (int kk = 0; kk < kGrid; ++kk) {
      float u = static_cast<float>(kk) * static_cast<float>(w) / static_cast<float>(kGrid - 1);
      float v = static_cast<float>(l) * static_cast<float>(h) / static_cast<float>(kGrid - 1);
      double x0 = (u - cx) * ifx, y0 = (v - cy) * ify;
      double x = x0, y = y0;
      // Fixed-point inversion of the distortion; a few steps are enough for the rectangles.
      for (int it = 0; it < kUndistortSteps; ++it) {
        double r2 = x * x + y * y;
        double f = 1.0 / (1.0 + r2 * (k1 + r2 * (k2 + r2 * k3)));
        double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
        double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
        x = (x0 - dx) * f;
        y = (y0 - dy) * f;
      }
      double iw = 1.0 / (m[6] * x + m[7] * y + m[8]);
      us[l][kk] = static_cast<float>((m[0] * x + m[1] * y + m[2]) * iw);
      vs[l][kk] = static_cast<float>((m[3] * x + m[4] * y + m[5]) * iw);
    }
  }

  float ox0 = us[0][0], ox1 = us[0][0], oy0 = vs[0][0], oy1 = vs[0][0];
  float ix0 = us[0][0], ix1 = us[0][kGrid - 1], iy0 = vs[0][0], iy1 = vs[kGrid - 1][0];
  for (int l = 0; l < kGrid; ++l) {
    for (int kk = 0; kk < kGrid; ++kk) {
      float u = us[l][kk], v = vs[l][kk];
      ox0 = std::fmin(ox0, u);
      ox1 = std::fmax(ox1, u);
      oy0 = std::fmin(oy0, v);
      oy1 = std::fmax(oy1, v);
      if (kk == 0) ix0 = std::fmax(ix0, u);
      if (kk == kGrid - 1) ix1 = std::fmin(ix1, u);
      if (l == 0) iy0 = std::fmax(iy0, v);
      if (l == kGrid - 1) iy1 = std::fmin(iy1, v);
    }
  }
  if (inner != nullptr) *inner = LensRect{ix0, iy0, ix1 - ix0, iy1 - iy0};
  if (outer != nullptr) *outer = LensRect{ox0, oy0, ox1 - ox0, oy1 - oy0};
}

void lens_new_camera_matrix(const vx_calib_len_param_t& lens, double p[9]) {
  double k[9];
  mat3_identity(k);
  k[0] = lens.fx;
  k[2] = lens.cx;
  k[4] = lens.fy;
  k[5] = lens.cy;
  LensRect outer;
  vx_calib_len_rectangles(k, lens, nullptr, lens.width, lens.height, nullptr, &outer);
  // The scale factors are single precision, as in the common vision libraries' version of this
  // matrix, so that the maps agree to well below a thousandth of a pixel.
  float sx = static_cast<float>(lens.width - 1) / outer.width;
  float sy = static_cast<float>(lens.height - 1) / outer.height;
  mat3_identity(p);
  p[0] = sx;
  p[2] = -static_cast<double>(sx) * outer.x;
  p[4] = sy;
  p[5] = -static_cast<double>(sy) * outer.y;
}

int lens_build_map(vx_calib_len_map_t* map, const vx_calib_len_param_t* lens, LensAlloc alloc) {
  if (map == nullptr) return 0;
  map->map_x = nullptr;
  map->map_y = nullptr;
  map->size = map->width = map->height = 0;
  map->ready = 0;
  if (lens == nullptr) return 0;
  const int w = lens->width, h = lens->height;
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > INT32_MAX) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] Wrong parameter: lens size %dx%d\n", kInitName, w, h);
    return 0;
  }
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  FloatArray mx(alloc(count));
  FloatArray my(mx ? alloc(count) : nullptr);
  if (!mx || !my) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] Cannot allocate the undistortion map (%dx%d)\n", kInitName, w,
           h);
    return 0;
  }

  double p[9];
  lens_new_camera_matrix(*lens, p);
  double k[9];
  mat3_identity(k);
  k[0] = lens->fx;
  k[2] = lens->cx;
  k[4] = lens->fy;
  k[5] = lens->cy;
  LensRect inner;
  vx_calib_len_rectangles(k, *lens, p, w, h, &inner, nullptr);
  map->roi[0] = round_half_up(inner.x);
  map->roi[1] = round_half_up(inner.y);
  map->roi[2] = round_half_up(inner.width);
  map->roi[3] = round_half_up(inner.height);

  // A singular matrix (an image one pixel wide) leaves q as p: a useless map, but a defined one.
  double q[9];
  mat3_set(p, q);
  mat3_inverse(q, nullptr);
  const double fx = lens->fx, fy = lens->fy, cx = lens->cx, cy = lens->cy;
  const double k1 = lens->k1, k2 = lens->k2, k3 = lens->k3, p1 = lens->p1, p2 = lens->p2;
  for (int i = 0; i < h; ++i) {
    float* row_x = mx.get() + static_cast<size_t>(i) * w;
    float* row_y = my.get() + static_cast<size_t>(i) * w;
    for (int j = 0; j < w; ++j) {
      double a = q[0] * j + q[1] * i + q[2];
      double b = q[3] * j + q[4] * i + q[5];
      double c = q[6] * j + q[7] * i + q[8];
      double x = a / c, y = b / c;
      double x2 = x * x, y2 = y * y, r2 = x2 + y2, xy2 = 2.0 * x * y;
      double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
      double xd = x * radial + p1 * xy2 + p2 * (r2 + 2.0 * x2);
      double yd = y * radial + p1 * (r2 + 2.0 * y2) + p2 * xy2;
      row_x[j] = static_cast<float>(cx + fx * xd);
      row_y[j] = static_cast<float>(cy + fy * yd);
    }
  }

  map->map_x = mx.release();
  map->map_y = my.release();
  map->size = w * h;
  map->width = w;
  map->height = h;
  map->ready = 1;
  return w * h;
}

bool lens_source_index(const vx_calib_len_map_t* map, int32_t w, int32_t h, int32_t* index) {
  if (map == nullptr || !map->ready || map->map_x == nullptr || map->map_y == nullptr ||
      index == nullptr || w <= 0 || h <= 0 || map->width % w != 0 || map->height % h != 0) {
    return false;
  }
  // As vx_calib_len_undistort reads the map, entry by entry.
  const int bx = map->width / w, by = map->height / h;
  const float fbx = static_cast<float>(bx), fby = static_cast<float>(by);
  for (int y = 0; y < h; ++y) {
    const size_t base = static_cast<size_t>(y) * by * map->width;
    int32_t* out = index + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t at = base + static_cast<size_t>(x) * bx;
      const double vx = static_cast<double>(map->map_x[at] / fbx) + 0.5;
      const double vy = static_cast<double>(map->map_y[at] / fby) + 0.5;
      out[x] = vx > -1.0 && vx < w && vy > -1.0 && vy < h
                   ? static_cast<int>(vy) * w + static_cast<int>(vx)
                   : -1;
    }
  }
  return true;
}

void lens_apply_index(const int32_t* index, int32_t n, const float* src, float* dst, float fill) {
  for (int32_t i = 0; i < n; ++i) dst[i] = index[i] >= 0 ? src[index[i]] : fill;
}

}  // namespace vxtof

extern "C" {

int vx_calib_len_init_map(vx_calib_len_map_t* map, const vx_calib_len_param_t* lens) {
  return vxtof::lens_build_map(map, lens, vxtof::default_alloc);
}

void vx_calib_len_uninit_map(vx_calib_len_map_t* map) {
  if (map == nullptr || !map->ready) return;
  std::free(map->map_x);
  std::free(map->map_y);
  map->map_x = nullptr;
  map->map_y = nullptr;
  map->ready = 0;
}

int vx_calib_len_undistort(const vx_calib_len_map_t* map, float* dst, int32_t dst_len,
                           const float* src, int32_t w, int32_t h, float fill) {
  if (w <= 0 || h <= 0) return 1;
  if (map == nullptr || !map->ready || map->map_x == nullptr || map->map_y == nullptr ||
      dst == nullptr || src == nullptr) {
    VX_ERR("Wrong parameter: no calib_map or image\n");
    return 0;
  }
  if (map->width % w != 0 || map->height % h != 0) {
    VX_ERR("Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", map->width, map->height, w, h);
    return 0;
  }
  if (static_cast<int64_t>(w) * h > dst_len) {
    VX_ERR("Wrong parameter: %dx%d > dst_len=%d\n", w, h, dst_len);
    return 0;
  }
  // w <= map width here, so bx and by are at least 1.
  const int bx = map->width / w, by = map->height / h;
  const float fbx = static_cast<float>(bx), fby = static_cast<float>(by);
  for (int y = 0; y < h; ++y) {
    const size_t base = static_cast<size_t>(y) * by * map->width;
    float* out = dst + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t at = base + static_cast<size_t>(x) * bx;
      // sx = trunc(v) with v = map / bx + 0.5 lies in 0 .. w - 1 exactly when -1 < v < w; testing
      // that first keeps far-off entries (or NaN) away from the conversion.
      const double vx = static_cast<double>(map->map_x[at] / fbx) + 0.5;
      const double vy = static_cast<double>(map->map_y[at] / fby) + 0.5;
      if (vx > -1.0 && vx < w && vy > -1.0 && vy < h) {
        out[x] = src[static_cast<size_t>(static_cast<int>(vy)) * w + static_cast<int>(vx)];
      } else {
        out[x] = fill;
      }
    }
  }
  return 1;
}

}  // extern "C"
