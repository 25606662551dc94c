/* Image files: distance and gray images saved to and loaded from a file descriptor. A file is one
 * text header ("VX_DIST,<fmt>,<width>,<height>\n" or "VX_GRAY,<fmt>,<width>,<height>\n") followed
 * by the raw little-endian samples of one or more images of that size, row-major. */
#ifndef VXTOF_IMGFILE_H
#define VXTOF_IMGFILE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Sample formats. */
typedef enum vxtof_frame_save_fmt_e {
  VXTOF_SAVE_F32 = 0, /* 32-bit float: distance in metres */
  VXTOF_SAVE_U32 = 1, /* unsigned 32-bit: distance in millimetres */
  VXTOF_SAVE_U16 = 2, /* unsigned 16-bit: distance in millimetres, or gray */
  VXTOF_SAVE_U8 = 3   /* unsigned 8-bit: gray */
} vxtof_frame_save_fmt;

/* All four calls work at the current position of fd, a seekable descriptor open for binary
 * input or output, and leave it after what they wrote or read. At the start of the file they
 * write or parse the header; elsewhere they append or read the next image. A descriptor whose
 * position cannot be told fails. The loaders keep the format and size of the last header they
 * parsed (one state for distance files, one for gray files; process-wide, not thread-safe). */

/* Saves the whole images among the n distance samples (metres) of a width x height image, in
 * format F32, U32 or U16 (millimetres, truncated). Returns 1, or 0 on failure. */
VXTOF_API int vxtof_frame_save_distance(int fd, int fmt, const float* samples, uint32_t n,
                                        int32_t width, int32_t height);
/* Saves at most one gray image (the first min(n, width x height) samples, truncated) in format U16
 * or U8. Returns 1, or 0 on failure. */
VXTOF_API int vxtof_frame_save_gray(int fd, int fmt, const float* samples, uint32_t n,
                                    int32_t width, int32_t height);
/* Reads the next distance image and writes its first min(len, width x height) samples (metres)
 * to dst; the image is consumed whole. Width and height go to the outputs given. Returns the
 * number of floats written, 0 on failure. */
VXTOF_API int32_t vxtof_frame_load_distance(int fd, float* dst, int32_t len, int32_t* width,
                                            int32_t* height);
/* The same for gray files; each output is the sample value. */
VXTOF_API int32_t vxtof_frame_load_gray(int fd, float* dst, int32_t len, int32_t* width,
                                        int32_t* height);

VXTOF_EXTERN_C_END

#endif
