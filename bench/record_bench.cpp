// Recording cost: CPU per frame of vxtof_rec_write (raw and zstd) against a memcpy of the same
// bytes, as a share of one core at the camera's frame rate; zstd's ratio and speed on the virtual
// camera's frames; and the time to seek to and read a random frame in recordings of 1,000 and
// 100,000 frames. Files go to $TMPDIR (or /tmp) and are removed; writes land in the page cache,
// so the figures are the host's CPU cost, not a disk's speed.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>
#include <vxtof/vxtof.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "record/reader.h"
#include "record/writer.h"
#include "vcam/vcam.h"

namespace {

constexpr double kCameraFps = 30.0;     // the camera's full rate
constexpr uint32_t kRotateFrames = 64;  // a new file every so many frames keeps /tmp small

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string tmp_path(const char* name) {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/vxtof-bench-" + std::to_string(getpid()) + "-" +
         name + ".vxr";
}

// Frames of the default virtual camera and an open device for the recorder.
struct Session {
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = nullptr;
  std::vector<std::vector<uint8_t>> frames;
  vxtof_frame_info_t info{};

  Session() {
    vxtof_init(nullptr);
    vxtof_log_cfg(VX_LOG_OFF, VX_LOG_OFF, 0);
    std::string err;
    vcam::configure("fps=max", &err);
    dev = vxtof_dev_open(&rec);
    if (!dev) return;
    std::vector<uint8_t> raw(4 << 20);
    vxtof_cap_start(dev);
    while (frames.size() < 8) {
      if (vxtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info) != 1) break;
      frames.emplace_back(raw.begin(), raw.begin() + info.frame_size);
    }
    vxtof_cap_stop(dev);
  }
  ~Session() {
    if (dev) vxtof_dev_close(dev);
    vxtof_uninit();
  }
};

Session& session() {
  static Session s;
  return s;
}

void record_frames(benchmark::State& state, uint32_t flags) {
  Session& s = session();
  if (!s.dev || s.frames.empty()) {
    state.SkipWithError("no virtual camera");
    return;
  }
  const std::string path = tmp_path(flags ? "z" : "raw");
  vxtof_rec_t* rec = nullptr;
  uint32_t in_file = 0;
  double cpu = 0;
  uint64_t in = 0, stored = 0;
  size_t k = 0;
  for (auto _ : state) {
    if (!rec || in_file == kRotateFrames) {
      state.PauseTiming();
      vxtof_rec_stats_t st{};
      if (rec) {
        vxtof_rec_get_stats(rec, &st);
        in += st.bytes_in;
        stored += st.bytes_stored;
        vxtof_rec_close(rec);
      }
      rec = vxtof_rec_open(s.dev, path.c_str(), flags);
      in_file = 0;
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& f = s.frames[k++ % s.frames.size()];
    const double t0 = thread_cpu_s();
    benchmark::DoNotOptimize(vxtof_rec_write(rec, f.data(), uint32_t(f.size()), &s.info));
    cpu += thread_cpu_s() - t0;
    ++in_file;
  }
  vxtof_rec_stats_t st{};
  vxtof_rec_get_stats(rec, &st);
  in += st.bytes_in;
  stored += st.bytes_stored;
  vxtof_rec_close(rec);
  std::remove(path.c_str());

  // Baseline: copying the same bytes once.
  std::vector<uint8_t> dst(s.frames[0].size());
  const double m0 = thread_cpu_s();
  for (int i = 0; i < 200; ++i) {
    std::memcpy(dst.data(), s.frames[size_t(i) % s.frames.size()].data(), dst.size());
    benchmark::ClobberMemory();
  }
  const double memcpy_s = (thread_cpu_s() - m0) / 200;

  const double per_frame = cpu / double(state.iterations());
  state.counters["cpu_us_per_frame"] = per_frame * 1e6;
  state.counters["core_pct_at_30fps"] = per_frame * kCameraFps * 100.0;
  state.counters["x_memcpy"] = per_frame / memcpy_s;
  state.counters["ratio"] = stored ? double(in) / double(stored) : 0;
  state.counters["MB_per_s"] = double(s.frames[0].size()) / per_frame / 1e6;
  state.SetBytesProcessed(int64_t(in));
}

void BM_RecordRaw(benchmark::State& state) { record_frames(state, 0); }
void BM_RecordZstd(benchmark::State& state) { record_frames(state, VXTOF_REC_COMPRESS); }
BENCHMARK(BM_RecordRaw)->Iterations(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordZstd)->Iterations(256)->Unit(benchmark::kMicrosecond);

// Reading frames back: raw, and decompressing zstd.
void read_frames(benchmark::State& state, int level) {
  Session& s = session();
  if (s.frames.empty()) {
    state.SkipWithError("no virtual camera");
    return;
  }
  const std::string path = tmp_path(level ? "rz" : "rr");
  {
    vxtof::record::Writer w;
    std::string err;
    w.open(path, vxtof::record::CameraMeta{}, {}, level, 0, 0, &err);
    for (size_t i = 0; i < 32; ++i) {
      w.write({}, s.frames[i % s.frames.size()].data(), uint32_t(s.frames[0].size()), &err);
    }
    w.close(&err);
  }
  vxtof::record::Reader r;
  std::string err, note;
  r.open(path, &err, &note);
  std::vector<uint8_t> out;
  vxtof::record::FrameHeader h{};
  uint32_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r.read(k++ % r.count(), &h, &out, &err));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.frames[0].size()));
  std::remove(path.c_str());
}
void BM_ReadRaw(benchmark::State& state) { read_frames(state, 0); }
void BM_ReadZstd(benchmark::State& state) { read_frames(state, 1); }
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadZstd)->Unit(benchmark::kMicrosecond);

// Seek and read of a random frame: the index makes it one lookup whatever the file's length.
// Small frames keep the 100,000-frame file at a few MB.
void BM_SeekRandomFrame(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  const std::string path = tmp_path(("seek" + std::to_string(n)).c_str());
  std::vector<uint8_t> frame(64, 0x5A);
  {
    vxtof::record::Writer w;
    std::string err;
    w.open(path, vxtof::record::CameraMeta{}, {}, 0, 0, 0, &err);
    vxtof::record::FrameFields f;
    for (uint32_t i = 0; i < n; ++i) {
      f.host_time_ns = i;
      w.write(f, frame.data(), uint32_t(frame.size()), &err);
    }
    w.close(&err);
  }
  vxtof_play_t* p = vxtof_play_open(path.c_str());
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(frame.size());
  for (auto _ : state) {
    vxtof_play_seek(p, rng() % n);
    benchmark::DoNotOptimize(vxtof_play_read(p, buf.data(), uint32_t(buf.size()), nullptr));
  }
  vxtof_play_close(p);
  std::remove(path.c_str());
}
BENCHMARK(BM_SeekRandomFrame)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
