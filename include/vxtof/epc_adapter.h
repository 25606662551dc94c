/* EPC sensor model: start-up and camera binding. */
#ifndef VXTOF_EPC_ADAPTER_H
#define VXTOF_EPC_ADAPTER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
