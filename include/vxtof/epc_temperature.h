/* EPC sensor model: chip and illumination temperatures. */
#ifndef VXTOF_EPC_TEMPERATURE_H
#define VXTOF_EPC_TEMPERATURE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
