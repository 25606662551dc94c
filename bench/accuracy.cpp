// Distance accuracy of the whole pipeline against the virtual camera's ground truth: the camera
// with its calibration package and without it, tilted-plane and boxes scenes at 1 to 5 m, bias and
// RMS error in millimetres over valid pixels, per frame and for the per-pixel mean of the frames.
//
//   accuracy [frames] [noise]     (defaults: 10 frames, the camera's default noise)
#include <unistd.h>
#include <vxtof/vxtof.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "epc/adapter.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "tests/common/epc_state.h"
#include "vcam/vcam.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;
constexpr double kNearM = 1.0, kFarM = 5.0;  // pixels whose truth lies here are counted
// Second run of every case with the driver's minimum amplitude filter: dim pixels become invalid.
constexpr uint32_t kMinAmp = 100;

struct Stats {
  double bias_mm = 0, rms_mm = 0, valid = 0;
};

// The sensor's known stuck pixels (the factory's bad-pixel list) are left out of every figure:
// what they read says nothing about the distance pipeline.
const std::vector<bool>& stuck_mask() {
  static const std::vector<bool> mask = [] {
    std::vector<bool> m(kN, false);
    for (const vcam::BadPixel& b : vcam::bad_pixel_list()) {
      if (b.col >= 0 && b.col < int(kW) && b.row >= 0 && b.row < int(kH))
        m[b.row * kW + b.col] = true;
    }
    return m;
  }();
  return mask;
}

// Error statistics of one image against the truth, over pixels that are valid in it.
Stats compare(const std::vector<float>& img, const std::vector<float>& truth) {
  double sum = 0, sq = 0;
  size_t n = 0, eligible = 0;
  for (size_t i = 0; i < kN; ++i) {
    if (!(truth[i] >= kNearM && truth[i] <= kFarM) || stuck_mask()[i]) continue;
    ++eligible;
    if (!(img[i] > 0.0f && img[i] < 60.0f)) continue;
    const double e = (double(img[i]) - truth[i]) * 1000.0;
    sum += e;
    sq += e * e;
    ++n;
  }
  Stats s;
  if (n) {
    s.bias_mm = sum / n;
    s.rms_mm = std::sqrt(sq / n);
  }
  s.valid = eligible ? double(n) / eligible : 0;
  return s;
}

struct Result {
  Stats frame;  // mean over the frames of the per-frame figures
  Stats mean;   // the per-pixel mean image
  double truth_mean_m = 0;
};

bool measure(vcam::SceneKind kind, double distance, bool calibration, uint32_t min_amp, int frames,
             double noise, Result* out) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path() / ("vxtof_accuracy_" + std::to_string(getpid()));
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  fs::current_path(dir, ec);
  vxtest::reset_epc_state();
  vcam::clear_bus();
  vcam::CameraConfig c;
  c.scene.kind = kind;
  c.scene.distance_m = distance;
  if (noise >= 0) c.scene.noise = noise;
  c.fps = 0;
  c.calibration = calibration;
  vcam::CameraRef cam = vcam::attach(c);
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = vxtof_dev_open(&rec);
  bool ok = dev != nullptr;
  if (ok && min_amp) ok = vxtof_filter_enable(dev, VXTOF_FILTER_MIN_AMP, &min_amp, 4) == 1;
  if (ok) {
    const std::vector<float> truth = cam.truth_distance();
    std::vector<uint8_t> raw(kN * 8);
    std::vector<float> img(kN);
    std::vector<double> acc(kN, 0.0);
    std::vector<int> hits(kN, 0);
    *out = Result{};
    vxtof_cap_start(dev);
    for (int f = 0; f < frames && ok; ++f) {
      vxtof_frame_info_t fi{};
      ok = vxtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fi) == 1 &&
           vxtof_frame_get_distance(dev, img.data(), kN, raw.data(), fi.frame_size, &fi) == kN;
      if (!ok) break;
      const Stats s = compare(img, truth);
      out->frame.bias_mm += s.bias_mm / frames;
      out->frame.rms_mm += s.rms_mm / frames;
      out->frame.valid += s.valid / frames;
      for (size_t i = 0; i < kN; ++i) {
        if (img[i] > 0.0f && img[i] < 60.0f) {
          acc[i] += img[i];
          ++hits[i];
        }
      }
    }
    vxtof_cap_stop(dev);
    std::vector<float> mean(kN, 0.0f);
    double tsum = 0;
    size_t tn = 0;
    for (size_t i = 0; i < kN; ++i) {
      // A pixel counts in the mean image when it was valid in every frame.
      if (hits[i] == frames) mean[i] = float(acc[i] / frames);
      if (truth[i] >= kNearM && truth[i] <= kFarM) {
        tsum += truth[i];
        ++tn;
      }
    }
    out->mean = compare(mean, truth);
    out->truth_mean_m = tn ? tsum / tn : 0;
    vxtof_dev_close(dev);
  }
  vcam::clear_bus();
  fs::current_path(fs::temp_directory_path(), ec);
  fs::remove_all(dir, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const double noise = argc > 2 ? std::atof(argv[2]) : -1.0;
  vx_log_disable();
  vcam::set_time_scale(20.0);
  std::printf("frames per case: %d, noise scale: %s\n", frames,
              noise >= 0 ? std::to_string(noise).c_str() : "camera default");
  std::printf("%-7s %5s %-5s %6s | %9s %9s %7s | %9s %9s %7s | %9s\n", "scene", "d/m", "calib",
              "minamp", "bias/mm", "rms/mm", "valid", "mbias/mm", "mrms/mm", "mvalid", "limit/mm");
  const vcam::SceneKind kinds[] = {vcam::SceneKind::TiltedPlane, vcam::SceneKind::Boxes};
  int failures = 0;
  for (vcam::SceneKind kind : kinds) {
    for (double d : {1.0, 2.0, 3.0, 4.0}) {
      for (bool calib : {true, false}) {
        for (uint32_t min_amp : {0u, kMinAmp}) {
          Result r;
          if (!measure(kind, d, calib, min_amp, frames, noise, &r)) {
            std::printf("%-7s %5.1f %-5s %6u | capture failed\n", vcam::scene_name(kind), d,
                        calib ? "yes" : "no", min_amp);
            ++failures;
            continue;
          }
          const double limit = 1.0 + 0.0007 * r.truth_mean_m * 1000.0;
          std::printf("%-7s %5.1f %-5s %6u | %9.2f %9.2f %6.1f%% | %9.2f %9.2f %6.1f%% | %9.2f\n",
                      vcam::scene_name(kind), d, calib ? "yes" : "no", min_amp, r.frame.bias_mm,
                      r.frame.rms_mm, 100 * r.frame.valid, r.mean.bias_mm, r.mean.rms_mm,
                      100 * r.mean.valid, limit);
        }
      }
    }
  }
  std::printf(
      "bias/rms/valid: mean over frames of the per-frame figures; m*: the per-pixel mean "
      "image; limit: |bias| allowed, 1 mm + 0.07 %% of the mean true distance; minamp: the "
      "driver's "
      "minimum amplitude filter; the sensor's listed stuck pixels are left out\n");
  return failures ? 1 : 0;
}
