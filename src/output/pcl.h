// Internal side of the point clouds: the per-point computation that defines every point, and the
// image loop that computes the same points from rays kept per lens and image size.
#pragma once

#include <cstdint>

namespace vxtof {

struct PclLens {
  float cx, cy, fx, fy, depth_scale;
};

// The point of pixel (x, y) at distance z (already scaled): the ray through the pixel, with the
// square roots in single precision and the rest in extended precision.
void pcl_point_reference(const PclLens& l, uint32_t x, uint32_t y, float z, float* out);

// z * a - b as a float into out, when the double computation's error bound (8 units of 2^-53 of
// |z * a| + |b|) leaves no doubt about the rounding; false (out unspecified) when a value within
// the bound would round to another float, or for NaN.
bool pcl_coordinate(double z, double a, double b, float* out);

// The points of the valid pixels (0 < d < 60) of a w x h image, per floats each (the fourth, when
// per is 4, is z or, with colour, the colour map's colour of z), until fewer than per floats of
// len are left. Every point is the one pcl_point_reference gives. Returns the number of points.
uint32_t pcl_fill(float* points, uint32_t len, const float* img, uint32_t w, uint32_t h,
                  const PclLens& lens, uint32_t per, bool colour);

}  // namespace vxtof
