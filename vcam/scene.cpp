// Named scenes of the virtual camera and the chip's fixed pattern over the sensor grid.
#include "vcam/scene.h"

#include <algorithm>
#include <cmath>

namespace vcam {

namespace {

constexpr double kPi = 3.14159265358979323846;

// An axis-aligned box face standing in the boxes scene.
struct Box {
  int c0, c1, r0, r1;
  double offset_m;  // distance relative to the reference distance
  double reflectivity;
};

constexpr Box kBoxes[] = {
    {40, 110, 90, 200, -0.6, 0.8},
    {150, 230, 110, 190, 0.0, 0.4},
    {250, 300, 60, 170, 0.4, 0.15},
};

constexpr int kHorizonRow = 150;  // boxes scene: the floor starts below this row

}  // namespace

const std::vector<BadPixel>& bad_pixel_list() {
  // Hot, dead and stuck pixels, two of them on image corners.
  static const std::vector<BadPixel> kList = {
      {0, 0, 4095},     {319, 239, 0},    {100, 50, 1200},
      {200, 120, 2900}, {250, 200, 3500}, {37, 180, 600},
  };
  return kList;
}

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

double hash_normal(uint64_t h) {
  // Box-Muller from two 26-bit halves; never log(0).
  double u1 = ((h >> 38) + 0.5) / 67108864.0;
  double u2 = (((h >> 12) & 0x3FFFFFF) + 0.5) / 67108864.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

double hash_normal_fast(uint64_t h) {
  // Sum of four 16-bit uniforms, scaled to unit variance: close enough to normal for sensor
  // noise (tails end at 3.5 sigma) and free of transcendental calls.
  const double s = double(h & 0xFFFF) + double((h >> 16) & 0xFFFF) + double((h >> 32) & 0xFFFF) +
                   double(h >> 48);
  return (s - 2.0 * 65535.0) * (1.7320508075688772 / 65536.0);  // sd of the sum: 65536 / sqrt(3)
}

double Scene::distance_of(const SceneConfig& config, double col, double row) {
  const double d = config.distance_m;
  col += config.view_shift_cols;
  switch (config.kind) {
    case SceneKind::FlatWall:
    case SceneKind::Bright:
    case SceneKind::Dark:
      return d;
    case SceneKind::TiltedPlane:
      return d * (1.0 + 0.25 * (col - 159.5) / 160.0);
    case SceneKind::Boxes: {
      for (const Box& b : kBoxes) {
        if (col >= b.c0 && col <= b.c1 && row >= b.r0 && row <= b.r1) return d + b.offset_m;
      }
      const double back = d + 1.0;
      if (row > kHorizonRow) {
        // The floor comes towards the camera from the back wall to the bottom edge.
        double f = (row - kHorizonRow) / double(kCalibRows - 1 - kHorizonRow);
        return back + (d - 0.8 - back) * std::min(f, 1.0);
      }
      return back;
    }
  }
  return d;
}

double Scene::reflectivity_of(const SceneConfig& config, double col, double row) {
  col += config.view_shift_cols;
  switch (config.kind) {
    case SceneKind::FlatWall:
    case SceneKind::TiltedPlane:
      return 0.6;
    case SceneKind::Bright:
      return 0.95;
    case SceneKind::Dark:
      return 0.05;
    case SceneKind::Boxes:
      for (const Box& b : kBoxes) {
        if (col >= b.c0 && col <= b.c1 && row >= b.r0 && row <= b.r1) return b.reflectivity;
      }
      return row > kHorizonRow ? 0.3 : 0.5;
  }
  return 0.5;
}

Scene::Scene(const SceneConfig& config, const ChipId& id, const ModelParams& model)
    : config_(config), model_(model), grid_(size_t{kGridCols} * kGridRows) {
  // The fixed pattern belongs to the chip, not to the scene: it is seeded by chip and wafer.
  const uint64_t chip_seed = mix64((uint64_t{id.wafer} << 16) ^ id.chip ^ 0x5EC0DEull);
  for (int gy = 0; gy < kGridRows; ++gy) {
    for (int gx = 0; gx < kGridCols; ++gx) {
      GridPixel& px = grid_[size_t(gy) * kGridCols + gx];
      const double col = gx - kGridOffsetX, row = gy - kGridOffsetY;
      px.distance_m = float(distance_of(config, col, row));
      px.reflectivity = float(reflectivity_of(config, col, row));
      const uint64_t h = mix64(chip_seed ^ (uint64_t(gy) << 20) ^ uint64_t(gx));
      const double xr = (col - 159.5) / 160.0, yr = (row - 119.5) / 120.0;
      px.nu_offset = float(model.nu_gradient_x * 0.5 * xr + model.nu_bowl * yr * yr +
                           model.nu_sigma * hash_normal(h));
      px.dsnu = float(model.dsnu_sigma * hash_normal(mix64(h ^ 1)));
      px.prnu = float(1.0 + model.prnu_sigma * hash_normal(mix64(h ^ 2)));
    }
  }
  if (config.bad_pixels) {
    for (const BadPixel& b : bad_pixel_list()) {
      grid_[size_t(b.row + kGridOffsetY) * kGridCols + (b.col + kGridOffsetX)].stuck = b.value;
    }
  }
}

const GridPixel& Scene::at(int col, int row) const {
  int gx = std::clamp(col + kGridOffsetX, 0, kGridCols - 1);
  int gy = std::clamp(row + kGridOffsetY, 0, kGridRows - 1);
  return grid_[size_t(gy) * kGridCols + gx];
}

double Scene::cyclic(double p) const {
  return model_.nu_cyclic * std::sin(2.0 * kPi * model_.nu_harmonic * p / 30000.0);
}

}  // namespace vcam
