/* Device enumeration, open and close; camera parameters and registers.
 *
 * Threads: any number of application threads may call the public functions on one open device
 * at the same time. Commands to one camera are serialised inside the library (a command and its
 * confirmation never have another thread's command between them). Open and close of one record
 * must not run on two threads at once. */
#ifndef VXTOF_DEVICE_H
#define VXTOF_DEVICE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Zeroes the dev_list_num records and fills them with the cameras found (location only; nothing
 * is opened). Returns the number found, 0 on bad arguments. Application thread. */
VXTOF_API int vxtof_dev_list(vxtof_dev_t* dev_list, int dev_list_num);
/* Opens a listed record, the first camera that can be opened when the record has no location, or
 * the library's default record when dev is none. Reads the identity, binds the driver and loads
 * the calibration. Returns the open record, or none: also when this process has the camera open
 * already (an ERR names its location), or when the camera left during the calibration upload (a
 * camera without calibration data still opens). Application thread. */
VXTOF_API vxtof_dev_t* vxtof_dev_open(vxtof_dev_t* dev);
/* Not supported on this platform: logs an error and returns none. */
VXTOF_API vxtof_dev_t* vxtof_dev_open_by_fd(int fd);
/* Stops capture, closes the session and releases everything open made. Never fails. From the
 * moment close begins no new call enters the device, and calls in progress on other threads are
 * woken: frame waits, waits for the camera's answer, for a busy camera or for another thread's
 * command end at once, with a failure result. Close waits for them at most 1 s; a call still
 * inside then (a frame-ready callback that does not return) releases the session when it
 * returns. Close may be called from inside a callback of the same device: it does not wait for
 * the call it is made from. The record is free for a new open when close returns; the camera
 * can be opened again once the last call has left. */
VXTOF_API void vxtof_dev_close(vxtof_dev_t* dev);
/* Resets part of the camera (target 0 to 8: 0 the camera, 1 the sensor chip, 3 the USB
 * interface). Returns 1 or 0. */
VXTOF_API int vxtof_dev_reset(vxtof_dev_t* dev, int32_t target);

/* Writes count camera parameters in one command. Returns 1 or 0. */
VXTOF_API int vxtof_param_batch_set(vxtof_dev_t* dev, const vxtof_param_item_t* items,
                                    int32_t count);
/* Reads count camera parameters; the caller fills param_id. On success every item's length and
 * value hold the camera's answer; on failure the items are unchanged. Returns 1 or 0. */
VXTOF_API int vxtof_param_batch_get(vxtof_dev_t* dev, vxtof_param_item_t* items, int32_t count);
/* Writes count registers of a target (1 = sensor chip) from reg_base, little-endian. 1 or 0. */
VXTOF_API int vxtof_reg_batch_write(vxtof_dev_t* dev, uint8_t target, uint32_t reg_base,
                                    const uint32_t* values, uint16_t count);
/* Reads count registers; a failure after some chunks leaves those values written. 1 or 0. */
VXTOF_API int vxtof_reg_batch_read(vxtof_dev_t* dev, uint8_t target, uint32_t reg_base,
                                   uint32_t* values, uint16_t count);

VXTOF_EXTERN_C_END

#endif
