// Capture throughput: 320 x 240 distance frames from the unthrottled virtual camera through the
// bulk ring, the parser and vxtof_cap_get_frames into a caller buffer, against the USB 2.0 bulk
// limit and the stream parser alone. The library's CPU per frame is the whole path's minus that
// of the same camera and ring with a callback that only counts bytes, measured in alternation.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <vxtof/vxtof.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/session.h"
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
constexpr int kCpuRounds = 9;                      // alternating runs for the CPU attribution
constexpr uint64_t kCpuRoundFrames = 25 * kBatch;

double cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Noise-free frames: the camera's noise generator would cost more than the whole library path,
// and the library treats every distance frame alike.
vcam::SceneConfig bench_scene() {
  vcam::SceneConfig sc;
  sc.noise = 0;
  return sc;
}

vxtof_dev_t* open_unthrottled(vxtof_dev_t* rec) {
  vcam::clear_bus();
  vcam::CameraConfig c;
  c.fps = 0;
  c.scene = bench_scene();
  vcam::attach(c);
  return vxtof_dev_open(rec);
}

uint32_t g_dropped = 0, g_discarded = 0, g_index_gaps = 0;
uint64_t g_path_frames = 0;

// Every frame a pass takes reaches the frame-ready callback: the requested ones in the caller's
// buffer, the ones beyond the request in the library's scratch buffer. Counting there sees every
// frame the consumer is given, so a gap in the indices is a frame really lost.
struct Delivered {
  uint64_t frames = 0;
  uint32_t gaps = 0;
  int next_idx = -1;
} g_delivered;

void on_frame(vxtof_dev_t*, vxtof_frame_t* f) {
  const uint16_t idx = f->frame_info.frame_idx;
  if (g_delivered.next_idx >= 0 && idx != static_cast<uint16_t>(g_delivered.next_idx)) {
    ++g_delivered.gaps;
  }
  g_delivered.next_idx = static_cast<uint16_t>(idx + 1);
  ++g_delivered.frames;
}

// The whole path: bulk ring -> capture callback -> parser -> vxtof_cap_get_frames -> buffer.
void BM_CapturePath(benchmark::State& state) {
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = open_unthrottled(&rec);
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
  g_delivered = Delivered{};
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  for (auto _ : state) {
    const int32_t n =
        vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
    if (n != static_cast<int32_t>(kBatch)) {
      state.SkipWithError("short batch");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  vxtof_cap_set_callback_on_frame_ready(dev, nullptr);
  const uint64_t frames = g_delivered.frames;
  const uint32_t gaps = g_delivered.gaps;
  vx_stream_state_t after{};
  vx_stream_get_state(dev->session->stream, &after);
  vxtof_cap_stop(dev);
  vxtof_dev_close(dev);
  vcam::clear_bus();
  state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameLen));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  g_path_frames += frames;
  g_dropped += after.frames_dropped - before.frames_dropped;
  g_discarded += after.frames_discarded - before.frames_discarded;
  g_index_gaps += gaps;
}
BENCHMARK(BM_CapturePath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same frames as the camera sends them.
const std::vector<uint8_t>& camera_stream() {
  constexpr int kFrames = 16;
  static const std::vector<uint8_t> bytes = [] {
    vcam::Sensor sensor(vcam::ChipId{}, bench_scene());
    vcam::StreamWriter w(kMaxPayload);
    std::vector<uint8_t> out;
    for (int f = 0; f < kFrames; ++f) {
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

double g_parser_cpu_s = 0;
uint64_t g_parser_frames = 0;

// The parser alone, in one thread: feed every transfer-sized piece, take each complete frame into
// a buffer as the fetch pass does.
void BM_ParserAlone(benchmark::State& state) {
  const auto& stream = camera_stream();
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
  g_parser_cpu_s += cpu_s(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  g_parser_frames += frames;
  vx_stream_destroy(s);
  state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameLen));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParserAlone)->Unit(benchmark::kMillisecond);

// One measured run: CPU of the whole process (the event thread with the camera in it, and the
// consumer) and of the consumer thread alone, minor page faults, frames.
struct CpuRun {
  double process_s = 0;
  double consumer_s = 0;
  long faults = 0;
  uint64_t frames = 0;
  double us_per_frame() const { return frames ? process_s * 1e6 / static_cast<double>(frames) : 0; }
  double faults_per_frame() const {
    return frames ? static_cast<double>(faults) / static_cast<double>(frames) : 0;
  }
};

CpuRun run_path(uint64_t frames) {
  CpuRun r;
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = open_unthrottled(&rec);
  if (!dev) return r;
  std::vector<uint8_t> buf(kBatch * kFrameLen);
  if (vxtof_cap_start(dev) &&
      vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), nullptr) ==
          static_cast<int32_t>(kBatch)) {
    const double p0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID), c0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
    const long f0 = minor_faults();
    while (r.frames < frames) {
      const int32_t n =
          vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
      if (n <= 0) break;
      r.frames += static_cast<uint64_t>(n);
    }
    r.process_s = cpu_s(CLOCK_PROCESS_CPUTIME_ID) - p0;
    r.consumer_s = cpu_s(CLOCK_THREAD_CPUTIME_ID) - c0;
    r.faults = minor_faults() - f0;
    vxtof_cap_stop(dev);
  }
  vxtof_dev_close(dev);
  return r;
}

// The baseline callback: counts the bytes of completed transfers and nothing else.
struct ByteCounter {
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t bytes = 0;
  static int callback(vxtof_ll_dev_t*, int32_t code, uint8_t*, int32_t len, void* arg) {
    auto* self = static_cast<ByteCounter*>(arg);
    if (code != 0) return 0;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->bytes += static_cast<uint64_t>(len);
    self->cond.notify_all();
    return 0;
  }
  uint64_t now() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
  bool wait_for(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return bytes >= target; });
  }
};

// Bytes of one frame on the wire, packet headers included.
uint64_t wire_bytes_per_frame() {
  vcam::StreamWriter w(kMaxPayload);
  std::vector<uint8_t> frame(kFrameLen), out;
  w.write_frame(vcam::FrameMeta{}, frame.data(), frame.size(), out);
  return out.size();
}

CpuRun run_ring(uint64_t frames) {
  CpuRun r;
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = open_unthrottled(&rec);
  if (!dev) return r;
  ByteCounter counter;
  const uint64_t per_frame = wire_bytes_per_frame();
  if (vxtof_ll_cap_start(&dev->session->usb, 0, ByteCounter::callback, &counter) &&
      counter.wait_for(kBatch * per_frame)) {
    // The stream may have run for a while before the start command was confirmed.
    const uint64_t from = counter.now();
    const double p0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    const long f0 = minor_faults();
    if (counter.wait_for(from + frames * per_frame)) r.frames = frames;
    r.process_s = cpu_s(CLOCK_PROCESS_CPUTIME_ID) - p0;
    r.faults = minor_faults() - f0;
  }
  vxtof_ll_cap_stop(&dev->session->usb);
  vxtof::ll_ring_wait_idle(dev->session->usb.priv, 2000);
  vxtof_dev_close(dev);
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      auto b = r.counters.find("bytes_per_second");
      if (b != r.counters.end()) bytes_per_s[name] = b->second.value;
      auto f = r.counters.find("frames/s");
      if (f != r.counters.end()) frames_per_s[name] = f->second.value;
    }
  }
  std::map<std::string, double> bytes_per_s;
  std::map<std::string, double> frames_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  vx_log_disable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // CPU attribution: the camera's own cost varies from run to run, so path and baseline runs
  // alternate and the median of the differences is quoted.
  std::vector<double> path_us, ring_us, lib_us, consumer_us, path_faults, ring_faults;
  for (int i = 0; i < kCpuRounds; ++i) {
    const CpuRun p = run_path(kCpuRoundFrames);
    const CpuRun r = run_ring(kCpuRoundFrames);
    if (!p.frames || !r.frames) continue;
    path_us.push_back(p.us_per_frame());
    ring_us.push_back(r.us_per_frame());
    lib_us.push_back(p.us_per_frame() - r.us_per_frame());
    consumer_us.push_back(p.consumer_s * 1e6 / static_cast<double>(p.frames));
    path_faults.push_back(p.faults_per_frame());
    ring_faults.push_back(r.faults_per_frame());
  }
  vcam::clear_bus();

  const double path_mbps = reporter.bytes_per_s["BM_CapturePath"] / 1e6;
  const double parser_us =
      g_parser_frames ? g_parser_cpu_s * 1e6 / static_cast<double>(g_parser_frames) : 0;
  std::printf("capture: %u-byte frames, %u per get_frames call, %zu-byte transfers\n", kFrameLen,
              kBatch, kPiece);
  std::printf("whole path: %.0f frames/s, %.1f MB/s = %.2f x USB 2.0 bulk (target >= 5)\n",
              reporter.frames_per_s["BM_CapturePath"], path_mbps, path_mbps / kUsb2BulkMBps);
  std::printf("frames lost: %u dropped, %u discarded, %u index gaps in %llu frames\n", g_dropped,
              g_discarded, g_index_gaps, static_cast<unsigned long long>(g_path_frames));
  std::printf("parser alone: %.0f frames/s, %.1f MB/s, %.1f us CPU/frame\n",
              reporter.frames_per_s["BM_ParserAlone"], reporter.bytes_per_s["BM_ParserAlone"] / 1e6,
              parser_us);
  std::printf(
      "CPU/frame (median of %zu alternating rounds of %llu frames): whole path %.1f us, camera + "
      "ring with a counting callback %.1f us, library above the ring %.1f us (consumer thread "
      "%.1f us); page faults/frame %.1f vs %.1f\n",
      lib_us.size(), static_cast<unsigned long long>(kCpuRoundFrames), median(path_us),
      median(ring_us), median(lib_us), median(consumer_us), median(path_faults),
      median(ring_faults));
  if (parser_us > 0)
    std::printf("library CPU/frame / parser alone: %.2f (target <= 3)\n",
                median(lib_us) / parser_us);
  return 0;
}
