// The library clock: one replaceable time source behind vx_gettimeofday and every time-out.
#pragma once

#include <vxtof/log.h>

#include <cstdint>

namespace vxtof {

// The clock behind vx_gettimeofday and every time-out of the library. Tests may replace it (for
// example with a clock that runs faster); pass nullptr to restore the wall clock.
using ClockFn = void (*)(vx_timeval_t* tv);
void set_clock(ClockFn fn);

// Milliseconds on the library clock, for deadlines.
uint64_t clock_ms();

}  // namespace vxtof
