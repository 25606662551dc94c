// The library clock: the wall clock unless a test put another one in its place.
#include "base/clock.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<vxtof::ClockFn> g_clock{nullptr};

void wall_clock(vx_timeval_t* tv) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = static_cast<uint32_t>(ts.tv_sec);
  tv->tv_usec = static_cast<uint32_t>(ts.tv_nsec / 1000000) * 1000u;
}

void read_clock(vx_timeval_t* tv) {
  vxtof::ClockFn fn = g_clock.load();
  (fn ? fn : wall_clock)(tv);
}

}  // namespace

namespace vxtof {

void set_clock(ClockFn fn) { g_clock.store(fn); }

uint64_t clock_ms() {
  vx_timeval_t tv{};
  read_clock(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + tv.tv_usec / 1000u;
}

}  // namespace vxtof

extern "C" {

int vx_gettimeofday(vx_timeval_t* tv, void* /*tz*/) {
  if (tv) read_clock(tv);
  return 0;
}

}  // extern "C"
