// Capture soak run: a long stream of 320 x 240 distance frames from the unthrottled virtual camera
// through vxtof_cap_get_frames, checking that no frame is lost and that memory stays flat.
// Not part of the test suite; run by hand: capture_soak [frames] (default 100000).
#include <unistd.h>
#include <vxtof/vxtof.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/session.h"
#include "vcam/vcam.h"

namespace {

constexpr uint32_t kFrameLen = 320 * 240 * 2 * 4;
constexpr uint32_t kBatch = 8;
constexpr long kMaxGrowthKiB = 16 * 1024;  // what "flat" allows for allocator noise

long rss_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  vx_log_disable();
  vcam::clear_bus();
  vcam::CameraConfig c;
  c.fps = 0;
  c.scene.noise = 0;
  vcam::attach(c);
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = vxtof_dev_open(&rec);
  if (!dev || !vxtof_cap_start(dev)) {
    std::fprintf(stderr, "capture_soak: no capture\n");
    if (dev) vxtof_dev_close(dev);
    return 2;
  }
  std::vector<uint8_t> buf(kBatch * kFrameLen);
  // Counted from the first delivered batch on: frames that arrive before the start command is
  // confirmed are not the consumer's to keep up with.
  vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
  vx_stream_state_t st0{};
  vx_stream_get_state(dev->session->stream, &st0);
  uint64_t frames = 0, short_calls = 0, gaps = 0;
  long rss_base = -1, rss_max = 0;
  int next_idx = -1;
  while (frames < total) {
    vxtof_frame_info_t first{};
    const int32_t n =
        vxtof_cap_get_frames(dev, kBatch, buf.data(), static_cast<uint32_t>(buf.size()), &first);
    if (n < 0) {
      std::fprintf(stderr, "capture_soak: get_frames returned %d (%s) after %llu frames\n", n,
                   vxtof_error_name(n), static_cast<unsigned long long>(frames));
      break;
    }
    if (n != static_cast<int32_t>(kBatch)) ++short_calls;
    if (n > 0) {
      if (next_idx >= 0 && first.frame_idx != static_cast<uint16_t>(next_idx)) ++gaps;
      next_idx = static_cast<uint16_t>(first.frame_idx + n);
    }
    frames += static_cast<uint64_t>(n);
    // The baseline is taken once everything is allocated and warm.
    if (rss_base < 0 && frames >= total / 10) rss_base = rss_kib();
    if (rss_base >= 0 && rss_kib() > rss_max) rss_max = rss_kib();
    if (frames % 10000 < static_cast<uint64_t>(n)) {
      std::printf("%llu frames, rss %ld KiB\n", static_cast<unsigned long long>(frames), rss_kib());
      std::fflush(stdout);
    }
  }
  vx_stream_state_t st{};
  vx_stream_get_state(dev->session->stream, &st);
  const uint64_t sent = vcam::cameras().empty() ? 0 : vcam::cameras()[0].frames_sent();
  vxtof_cap_stop(dev);
  vxtof_dev_close(dev);

  const long growth = rss_base >= 0 ? rss_max - rss_base : 0;
  std::printf("frames delivered %llu (camera sent %llu), short calls %llu, index gaps %llu\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(short_calls), static_cast<unsigned long long>(gaps));
  st.frames_completed -= st0.frames_completed;
  st.frames_discarded -= st0.frames_discarded;
  st.frames_dropped -= st0.frames_dropped;
  st.bytes_discarded -= st0.bytes_discarded;
  std::printf(
      "parser since the first batch: %u completed, %u discarded, %u dropped (list full), %u bytes "
      "skipped\n",
      st.frames_completed, st.frames_discarded, st.frames_dropped, st.bytes_discarded);
  std::printf("rss: %ld KiB after warm-up, %ld KiB at most, growth %ld KiB (limit %ld)\n", rss_base,
              rss_max, growth, kMaxGrowthKiB);
  const bool ok = frames >= total && gaps == 0 && st.frames_discarded == 0 &&
                  st.frames_dropped == 0 && growth <= kMaxGrowthKiB;
  std::printf("%s\n", ok ? "PASS: no frame lost, memory flat" : "FAIL");
  return ok ? 0 : 1;
}
