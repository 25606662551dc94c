// Internal side of the lens undistortion: the rectangle computation and the new camera matrix
// behind vx_calib_len_init_map, and the map builder with a replaceable allocator.
#pragma once

#include <vxtof/lens.h>

#include <cstddef>
#include <cstdint>

namespace vxtof {

// A rectangle in the coordinates of the projection it was computed with.
struct LensRect {
  float x;
  float y;
  float width;
  float height;
};

// Undistorts a 9 x 9 grid over a w x h image (five fixed-point steps) and projects the points with
// p (row-major 3 x 3), or keeps normalised coordinates when p is null. outer is their bounding
// box; inner is the largest box inside the grid's border columns and rows. k is the row-major
// camera matrix (fx, cx in elements 0 and 2; fy, cy in 4 and 5); the distortion comes from lens.
void vx_calib_len_rectangles(const double k[9], const vx_calib_len_param_t& lens, const double* p,
                             int w, int h, LensRect* inner, LensRect* outer);

// The row-major new camera matrix that maps the outer rectangle onto pixels 0 .. w - 1 and
// 0 .. h - 1, so that the whole distorted image stays inside the map.
void lens_new_camera_matrix(const vx_calib_len_param_t& lens, double p[9]);

// Allocates count floats, or returns null. The arrays are released with std::free.
using LensAlloc = float* (*)(size_t count);

// vx_calib_len_init_map with the arrays taken from alloc.
int lens_build_map(vx_calib_len_map_t* map, const vx_calib_len_param_t* lens, LensAlloc alloc);

// The source pixel of every pixel of a w x h image under map (row-major, w * h entries; -1 where
// vx_calib_len_undistort writes the fill), for applying the same undistortion to many images.
// False, index untouched, when the map is not ready or does not divide the size.
bool lens_source_index(const vx_calib_len_map_t* map, int32_t w, int32_t h, int32_t* index);

// dst[i] = src[index[i]], or fill where index[i] is -1: vx_calib_len_undistort by the table.
void lens_apply_index(const int32_t* index, int32_t n, const float* src, float* dst, float fill);

}  // namespace vxtof
