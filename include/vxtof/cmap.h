/* Colour map: distances (integers, the library passes millimetres) to display colours, and the
 * colouring of float distance images. A colour is the word 0x00BBGGRR. */
#ifndef VXTOF_CMAP_H
#define VXTOF_CMAP_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* A colour table over a value range: the nearest value gets the last (red) entry, the farthest
 * the first (blue) one. */
typedef struct vx_cmap_s {
  int32_t count;    /* number of table entries */
  int32_t min;      /* lower end of the value range */
  int32_t max;      /* upper end of the value range */
  float scale;      /* count / (max - min) */
  float gray_scale; /* 255 / (max - min) */
  uint32_t* table;  /* count colours */
} vx_cmap_t;

/* Fixed colours of the pipeline's invalid-pixel codes. */
#define VX_CMAP_COLOR_SATURATED 0x8000FFu /* value 65400 */
#define VX_CMAP_COLOR_ADC_LIMIT 0xFF0EA9u /* value 65500 */

/* Pixel formats of vxtof_cmap_float. */
typedef enum vxtof_cmap_outfmt_e {
  VXTOF_CMAP_RGB = 0,   /* 3 bytes: red, green, blue */
  VXTOF_CMAP_RGB32 = 1, /* 4 bytes: the colour word, little-endian */
  VXTOF_CMAP_BGR = 2    /* 3 bytes: blue, green, red */
} vxtof_cmap_outfmt;

/* Builds a table of n colours from dark blue through cyan, green and yellow to dark red; range
 * 0 to 256 with no scale yet. Returns the table, or none when it cannot be allocated (the map is
 * then empty and colours everything black). Not thread-safe on the same map. */
VXTOF_API uint32_t* vx_cmap_init(vx_cmap_t* map, int32_t n);
/* Releases the table and forgets it. */
VXTOF_API void vx_cmap_uninit(vx_cmap_t* map);
/* Sets the value range; a reversed range is taken in order, an empty one keeps min and max and
 * maps one table entry per value. */
VXTOF_API void vx_cmap_set_range(vx_cmap_t* map, int32_t a, int32_t b);
/* The colour of a value: fixed colours for 65300, 65400 and 65500, black outside the range. */
VXTOF_API uint32_t vx_cmap_get_color(const vx_cmap_t* map, int32_t v);
/* The gray colour of a value: black below the range, white above it. */
VXTOF_API uint32_t vx_cmap_get_gray(const vx_cmap_t* map, int32_t v);

/* Colours a float distance image (metres) with the shared colour map over the range lo..hi metres
 * (which stays set for later point-cloud colours). Writes at most size bytes in the pixel format
 * fmt. Returns the number of pixels written; 0 for an unknown format or before vxtof_init. */
VXTOF_API uint32_t vxtof_cmap_float(uint8_t* dst, uint32_t size, const float* src, uint32_t n,
                                    int fmt, float lo, float hi);

VXTOF_EXTERN_C_END

#endif
