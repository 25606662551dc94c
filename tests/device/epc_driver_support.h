// Helpers of the EPC driver and calibration package tests: a fixture that gives each test a fresh
// working directory and a fresh sensor model, a settable library clock, and raw frame builders.
#pragma once

#include <gtest/gtest.h>
#include <vxtof/epc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "drivers/epc_state.h"
#include "epc/adapter.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "support/fixture.h"
#include "tests/common/epc_state.h"
#include "vcam/calib_package.h"
#include "vcam/vcam.h"

namespace epctest {

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr uint32_t kN = kW * kH;

// The library clock stands still at whatever second a test sets.
inline std::atomic<uint32_t> g_now_s{1000000};
inline void fixed_clock(vx_timeval_t* tv) {
  tv->tv_sec = g_now_s.load();
  tv->tv_usec = 0;
}

inline void reset_model() {
  vxtest::reset_epc_state();
  vxtof::epc_driver_reset_times();
}

class EpcTest : public vxtest::DeviceTest {
 protected:
  // The data folder and the working directory are the shared fixture's.
  void SetUp() override {
    reset_model();
    DeviceTest::SetUp();
  }
  void TearDown() override {
    DeviceTest::TearDown();
    vxtof::set_clock(nullptr);
    vxtof::epc_set_float_alloc(nullptr);
    reset_model();
  }

  static void use_fixed_clock(uint32_t s) {
    g_now_s.store(s);
    vxtof::set_clock(fixed_clock);
  }

  // A camera without noise and bad pixels, unthrottled; calibration as asked.
  static vcam::CameraConfig quiet_camera(bool calibration,
                                         vcam::SceneKind kind = vcam::SceneKind::FlatWall) {
    vcam::CameraConfig c;
    c.scene.kind = kind;
    c.scene.noise = 0;
    c.scene.bad_pixels = false;
    c.fps = 0;
    c.calibration = calibration;
    return c;
  }

  // One frame from the camera, with its information.
  static std::vector<uint8_t> capture(vxtof_dev_t* dev, vxtof_frame_info_t* info) {
    std::vector<uint8_t> raw(kN * 8);
    EXPECT_EQ(vxtof_cap_snapshot(dev, raw.data(), static_cast<uint32_t>(raw.size()), info), 1);
    return raw;
  }

  static vxtof_driver_t* row_of(vxtof_dev_t* dev) { return vxtof_dev_get_drv(dev); }

  struct DistanceError {
    double bias_mm = 0, rms_mm = 0, valid = 0;
  };

  // The mean of `frames` distance images against the truth, over the pixels valid in every frame
  // and not marked in `skip` (if given).
  static DistanceError distance_error(vxtof_dev_t* dev, const std::vector<float>& truth,
                                      int frames, const std::vector<bool>* skip = nullptr) {
    std::vector<float> img(kN);
    std::vector<double> sum(kN, 0.0);
    std::vector<int> hits(kN, 0);
    for (int f = 0; f < frames; ++f) {
      vxtof_frame_info_t fi{};
      std::vector<uint8_t> raw = capture(dev, &fi);
      EXPECT_EQ(vxtof_frame_get_distance(dev, img.data(), kN, raw.data(), fi.frame_size, &fi), kN);
      for (uint32_t i = 0; i < kN; ++i) {
        if (img[i] > 0 && img[i] < 60) {
          sum[i] += img[i];
          ++hits[i];
        }
      }
    }
    DistanceError e;
    double s = 0, sq = 0;
    size_t n = 0;
    for (uint32_t i = 0; i < kN; ++i) {
      if (hits[i] != frames || (skip && (*skip)[i])) continue;
      const double err = (sum[i] / frames - truth[i]) * 1000.0;
      s += err;
      sq += err * err;
      ++n;
    }
    if (n) {
      e.bias_mm = s / n;
      e.rms_mm = std::sqrt(sq / n);
    }
    e.valid = double(n) / kN;
    return e;
  }
};

// Information of a synthetic frame.
inline vxtof_frame_info_t frame_info(uint16_t format, uint32_t w = kW, uint32_t h = kH,
                                     uint32_t planes = 4) {
  vxtof_frame_info_t fi{};
  fi.frame_size = w * h * planes * 2;
  fi.frame_format = format;
  fi.width = w;
  fi.height = h;
  fi.bytes_per_pixel = static_cast<uint8_t>(planes * 2);
  return fi;
}

// Raw bytes of planes of w * h samples, little-endian, sample(plane, pixel) each.
template <typename F>
std::vector<uint8_t> raw_frame(uint32_t planes, uint32_t n, F sample) {
  std::vector<uint8_t> raw(size_t{planes} * n * 2);
  for (uint32_t p = 0; p < planes; ++p) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t v = sample(p, i);
      raw[2 * (size_t{p} * n + i)] = static_cast<uint8_t>(v);
      raw[2 * (size_t{p} * n + i) + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return raw;
}

inline uint32_t le32(const std::vector<uint8_t>& v) {
  uint32_t x = 0;
  for (size_t i = 0; i < 4 && i < v.size(); ++i) x |= uint32_t{v[i]} << (8 * i);
  return x;
}

}  // namespace epctest
