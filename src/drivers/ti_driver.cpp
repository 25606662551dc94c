// The TI OPT8241 driver: a stub with fixed frame information and a plain 12-bit decode.
#include <vxtof/driver.h>

#include "drivers/registry.h"

namespace {

// Serves cameras whose frames have a fixed 320 x 240 layout with four bytes per pixel. The
// operation table at the end hands these functions to the driver rows. The decode works from its
// arguments alone and keeps nothing between frames, and several of the other operations just
// return a constant or their value argument.
constexpr uint32_t kTiWidth = 320;
constexpr uint32_t kTiHeight = 240;
constexpr uint8_t kTiBytesPerPixel = 4;
constexpr float kTiUnit = 0.000244140625f;  // 1 / 4096
constexpr float kTiRange = 3.122838f;       // metres at full scale

int ti_init(vxtof_driver_t* row, vxtof_dev_t* dev) {
  row->dev = dev;
  return 1;
}

// The registry clears the row's dev and may hand the row to a later open, so it must not be used
// after this.
void ti_uninit(vxtof_driver_t* row) { vxtof::driver_row_release(row); }

int ti_frame_get_info(vxtof_driver_t*, vxtof_frame_info_t* info, const vx_frame_hdr_t* hdr) {
  if (!info || !hdr) return 0;
  *info = vxtof_frame_info_t{};
  info->frame_size = hdr->frame_len;
  info->frame_format = hdr->frame_format;
  info->frame_idx = hdr->frame_idx;
  info->width = kTiWidth;
  info->height = kTiHeight;
  info->bytes_per_pixel = kTiBytesPerPixel;
  return 1;
}

int ti_frame_decode(vxtof_driver_t*, float* dst, uint32_t dst_size, int kind, const uint8_t* raw,
                    uint32_t raw_len, const vxtof_frame_info_t* info) {
  if (!info) return -1;
  if (dst && raw && (kind == VXTOF_DECODE_DISTANCE || kind == VXTOF_DECODE_GRAY)) {
    const uint32_t max_px = dst_size / 4;
    // A trailing group of fewer than four bytes is dropped; the 64-bit product cannot wrap for
    // large lengths.
    for (uint32_t p = 0; 4ull * p + 3 < raw_len && p < max_px; ++p) {
      const uint8_t* px = raw + 4 * p;
      const uint16_t w0 = static_cast<uint16_t>(px[0] | px[1] << 8);
      const uint16_t w1 = static_cast<uint16_t>(px[2] | px[3] << 8);
      // Distance comes from the second word, gray from the first: a distance word of 2048 gives
      // 2048 / 4096 * 3.122838, about 1.561 m.
      dst[p] = kind == VXTOF_DECODE_DISTANCE ? static_cast<float>(w1 & 0xFFF) * kTiUnit * kTiRange
                                             : static_cast<float>(w0 & 0xFFF) * kTiUnit;
    }
  }
  // The full image size in bytes, however many pixels were written.
  return static_cast<int>(info->width * info->height * 4);
}

int ti_reserved1(vxtof_driver_t*) { return 0; }
int ti_calib_names_get(vxtof_driver_t*, vxtof_calib_names_t*, int) { return 0; }
int ti_config_reload(vxtof_driver_t*, void*, int value, int) { return value; }
int ti_calib_load(vxtof_driver_t*, void*, int value, int) { return value; }
int ti_reserved3(vxtof_driver_t*) { return 1; }

}  // namespace

extern "C" {

const vxtof_driver_op_t g_vxtof_driver_op_ti = {
    ti_init,          ti_uninit,     ti_frame_get_info,  ti_frame_decode,
    nullptr,          ti_reserved1,  ti_calib_names_get, nullptr,
    ti_config_reload, ti_calib_load, ti_reserved3,       nullptr,
    nullptr,
};

}  // extern "C"
