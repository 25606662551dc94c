/* Recordings: raw frames of a session with their information and host time stamps, the camera's
 * identity, sensor configuration and calibration package, in one seekable file (.vxr; layout in
 * README, "Recording"). A recording replays as a camera on the virtual bus
 * (VXTOF_VCAM=replay=FILE) and its frames decode as they did live. */
#ifndef VXTOF_RECORD_H
#define VXTOF_RECORD_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

typedef struct vxtof_rec_s vxtof_rec_t;
typedef struct vxtof_play_s vxtof_play_t;

/* Flags of vxtof_rec_open. */
enum { VXTOF_REC_COMPRESS = 1 /* zstd per frame, where it makes the frame smaller */ };

/* Counters of a recording in progress. */
typedef struct vxtof_rec_stats_s {
  uint32_t frames;        /* frames written */
  uint32_t failed;        /* frames refused or lost to a write error */
  uint64_t bytes_in;      /* frame bytes given */
  uint64_t bytes_stored;  /* bytes the frames take in the file (compressed or not) */
  uint64_t bytes_written; /* file bytes written so far */
} vxtof_rec_stats_t;

/* Creates (or replaces) path and writes the camera's identity, sensor configuration and
 * calibration package into it. The package is read from the camera as the library does at open
 * (a short capture in the camera's data-upload mode, the frame callbacks held back meanwhile),
 * so dev must be open and not capturing. Returns the recording, or none with an error message.
 * Application thread. */
VXTOF_API vxtof_rec_t *vxtof_rec_open(vxtof_dev_t *dev, const char *path, uint32_t flags);
/* Appends one frame as delivered by the capture calls (data, len bytes, its information, and its
 * meta record from vxtof_cap_get_frames_meta, or none: the host time is then taken now). Call it
 * right after the frame was delivered: the frame header's temperatures are taken then. Returns 1,
 * or 0 on failure (after a write error every later frame fails and the file keeps the frames
 * before). One thread at a time per recording. */
VXTOF_API int vxtof_rec_write_meta(vxtof_rec_t *rec, const uint8_t *data, uint32_t len,
                                   const vxtof_frame_info_t *info,
                                   const vxtof_frame_meta_t *meta);
/* vxtof_rec_write_meta without a meta record. */
VXTOF_API int vxtof_rec_write(vxtof_rec_t *rec, const uint8_t *data, uint32_t len,
                              const vxtof_frame_info_t *info);
/* vxtof_rec_write_meta for the frame given to the frame-ready callback (its meta record is taken
 * from the library); call it inside the callback. */
VXTOF_API int vxtof_rec_write_frame(vxtof_rec_t *rec, const vxtof_frame_t *frame);
/* Copies the counters into *stats. Returns 1, 0 without a recording. */
VXTOF_API int vxtof_rec_get_stats(const vxtof_rec_t *rec, vxtof_rec_stats_t *stats);
/* Writes the index, closes the file and releases the recording (none: nothing). Returns 1, or 0
 * when a write failed (the whole frames before the failure stay readable). */
VXTOF_API int vxtof_rec_close(vxtof_rec_t *rec);

/* What a recording says about itself. */
typedef struct vxtof_play_info_s {
  uint16_t version;
  uint8_t compressed; /* frames were written with compression */
  uint8_t recovered;  /* the index was missing or damaged and was rebuilt by scanning */
  uint32_t frame_count;
  uint64_t start_time_ns; /* host wall clock (ns since the Unix epoch) at vxtof_rec_open */
  uint64_t start_mono_ns; /* host monotonic clock at the same moment */
  uint64_t first_time_ns; /* host time of the first and the last frame (0 without frames) */
  uint64_t last_time_ns;
  uint64_t file_size;
  uint32_t calib_size; /* bytes of the calibration package (0: none recorded) */
  char product[32];
  char ident2[32];
  uint8_t ident5[32];
  uint8_t ident6[8];
  uint8_t ident5_len;
  uint8_t ident6_len;
  uint8_t usb_speed;
  uint8_t imaging_mode;
  uint16_t part_type;
  uint16_t part_version;
  uint16_t chip_id;
  uint16_t wafer_id;
  uint16_t firmware_version; /* 0 when not known */
  uint16_t reserved;
  int32_t mod_freq_khz;
  int32_t mod_freq_index;
  int32_t integration_time_3d_us;
  int32_t integration_time_2d_us;
} vxtof_play_info_t;

/* One recorded frame's description. */
typedef struct vxtof_play_frame_s {
  vxtof_frame_info_t frame_info; /* as delivered at record time */
  uint64_t host_time_ns;         /* host monotonic clock when it arrived (wall clock: add
                                    start_time_ns - start_mono_ns of the recording) */
  uint32_t sequence;             /* its number in the recording, from 0 */
  uint32_t camera_counter;       /* the camera's own frame counter */
  uint16_t temp_chip;            /* the frame header's temperature words */
  uint16_t temp_illum;
  uint32_t stored_size; /* bytes it takes in the file */
} vxtof_play_frame_t;

/* Opens a recording for reading. A file cut short (no index) is scanned and every whole frame
 * before the cut is kept (info.recovered). Returns none with an error message when the file is
 * not a recording or its header or calibration package is damaged. */
VXTOF_API vxtof_play_t *vxtof_play_open(const char *path);
/* Number of frames (0 without a recording). */
VXTOF_API uint32_t vxtof_play_count(const vxtof_play_t *play);
/* Makes frame index the next one read. Returns 1, or 0 when there is no such frame. */
VXTOF_API int vxtof_play_seek(vxtof_play_t *play, uint32_t index);
/* Reads the next frame into buffer (size bytes) and its description into *frame (if given), then
 * moves to the frame after it. Returns the frame's length, 0 at the end, -1 on bad arguments or
 * a buffer too small (nothing read, the position stays), -2 when the frame is damaged (the
 * position moves past it). */
VXTOF_API int32_t vxtof_play_read(vxtof_play_t *play, uint8_t *buffer, uint32_t size,
                                  vxtof_play_frame_t *frame);
/* Fills *info. Returns 1, 0 without a recording. */
VXTOF_API int vxtof_play_info(const vxtof_play_t *play, vxtof_play_info_t *info);
/* Copies the recorded calibration package into buffer (if it fits). Returns its size. */
VXTOF_API uint32_t vxtof_play_calib(const vxtof_play_t *play, uint8_t *buffer, uint32_t size);
/* Distance (kind VXTOF_DECODE_DISTANCE) or gray (VXTOF_DECODE_GRAY) image of a played frame on an
 * open device, the recording's replayed camera as a rule: the frame's header goes through the
 * driver as on arrival (its temperatures), then the frame is decoded as vxtof_frame_get_distance
 * does. Returns the floats written, 0 on failure. Caller's thread; one decode at a time. */
VXTOF_API uint32_t vxtof_play_decode(vxtof_dev_t *dev, int kind, float *dst, uint32_t dst_len,
                                     const uint8_t *raw, uint32_t raw_len,
                                     const vxtof_play_frame_t *frame);
/* Closes the recording (none: nothing). */
VXTOF_API void vxtof_play_close(vxtof_play_t *play);

VXTOF_EXTERN_C_END

#endif
