// Internal side of the logger: the test sink and the replaceable clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <vxtof/log.h>

namespace vxtof {

// Receives every message as it is formatted (level, tag, message text without the time stamp),
// whatever the sink thresholds are. Tests use it to read what the library logs. Pass an empty
// function to remove it.
using LogSink = std::function<void(unsigned level, const char* tag, const std::string& text)>;
void set_log_sink(LogSink sink);

// The clock behind vx_gettimeofday and every time-out of the library. Tests may replace it (for
// example with a clock that runs faster); pass nullptr to restore the wall clock.
using ClockFn = void (*)(vx_timeval_t* tv);
void set_clock(ClockFn fn);

// Milliseconds on the library clock, for deadlines.
uint64_t clock_ms();

// Builds a path below the prefix: the prefix (with '\' read as '/') followed by name.
std::string prefixed_path(const char* name);

}  // namespace vxtof

// Logging helpers: the message starts with "[function] " as every library message does.
#define VX_TRC(fmt, ...) vx_log(VX_LOG_TRC, "TRC", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_DBG(fmt, ...) vx_log(VX_LOG_DBG, "DBG", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_INF(fmt, ...) vx_log(VX_LOG_INF, "INF", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_WRN(fmt, ...) vx_log(VX_LOG_WRN, "WRN", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_ERR(fmt, ...) vx_log(VX_LOG_ERR, "ERR", "[%s] " fmt, __func__, ##__VA_ARGS__)
