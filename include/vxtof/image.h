/* Distance and gray images from raw frames, and the driver filters. */
#ifndef VXTOF_IMAGE_H
#define VXTOF_IMAGE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Filter identifiers of vxtof_filter_enable (the VXTOF_FILTER_* values of records.h) and their
 * parameters, little-endian: UNDISTORT none; CALIB_MODE one byte (2 reloads the calibration at
 * once); MIN_AMP uint32 minimum amplitude; AUTO_EXPOSURE uint16 threshold in per mille of
 * saturated samples; SYNC_CHECK uint16 value sent with the sync request; TEMP_MONITOR int16
 * threshold in degrees Celsius. */
typedef int vxtof_filter_id;

/* Distance image in metres (codes 65.3, 65.4 and 65.5 for unusable pixels) of a raw frame into
 * dst (dst_len floats). info is the frame's information as delivered with it; none takes the
 * information of the frame most recently taken from the device. Returns the floats written,
 * 0 on failure (with a message). Caller's thread; one decode at a time in the process. */
VXTOF_API uint32_t vxtof_frame_get_distance(vxtof_dev_t* dev, float* dst, uint32_t dst_len,
                                            const uint8_t* raw, uint32_t raw_len,
                                            const vxtof_frame_info_t* info);
/* Gray (amplitude) image; as vxtof_frame_get_distance. */
VXTOF_API uint32_t vxtof_frame_get_gray(vxtof_dev_t* dev, float* dst, uint32_t dst_len,
                                        const uint8_t* raw, uint32_t raw_len,
                                        const vxtof_frame_info_t* info);
/* As above on the device opened most recently, with its latest frame information; 0 when none
 * is open. */
VXTOF_API uint32_t vxtof_raw2dist(float* dst, uint32_t dst_len, const uint8_t* raw,
                                  uint32_t raw_len);
VXTOF_API uint32_t vxtof_raw2gray(float* dst, uint32_t dst_len, const uint8_t* raw,
                                  uint32_t raw_len);

/* Switches a driver filter on (with its parameter, param_len bytes) or off. Returns the driver's
 * answer as a byte (1 with the EPC driver, 0 for a driver without filters), -1 without a device
 * or driver. */
VXTOF_API int32_t vxtof_filter_enable(vxtof_dev_t* dev, vxtof_filter_id id, void* param,
                                      int32_t param_len);
VXTOF_API int32_t vxtof_filter_disable(vxtof_dev_t* dev, vxtof_filter_id id);

VXTOF_EXTERN_C_END

#endif
