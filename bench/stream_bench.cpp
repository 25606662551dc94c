// Stream parser throughput: camera-sized frames fed in bulk-transfer pieces and fetched, against
// memcpy of the same bytes, and the header search through garbage.
#include <benchmark/benchmark.h>
#include <vxtof/stream.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vcam/stream_writer.h"

namespace {

constexpr size_t kFrameLen = 320 * 240 * 2 * 4;  // four 16-bit planes: 614400 bytes
constexpr uint32_t kMaxPayload = 0x40000;  // payload bytes per packet, as the virtual camera sends
constexpr size_t kPiece = 131072;          // one bulk transfer
constexpr int kFrames = 16;

const std::vector<uint8_t>& camera_stream() {
  static const std::vector<uint8_t> bytes = [] {
    vcam::StreamWriter w(kMaxPayload);
    std::vector<uint8_t> frame(kFrameLen), out;
    for (int f = 0; f < kFrames; ++f) {
      for (size_t i = 0; i < kFrameLen; ++i) frame[i] = static_cast<uint8_t>(f + i * 13);
      w.write_frame(vcam::FrameMeta{}, frame.data(), frame.size(), out);
    }
    return out;
  }();
  return bytes;
}

struct StreamHolder {
  explicit StreamHolder(uint32_t capacity) {
    vx_stream_cfg_t cfg{capacity};
    s = vx_stream_create(&cfg);
  }
  ~StreamHolder() { vx_stream_destroy(s); }
  vx_stream_t* s;
};

// What the capture path does: feed every transfer, take the frames that are complete.
void BM_FeedFetch(benchmark::State& state) {
  const auto& stream = camera_stream();
  StreamHolder h(10);
  std::vector<uint8_t> dst(kFrameLen);
  int64_t frames = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += kPiece) {
      const size_t n = std::min(kPiece, stream.size() - pos);
      vx_stream_feed_input(h.s, stream.data() + pos, static_cast<int32_t>(n));
      vx_frame_hdr_t hdr;
      while (vx_stream_fetch_frames(h.s, dst.data(), kFrameLen, 1, &hdr, 0) == 1) ++frames;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  if (frames != static_cast<int64_t>(state.iterations()) * kFrames)
    state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_FeedFetch)->Unit(benchmark::kMillisecond);

// Baseline: one copy of the same bytes, in the same pieces, into a buffer that holds them all.
void BM_Memcpy(benchmark::State& state) {
  const auto& stream = camera_stream();
  std::vector<uint8_t> dst(stream.size());
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += kPiece)
      std::memcpy(dst.data() + pos, stream.data() + pos, std::min(kPiece, stream.size() - pos));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// A stricter baseline: the same copies into one frame-sized buffer, which stays in cache as the
// parser's frame buffers do.
void BM_MemcpyFrameBuffer(benchmark::State& state) {
  const auto& stream = camera_stream();
  std::vector<uint8_t> dst(kFrameLen);
  for (auto _ : state) {
    size_t at = 0;
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min({kPiece, stream.size() - pos, kFrameLen - at});
      std::memcpy(dst.data() + at, stream.data() + pos, n);
      pos += n;
      at = (at + n) % kFrameLen;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyFrameBuffer)->Unit(benchmark::kMillisecond);

// Random bytes with no valid header: the parser searches the whole input for a sync pair.
void BM_SearchGarbage(benchmark::State& state) {
  std::vector<uint8_t> garbage(kFrames * kFrameLen);
  std::mt19937 rng(7);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  StreamHolder h(10);
  for (auto _ : state) {
    for (size_t pos = 0; pos < garbage.size(); pos += kPiece) {
      const size_t n = std::min(kPiece, garbage.size() - pos);
      vx_stream_feed_input(h.s, garbage.data() + pos, static_cast<int32_t>(n));
    }
  }
  vx_stream_state_t st{};
  vx_stream_get_state(h.s, &st);
  if (st.frames_completed != 0) state.SkipWithError("garbage made a frame");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(garbage.size()));
}
BENCHMARK(BM_SearchGarbage)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double feed = reporter.rate["BM_FeedFetch"];
  const double copy = reporter.rate["BM_Memcpy"];
  const double copy_frame = reporter.rate["BM_MemcpyFrameBuffer"];
  const double search = reporter.rate["BM_SearchGarbage"];
  std::printf("stream: %zu-byte frames, %u-byte packet payloads, %zu-byte pieces\n", kFrameLen,
              kMaxPayload, kPiece);
  if (feed > 0 && copy > 0)
    std::printf("feed+fetch / memcpy throughput: %.3f (target >= 0.5)\n", feed / copy);
  if (feed > 0 && copy_frame > 0)
    std::printf("feed+fetch / memcpy into one frame buffer: %.3f\n", feed / copy_frame);
  if (search > 0)
    std::printf("header search through garbage: %.2f GB/s, %.2f x 1 GB/s (target >= 1)\n",
                search / 1e9, search / 1e9);
  return 0;
}
