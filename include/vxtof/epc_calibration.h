/* EPC calibration procedures: DRNU calibration, grayscale calibration, bad pixels. */
#ifndef VXTOF_EPC_CALIBRATION_H
#define VXTOF_EPC_CALIBRATION_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
