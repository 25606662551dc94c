/* EPC sensor model: configuration state of the chip. */
#ifndef VXTOF_EPC_CONFIG_H
#define VXTOF_EPC_CONFIG_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
