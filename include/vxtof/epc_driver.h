/* EPC driver: frame information, decode and the calibration package. */
#ifndef VXTOF_EPC_DRIVER_H
#define VXTOF_EPC_DRIVER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
