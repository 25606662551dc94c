// Capture throughput: 320 x 240 distance frames from the unthrottled virtual camera through the
// bulk ring, the parser and vxtof_cap_get_frames into a caller buffer, against the USB 2.0 bulk
// limit, the stream parser alone and the virtual camera's own cost of making the frames.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <vxtof/vxtof.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/session.h"
#include "usb/ll_priv.h"
#include "vcam/sensor.h"
#include "vcam/stream_writer.h"
#include "vcam/vcam.h"

namespace {

constexpr uint32_t kFrameLen = 320 * 240 * 2 * 4;  // four 16-bit DCS planes
constexpr uint32_t kBatch = 8;                     // frames per vxtof_cap_get_frames call
constexpr uint32_t kMaxPayload = 0x40000;          // payload bytes per packet, as the camera sends
constexpr size_t kPiece = 131072;                  // one bulk transfer
constexpr double kUsb2BulkMBps = 53.0;             // USB 2.0 high-speed bulk, MB/s

double cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Noise-free frames: the camera's noise generator would cost more than the whole library path,
// and the library treats every distance frame alike.
vcam::SceneConfig bench_scene() {
  vcam::SceneConfig sc;
  sc.noise = 0;
  return sc;
}

// Figures kept for the summary.
struct Figures {
  double path_frames_per_s = 0;
  double path_cpu_us_per_frame = 0;  // consumer thread + event thread
  double consumer_cpu_us_per_frame = 0;
  double parser_cpu_us_per_frame = 0;
  double camera_cpu_us_per_frame = 0;
  uint64_t path_frames = 0;
  uint32_t dropped = 0;
  uint32_t discarded = 0;
  uint32_t index_gaps = 0;
};
Figures g_fig;

// The whole path: bulk ring -> capture callback -> parser -> vxtof_cap_get_frames -> buffer.
void BM_CapturePath(benchmark::State& state) {
  vcam::clear_bus();
  vcam::CameraConfig c;
  c.fps = 0;  // unthrottled
  c.scene = bench_scene();
  vcam::attach(c);
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = vxtof_dev_open(&rec);
  if (!dev || !vxtof_cap_start(dev)) {
    state.SkipWithError("no capture");
    if (dev) vxtof_dev_close(dev);
    return;
  }
  std::vector<uint8_t> buf(kBatch * kFrameLen);
  // Warm up: the ring is full and frames flow before the clock starts.
  vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
  vx_stream_state_t before{};
  vx_stream_get_state(dev->session->stream, &before);
  uint64_t frames = 0;
  uint32_t gaps = 0;
  int next_idx = -1;
  // The event thread runs the capture callback and the parser, and the virtual camera inside the
  // event handling; the consumer thread runs vxtof_cap_get_frames.
  clockid_t event_clock{};
  pthread_getcpuclockid(dev->session->usb.priv->evt_thread.native_handle(), &event_clock);
  const double event0 = cpu_s(event_clock);
  const double consumer0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    vxtof_frame_info_t first{};
    const int32_t n =
        vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), &first);
    if (n != static_cast<int32_t>(kBatch)) {
      state.SkipWithError("short batch");
      break;
    }
    if (next_idx >= 0 && first.frame_idx != static_cast<uint16_t>(next_idx)) ++gaps;
    next_idx = static_cast<uint16_t>(first.frame_idx + kBatch);
    frames += kBatch;
    benchmark::DoNotOptimize(buf.data());
  }
  const double consumer = cpu_s(CLOCK_THREAD_CPUTIME_ID) - consumer0;
  const double cpu = cpu_s(event_clock) - event0 + consumer;
  vx_stream_state_t after{};
  vx_stream_get_state(dev->session->stream, &after);
  vxtof_cap_stop(dev);
  vxtof_dev_close(dev);
  vcam::clear_bus();

  state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameLen));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  const double cpu_us = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
  state.counters["cpu_us/frame"] = cpu_us;
  g_fig.path_cpu_us_per_frame = cpu_us;
  g_fig.consumer_cpu_us_per_frame = frames ? consumer * 1e6 / static_cast<double>(frames) : 0;
  state.counters["consumer_us/frame"] = g_fig.consumer_cpu_us_per_frame;
  g_fig.path_frames += frames;
  g_fig.dropped += after.frames_dropped - before.frames_dropped;
  g_fig.discarded += after.frames_discarded - before.frames_discarded;
  g_fig.index_gaps += gaps;
}
BENCHMARK(BM_CapturePath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same frames as the camera sends them, in bulk-transfer pieces.
const std::vector<uint8_t>& camera_stream(int frames) {
  static const std::vector<uint8_t> bytes = [frames] {
    vcam::Sensor sensor(vcam::ChipId{}, bench_scene());
    vcam::StreamWriter w(kMaxPayload);
    std::vector<uint8_t> out;
    for (int f = 0; f < frames; ++f) {
      vcam::SensorFrame sf;
      sensor.render(f / 30.0, sf);
      vcam::FrameMeta meta;
      meta.format = sf.format;
      meta.width = sf.width;
      meta.height = sf.height;
      w.write_frame(meta, sf.data.data(), sf.data.size(), out);
    }
    return out;
  }();
  return bytes;
}

// The parser alone, in one thread: feed every piece, take each complete frame into a buffer.
void BM_ParserAlone(benchmark::State& state) {
  constexpr int kFrames = 16;
  const auto& stream = camera_stream(kFrames);
  vx_stream_cfg_t cfg{10};
  vx_stream_t* s = vx_stream_create(&cfg);
  std::vector<uint8_t> dst(kBatch * kFrameLen);
  uint64_t frames = 0;
  const double cpu0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    uint32_t at = 0;
    for (size_t pos = 0; pos < stream.size(); pos += kPiece) {
      const size_t n = std::min(kPiece, stream.size() - pos);
      vx_stream_feed_input(s, stream.data() + pos, static_cast<int32_t>(n));
      vx_frame_hdr_t hdr;
      while (vx_stream_fetch_frames(s, dst.data() + at, kFrameLen, 1, &hdr, 0) == 1) {
        ++frames;
        at = (at + kFrameLen) % static_cast<uint32_t>(dst.size());
      }
    }
    benchmark::DoNotOptimize(dst.data());
  }
  const double cpu = cpu_s(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  vx_stream_destroy(s);
  if (frames != static_cast<uint64_t>(state.iterations()) * kFrames)
    state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameLen));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  g_fig.parser_cpu_us_per_frame = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
  state.counters["cpu_us/frame"] = g_fig.parser_cpu_us_per_frame;
}
BENCHMARK(BM_ParserAlone)->Unit(benchmark::kMillisecond);

// What the virtual camera spends per frame (rendering, packing into packets, and the bus copy into
// the transfers); it runs on the event thread in the whole-path figure and is not the library's.
void BM_CameraFrame(benchmark::State& state) {
  vcam::Sensor sensor(vcam::ChipId{}, bench_scene());
  vcam::StreamWriter w(kMaxPayload);
  std::vector<uint8_t> out;
  std::vector<uint8_t> transfer(kPiece);
  uint64_t frames = 0;
  const double cpu0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    vcam::SensorFrame sf;
    sensor.render(static_cast<double>(frames) / 30.0, sf);
    vcam::FrameMeta meta;
    meta.format = sf.format;
    out.clear();
    w.write_frame(meta, sf.data.data(), sf.data.size(), out);
    for (size_t pos = 0; pos < out.size(); pos += kPiece)
      std::memcpy(transfer.data(), out.data() + pos, std::min(kPiece, out.size() - pos));
    benchmark::DoNotOptimize(transfer.data());
    ++frames;
  }
  const double cpu = cpu_s(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  g_fig.camera_cpu_us_per_frame = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
  state.counters["cpu_us/frame"] = g_fig.camera_cpu_us_per_frame;
}
BENCHMARK(BM_CameraFrame)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.run_name.function_name] = it->second.value;
      auto fps = r.counters.find("frames/s");
      if (fps != r.counters.end()) frames_per_s[r.run_name.function_name] = fps->second.value;
    }
  }
  std::map<std::string, double> rate;
  std::map<std::string, double> frames_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  vx_log_disable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double path = reporter.rate["BM_CapturePath"] / 1e6;
  const double parser = reporter.rate["BM_ParserAlone"] / 1e6;
  const double host_us = g_fig.path_cpu_us_per_frame - g_fig.camera_cpu_us_per_frame;
  std::printf("capture: %u-byte frames, %u per get_frames call, %zu-byte transfers\n", kFrameLen,
              kBatch, kPiece);
  std::printf("whole path: %.0f frames/s, %.1f MB/s = %.2f x USB 2.0 bulk (target >= 5)\n",
              reporter.frames_per_s["BM_CapturePath"], path, path / kUsb2BulkMBps);
  std::printf("frames lost: %u dropped, %u discarded, %u index gaps in %llu frames\n",
              g_fig.dropped, g_fig.discarded, g_fig.index_gaps,
              static_cast<unsigned long long>(g_fig.path_frames));
  std::printf("parser alone: %.0f frames/s, %.1f MB/s, %.1f us CPU/frame\n",
              reporter.frames_per_s["BM_ParserAlone"], parser, g_fig.parser_cpu_us_per_frame);
  std::printf(
      "CPU/frame: event + consumer threads %.1f us (consumer %.1f us), virtual camera %.1f us, "
      "host library %.1f us\n",
      g_fig.path_cpu_us_per_frame, g_fig.consumer_cpu_us_per_frame, g_fig.camera_cpu_us_per_frame,
      host_us);
  if (g_fig.parser_cpu_us_per_frame > 0)
    std::printf("host CPU/frame / parser alone: %.2f (target <= 3)\n",
                host_us / g_fig.parser_cpu_us_per_frame);
  return 0;
}
