// Internal side of the logger: the test sink and the replaceable clock.
#pragma once

#include <vxtof/log.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vxtof {

// Receives every message as it is formatted (level, tag, and the caller's message text: what
// follows the time stamp and the "[TAG] " on a log line), whatever the sink thresholds are. Tests
// use it to read what the library logs. Calls are serialised (messages from several threads
// arrive one at a time), and none is made once set_log_sink has returned with another sink. Pass
// an empty function to remove it.
using LogSink = std::function<void(unsigned level, const char* tag, const std::string& text)>;
void set_log_sink(LogSink sink);

// The clock behind vx_gettimeofday and every time-out of the library. Tests may replace it (for
// example with a clock that runs faster); pass nullptr to restore the wall clock.
using ClockFn = void (*)(vx_timeval_t* tv);
void set_clock(ClockFn fn);

// Milliseconds on the library clock, for deadlines.
uint64_t clock_ms();

// Makes the next vx_log_enable for the file sink open its name afresh even when the same buffer
// is passed again (vxtof_init builds its dated name in the same place each time).
void forget_log_file_name();

// The process-wide path prefix buffer (256 bytes, NUL-terminated), for device records.
char* path_prefix_buffer();

// Builds a path below the prefix: the prefix (with '\' read as '/') followed by name.
std::string prefixed_path(const char* name);

}  // namespace vxtof

// Logging helpers: the message starts with "[function] " as every library message does.
#define VX_TRC(fmt, ...) vx_log(VX_LOG_TRC, "TRC", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_DBG(fmt, ...) vx_log(VX_LOG_DBG, "DBG", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_INF(fmt, ...) vx_log(VX_LOG_INF, "INF", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_WRN(fmt, ...) vx_log(VX_LOG_WRN, "WRN", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_ERR(fmt, ...) vx_log(VX_LOG_ERR, "ERR", "[%s] " fmt, __func__, ##__VA_ARGS__)
