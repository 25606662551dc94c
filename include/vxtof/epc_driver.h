/* EPC driver: the frame-valid flag of the driver serving the camera the sensor model is bound to.
 * The driver's operations themselves are reached through g_vxtof_driver_op_epc (driver.h). */
#ifndef VXTOF_EPC_DRIVER_H
#define VXTOF_EPC_DRIVER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Stores flag as the frame-valid flag of the EPC driver bound to g_vx_dev (1 after frame
 * information was read, 0 after a decode rejected or doubted the frame). Nothing happens when no
 * camera is bound or its driver is not a working EPC driver. Any thread. */
VXTOF_API void epc_adapater_set_frame_valid(uint8_t flag);
/* The frame-valid flag; 1 when no camera is bound or its driver keeps no such flag. */
VXTOF_API uint8_t epc_adapater_get_frame_valid(void);

/* Calibration locations of earlier releases; no operation reads them. */
VXTOF_API extern const char pathdir[];
VXTOF_API extern const char* const pathOffset[2];
VXTOF_API extern const char* const pathFPN[2];
VXTOF_API extern const char* const calib_file_name[2];

VXTOF_EXTERN_C_END

#endif
