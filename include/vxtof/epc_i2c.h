/* EPC sensor model: register bridge to the camera. */
#ifndef VXTOF_EPC_I2C_H
#define VXTOF_EPC_I2C_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
