// One 320 x 240 distance frame of the virtual camera through the EPC depth pipeline: the camera
// path (computation, filters, DRNU correction by calibration images with temperature, offset) and
// the computation variant alone, against a plain per-pixel atan2/sqrt reference and memcpy of the
// frame.
#include <benchmark/benchmark.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>
#include <vxtof/log.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "epc/calculation.h"
#include "vcam/render.h"
#include "vcam/scene.h"
#include "vcam/vcam.h"

// Every operator new of the process is counted, so that the benchmark can show that a frame
// allocates nothing. GCC cannot see that the replaced new and delete belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int kCols = 320;
constexpr int kRows = 240;
constexpr int kPixels = kCols * kRows;
constexpr int kSamples = 4 * kPixels;
constexpr int kImages = 30;

// The virtual camera's default scene (boxes at 2 m) as the camera renders it, and the
// calibration images its rig simulation measures for the same chip: the data of a camera frame.
struct CameraData {
  vcam::CameraConfig config;
  vcam::Scene scene{config.scene, config.chip, config.model};
  std::vector<uint16_t> frame;
  vcam::RigResult rig;

  CameraData() {
    vcam::ReadoutSettings settings;
    vcam::RenderCache cache;
    vcam::SensorFrame out;
    vcam::render_frame(scene, settings, cache, out);
    frame.resize(out.data.size() / 2);
    std::memcpy(frame.data(), out.data.data(), frame.size() * 2);
    if (frame.size() != kSamples) std::fprintf(stderr, "unexpected frame size\n");
    frame.resize(kSamples);
    rig = vcam::simulate_rig(scene, 12000, 298.2, kImages);
  }
};

void write_calibration(const vcam::RigResult& rig) {
  char name[64];
  calibrationGetDistanceImagesName(name, 1);
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(rig.images.data()),
            static_cast<std::streamsize>(rig.images.size() * sizeof(uint16_t)));
  calibrationGetParamName(name, 1);
  std::ofstream param(name, std::ios::binary);
  param.write(reinterpret_cast<const char*>(&rig.offset_drnu), 4);
  param.write(reinterpret_cast<const char*>(&rig.temp_cal), 4);
  param.write(reinterpret_cast<const char*>(&rig.step_mm), 8);
  param.write(reinterpret_cast<const char*>(&rig.temp_cal_ib), 4);
}

struct Pipeline {
  CameraData data;
  std::vector<uint16_t>& frame = data.frame;
  std::vector<uint16_t> work = data.frame;
  vx_epc_raw_image_t image{};

  Pipeline() {
    calibrateSetWidth(kCols);
    calibrateSetHeight(kRows);
    write_calibration(data.rig);
    if (calibrationLoadDistanceImages(1) != 0) std::fprintf(stderr, "calibration not loaded\n");
    calibrationLoadDRNU_LUT();
    calculationSetEnableDRNU(2);
    calculationSetEnableTemperature(1);
    calibrationEnableDefaultOffset(1);
    adcOverflowEnable(1);
    hysteresisSetThresholds(30, 20);
    atan2lut_Init();
    const uint16_t temps[2] = {371, 351};
    temperatureSetTemperatureByFrameHeader(temps);
  }

  void push() {
    image.frame_info.frame_size = kSamples * 2;
    image.data = frame.data();
    pruSetImage(&image);
  }
};

Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

void BM_CameraPath(benchmark::State& state) {
  Pipeline& p = pipeline();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    p.push();
    uint16_t* out = nullptr;
    benchmark::DoNotOptimize(calculationDistanceSorted(&out));
    benchmark::DoNotOptimize(out[kPixels / 2]);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_ComputationVariant(benchmark::State& state) {
  Pipeline& p = pipeline();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    p.push();
    uint16_t* out = nullptr;
    benchmark::DoNotOptimize(calcDefPiDelayGetDataSorted(0, &out));
    benchmark::DoNotOptimize(out[kPixels / 2]);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kPixels);
}

// The DRNU correction by calibration images alone, on the camera path's distance image (before
// its phase offset), written into a second image so that every run sees the same input.
void BM_DrnuCorrection(benchmark::State& state) {
  Pipeline& p = pipeline();
  p.push();
  uint16_t* out = nullptr;
  const int n = calcDefPiDelayGetDataSorted(0, &out);
  std::vector<uint16_t> in(out, out + n), corrected(n);
  for (auto _ : state) {
    calculationCorrectDRNU2_opt(corrected.data(), in.data());
    benchmark::DoNotOptimize(corrected.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
}

// Per pixel: std::atan2 and std::sqrt in double, no codes, no corrections.
void BM_PlainReference(benchmark::State& state) {
  Pipeline& p = pipeline();
  std::vector<uint16_t> out(2 * kPixels);
  const uint16_t* f = p.frame.data();
  for (auto _ : state) {
    for (int n = 0; n < kPixels; ++n) {
      double a1 = static_cast<double>(f[3 * kPixels + n]) - f[kPixels + n];
      double a2 = static_cast<double>(f[2 * kPixels + n]) - f[n];
      double phase = std::atan2(a1, a2);
      if (phase < 0) phase += 2 * M_PI;
      out[n] = static_cast<uint16_t>(std::fmod(phase * (15000.0 / M_PI) + 15000.0, 30000.0));
      out[kPixels + n] = static_cast<uint16_t>(std::sqrt(a1 * a1 + a2 * a2) / 2);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_MemcpyFrame(benchmark::State& state) {
  Pipeline& p = pipeline();
  for (auto _ : state) {
    std::memcpy(p.work.data(), p.frame.data(), kSamples * sizeof(uint16_t));
    benchmark::DoNotOptimize(p.work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
}

BENCHMARK(BM_CameraPath);
BENCHMARK(BM_ComputationVariant);
BENCHMARK(BM_DrnuCorrection);
BENCHMARK(BM_PlainReference);
BENCHMARK(BM_MemcpyFrame);

// Prints the usual table and keeps each run's time per frame for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median is quoted; a single run stands for itself.
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        median_seen.insert(name);
      } else if (median_seen.count(name) || r.iterations == 0) {
        continue;
      }
      ns_per_frame[name] = r.GetAdjustedRealTime() * time_unit_ns(r.time_unit);
    }
  }
  std::map<std::string, double> ns_per_frame;

 private:
  static double time_unit_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
  std::set<std::string> median_seen;
};

}  // namespace

int main(int argc, char** argv) {
  vx_log_disable();  // the register writes of the set-up have no camera to go to
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns_per_frame;
  auto per_pixel = [&](const char* name) { return t.count(name) ? t[name] / kPixels : 0.0; };
  const double cam = per_pixel("BM_CameraPath"), var = per_pixel("BM_ComputationVariant");
  const double ref = per_pixel("BM_PlainReference"), cpy = per_pixel("BM_MemcpyFrame");
  const double drnu = per_pixel("BM_DrnuCorrection");
  std::printf(
      "\nns per pixel: camera path %.3f, computation variant %.3f, DRNU correction %.3f, plain "
      "reference %.3f, memcpy of the frame %.3f\n",
      cam, var, drnu, ref, cpy);
  if (var > 0 && cpy > 0 && cam > 0) {
    std::printf("plain reference / computation variant: %.1f x\n", ref / var);
    std::printf("camera path / memcpy of the frame: %.1f x\n", cam / cpy);
  }
  benchmark::Shutdown();
  return 0;
}
