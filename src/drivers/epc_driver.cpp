// The EPC chip driver: binds the sensor model to the camera, turns frame headers into frame
// information (with the temperature monitor), decodes raw frames into distance and gray images
// through the depth pipeline, and keeps the filters the application switches.
#include <vxtof/device.h>
#include <vxtof/driver.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_driver.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>
#include <vxtof/lens.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/call_scope.h"
#include "base/log.h"
#include "base/registry.h"
#include "base/session.h"
#include "drivers/calib_package.h"
#include "drivers/epc_state.h"
#include "drivers/registry.h"
#include "output/lens.h"

namespace {

constexpr uint16_t kFormatGray = 0;
constexpr uint16_t kFormatDistance = 2;
constexpr uint16_t kFormatTwoDcs = 8;
constexpr uint16_t kFormatCalibration = 171;
constexpr uint32_t kDefaultWidth = 320;
constexpr uint32_t kDefaultHeight = 240;
constexpr uint16_t kFirstCode = 65300;  // pipeline values from here on are pixel codes
constexpr float kDistanceFill = 30.0f;  // undistorted pixels that map outside the image
constexpr float kGrayFill = 0.0f;
constexpr int64_t kTempMonitorGapS = 89;  // act again only when more seconds than this passed
constexpr uint16_t kSaturatedHigh = 4095;
constexpr int kAeRaiseStep = 50;
constexpr int kAeMaxTime = 1500;
constexpr int kAeMinTime = 10;
constexpr int kSyncLow = 4017;
constexpr int kSyncHigh = 4175;
constexpr uint32_t kSyncPercent = 60;

// Messages of helpers carry the name of the operation they belong to.
constexpr const char* kInfoName = "epc_frame_get_info";
constexpr const char* kDecodeName = "epc_frame_decode";

// Default lens of the EPC camera, for a 640 x 480 image.
constexpr vx_calib_len_param_t kDefaultLens = {324.00744, 220.10985, 638.66337, 638.51692,
                                               -0.27313,  0.14523,   -0.00099,  0.00032,
                                               0.0,       640,       480};

// Readout flags by frame format 0..8: pi delay, dual MGX, PN.
constexpr uint8_t kReadoutFlags[9][3] = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 1}, {0, 1, 0},
                                         {1, 0, 1}, {1, 1, 1}, {0, 0, 1}, {0, 0, 0}};

float* default_float_alloc(size_t count) { return new (std::nothrow) float[count](); }

struct EpcDriverGlobals {
  std::atomic<vxtof::EpcFloatAlloc> alloc{default_float_alloc};
  // The data folder is shared by every camera: one calibration upload and unpack at a time.
  std::mutex data_folder;
};

EpcDriverGlobals g_epc;

uint16_t sample_at(const uint8_t* raw, size_t i) {
  return static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
}

// The pushed frame must not outlive the decode: whatever way the decode ends, the pipeline
// forgets it, so a later run never reads the caller's (by then released) buffer.
class PushedFrame {
 public:
  PushedFrame(const vxtof_frame_info_t& info, const uint8_t* raw, uint32_t raw_len) {
    image_.frame_info = info;
    // The pipeline trusts frame_size as the number of bytes behind data.
    image_.frame_info.frame_size = std::min(info.frame_size, raw_len & ~1u);
    if (reinterpret_cast<uintptr_t>(raw) % alignof(uint16_t) == 0) {
      image_.data = const_cast<uint16_t*>(reinterpret_cast<const uint16_t*>(raw));
    } else {
      copy_.resize(image_.frame_info.frame_size / 2);
      std::memcpy(copy_.data(), raw, copy_.size() * 2);
      image_.data = copy_.data();
    }
    pruSetImage(&image_);
  }
  ~PushedFrame() { pruSetImage(nullptr); }
  PushedFrame(const PushedFrame&) = delete;
  PushedFrame& operator=(const PushedFrame&) = delete;

 private:
  vx_epc_raw_image_t image_{};
  std::vector<uint16_t> copy_;
};

// Frees the row's state; its context ends with it unless a facade call still holds it.
void release_state(vxtof_driver_t* row) {
  auto* st = static_cast<epc_drv_state_t*>(row->priv);
  if (!st) return;
  vx_calib_len_uninit_map(&st->len_map);
  vxtof::epc_unbind_context(st->ctx.get());
  row->priv = nullptr;
  delete st;
}

int64_t seconds_between(const vx_timeval_t& later, const vx_timeval_t& earlier) {
  return static_cast<int64_t>(later.tv_sec) - static_cast<int64_t>(earlier.tv_sec);
}

// Above the threshold, parameter 12 is stepped down at most once per 90 s. A failed read does
// nothing, so the next frame tries again instead of writing an unknown value.
void temperature_monitor(epc_drv_state_t* st, uint16_t ib_word) {
  if (!st->temp_monitor_on.load()) {
    vx_log(VX_LOG_TRC, "TRC", "[%s] Temp monitor not enable\n", kInfoName);
    return;
  }
  const int t = static_cast<int16_t>(ib_word) / 10;
  vx_gettimeofday(&st->temp_now, nullptr);
  if (t < st->temp_threshold.load()) return;
  if (seconds_between(st->temp_now, st->temp_last) <= kTempMonitorGapS) return;
  vxtof_param_item_t item{};
  item.param_id = PARAM_12;
  vxtof_dev_t* dev = vxtof::epc_device();
  if (!dev || !vxtof_param_batch_get(dev, &item, 1)) {
    vx_log(VX_LOG_WRN, "WRN", "[%s] cannot read parameter %d, trying again with the next frame\n",
           kInfoName, PARAM_12);
    return;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(item.param_val[i]) << (8 * i);
  v = v >= 30 ? 20 : (v >= 20 ? 15 : 10);
  item.param_val_len = 4;
  for (int i = 0; i < 4; ++i) item.param_val[i] = static_cast<uint8_t>(v >> (8 * i));
  vxtof_param_batch_set(dev, &item, 1);
  vx_gettimeofday(&st->temp_last, nullptr);
}

void send_integration_time(int us) {
  vxtof_param_item_t item{};
  item.param_id = PARAM_INTEG_TIME;
  item.param_val_len = 2;
  item.param_val[0] = static_cast<uint8_t>(us);
  item.param_val[1] = static_cast<uint8_t>(us >> 8);
  if (vxtof_dev_t* dev = vxtof::epc_device()) vxtof_param_batch_set(dev, &item, 1);
}

void auto_exposure(epc_drv_state_t* st, const uint8_t* raw, uint32_t raw_len) {
  const uint32_t n = raw_len / 2;
  uint32_t saturated = 0, low = 0, high = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t v = sample_at(raw, i);
    if (v == 0 || v >= kSaturatedHigh) {
      ++saturated;
    } else if (v >= 2 && v <= 511) {
      ++low;
    } else if (v >= 3585 && v <= 4094) {
      ++high;
    }
  }
  const float r = n ? static_cast<float>(saturated) / static_cast<float>(n) * 1000.0f : 0.0f;
  const int t = vxtof::epc_ae_step(r, st->ae_threshold.load(), high);
  if (t == 0) {
    if (high > 10 || low > 512 || calculationIsHDR()) return;
    const int u = configGetIntegrationTime3D() + kAeRaiseStep;
    if (u <= kAeMaxTime) {
      send_integration_time(u);
      configSetIntegrationTime3D(u);
    }
    return;
  }
  if (calculationIsHDR()) return;
  const int current = std::max(configGetIntegrationTime3D(), t);
  int u = current - t;
  if (u < kAeMinTime + 1) u = kAeMinTime;
  configSetIntegrationTime3D(u);
  send_integration_time(u);
}

// Distance frames whose DCS sums are implausible are dropped (and the camera asked to sync again,
// at most once per second). Returns false when the decode must end.
bool sync_check(vxtof_driver_t* row, epc_drv_state_t* st, const uint8_t* raw, uint32_t raw_len,
                uint32_t n) {
  vx_gettimeofday(&st->sync_now, nullptr);
  // Only the frame's own pixels: a longer buffer must not make the counts exceed N.
  const uint32_t pixels = std::min(raw_len / 8, n);
  uint32_t even = 0, odd = 0;
  for (uint32_t i = 0; i < pixels; ++i) {
    const int d0 = sample_at(raw, i) & 0xFFF;
    const int d1 = sample_at(raw, size_t{n} + i) & 0xFFF;
    const int d2 = sample_at(raw, 2 * size_t{n} + i) & 0xFFF;
    const int d3 = sample_at(raw, 3 * size_t{n} + i) & 0xFFF;
    if (d0 + d2 >= kSyncLow && d0 + d2 <= kSyncHigh) ++even;
    if (d1 + d3 >= kSyncLow && d1 + d3 <= kSyncHigh) ++odd;
  }
  if (n && uint64_t{even} * 100 / n > kSyncPercent && uint64_t{odd} * 100 / n > kSyncPercent) {
    return true;
  }
  st->frame_valid.store(0);
  if (st->sync_now.tv_sec > st->sync_last.tv_sec) {
    vxtof_param_item_t item{};
    item.param_id = PARAM_SYNC;
    item.param_val_len = 3;
    const uint16_t v = st->sync_value.load();
    item.param_val[0] = st->sync_flag.load();
    item.param_val[1] = static_cast<uint8_t>(v);
    item.param_val[2] = static_cast<uint8_t>(v >> 8);
    if (row->dev) vxtof_param_batch_set(row->dev, &item, 1);
    vx_gettimeofday(&st->sync_last, nullptr);
    return false;
  }
  return true;
}

// The lens map's table of source pixels for w x h images, built on the first image of that size;
// false (the map is applied entry by entry instead) without memory for it.
bool undistort_index(epc_drv_state_t* st, uint32_t w, uint32_t h) {
  if (st->undistort_index_w == w && st->undistort_index_h == h) return true;
  st->undistort_index_w = st->undistort_index_h = 0;
  try {
    st->undistort_index.resize(size_t{w} * h);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!vxtof::lens_source_index(&st->len_map, static_cast<int32_t>(w), static_cast<int32_t>(h),
                                st->undistort_index.data())) {
    return false;
  }
  st->undistort_index_w = w;
  st->undistort_index_h = h;
  return true;
}

// Writes the pipeline image (n values) as floats into dst (N floats), undistorted when asked and
// the lens map divides the frame. Without memory for the temporary image, or when the map does
// not fit, the image is written as it is.
void write_image(epc_drv_state_t* st, float* dst, uint32_t w, uint32_t h, const uint16_t* v, int n,
                 bool distance) {
  const uint32_t count = w * h;
  const uint32_t m = std::min<uint32_t>(n > 0 ? static_cast<uint32_t>(n) : 0, count);
  float range = 0.0f;
  if (distance) {
    const float f = static_cast<float>(static_cast<int16_t>(configGetModulationFrequency())) * 1000;
    range = 150000000.0f / f;
  }
  auto convert = [&](float* out) {
    for (uint32_t i = 0; i < m; ++i) {
      out[i] = distance ? vxtof::epc_phase_to_metres(v[i], range) : static_cast<float>(v[i]);
    }
  };
  const bool map_fits = st->len_map.ready && w > 0 && h > 0 &&
                        st->len_map.width % static_cast<int32_t>(w) == 0 &&
                        st->len_map.height % static_cast<int32_t>(h) == 0;
  if (!st->undistort_on.load() || !map_fits) {
    convert(dst);
    return;
  }
  if (st->undistort_tmp_len < count) {
    st->undistort_tmp.reset(g_epc.alloc.load()(count));
    st->undistort_tmp_len = st->undistort_tmp ? count : 0;
  }
  float* tmp = st->undistort_tmp.get();
  if (!tmp) {
    vx_log(VX_LOG_WRN, "WRN", "[%s] no memory for undistortion (%ux%u), image left as it is\n",
           kDecodeName, w, h);
    convert(dst);
    return;
  }
  convert(tmp);
  // Pixels the pipeline did not deliver read as 0, not as the last frame's.
  std::fill(tmp + m, tmp + count, 0.0f);
  const float fill = distance ? kDistanceFill : kGrayFill;
  if (undistort_index(st, w, h)) {
    vxtof::lens_apply_index(st->undistort_index.data(), static_cast<int32_t>(count), tmp, dst,
                            fill);
  } else if (!vx_calib_len_undistort(&st->len_map, dst, static_cast<int32_t>(count), tmp,
                                     static_cast<int32_t>(w), static_cast<int32_t>(h), fill)) {
    std::memcpy(dst, tmp, size_t{m} * sizeof(float));
  }
}

// ---- operations ------------------------------------------------------------------------------

// The camera gets a sensor model of its own, which the flat facade acts on from now on (the
// camera opened most recently).
int epc_init(vxtof_driver_t* row, vxtof_dev_t* dev) {
  row->dev = dev;
  release_state(row);  // a row bound again must not keep the earlier device's state
  auto* st = new (std::nothrow) epc_drv_state_t;
  if (!st) return 0;
  try {
    st->ctx = vxtof::epc_context_create();
  } catch (const std::bad_alloc&) {
    delete st;
    return 0;
  }
  row->priv = st;
  vx_calib_len_init_map(&st->len_map, &kDefaultLens);
  int r = 0;
  {
    vxtof::EpcEnter enter(st->ctx.get());
    r = epc_adapter_init(dev);
  }
  if (r) {
    vxtof::epc_bind_context(st->ctx);
    return r;
  }
  VX_ERR("epc_adapter_init failed!\n");
  release_state(row);
  return 0;
}

// Releases only this camera's context: the other cameras keep theirs.
void epc_uninit(vxtof_driver_t* row) {
  auto* st = vxtof::epc_state(row);
  if (st) {
    vxtof::EpcEnter enter(st->ctx.get());
    epc_adapter_uninit();
  }
  if (st) release_state(row);
  vxtof::driver_row_release(row);
}

int epc_frame_get_info(vxtof_driver_t* row, vxtof_frame_info_t* info, const vx_frame_hdr_t* hdr) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st || !info || !hdr) return 0;
  vxtof::EpcEnter enter(st->ctx.get());
  st->frame_valid.store(1);
  const uint16_t words[2] = {hdr->temp1, hdr->temp2};
  temperatureSetTemperatureByFrameHeader(words);
  temperature_monitor(st, hdr->temp2);
  *info = vxtof_frame_info_t{};
  const uint32_t w = hdr->width ? hdr->width : kDefaultWidth;
  const uint32_t h = hdr->height ? hdr->height : kDefaultHeight;
  pruSetSize(w, h / 2);
  VX_TRC("Frame format:%d\n", hdr->frame_format);
  if (hdr->frame_format != kFormatCalibration && hdr->frame_len % (w * h) != 0) return 0;
  info->frame_size = hdr->frame_len;
  info->frame_format = hdr->frame_format;
  info->frame_idx = hdr->frame_idx;
  info->width = w;
  info->height = h;
  info->bytes_per_pixel = static_cast<uint8_t>(hdr->frame_len / w / h);
  VX_TRC("frame: sz=%d, wxh = %dx%d\n", static_cast<int>(hdr->frame_len), static_cast<int>(w),
         static_cast<int>(h));
  return 1;
}

int epc_frame_decode(vxtof_driver_t* row, float* dst, uint32_t dst_size, int kind,
                     const uint8_t* raw, uint32_t raw_len, const vxtof_frame_info_t* info) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st || !info) return -1;
  vxtof::EpcEnter enter(st->ctx.get());
  auto fail = [st] {
    st->frame_valid.store(0);
    return -1;
  };
  auto length_fail = [&] {
    vx_log(VX_LOG_ERR, "ERR", "[%s] wrong data len: src=%d, dst=%d\n", kDecodeName,
           static_cast<int>(raw_len), static_cast<int>(dst_size));
    return fail();
  };
  if (!dst || !raw) return length_fail();
  const uint32_t w = info->width, h = info->height;
  const uint64_t n64 = uint64_t{w} * h;
  if (n64 == 0 || n64 > INT32_MAX / 8) return length_fail();
  const uint32_t n = static_cast<uint32_t>(n64);

  PushedFrame pushed(*info, raw, raw_len);
  const uint16_t format = info->frame_format;
  if (format <= kFormatTwoDcs) {
    calculationEnablePiDelay(kReadoutFlags[format][0]);
    calculationEnableDualMGX(kReadoutFlags[format][1]);
    calculationEnablePN(kReadoutFlags[format][2]);
  }
  if (st->min_amp_on.load()) apiSetMinAmplitude(static_cast<int>(st->min_amp.load()));
  if (st->ae_on.load() && st->ae_threshold.load() != 0) auto_exposure(st, raw, raw_len);

  switch (format) {
    case kFormatGray: {
      if (kind != VXTOF_DECODE_GRAY) return fail();
      if (dst_size / 4 < n || raw_len / 2 < n) return length_fail();
      uint16_t* amp = nullptr;
      const int count = apiGetAmplitudeSorted(&amp);
      const uint32_t m = std::min<uint32_t>(count > 0 ? count : 0, n);
      for (uint32_t i = 0; amp && i < m; ++i) dst[i] = static_cast<float>(amp[i]);
      return static_cast<int>(4 * n);
    }
    case kFormatDistance: {
      if (dst_size / 4 < n || raw_len / 8 < n) return length_fail();
      if (st->sync_on.load() && !sync_check(row, st, raw, raw_len, n)) return -1;
      if (kind != VXTOF_DECODE_DISTANCE && kind != VXTOF_DECODE_GRAY) return fail();
      uint16_t* img = nullptr;
      const int count =
          kind == VXTOF_DECODE_DISTANCE ? apiGetDistanceSorted(&img) : apiGetAmplitudeSorted(&img);
      if (img) write_image(st, dst, w, h, img, count, kind == VXTOF_DECODE_DISTANCE);
      return static_cast<int>(4 * n);
    }
    case kFormatTwoDcs:
      if (kind == VXTOF_DECODE_DISTANCE) st->frame_valid.store(0);
      return -1;
    case kFormatCalibration:
      vx_log(VX_LOG_INF, "INF", "[%s] Calibration data frame,size:%d\n", kDecodeName,
             static_cast<int>(info->frame_size));
      return fail();
    default:
      return fail();
  }
}

int epc_lens_param_get(vxtof_driver_t*, vx_calib_len_param_t* lens, int w, int h) {
  if (w <= 0 || h <= 0 || kDefaultLens.width % w != 0 || kDefaultLens.height % h != 0) {
    VX_WRN("lens param not match the frame size: lens: %dx%d, frame: %dx%d\n", kDefaultLens.width,
           kDefaultLens.height, w, h);
    return 0;
  }
  if (!lens) return 0;
  const double sx = kDefaultLens.width / w, sy = kDefaultLens.height / h;
  *lens = kDefaultLens;
  lens->cx = kDefaultLens.cx / sx;
  lens->cy = kDefaultLens.cy / sy;
  lens->fx = kDefaultLens.fx / sx;
  lens->fy = kDefaultLens.fy / sy;
  lens->width = w;
  lens->height = h;
  return 1;
}

int epc_reserved1(vxtof_driver_t*) { return 0; }
int epc_reserved3(vxtof_driver_t*) { return 1; }

int epc_calib_names_get(vxtof_driver_t* row, vxtof_calib_names_t* names, int index) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st || !names) return 0;
  vxtof::EpcEnter enter(st->ctx.get());
  // The names are at most 40 characters; the device's buffers hold 256.
  if (names->dist_img_name) calibrationGetDistanceImagesName(names->dist_img_name, index);
  if (names->param_name) calibrationGetParamName(names->param_name, index);
  return 1;
}

int epc_config_reload(vxtof_driver_t* row, void*, int value, int mode) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st) return -1;
  vxtof::EpcEnter enter(st->ctx.get());
  if (mode == 2) configInit(vxtof::kEpcChipAddress);
  return value;
}

// Cameras opened at the same moment share the data folder: their uploads and unpacks take turns
// (the package and archive files have fixed names there).
int epc_calib_load_in_context(vxtof_driver_t* row, void* p, int value, int mode) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st) return -1;
  std::lock_guard<std::mutex> folder(g_epc.data_folder);
  vxtof::EpcEnter enter(st->ctx.get());
  return vxtof::epc_calib_load(row, p, value, mode);
}

template <typename T>
T read_le(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return static_cast<T>(v);
}

int epc_filter_enable(vxtof_driver_t* row, int id, void* param, int) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st) return 0;
  vxtof::EpcEnter enter(st->ctx.get());
  switch (id) {
    case VXTOF_FILTER_UNDISTORT:
      st->undistort_on.store(1);
      break;
    case VXTOF_FILTER_CALIB_MODE:
      if (!param) break;
      st->calib_mode = read_le<uint8_t>(param);
      st->calib_mode_on = 1;
      if (st->calib_mode == 2) configInit(vxtof::kEpcChipAddress);
      break;
    case VXTOF_FILTER_MIN_AMP:
      if (!param) break;
      st->min_amp.store(read_le<uint32_t>(param));
      st->min_amp_on.store(1);
      break;
    case VXTOF_FILTER_AUTO_EXPOSURE:
      if (!param) break;
      st->ae_threshold.store(read_le<uint16_t>(param));
      st->ae_on.store(1);
      break;
    case VXTOF_FILTER_SYNC_CHECK: {
      if (!param) break;
      const uint16_t v = read_le<uint16_t>(param);
      st->sync_value.store(v);
      st->sync_flag.store((v & 0xFF) != 0 ? 1 : 0);
      st->sync_on.store(1);
      break;
    }
    case VXTOF_FILTER_TEMP_MONITOR:
      if (!param) break;
      st->temp_threshold.store(read_le<int16_t>(param));
      st->temp_monitor_on.store(1);
      break;
    default:
      break;
  }
  return 1;
}

int epc_filter_disable(vxtof_driver_t* row, int id) {
  epc_drv_state_t* st = vxtof::epc_state(row);
  if (!st) return 0;
  vxtof::EpcEnter enter(st->ctx.get());
  switch (id) {
    case VXTOF_FILTER_UNDISTORT:
      st->undistort_on.store(0);
      break;
    case VXTOF_FILTER_CALIB_MODE:
      st->calib_mode_on = 0;
      break;
    case VXTOF_FILTER_MIN_AMP:
      st->min_amp_on.store(0);
      break;
    case VXTOF_FILTER_AUTO_EXPOSURE:
      st->ae_on.store(0);
      st->ae_threshold.store(0);
      break;
    case VXTOF_FILTER_SYNC_CHECK:
      st->sync_on.store(0);
      break;
    case VXTOF_FILTER_TEMP_MONITOR:
      st->temp_monitor_on.store(0);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

namespace vxtof {

epc_drv_state_t* epc_state(vxtof_driver_t* row) {
  if (!row || row->ops != &g_vxtof_driver_op_epc) return nullptr;
  return static_cast<epc_drv_state_t*>(row->priv);
}

float epc_phase_to_metres(uint16_t v, float range_m) {
  if (v >= kFirstCode) return static_cast<float>(v) / 1000.0f;
  return static_cast<float>(v) * range_m / 30000.0f;
}

int epc_ae_step(float r, uint16_t threshold, uint32_t high_samples) {
  const float t = threshold;
  if (r > t) {
    for (int step = 90; step > 10; step -= 10) {
      if (r > static_cast<float>(step)) return step;
    }
    return 10;
  }
  if (r == t) return 10;
  if (r > 0 && high_samples > 512) return 10;
  return 0;
}

void epc_driver_reset_times() {
  driver_rows_visit([](vxtof_driver_t* row) {
    if (epc_drv_state_t* st = epc_state(row)) {
      EpcEnter enter(st->ctx.get());
      st->temp_now = st->temp_last = st->sync_now = st->sync_last = vx_timeval_t{};
    }
  });
}

void epc_set_float_alloc(EpcFloatAlloc fn) { g_epc.alloc.store(fn ? fn : default_float_alloc); }

}  // namespace vxtof

extern "C" {

const vxtof_driver_op_t g_vxtof_driver_op_epc = {
    epc_init,
    epc_uninit,
    epc_frame_get_info,
    epc_frame_decode,
    epc_lens_param_get,
    epc_reserved1,
    epc_calib_names_get,
    nullptr,
    epc_config_reload,
    epc_calib_load_in_context,
    epc_reserved3,
    epc_filter_enable,
    epc_filter_disable,
};

const char pathdir[] = "./calibration/";
const char* const pathOffset[2] = {"./calibration/PT02_W000_C000_offset_factory_21.bin",
                                   "./calibration/PT02_W000_C000_offset_user_21.bin"};
const char* const pathFPN[2] = {"./calibration/PT02_W000_C000_calibration_factory_21.bin",
                                "./calibration/PT02_W000_C000_calibration_user_21.bin"};
const char* const calib_file_name[2] = {"calib.bin", "calib_usr.bin"};

void epc_adapater_set_frame_valid(uint8_t flag) {
  vxtof_dev_t* dev = vxtof::epc_device();
  if (!dev) return;
  if (epc_drv_state_t* st = vxtof::epc_state(vxtof_dev_get_drv(dev))) st->frame_valid.store(flag);
}

uint8_t epc_adapater_get_frame_valid(void) {
  vxtof_dev_t* dev = vxtof::epc_device();
  if (!dev) return 1;
  epc_drv_state_t* st = vxtof::epc_state(vxtof_dev_get_drv(dev));
  return st ? st->frame_valid.load() : 1;
}

int vxtof_epc_bind(vxtof_dev_t* dev) {
  if (!dev) return -1;
  // Inside the call the session cannot be released, so its driver state stays valid.
  vxtof::CallScope call(dev);
  if (!call.ok()) return -1;
  epc_drv_state_t* st = vxtof::epc_state(call.session()->driver);
  if (!st) return -1;
  vxtof::epc_bind_context(st->ctx);
  std::atomic_ref<vxtof_dev_t*>(g_vx_dev).store(dev);
  vxtof::set_current_device(dev);
  return 0;
}

}  // extern "C"
