/* The records shared by the whole public interface: device and frame records, USB device record,
 * parameter item, stream frame header and counters, and the driver table. */
#ifndef VXTOF_RECORDS_H
#define VXTOF_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <vxtof/export.h>

VXTOF_EXTERN_C_BEGIN

/* Internal records, seen from outside only through pointers. */
typedef struct vxtof_session_s vxtof_session_t;
typedef struct vxtof_ll_priv_s vxtof_ll_priv_t;
typedef struct vx_stream_s vx_stream_t;
/* Lens parameters of one image size; defined in <vxtof/lens.h>. */
typedef struct vx_calib_len_param_s vx_calib_len_param_t;

/* A camera's USB location; also the first member of every session. */
typedef struct vxtof_ll_dev_s {
  vxtof_ll_priv_t *priv; /* USB private block, absent until the first open */
  uint8_t bus;
  uint8_t port;
  uint8_t address;
  uint8_t speed; /* 0 unknown, 1 low, 2 full, 3 high, 4 super */
  uint8_t has_location; /* 1 when bus and port name a particular camera */
} vxtof_ll_dev_t;

/* Calibration file names of one slot; both buffers are 256 bytes, owned by the device. */
typedef struct vxtof_calib_names_s {
  char *dist_img_name;
  char *param_name;
} vxtof_calib_names_t;

/* The public device record. */
typedef struct vxtof_dev_s {
  vxtof_session_t *session; /* none when the device is not open */
  uint8_t bus;
  uint8_t port;
  uint8_t address;
  uint8_t speed;
  char product[32];  /* parameter 3; its second '-' field selects the driver */
  char ident2[32];   /* parameter 2 */
  uint8_t ident5[32]; /* parameter 5 */
  uint8_t ident6[8];  /* parameter 6, at most 8 bytes */
  char *path_prefix;  /* the process-wide path prefix, set at open */
  vxtof_calib_names_t calib_names[2];
  uint8_t has_location;
  uint8_t lib_owned; /* close releases the record itself */
  uint8_t busy;      /* 1 while at least one public call works on this device */
} vxtof_dev_t;

/* Information of one frame, filled by the driver. */
typedef struct vxtof_frame_info_s {
  uint32_t frame_size;
  uint16_t frame_format;
  uint16_t frame_idx;
  uint32_t width;
  uint32_t height;
  uint8_t bytes_per_pixel;
  uint8_t reserved;
  uint16_t reserved2;
} vxtof_frame_info_t;

/* The frame handed to the frame-ready callback; valid only during the call. */
typedef struct vxtof_frame_s {
  vxtof_frame_info_t frame_info;
  uint8_t *frame_data;
} vxtof_frame_t;

/* Host-side facts about one delivered frame. */
typedef struct vxtof_frame_meta_s {
  uint64_t host_time_ns;   /* CLOCK_MONOTONIC when the frame's last byte arrived */
  uint32_t camera_counter; /* the camera's own frame index from the frame header */
  uint32_t sequence;       /* frames this session delivered before this one */
} vxtof_frame_meta_t;

/* A camera parameter: id, number of valid value bytes, value (little-endian for numbers). */
typedef struct vxtof_param_item_s {
  uint32_t param_id;
  uint8_t param_val_len;
  uint8_t param_val[18];
} vxtof_param_item_t;

/* Parameter ids that the library uses. */
enum {
  PARAM_MODE = 0,
  PARAM_IDENT2 = 2,
  PARAM_PRODUCT = 3,
  PARAM_IDENT5 = 5,
  PARAM_IDENT6 = 6,
  PARAM_CHIP_INFO = 7,
  PARAM_CALIB_INFO = 8,
  PARAM_IMAGING_MODE = 10,
  PARAM_12 = 12,
  PARAM_INTEG_TIME = 13,
  PARAM_TEMPERATURE = 15,
  PARAM_SYNC = 17
};

/* Header of one frame as the stream parser keeps it (five 32-bit words). */
typedef struct vx_frame_hdr_s {
  uint32_t frame_len;
  uint16_t frame_idx;
  uint16_t frame_format;
  uint16_t width;
  uint16_t height;
  uint16_t temp1; /* chip temperature word */
  uint16_t temp2; /* illumination temperature word */
  uint32_t extra;
} vx_frame_hdr_t;

/* Stream parser configuration; the first field is the frame capacity. */
typedef struct vx_stream_cfg_s {
  uint32_t capacity;
} vx_stream_cfg_t;

/* Stream parser counters (ten 32-bit words). */
typedef struct vx_stream_state_s {
  uint32_t frames_completed;
  uint32_t frames_moved;
  uint32_t frames_discarded; /* incomplete frames discarded */
  uint32_t frames_dropped;   /* dropped because the list was full */
  uint32_t frames_in_list;
  uint32_t reserved1;
  uint32_t bytes_discarded;
  uint32_t reserved2;
  uint32_t start_sec;
  uint32_t start_usec;
} vx_stream_state_t;

/* Capture callbacks. The error callback returns 0 to ask the capture to stop. */
typedef void (*vxtof_cap_frdy_cb_t)(vxtof_dev_t *dev, vxtof_frame_t *frame);
typedef uint8_t (*vxtof_cap_err_cb_t)(vxtof_dev_t *dev, int32_t err_code, uint32_t err_arg);

/* Capture error codes. */
enum {
  VXTOF_ERR_CAP_UNKNOWN = -10,
  VXTOF_ERR_CAP_ERROR = -8,
  VXTOF_ERR_CAP_STALL = -7,
  VXTOF_ERR_CAP_TIMEOUT = -5,
  VXTOF_ERR_OK = 0,
  VXTOF_ERR_CAP_FRAME_DISCARD = 3
};

/* Driver filters. */
enum {
  VXTOF_FILTER_UNDISTORT = 0,
  VXTOF_FILTER_CALIB_MODE = 1,
  VXTOF_FILTER_MIN_AMP = 4,
  VXTOF_FILTER_AUTO_EXPOSURE = 5,
  VXTOF_FILTER_SYNC_CHECK = 6,
  VXTOF_FILTER_TEMP_MONITOR = 7
};

/* Output kinds of frame_decode. */
enum { VXTOF_DECODE_DISTANCE = 1, VXTOF_DECODE_GRAY = 2 };

typedef struct vxtof_driver_s vxtof_driver_t;

/* The chip driver's operations. Every slot receives the driver row first; a slot may be empty.
 * Unless said otherwise a slot is called on the application thread that makes the public call. */
typedef struct vxtof_driver_op_s {
  /* Device open, once, after the session exists. Binds the row to the device. Non-zero on
   * success; the open does not check it. */
  int (*init)(vxtof_driver_t *row, vxtof_dev_t *dev);
  /* Device close, after the USB session is closed and before the parser is destroyed. */
  void (*uninit)(vxtof_driver_t *row);
  /* Capture path, for every complete frame taken from the parser: fills the information from the
   * frame header. Non-zero on success. */
  int (*frame_get_info)(vxtof_driver_t *row, vxtof_frame_info_t *info, const vx_frame_hdr_t *hdr);
  /* Distance (kind 1) or gray (kind 2) image of a raw frame into dst (dst_size bytes). Returns
   * the bytes written (a multiple of 4), negative on failure. */
  int (*frame_decode)(vxtof_driver_t *row, float *dst, uint32_t dst_size, int kind,
                      const uint8_t *raw, uint32_t raw_len, const vxtof_frame_info_t *info);
  /* Lens parameters for an image size; non-zero on success. May be empty. */
  int (*lens_param_get)(vxtof_driver_t *row, vx_calib_len_param_t *param, int width, int height);
  int (*reserved1)(vxtof_driver_t *row);
  /* Device open, twice after init: fills the calibration file names of slot index 0 and 1. */
  int (*calib_names_get)(vxtof_driver_t *row, vxtof_calib_names_t *names, int index);
  void (*reserved2)(vxtof_driver_t *row);
  /* Not called by the library; mode 2 re-initialises the sensor configuration. Returns value. */
  int (*config_reload)(vxtof_driver_t *row, void *ptr, int value, int mode);
  /* Device open, once after calib_names_get (pointer none, value 0, mode 2). Negative on
   * failure. */
  int (*calib_load)(vxtof_driver_t *row, void *ptr, int value, int mode);
  int (*reserved3)(vxtof_driver_t *row);
  /* vxtof_filter_enable / vxtof_filter_disable; only the low byte of the result is used. */
  int (*filter_enable)(vxtof_driver_t *row, int filter_id, void *param, int param_len);
  int (*filter_disable)(vxtof_driver_t *row, int filter_id);
} vxtof_driver_op_t;

/* One row of the driver list. */
struct vxtof_driver_s {
  const char *name;
  const char *code; /* two-character product code */
  const vxtof_driver_op_t *ops;
  vxtof_dev_t *dev; /* set by init */
  void *priv;       /* created by init, released by uninit */
};

VXTOF_EXTERN_C_END

#endif
