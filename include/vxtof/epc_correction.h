/* EPC depth pipeline: per-pixel corrections. */
#ifndef VXTOF_EPC_CORRECTION_H
#define VXTOF_EPC_CORRECTION_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
