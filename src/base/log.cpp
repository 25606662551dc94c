// The logger: console and file sinks, and the test sink.
#include "base/log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr unsigned kSinkCount = 3;

struct LoggerState {
  // Thresholds of the console, the file and the reserved sink.
  std::atomic<unsigned> threshold[kSinkCount] = {VX_LOG_WRN, VX_LOG_DBG, VX_LOG_OFF};
  // Guards the file handle and keeps one message's pieces together on every sink.
  std::mutex write_mutex;
  FILE* file = nullptr;
  // The name last given for the file sink: its address (compared by identity) and its text, so
  // that another name placed at a reused address is not taken for the same one.
  const char* last_name = nullptr;
  std::string last_name_text;
  // The test sink is called under this lock, so that sinks need no lock of their own and none
  // runs after set_log_sink has replaced it; recursive so that a sink may log.
  std::recursive_mutex sink_mutex;
  vxtof::LogSink sink;
  std::atomic<bool> has_sink{false};
  // The application's callback, which takes the console's place; same locking as the test sink.
  std::recursive_mutex callback_mutex;
  vxtof_log_cb_t callback = nullptr;
  void* callback_user = nullptr;
  std::atomic<bool> has_callback{false};
};

// Set while this thread is inside the application's callback: what it logs goes to the console.
thread_local bool t_in_callback = false;

LoggerState& state() {
  static LoggerState s;
  return s;
}

std::string format_message(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

namespace vxtof {

void set_log_sink(LogSink sink) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.sink_mutex);
  s.has_sink.store(static_cast<bool>(sink));
  s.sink = std::move(sink);
}

}  // namespace vxtof

extern "C" {

int vx_log(unsigned level, const char* tag, const char* format, ...) {
  auto& s = state();
  const bool to_sink = s.has_sink.load();
  const bool to_console = level >= s.threshold[0].load();
  const bool to_file = level >= s.threshold[1].load();
  if (!to_console && !to_file && !to_sink) return 0;
  if (!tag) tag = "";
  if (!format) format = "";

  va_list args;
  va_start(args, format);
  std::string text = format_message(format, args);
  va_end(args);

  bool console_done = false;
  if (to_console && s.has_callback.load() && !t_in_callback) {
    std::lock_guard<std::recursive_mutex> lock(s.callback_mutex);
    if (s.callback) {
      t_in_callback = true;
      s.callback(level, text.c_str(), s.callback_user);
      t_in_callback = false;
      console_done = true;
    }
  }

  if ((to_console && !console_done) || to_file) {
    vx_timeval_t tv{};
    vx_gettimeofday(&tv, nullptr);
    time_t secs = static_cast<time_t>(tv.tv_sec);
    tm local{};
    localtime_r(&secs, &local);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u.%03u[%u]",
                  static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(tv.tv_usec / 1000u),
                  static_cast<unsigned>(syscall(SYS_gettid)));
    std::lock_guard<std::mutex> lock(s.write_mutex);
    if (to_console && !console_done) {
      std::fprintf(stdout, "%s[%s] ", stamp, tag);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    if (to_file && s.file) {
      std::fprintf(s.file, "%s[%s] ", stamp, tag);
      std::fwrite(text.data(), 1, text.size(), s.file);
      std::fflush(s.file);
    }
  }
  if (to_sink) {
    std::lock_guard<std::recursive_mutex> lock(s.sink_mutex);
    if (s.sink) s.sink(level, tag, text);
  }
  return 0;
}

void vxtof_log_set_callback(vxtof_log_cb_t fn, void* user) {
  auto& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.callback_mutex);
  s.callback = fn;
  s.callback_user = user;
  s.has_callback.store(fn != nullptr);
}

int vx_log_enable(unsigned sink, unsigned level, const char* file_name) {
  auto& s = state();
  if (sink >= kSinkCount) return 0;
  s.threshold[sink].store(level);
  if (sink != 1) return 1;

  {
    std::lock_guard<std::mutex> lock(s.write_mutex);
    if (!file_name) {
      if (s.file) return 1;
      file_name = "vx.log";
    }
    if (s.file) {
      if (file_name == s.last_name && s.last_name_text == file_name) return 1;
      std::fclose(s.file);
      s.file = nullptr;
    }
    s.last_name = file_name;
    s.last_name_text = file_name;
    s.file = std::fopen(file_name, "ab");
    if (s.file) return 1;
  }
  // Reported through the other sinks (the console or the application's callback), not stderr.
  vx_log(VX_LOG_ERR, "ERR", "[%s] cannot open file %s for write\n", "vx_log_enable", file_name);
  return 0;
}

int vx_log_disable(void) {
  auto& s = state();
  for (auto& t : s.threshold) t.store(VX_LOG_OFF);
  std::lock_guard<std::mutex> lock(s.write_mutex);
  int result = 0;
  if (s.file) {
    result = std::fclose(s.file);
    s.file = nullptr;
  }
  s.last_name = nullptr;
  s.last_name_text.clear();
  return result;
}

}  // extern "C"

namespace vxtof {

void forget_log_file_name() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.write_mutex);
  s.last_name = nullptr;
  s.last_name_text.clear();
}

}  // namespace vxtof
