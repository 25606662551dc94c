// Internals of the EPC chip driver shared by its operations, the calibration package loader and
// the tests: the private state of a bound row and a few pure steps of the decode.
#pragma once

#include <vxtof/lens.h>
#include <vxtof/log.h>
#include <vxtof/records.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "epc/context.h"

// The private state of one bound EPC row. Fields read by the capture path while the application
// switches filters are atomic. The row's camera has its own sensor-model context; every operation
// runs inside it, holding its lock.
struct epc_drv_state_t {
  std::shared_ptr<vxtof::EpcContext> ctx;
  // The temperature monitor's and the sync check's times of this camera (zero at open).
  vx_timeval_t temp_now{};
  vx_timeval_t temp_last{};
  vx_timeval_t sync_now{};
  vx_timeval_t sync_last{};
  vx_calib_len_map_t len_map{};
  // The undistortion's temporary image, kept for the next decode (from the driver's allocator;
  // grown when a larger image comes).
  std::unique_ptr<float[]> undistort_tmp;
  size_t undistort_tmp_len = 0;
  // The lens map's source pixel of every pixel, for the image size last undistorted.
  std::vector<int32_t> undistort_index;
  uint32_t undistort_index_w = 0;
  uint32_t undistort_index_h = 0;
  uint8_t calib_mode = 2;
  std::atomic<uint32_t> min_amp{0};
  std::atomic<uint16_t> ae_threshold{0};
  std::atomic<uint16_t> sync_value{0};
  std::atomic<int16_t> temp_threshold{65};
  std::atomic<uint8_t> frame_valid{0};
  uint8_t calib_mode_on = 0;
  std::atomic<uint8_t> undistort_on{0};
  std::atomic<uint8_t> min_amp_on{1};
  std::atomic<uint8_t> ae_on{0};
  std::atomic<uint8_t> sync_on{0};
  std::atomic<uint8_t> sync_flag{0};
  std::atomic<uint8_t> temp_monitor_on{1};
};

namespace vxtof {

constexpr int kEpcChipAddress = 32;

// The EPC state of a row, or nullptr when the row is not an EPC row or its init failed.
epc_drv_state_t* epc_state(vxtof_driver_t* row);

// A pipeline value in metres: codes (above 65299) become value / 1000, phases v * range / 30000.
float epc_phase_to_metres(uint16_t v, float range_m);

// The step down of the automatic exposure for a saturation ratio r (per mille) and threshold t.
// Returns 0 when r and the sample counts call for no step down.
int epc_ae_step(float r, uint16_t threshold, uint32_t high_samples);

// Forgets the temperature monitor's and the sync check's last times of every open EPC camera
// (as at open).
void epc_driver_reset_times();

// Allocator of the temporary undistortion image; tests replace it to see the failure path.
using EpcFloatAlloc = float* (*)(size_t count);
void epc_set_float_alloc(EpcFloatAlloc fn);  // nullptr restores the default

}  // namespace vxtof
