/* Capture control, frame buffer and frame delivery. */
#ifndef VXTOF_CAPTURE_H
#define VXTOF_CAPTURE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Frame capacity unit of the frame buffer, and the scratch size for frame-ready callbacks. */
enum { VXTOF_CAP_FRAME_UNIT = 307200, VXTOF_CAP_SCRATCH_SIZE = 6220800 };

/* Sets the parser capacity to size / 307200 frames (buffer unused). Only while open and idle.
 * Returns 1, or 0 when refused. */
VXTOF_API int vxtof_cap_set_frame_buffer(vxtof_dev_t *dev, uint8_t *buffer, uint32_t size);
/* Stores none in *buffer and capacity * 307200 in *size (each if given). Returns 1. */
VXTOF_API int vxtof_cap_get_frame_buffer(vxtof_dev_t *dev, uint8_t **buffer, uint32_t *size);
/* Stores the frame-ready callback (none removes it). */
VXTOF_API void vxtof_cap_set_callback_on_frame_ready(vxtof_dev_t *dev, vxtof_cap_frdy_cb_t cb);
/* Stores the capture error callback (none removes it). */
VXTOF_API void vxtof_cap_set_callback_on_error(vxtof_dev_t *dev, vxtof_cap_err_cb_t cb);
/* The session's capturing flag (0 when not open). It turns 0 by itself when the camera leaves the
 * bus or a transfer fails outright (code -10). */
VXTOF_API uint8_t vxtof_cap_is_ongoing(vxtof_dev_t *dev);
/* Starts capture. Returns 1 or 0; 0 at once when the camera left the bus (close and open it
 * again). */
VXTOF_API int vxtof_cap_start(vxtof_dev_t *dev);
/* Stops capture and wakes every waiting call. Returns 1 when capture was not running or the
 * camera confirmed the stop, 0 otherwise (also when the camera left the bus during the capture;
 * the capture is over all the same). */
VXTOF_API int vxtof_cap_stop(vxtof_dev_t *dev);
/* One frame into buffer, starting and stopping capture when it was not running. 1 or 0. */
VXTOF_API int vxtof_cap_snapshot(vxtof_dev_t *dev, uint8_t *buffer, uint32_t size,
                                 vxtof_frame_info_t *info);
/* Waits for frame_num frames (at most frame_num * 100 + 2000 ms), copied one after another into
 * buffer. Returns the frames delivered, -1 bad arguments, -2 not capturing (or the device is
 * being closed), or a capture error code: one pending at entry, or one that ended the capture
 * during the wait before any frame came (the wait ends at once then). An error that came after
 * some frames stays pending for the next call, which returns it. */
VXTOF_API int32_t vxtof_cap_get_frames(vxtof_dev_t *dev, uint32_t frame_num, uint8_t *buffer,
                                       uint32_t size, vxtof_frame_info_t *first_info);
/* As vxtof_cap_get_frames, and meta (if given) receives one record per delivered frame, in
 * delivery order; meta must have room for frame_num records. */
VXTOF_API int32_t vxtof_cap_get_frames_meta(vxtof_dev_t *dev, uint32_t frame_num, uint8_t *buffer,
                                            uint32_t size, vxtof_frame_info_t *info,
                                            vxtof_frame_meta_t *meta);
/* Inside the frame-ready callback, for the frame it was handed: fills meta. Returns 0, or -1 on
 * bad arguments and -2 when frame is not the frame of a callback running in this thread for dev.
 * Calling thread only. */
VXTOF_API int vxtof_frame_get_meta(vxtof_dev_t *dev, const vxtof_frame_t *frame,
                                   vxtof_frame_meta_t *meta);
/* Takes one frame if one is ready, without waiting: 1, 0, or a negative code as above. */
VXTOF_API int32_t vxtof_cap_get_frame(vxtof_dev_t *dev, uint8_t *buffer, uint32_t size,
                                      vxtof_frame_info_t *info);
/* Delivers frames to the callbacks until capture ends (1) or timeout_msec passes (0); 0 waits
 * without a deadline. */
VXTOF_API int vxtof_cap_wait(vxtof_dev_t *dev, uint32_t timeout_msec);
/* Name of a capture error code ("OK", "VXTOF_ERR_CAP_STALL", ..., "**UNKNOWN**"). */
VXTOF_API const char *vxtof_error_name(int32_t code);

VXTOF_EXTERN_C_END

#endif
