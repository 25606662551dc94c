/* Point clouds from distance images. */
#ifndef VXTOF_PCL_H
#define VXTOF_PCL_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Lens parameters given by the caller: principal point and focal lengths in pixels, and a factor
 * applied to every distance. */
typedef struct vxtof_pcl_lens_s {
  float cx;
  float cy;
  float fx;
  float fy;
  float depth_scale;
} vxtof_pcl_lens_t;

/* Points of the valid pixels (0 < d < 60 m) of a w x h distance image (metres, row-major), three
 * floats (X, Y, Z in metres) per point, written densely into points (points_len floats) until it
 * is full. Without lens the device's driver gives the lens parameters for the image size.
 * img_len is not read. Returns the number of points, 0 on failure. Caller's thread. */
VXTOF_API uint32_t vxtof_frame_get_pcl(vxtof_dev_t* dev, float* points, uint32_t points_len,
                                       const float* img, uint32_t img_len, uint32_t w, uint32_t h,
                                       const vxtof_pcl_lens_t* lens);
/* As vxtof_frame_get_pcl with four floats per point: X, Y, Z and either Z (pseudo_color 0) or the
 * shared colour map's colour of Z in millimetres as a float. */
VXTOF_API uint32_t vxtof_frame_get_pcl_xyzd(vxtof_dev_t* dev, float* points, uint32_t points_len,
                                            const float* img, uint32_t img_len, uint32_t w,
                                            uint32_t h, uint8_t pseudo_color,
                                            const vxtof_pcl_lens_t* lens);
/* Points of a distance image without a device: height before width; depth_scale is not read. */
VXTOF_API uint32_t vxtof_depth_to_pcl(float* points, uint32_t points_len, const float* img,
                                      uint32_t h, uint32_t w, const vxtof_pcl_lens_t* lens);

VXTOF_EXTERN_C_END

#endif
