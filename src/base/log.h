// Internal side of the logger: the test sink and the logging macros.
#pragma once

#include <vxtof/log.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/path.h"

namespace vxtof {

// Receives every message as it is formatted (level, tag, and the caller's message text: what
// follows the time stamp and the "[TAG] " on a log line), whatever the sink thresholds are. Tests
// use it to read what the library logs. Calls are serialised (messages from several threads
// arrive one at a time), and none is made once set_log_sink has returned with another sink. Pass
// an empty function to remove it.
using LogSink = std::function<void(unsigned level, const char* tag, const std::string& text)>;
void set_log_sink(LogSink sink);

// Makes the next vx_log_enable for the file sink open its name afresh even when the same buffer
// is passed again (vxtof_init builds its dated name in the same place each time).
void forget_log_file_name();

}  // namespace vxtof

// Logging helpers: the message starts with "[function] " as every library message does.
#define VX_TRC(fmt, ...) vx_log(VX_LOG_TRC, "TRC", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_DBG(fmt, ...) vx_log(VX_LOG_DBG, "DBG", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_INF(fmt, ...) vx_log(VX_LOG_INF, "INF", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_WRN(fmt, ...) vx_log(VX_LOG_WRN, "WRN", "[%s] " fmt, __func__, ##__VA_ARGS__)
#define VX_ERR(fmt, ...) vx_log(VX_LOG_ERR, "ERR", "[%s] " fmt, __func__, ##__VA_ARGS__)
