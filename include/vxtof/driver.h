/* Chip driver registry and the driver operation tables. */
#ifndef VXTOF_DRIVER_H
#define VXTOF_DRIVER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* The driver row whose code equals the second '-' field of the device's product text, or none.
 * Each device record gets a row of its own (the same one again while it holds it), so two
 * cameras of one kind never share a row; the row is given back when the device is closed.
 * Any thread. */
VXTOF_API vxtof_driver_t* vxtof_drv_find(vxtof_dev_t* dev);
/* The driver row bound to an open device's session, or none. */
VXTOF_API vxtof_driver_t* vxtof_dev_get_drv(vxtof_dev_t* dev);

/* Operations of the EPC chip driver and of the TI OPT8241 stub. */
VXTOF_API extern const vxtof_driver_op_t g_vxtof_driver_op_epc;
VXTOF_API extern const vxtof_driver_op_t g_vxtof_driver_op_ti;

VXTOF_EXTERN_C_END

#endif
