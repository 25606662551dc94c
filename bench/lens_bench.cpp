// Lens undistortion speed: the EPC map applied to 320 x 240 images, against a memcpy of the same
// image measured in the same run, and the cost of building the 640 x 480 map.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "output/lens.h"

namespace {

constexpr vx_calib_len_param_t kEpcLens = {324.00744, 220.10985, 638.66337, 638.51692,
                                           -0.27313,  0.14523,   -0.00099,  0.00032,
                                           0.0,       640,       480};

using Clock = std::chrono::steady_clock;

void BM_UndistortHalfResolution(benchmark::State& state) {
  vx_calib_len_map_t map{};
  vx_calib_len_init_map(&map, &kEpcLens);
  const int w = 320, h = 240;
  std::vector<float> src(w * h, 1.5f), dst(w * h);
  Clock::duration spent{};
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    vx_calib_len_undistort(&map, dst.data(), w * h, src.data(), w, h, 30.0f);
    spent += Clock::now() - t0;
    benchmark::DoNotOptimize(dst.data());
    ++runs;
  }
  // Baseline: copying the same image as often.
  auto t0 = Clock::now();
  for (int64_t i = 0; i < runs; ++i) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  Clock::duration copy = Clock::now() - t0;
  state.counters["x_memcpy"] = double(spent.count()) / double(copy.count() ? copy.count() : 1);
  state.SetBytesProcessed(runs * int64_t(src.size() * sizeof(float)));
  vx_calib_len_uninit_map(&map);
}
BENCHMARK(BM_UndistortHalfResolution);

void BM_BuildEpcMap(benchmark::State& state) {
  for (auto _ : state) {
    vx_calib_len_map_t map{};
    benchmark::DoNotOptimize(vx_calib_len_init_map(&map, &kEpcLens));
    vx_calib_len_uninit_map(&map);
  }
}
BENCHMARK(BM_BuildEpcMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
