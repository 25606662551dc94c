/* Library lifecycle, logging, path prefix and the library clock. */
#ifndef VXTOF_LOG_H
#define VXTOF_LOG_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Log levels; each is passed together with its three-letter tag. 5 silences a sink. */
enum {
  VX_LOG_TRC = 0, /* "TRC" */
  VX_LOG_DBG = 1, /* "DBG" */
  VX_LOG_INF = 2, /* "INF" */
  VX_LOG_WRN = 3, /* "WRN" */
  VX_LOG_ERR = 4, /* "ERR" */
  VX_LOG_OFF = 5
};

/* Wall-clock time with millisecond resolution: 32-bit seconds and microseconds. */
typedef struct vx_timeval_s {
  uint32_t tv_sec;
  uint32_t tv_usec;
} vx_timeval_t;

/* Receives the library's log messages in place of standard output: the level (VX_LOG_TRC to
 * VX_LOG_ERR) and the message text ("[function] message", with its own line end, no time stamp). */
typedef void (*vxtof_log_cb_t)(unsigned level, const char *text, void *user);

/* Writes one message to every sink whose threshold the level reaches. The format carries its own
 * line end. Any thread. */
VXTOF_API int vx_log(unsigned level, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Sets sink 0 (console), 1 (file) or 2 (reserved) to a threshold; for sink 1 opens the file
 * (name, or "vx.log" when none is open and no name is given). Returns 1, or 0 on failure. */
VXTOF_API int vx_log_enable(unsigned sink, unsigned level, const char *file_name);
/* Silences every sink and closes the log file. Returns the close result, 0 when none was open. */
VXTOF_API int vx_log_disable(void);

/* Routes the console sink to fn: messages that pass the console threshold go to fn (with user)
 * instead of standard output; the log file is unaffected. NULL removes it. Calls are serialised,
 * come from whichever thread logs, and none is made once this returns with another callback;
 * messages that fn itself logs are not passed to fn again. Any thread. */
VXTOF_API void vxtof_log_set_callback(vxtof_log_cb_t fn, void *user);

/* Starts the library: console at WRN (or at the level the environment variable VXTOF_LOG_LEVEL
 * names: trc, dbg, inf, wrn, err, off or 0-5), the log file (dated name when none given) at DBG,
 * the path prefix "./" and the shared colour map. May be called again. */
VXTOF_API void vxtof_init(const char *log_file_name);
/* Releases the colour map and silences and closes the log. */
VXTOF_API void vxtof_uninit(void);
/* Console and file thresholds and the USB library's message level for later device opens. */
VXTOF_API void vxtof_log_cfg(unsigned console_level, unsigned file_level, unsigned usb_level);
/* Maps a library level to the USB library's message level for contexts created afterwards. */
VXTOF_API void vxtof_ll_set_debug(unsigned level);
/* Sets the path prefix for data files and creates the directory it names. Returns 0 when the
 * directory exists or was created, -1 when it could not be created. */
VXTOF_API int vxtof_path_cfg(const char *path_prefix);
/* The path prefix as stored (read-only). */
VXTOF_API const char *vxtof_path_get(void);

/* The library clock: local wall time, seconds and microseconds, 1 ms resolution. tz is ignored;
 * returns 0. */
VXTOF_API int vx_gettimeofday(vx_timeval_t *tv, void *tz);

VXTOF_EXTERN_C_END

#endif
