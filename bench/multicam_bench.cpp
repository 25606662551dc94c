// Several cameras at once: aggregate decoded distance frames per second for 1, 2 and 4 unthrottled
// virtual cameras, each captured and decoded on its own application thread (library and virtual
// camera in one process), and the memory one more open, decoding camera costs.
//
// Run it on the cores it is meant for, e.g. taskset -c 0-3 ./multicam_bench
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vxtof/vxtof.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "epc/context.h"
#include "vcam/vcam.h"

namespace {

constexpr uint32_t kRawSize = 320 * 240 * 2 * 4;  // four 16-bit DCS planes
constexpr uint32_t kPixels = 320 * 240;
constexpr int kFramesPerRound = 40;  // frames each camera decodes per benchmark iteration

// Resident memory of the process in bytes.
long resident_bytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The library's data folder, away from the source tree.
void use_scratch_data_folder() {
  static const std::string dir = [] {
    const std::filesystem::path p = std::filesystem::temp_directory_path() / "vxtof_multicam_bench";
    std::filesystem::create_directories(p);
    return p.string() + "/";
  }();
  vxtof_path_cfg(dir.c_str());
}

struct Rig {
  std::vector<vxtof_dev_t> records;
  std::vector<vxtof_dev_t*> devs;

  bool open(int n) {
    // Noise-free frames: the camera's noise generator costs more than the library path, and
    // the library treats every distance frame alike.
    std::string error;
    if (!vcam::configure("cameras=" + std::to_string(n) + ",scene=flat,noise=0,fps=max", &error)) {
      return false;
    }
    records.assign(static_cast<size_t>(n), vxtof_dev_t{});
    vxtof_dev_t listed[8] = {};
    if (vxtof_dev_list(listed, 8) != n) return false;
    for (int i = 0; i < n; ++i) {
      records[static_cast<size_t>(i)] = listed[i];
      vxtof_dev_t* d = vxtof_dev_open(&records[static_cast<size_t>(i)]);
      if (!d) return false;
      devs.push_back(d);
    }
    return true;
  }
  ~Rig() {
    for (vxtof_dev_t* d : devs) vxtof_dev_close(d);
    vcam::clear_bus();
  }
};

// One camera's share of a round: capture and decode frames until n were decoded.
int decode_frames(vxtof_dev_t* dev, int n, std::vector<uint8_t>& raw, std::vector<float>& dist) {
  int done = 0;
  for (int i = 0; i < n; ++i) {
    vxtof_frame_info_t info{};
    if (vxtof_cap_get_frames(dev, 1, raw.data(), kRawSize, &info) != 1) break;
    if (vxtof_frame_get_distance(dev, dist.data(), kPixels, raw.data(), kRawSize, &info) !=
        kPixels) {
      break;
    }
    ++done;
  }
  return done;
}

// Resident memory one more open camera costs once it streamed and decoded a frame: library
// (session, stream buffers, its sensor model and calibration tables) and virtual camera (scene,
// render cache, stream) together, the mean over the second to fourth camera.
void BM_MemoryPerCamera(benchmark::State& state) {
  constexpr int kCameras = 4;
  vxtof_init(nullptr);
  vxtof_log_cfg(VX_LOG_OFF, VX_LOG_OFF, 0);
  use_scratch_data_folder();
  std::vector<uint8_t> raw(kRawSize);
  std::vector<float> dist(kPixels);
  double per_camera = 0, model_bytes = 0;
  for (auto _ : state) {
    std::string error;
    vcam::configure("cameras=" + std::to_string(kCameras) + ",scene=flat,noise=0,fps=max", &error);
    vxtof_dev_t listed[8] = {};
    if (vxtof_dev_list(listed, 8) != kCameras) {
      state.SkipWithError("cameras missing");
      break;
    }
    std::vector<vxtof_dev_t> records(listed, listed + kCameras);
    std::vector<long> rss;
    for (vxtof_dev_t& r : records) {
      vxtof_dev_t* d = vxtof_dev_open(&r);
      if (!d || !vxtof_cap_start(d) || decode_frames(d, 2, raw, dist) != 2) {
        state.SkipWithError("camera did not decode");
        break;
      }
      rss.push_back(resident_bytes());
    }
    // The last camera opened is the bound one: its sensor model's own state.
    if (auto ctx = vxtof::epc_bound_context())
      model_bytes = static_cast<double>(ctx->state_bytes());
    for (vxtof_dev_t& r : records) {
      if (r.session) vxtof_dev_close(&r);
    }
    vcam::clear_bus();
    if (rss.size() == kCameras) {
      per_camera = static_cast<double>(rss.back() - rss.front()) / (kCameras - 1);
    }
  }
  vxtof_uninit();
  state.counters["MiB/camera"] = per_camera / (1024.0 * 1024.0);
  state.counters["model MiB"] = model_bytes / (1024.0 * 1024.0);
}
// First, while the allocator holds no memory that other runs gave back.
BENCHMARK(BM_MemoryPerCamera)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DecodedFramesPerSecond(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vxtof_init(nullptr);
  vxtof_log_cfg(VX_LOG_OFF, VX_LOG_OFF, 0);
  use_scratch_data_folder();
  uint64_t decoded = 0;
  {
    Rig rig;
    if (!rig.open(n)) {
      state.SkipWithError("cameras did not open");
      vxtof_uninit();
      return;
    }
    for (vxtof_dev_t* d : rig.devs) vxtof_cap_start(d);
    std::vector<std::vector<uint8_t>> raws(static_cast<size_t>(n), std::vector<uint8_t>(kRawSize));
    std::vector<std::vector<float>> dists(static_cast<size_t>(n), std::vector<float>(kPixels));
    // Warm up: every camera decoded a frame (its tables are built) before the clock starts.
    for (int i = 0; i < n; ++i)
      decode_frames(rig.devs[static_cast<size_t>(i)], 1, raws[i], dists[i]);
    for (auto _ : state) {
      std::atomic<uint64_t> round{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          round += static_cast<uint64_t>(
              decode_frames(rig.devs[static_cast<size_t>(i)], kFramesPerRound, raws[i], dists[i]));
        });
      }
      for (std::thread& t : threads) t.join();
      decoded += round.load();
    }
    for (vxtof_dev_t* d : rig.devs) vxtof_cap_stop(d);
  }
  vxtof_uninit();
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodedFramesPerSecond)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
}  // namespace

BENCHMARK_MAIN();
