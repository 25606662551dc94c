// The colour map: table construction, value ranges, colour and gray lookups, and the colouring
// of float distance images with the shared map.
#include "output/cmap.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace {

// Turns integer values into packed colours through a precomputed table, with red in the low byte,
// then green, then blue. vx_cmap_init has to build the table first, and vx_cmap_set_range then
// fixes the bounds and scales that the lookups use. vxtof_cmap_float does the whole run for a
// float image: it sets the range on the one shared map, converts samples from metres to
// millimetres, looks them up and writes bytes. That map is changed without a lock, and its range
// stays set for later users.
constexpr uint32_t kCodeLowAmplitude = 65300;
constexpr uint32_t kCodeSaturated = 65400;
constexpr uint32_t kCodeAdcLimit = 65500;

struct CmapState {
  vx_cmap_t shared{};
};

CmapState g_state;

// One channel value: the float nearest to the extended-precision result, truncated toward zero,
// low 8 bits.
uint32_t channel(long double x) {
  return static_cast<uint32_t>(static_cast<int>(static_cast<float>(x))) & 0xFFu;
}

// Three overlapping ramps. The table samples v from -0.25 up to just below 0.75, so it starts at
// dark blue (b = 0.125 * 1020 = 127.5, stored as 127) and ends at dark red (r about 191).
uint32_t table_color(float v) {
  const long double x = v;
  long double b = 0, g = 0, r = 0;
  if (x >= -0.375L && x < -0.125L)
    b = (x + 0.375L) * 255 * 4;
  else if (x >= -0.125L && x < 0.125L)
    b = 255;
  else if (x >= 0.125L && x < 0.375L)
    b = 255 - (x - 0.125L) * 255 * 4;

  if (x >= -0.125L && x < 0.125L)
    g = (x + 0.125L) * 255 * 4;
  else if (x >= 0.125L && x < 0.375L)
    g = 255;
  else if (x >= 0.375L && x < 0.75L)
    g = 255 - (x - 0.375L) * 255 / 0.375L;

  if (x >= 0.125L && x < 0.375L)
    r = (x - 0.125L) * 255 * 4;
  else if (x >= 0.375L && x < 0.625L)
    r = 255;
  else if (x >= 0.625L && x < 1.125L)
    r = 255 - (x - 0.625L) * 255 * 2;

  return channel(r) | channel(g) << 8 | channel(b) << 16;
}

// Metres to millimetres, truncated toward zero; values beyond the 32-bit range are clamped and
// NaN becomes the lowest integer (black, out of range), so no conversion is undefined.
int32_t metres_to_mm(float m) {
  // The float's own rounding shows here: 0.7f is slightly below 0.7, so it gives 699.
  const double mm = std::trunc(static_cast<double>(m) * 1000.0);
  if (std::isnan(mm)) return std::numeric_limits<int32_t>::min();
  if (mm <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (mm >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(mm);
}

// A scaled offset into the table, truncated toward zero; clamped like metres_to_mm.
int64_t scaled_index(int64_t offset, float scale) {
  const float t = std::trunc(static_cast<float>(offset) * scale);
  if (std::isnan(t)) return 0;
  // Half the limit leaves room for the caller to subtract the result from count without overflow.
  if (t >= 9.0e18f) return std::numeric_limits<int64_t>::max() / 2;
  if (t <= -9.0e18f) return std::numeric_limits<int64_t>::min() / 2;
  return static_cast<int64_t>(t);
}

}  // namespace

namespace vxtof {

vx_cmap_t* shared_cmap() { return &g_state.shared; }

}  // namespace vxtof

extern "C" {

uint32_t* vx_cmap_init(vx_cmap_t* map, int32_t n) {
  if (!map) return nullptr;
  map->count = n;
  map->min = 0;
  map->max = 256;
  map->scale = 0.0f;
  map->gray_scale = 0.0f;
  // Overwritten without a free, so a map that still owns a table must go through vx_cmap_uninit
  // first.
  map->table = nullptr;
  if (n <= 0) return nullptr;
  map->table = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
  if (!map->table) {
    VX_ERR("no memory for %d colours\n", n);
    map->count = 0;
    return nullptr;
  }
  for (int32_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(static_cast<double>(i) / n - 0.25);
    map->table[i] = table_color(v);
  }
  return map->table;
}

void vx_cmap_uninit(vx_cmap_t* map) {
  if (!map) return;
  std::free(map->table);
  map->table = nullptr;
}

void vx_cmap_set_range(vx_cmap_t* map, int32_t a, int32_t b) {
  if (!map) return;
  // 64 bits, because the distance between two int32_t bounds can exceed 32 bits.
  int64_t d = static_cast<int64_t>(b) - a;
  // A zero width would make the divisions below divide by zero.
  if (d == 0) {
    map->gray_scale = 255.0f;
    map->scale = static_cast<float>(map->count);
    return;
  }
  if (d < 0) {
    map->min = b;
    map->max = a;
    d = -d;
  } else {
    map->min = a;
    map->max = b;
  }
  map->gray_scale = static_cast<float>(255.0 / static_cast<double>(d));
  map->scale = static_cast<float>(map->count) / static_cast<float>(d);
}

// The reserved codes are tested before the range, so they win even when they lie inside it.
uint32_t vx_cmap_get_color(const vx_cmap_t* map, int32_t v) {
  if (static_cast<uint32_t>(v) == kCodeLowAmplitude) return 0;
  if (static_cast<uint32_t>(v) == kCodeSaturated) return VX_CMAP_COLOR_SATURATED;
  if (static_cast<uint32_t>(v) == kCodeAdcLimit) return VX_CMAP_COLOR_ADC_LIMIT;
  if (!map || !map->table || map->count <= 0) return 0;
  if (v < map->min || v > map->max) return 0;
  const int64_t t = scaled_index(static_cast<int64_t>(v) - map->min, map->scale);
  // The table is read backwards: min gets the last entry (red), max the first (blue). With 30000
  // entries and a range of 0 to 3000, scale is 10, so 1000 gives t = 10000 and k = 20000.
  const int64_t k = map->count - t;
  if (k <= 0) return map->table[0];
  if (k >= map->count) return map->table[map->count - 1];
  return map->table[k];
}

// Over a range of 0 to 1000, 500 scales to about 127.5 and gives 0x7F7F7F.
uint32_t vx_cmap_get_gray(const vx_cmap_t* map, int32_t v) {
  if (static_cast<uint32_t>(v) == kCodeSaturated) return VX_CMAP_COLOR_SATURATED;
  if (static_cast<uint32_t>(v) == kCodeAdcLimit) return VX_CMAP_COLOR_ADC_LIMIT;
  if (!map) return 0;
  if (v > map->max) return 0xFFFFFFu;
  if (v < map->min) return 0;
  const uint32_t g =
      static_cast<uint32_t>(scaled_index(static_cast<int64_t>(v) - map->min, map->gray_scale)) &
      0xFFu;
  return g * 0x010101u;
}

uint32_t vxtof_cmap_float(uint8_t* dst, uint32_t size, const float* src, uint32_t n, int fmt,
                          float lo, float hi) {
  vx_cmap_t* map = vxtof::shared_cmap();
  // Runs before the argument checks, so a call that returns 0 still changes the shared range.
  vx_cmap_set_range(map, metres_to_mm(lo), metres_to_mm(hi));
  if (fmt != VXTOF_CMAP_RGB && fmt != VXTOF_CMAP_RGB32 && fmt != VXTOF_CMAP_BGR) return 0;
  if (!dst || !src || !map->table) return 0;
  const uint32_t bytes = fmt == VXTOF_CMAP_RGB32 ? 4u : 3u;
  // size counts bytes and n samples: 100 bytes of RGB hold 33 pixels. The return value counts
  // pixels.
  const uint32_t m = n < size / bytes ? n : size / bytes;
  for (uint32_t i = 0; i < m; ++i) {
    const uint32_t c = vx_cmap_get_color(map, metres_to_mm(src[i]));
    const uint8_t r = c & 0xFFu, g = (c >> 8) & 0xFFu, b = (c >> 16) & 0xFFu;
    uint8_t* p = dst + static_cast<size_t>(i) * bytes;
    switch (fmt) {
      case VXTOF_CMAP_RGB:
        p[0] = r, p[1] = g, p[2] = b;
        break;
      case VXTOF_CMAP_RGB32:
        p[0] = r, p[1] = g, p[2] = b, p[3] = 0;
        break;
      default:
        p[0] = b, p[1] = g, p[2] = r;
        break;
    }
  }
  return m;
}

}  // extern "C"
