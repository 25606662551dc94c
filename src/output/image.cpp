// Distance and gray images from raw frames through the device's chip driver, and the calls that
// switch the driver's filters.
#include <vxtof/driver.h>
#include <vxtof/image.h>

#include <cstdint>

#include "base/log.h"
#include "base/registry.h"
#include "base/session.h"

namespace {

uint32_t frame_get_float32(vxtof_dev_t* dev, float* dst, uint32_t dst_len, const uint8_t* raw,
                           uint32_t raw_len, const vxtof_frame_info_t* info, int kind) {
  static constexpr const char* kName = "_vxtof_frame_get_float32";
  if (!dev) return 0;
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s || !s->open.load() || !s->driver || !s->driver->ops || !s->driver->ops->frame_decode) {
    vx_log(VX_LOG_DBG, "DBG", "[%s] Wrong params\n", kName);
    return 0;
  }
  const vxtof_frame_info_t fi = info ? *info : s->frame_info;
  if (fi.frame_size > raw_len) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] raw frame length too small: datalen=%d, frlen=%d\n", kName,
           static_cast<int>(raw_len), static_cast<int>(fi.frame_size));
    return 0;
  }
  // The driver counts bytes; a length beyond what 32 bits of bytes can say is the same as the
  // largest one.
  const uint32_t dst_bytes = dst_len > UINT32_MAX / 4 ? UINT32_MAX & ~3u : dst_len * 4;
  const int r = s->driver->ops->frame_decode(s->driver, dst, dst_bytes, kind, raw, raw_len, &fi);
  if (r < 0) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] raw frame decode to %d failed: %d\n", kName, kind, r);
    return 0;
  }
  return static_cast<uint32_t>(r) / 4;
}

// The session's driver row, looked up on first use; nullptr (with the message) when none fits.
vxtof_driver_t* filter_driver(vxtof_session_t* s, vxtof_dev_t* dev, const char* fn) {
  if (!s->driver) s->driver = vxtof_drv_find(dev);
  if (!s->driver) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] cannot find driver for device: product=%.32s\n", fn,
           dev->product);
  }
  return s->driver;
}

}  // namespace

extern "C" {

uint32_t vxtof_frame_get_distance(vxtof_dev_t* dev, float* dst, uint32_t dst_len,
                                  const uint8_t* raw, uint32_t raw_len,
                                  const vxtof_frame_info_t* info) {
  return frame_get_float32(dev, dst, dst_len, raw, raw_len, info, VXTOF_DECODE_DISTANCE);
}

uint32_t vxtof_frame_get_gray(vxtof_dev_t* dev, float* dst, uint32_t dst_len, const uint8_t* raw,
                              uint32_t raw_len, const vxtof_frame_info_t* info) {
  return frame_get_float32(dev, dst, dst_len, raw, raw_len, info, VXTOF_DECODE_GRAY);
}

uint32_t vxtof_raw2dist(float* dst, uint32_t dst_len, const uint8_t* raw, uint32_t raw_len) {
  vxtof_dev_t* dev = vxtof::current_device();
  if (!dev) return 0;
  return frame_get_float32(dev, dst, dst_len, raw, raw_len, nullptr, VXTOF_DECODE_DISTANCE);
}

uint32_t vxtof_raw2gray(float* dst, uint32_t dst_len, const uint8_t* raw, uint32_t raw_len) {
  vxtof_dev_t* dev = vxtof::current_device();
  if (!dev) return 0;
  return frame_get_float32(dev, dst, dst_len, raw, raw_len, nullptr, VXTOF_DECODE_GRAY);
}

int32_t vxtof_filter_enable(vxtof_dev_t* dev, vxtof_filter_id id, void* param, int32_t param_len) {
  vxtof::CallScope call(dev);
  if (!call.ok()) return -1;
  vxtof_driver_t* row = filter_driver(call.session(), dev, __func__);
  if (!row) return -1;
  // A driver without filters (the TI stub) has nothing to switch: it answers 0.
  if (!row->ops || !row->ops->filter_enable) return 0;
  return static_cast<uint8_t>(row->ops->filter_enable(row, id, param, param_len));
}

int32_t vxtof_filter_disable(vxtof_dev_t* dev, vxtof_filter_id id) {
  vxtof::CallScope call(dev);
  if (!call.ok()) return -1;
  vxtof_driver_t* row = filter_driver(call.session(), dev, __func__);
  if (!row) return -1;
  if (!row->ops || !row->ops->filter_disable) return 0;
  return static_cast<uint8_t>(row->ops->filter_disable(row, id));
}

}  // extern "C"
