// Accuracy of this library's own DRNU calibration against the factory one: the procedure runs on
// the virtual camera at the calibration's box distance, its record goes into the camera as the
// calibration package, the camera is opened again, and the boxes scene at 2 m is compared with the
// ground truth. The factory calibration of the same camera is the baseline; the ratio of the RMS
// errors is the figure to quote.
//
//   calibration_accuracy [frames per step] [frames measured]     (defaults: 25, 4)
#include <unistd.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/vxtof.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "epc/adapter.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/calibration_drnu.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "tests/common/epc_state.h"
#include "vcam/calib_package.h"
#include "vcam/vcam.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;
constexpr double kTimeScale = 20.0;

struct Stats {
  double bias_mm = 0, rms_mm = 0, valid = 0;
};

void clear_dir() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(".", ec)) fs::remove_all(e.path(), ec);
}

vxtof_dev_t* open_camera(vxtof_dev_t* rec) {
  vxtest::reset_epc_state();
  *rec = vxtof_dev_t{};
  return vxtof_dev_open(rec);
}

// Per-pixel mean of `frames` distance images of the boxes scene at 2 m against the truth, over
// pixels valid in every frame; the sensor's stuck pixels are left out.
bool measure(vxtof_dev_t* dev, vcam::CameraRef cam, const vcam::SceneConfig& base, int frames,
             Stats* out) {
  vcam::SceneConfig s = base;
  s.kind = vcam::SceneKind::Boxes;
  s.distance_m = 2.0;
  s.noise = 0;
  cam.set_scene(s);
  std::vector<bool> stuck(kN, false);
  for (const vcam::BadPixel& b : vcam::bad_pixel_list()) stuck[b.row * kW + b.col] = true;
  const std::vector<float> truth = cam.truth_distance();
  std::vector<uint8_t> raw(kN * 8);
  std::vector<float> img(kN);
  std::vector<double> acc(kN, 0.0);
  std::vector<int> hits(kN, 0);
  for (int f = 0; f < frames; ++f) {
    vxtof_frame_info_t fi{};
    if (vxtof_cap_snapshot(dev, raw.data(), uint32_t(raw.size()), &fi) != 1 ||
        vxtof_frame_get_distance(dev, img.data(), kN, raw.data(), fi.frame_size, &fi) != int(kN))
      return false;
    for (uint32_t i = 0; i < kN; ++i) {
      if (img[i] > 0 && img[i] < 60) {
        acc[i] += img[i];
        ++hits[i];
      }
    }
  }
  double sum = 0, sq = 0;
  size_t n = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    if (hits[i] != frames || stuck[i]) continue;
    const double e = (acc[i] / frames - truth[i]) * 1000.0;
    sum += e;
    sq += e * e;
    ++n;
  }
  *out = Stats{};
  if (n) {
    out->bias_mm = sum / n;
    out->rms_mm = std::sqrt(sq / n);
  }
  out->valid = double(n) / kN;
  return true;
}

struct Result {
  Stats factory, own;
  double seconds = 0;
  int passes = 0;
};

bool run(const vcam::CameraConfig& config, int per_step, int frames, Result* r) {
  vxtof_dev_t rec{};
  // The factory calibration.
  clear_dir();
  vcam::clear_bus();
  vcam::CameraRef cam = vcam::attach(config);
  vxtof_dev_t* dev = open_camera(&rec);
  if (!dev || !measure(dev, cam, config.scene, frames, &r->factory)) return false;
  vxtof_dev_close(dev);

  // This library's calibration, at the near wall with a short integration time.
  clear_dir();
  vcam::clear_bus();
  cam = vcam::attach(config);
  dev = open_camera(&rec);
  if (!dev) return false;
  calibrateSetNumDistances(30);
  apiSetDRNUAverage(per_step);
  apiSetDRNUDelay(0);
  apiSetIntegrationTime3D(150, 32);
  int passes = 0;
  vxtof::set_log_sink([&](unsigned, const char*, const std::string& text) {
    if (text.find("calibrationCreateDRNU_LUT: 0 ") != std::string::npos) ++passes;
  });
  const auto t0 = std::chrono::steady_clock::now();
  apiCalibrateDRNU();
  r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vxtof::set_log_sink(nullptr);
  r->passes = passes;
  vxtof_dev_close(dev);
  std::ifstream in("calib_and_param_017.bin", std::ios::binary);
  std::vector<uint8_t> record((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  if (record.size() != 20 + 30 * kN * 2) return false;

  // Into the camera as its package, and opened again.
  clear_dir();
  vcam::clear_bus();
  cam = vcam::attach(config);
  vcam::FlashImage pkg;
  pkg.valid = true;
  pkg.version = 1;
  pkg.data = vcam::make_calib_package({{vcam::calib_record_name(config.chip.chip), record}});
  cam.set_flash(vcam::kCalibDataType, pkg);
  dev = open_camera(&rec);
  if (!dev || !measure(dev, cam, config.scene, frames, &r->own)) return false;
  vxtof_dev_close(dev);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_step = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  vx_log_disable();
  vcam::set_time_scale(kTimeScale);
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path() / ("vxtof_calacc_" + std::to_string(getpid()));
  fs::create_directories(dir, ec);
  fs::current_path(dir, ec);
  vxtof_path_cfg("./");

  struct Variant {
    const char* name;
    bool cyclic;
    bool real_warmup;  // the chip warms as fast in real time as a real one (else 20x faster)
  } variants[] = {{"steady", true, true}, {"fast-warm", true, false}, {"no-cyclic", false, true}};
  std::printf("frames per step: %d, frames measured: %d, bus time scale: %.0f\n", per_step, frames,
              kTimeScale);
  std::printf("%-10s | %9s %9s | %9s %9s | %6s | %6s %7s\n", "camera", "f.bias/mm", "f.rms/mm",
              "o.bias/mm", "o.rms/mm", "ratio", "passes", "calib/s");
  int failures = 0;
  for (const Variant& v : variants) {
    vcam::CameraConfig c;
    c.scene.kind = vcam::SceneKind::FlatWall;
    c.scene.noise = 1.0;
    c.scene.distance_m = 708.0 / 30000 * c.model.c_div2 / 12e6;  // the box distance
    c.fps = 0;
    if (!v.cyclic) c.model.nu_cyclic = 0;
    if (v.real_warmup) {
      c.model.chip_tau *= kTimeScale;
      c.model.ib_tau *= kTimeScale;
    }
    Result r;
    if (!run(c, per_step, frames, &r)) {
      std::printf("%-10s | failed\n", v.name);
      ++failures;
      continue;
    }
    std::printf("%-10s | %9.2f %9.2f | %9.2f %9.2f | %6.2f | %6d %7.1f\n", v.name,
                r.factory.bias_mm, r.factory.rms_mm, r.own.bias_mm, r.own.rms_mm,
                r.own.rms_mm / r.factory.rms_mm, r.passes, r.seconds);
  }
  std::printf(
      "f.*: factory calibration, o.*: this library's; ratio: o.rms / f.rms; passes: measurement "
      "passes (a drift beyond the limit restarts one); steady: the camera's default model, the "
      "chip warming as fast as a real one; fast-warm: 20x faster (bus time); no-cyclic: steady "
      "without the cyclic error\n");
  vcam::clear_bus();
  fs::current_path(fs::temp_directory_path(), ec);
  fs::remove_all(dir, ec);
  return failures ? 1 : 0;
}
