/* Lens parameters (pinhole with radial and tangential distortion) and the undistortion map that
 * turns a distorted image into an undistorted one. */
#ifndef VXTOF_LENS_H
#define VXTOF_LENS_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Lens parameters of one image size. */
struct vx_calib_len_param_s {
  double cx; /* principal point, pixels */
  double cy;
  double fx; /* focal lengths, pixels */
  double fy;
  double k1; /* radial distortion */
  double k2;
  double p1; /* tangential distortion */
  double p2;
  double k3; /* third radial coefficient */
  int32_t width; /* image size the parameters belong to */
  int32_t height;
};

/* An undistortion map: for each pixel of the undistorted image, where to read in the distorted
 * one. Owned by whoever builds it; start from a zeroed record. */
typedef struct vx_calib_len_map_s {
  float *map_x;  /* width * height source x positions */
  float *map_y;  /* width * height source y positions */
  int32_t size;  /* width * height */
  int32_t width; /* map size, from the lens parameters */
  int32_t height;
  int32_t roi[4]; /* rectangle of all-valid pixels: x, y, width, height */
  uint8_t ready;  /* 1 while map_x and map_y exist */
} vx_calib_len_map_t;

/* Builds the map for lens->width x lens->height with the new camera matrix that keeps the whole
 * distorted image inside the map. Overwrites the record without releasing an earlier map. Returns
 * width * height, or 0 (ready 0) for a size of 0 or less, a size too large, or when memory runs
 * out. Caller's thread. */
VXTOF_API int vx_calib_len_init_map(vx_calib_len_map_t *map, const vx_calib_len_param_t *lens);

/* Releases the arrays of a ready map and clears ready. */
VXTOF_API void vx_calib_len_uninit_map(vx_calib_len_map_t *map);

/* Undistorts the w x h float image src into dst (dst_len floats). The map size must be a whole
 * multiple of the image size (a 640 x 480 map serves 320 x 240 images); pixels whose source lies
 * outside the image get fill. Returns 1, also with nothing written when w or h is 0 or less; 0
 * with an error message and dst untouched when the sizes do not fit, dst is too short or the map
 * is not ready. The map must not be rebuilt or released meanwhile. */
VXTOF_API int vx_calib_len_undistort(const vx_calib_len_map_t *map, float *dst, int32_t dst_len,
                                     const float *src, int32_t w, int32_t h, float fill);

VXTOF_EXTERN_C_END

#endif
