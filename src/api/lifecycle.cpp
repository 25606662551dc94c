// Library start and stop, log configuration and the path prefix for data files.
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "output/cmap.h"
#include "usb/ll_level.h"

namespace {

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int make_directory(const char* path) { return ::mkdir(path, 0777) == 0 ? 0 : -1; }

// The console level VXTOF_LOG_LEVEL names (a tag in either case, or 0-5); -1 for anything else.
int level_from_text(const char* text) {
  static const char* const kNames[] = {"trc", "dbg", "inf", "wrn", "err", "off"};
  for (int i = 0; i <= VX_LOG_OFF; ++i) {
    if (strcasecmp(text, kNames[i]) == 0) return i;
    if (text[0] == '0' + i && text[1] == '\0') return i;
  }
  return -1;
}

}  // namespace

extern "C" {

void vxtof_init(const char* log_file_name) {
  const char* env_level = std::getenv("VXTOF_LOG_LEVEL");
  const int console_level = env_level ? level_from_text(env_level) : -1;
  vx_log_enable(0, console_level >= 0 ? static_cast<unsigned>(console_level) : unsigned(VX_LOG_WRN),
                nullptr);

  std::memset(vxtof::path_prefix_buffer(), 0, vxtof::kPathPrefixSize);
  std::memcpy(vxtof::path_prefix_buffer(), "./", 2);

  char dated_name[64];
  if (!log_file_name) {
    vx_timeval_t tv{};
    vx_gettimeofday(&tv, nullptr);
    const time_t secs = static_cast<time_t>(tv.tv_sec);
    tm local{};
    localtime_r(&secs, &local);
    std::snprintf(dated_name, sizeof dated_name, "vxtof_%04u%02u%02u.log",
                  static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
    log_file_name = dated_name;
    // A name built here is a new name on every call, wherever the buffer happens to sit.
    vxtof::forget_log_file_name();
  }
  vx_log_enable(1, VX_LOG_DBG, log_file_name);

  vx_log(VX_LOG_INF, "INF", "[%s]  --- %s %s(compile at %s %s) log start -----\n", "vxtof_init",
         "VXTOF", "v1.20", __DATE__, __TIME__);
  if (env_level && console_level < 0)
    vx_log(VX_LOG_WRN, "WRN",
           "[%s] ignoring VXTOF_LOG_LEVEL=%s (trc, dbg, inf, wrn, err, off or 0-5)\n", "vxtof_init",
           env_level);

  vxtof_ll_init();

  vx_cmap_t* map = vxtof::shared_cmap();
  vx_cmap_uninit(map);
  vx_cmap_init(map, vxtof::kSharedCmapEntries);
}

void vxtof_uninit(void) {
  vx_log(VX_LOG_DBG, "DBG", "[%s] ----- AL log END ----\n\n", "vxtof_uninit");
  vx_cmap_uninit(vxtof::shared_cmap());
  vx_log_disable();
  vxtof_ll_uninit();
}

void vxtof_log_cfg(unsigned console_level, unsigned file_level, unsigned usb_level) {
  vx_log_enable(0, console_level, nullptr);
  vx_log_enable(1, file_level, nullptr);
  vxtof_ll_set_debug(usb_level);
}

int vxtof_path_cfg(const char* path_prefix) {
  char* prefix = vxtof::path_prefix_buffer();
  // memmove: the caller may hand back the buffer that vxtof_path_get returned.
  const char* src = path_prefix ? path_prefix : "";
  const size_t keep = strnlen(src, vxtof::kPathPrefixSize - 1);
  std::memmove(prefix, src, keep);
  std::memset(prefix + keep, 0, vxtof::kPathPrefixSize - keep);
  vx_log(VX_LOG_DBG, "DBG", "[%s] PATH_PREIFX: %s\n", "vxtof_path_cfg", prefix);

  // The directory is the prefix without its final character (the trailing separator).
  char dir[vxtof::kPathPrefixSize] = {};
  const size_t len = std::strlen(prefix);
  if (len > 0) std::memcpy(dir, prefix, len - 1);
  size_t dir_len = std::strlen(dir);
  if (dir_len > 0 && (dir[dir_len - 1] == '/' || dir[dir_len - 1] == '\\')) dir[--dir_len] = '\0';

  // Create each parent on the way; both separators count, and each becomes '/'.
  for (size_t i = 0; i < dir_len; ++i) {
    if (dir[i] != '/' && dir[i] != '\\') continue;
    dir[i] = '\0';
    if (!exists(dir)) (void)make_directory(dir);
    dir[i] = '/';
  }
  if (is_directory(dir)) return 0;
  return make_directory(dir);
}

const char* vxtof_path_get(void) { return vxtof::path_prefix_buffer(); }

}  // extern "C"
