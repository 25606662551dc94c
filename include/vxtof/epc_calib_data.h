/* EPC calibration data: DRNU parameter files, lookup tables and distance images. */
#ifndef VXTOF_EPC_CALIB_DATA_H
#define VXTOF_EPC_CALIB_DATA_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
