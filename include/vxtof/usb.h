/* Low-level USB transport: camera discovery, the USB session and its event thread, the command
 * channel over control transfers and the ring of bulk capture transfers. */
#ifndef VXTOF_USB_H
#define VXTOF_USB_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

struct libusb_transfer;

/* USB identity of a camera. */
enum { VXTOF_USB_VID = 0x111B, VXTOF_USB_PID = 0x1238 };

/* A camera parameter as the command channel carries it (20 bytes). */
typedef struct vxtof_ll_param_s {
  uint8_t id;
  uint8_t len; /* valid value bytes, 0 to 18 */
  uint8_t val[18];
} vxtof_ll_param_t;

/* Receives every completed bulk transfer on the event thread: the USB record, the event code
 * (0 completed, -3 cancelled, -5 timed out, -7 stall, -10 other), the transfer's buffer (valid only
 * during the call), the bytes received and the argument given to vxtof_ll_cap_start. The result is
 * not used. */
typedef int (*vxtof_ll_cap_cb_t)(vxtof_ll_dev_t* dev, int32_t event, uint8_t* buf, int32_t len,
                                 void* arg);

/* Start and stop of the USB layer, called by vxtof_init and vxtof_uninit; there is nothing to set
 * up or release. vxtof_ll_init returns 1. */
VXTOF_API int vxtof_ll_init(void);
VXTOF_API void vxtof_ll_uninit(void);

/* Discovery and sessions. Application thread. */

/* Zeroes all max records and fills up to max of them with the cameras found, in bus order.
 * Returns the count. */
VXTOF_API int vxtof_ll_dev_list(vxtof_ll_dev_t* list, int max);
/* Opens the camera the record names (or, without a location, the first that can be opened and
 * records its location), claims its interface and starts its event thread. Returns dev, or none. */
VXTOF_API vxtof_ll_dev_t* vxtof_ll_dev_open(vxtof_ll_dev_t* dev);
/* The same as vxtof_ll_dev_open; no file descriptor is taken. */
VXTOF_API vxtof_ll_dev_t* vxtof_ll_dev_open_by_fd(vxtof_ll_dev_t* dev);
/* Stops the event thread and releases everything open made; the location stays. */
VXTOF_API void vxtof_ll_dev_close(vxtof_ll_dev_t* dev);
/* Handles USB events of the device's context, timeout_ms per wait, until *completed is non-zero
 * after a call or an error ends it; one call only when completed is none. Returns the last result
 * of the USB library's event call. Event thread. */
VXTOF_API int vxtof_ll_event_loop(vxtof_ll_dev_t* dev, int timeout_ms, int* completed);

/* Command channel. Application threads; the calls below hold the camera's command lock, so
 * that a command and its confirmation (and the phases of a chunked command) do not interleave
 * with another thread's command to the same camera. */

/* One control command: out non-zero sends len bytes of buf, zero reads up to len bytes into buf.
 * Waits at most about one second. Returns 1 when exactly len bytes were transferred, else 0. */
VXTOF_API int vxtof_ll_exe_cmd(vxtof_ll_dev_t* dev, uint8_t out, uint8_t cmd, uint16_t value,
                               uint8_t* buf, uint16_t len, uint32_t timeout_ms);
/* Confirms that the camera's last command was (cmd, value) and did not fail; waits while the
 * camera reports busy (at most 5 s). Returns 1 or 0. */
VXTOF_API int vxtof_ll_check_last_cmd(vxtof_ll_dev_t* dev, uint8_t cmd, uint8_t value);
/* Completion callback of every command transfer; event thread. */
VXTOF_API void _vxtof_ll_on_cmd_finish(struct libusb_transfer* transfer);
/* Writes count registers from reg_base in one command. Returns 1 or 0. */
VXTOF_API int vxtof_ll_reg_write(vxtof_ll_dev_t* dev, uint8_t target, uint32_t reg_base,
                                 const uint32_t* values, uint16_t count);
/* Reads count registers from reg_base in chunks of 16; a failure leaves earlier chunks written.
 * Returns 1 or 0; a count of 0 returns 1 without traffic. */
VXTOF_API int vxtof_ll_reg_read(vxtof_ll_dev_t* dev, uint8_t target, uint32_t reg_base,
                                uint32_t* values, uint16_t count);
/* Sets count parameter records in one command. Returns 1 or 0. */
VXTOF_API int vxtof_ll_param_set(vxtof_ll_dev_t* dev, const vxtof_ll_param_t* records,
                                 int32_t count);
/* Gets count parameter records (ids filled in by the caller) in chunks of 3; lengths and values
 * are returned in place. Returns 1 or 0. */
VXTOF_API int vxtof_ll_param_get(vxtof_ll_dev_t* dev, vxtof_ll_param_t* records, int32_t count);
/* Resets part of the camera: 0 the camera, 1 the sensor chip, 3 the USB interface (closes and
 * reopens the session; returns 0 even when the reopen succeeds). Returns 1 or 0. */
VXTOF_API int vxtof_ll_dev_reset(vxtof_ll_dev_t* dev, uint8_t target);

/* Bulk capture ring. Start and stop on the application thread. */

/* Submits the 32 bulk transfers, then sends the capture start command. Returns 1 when the camera
 * confirmed it; otherwise the ring is cancelled and 0 returned. */
VXTOF_API int vxtof_ll_cap_start(vxtof_ll_dev_t* dev, uint32_t cap_arg, vxtof_ll_cap_cb_t cb,
                                 void* arg);
/* Stops resubmission, cancels the ring and sends the capture stop command. Returns 1 when the
 * camera confirmed it. */
VXTOF_API int vxtof_ll_cap_stop(vxtof_ll_dev_t* dev);
/* Stops resubmission without sending anything; for the capture callback on the event thread. */
VXTOF_API void vxtof_ll_cap_abort(vxtof_ll_dev_t* dev);

VXTOF_EXTERN_C_END

#endif
