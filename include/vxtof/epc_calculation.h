/* EPC depth pipeline: distance and amplitude computation. */
#ifndef VXTOF_EPC_CALCULATION_H
#define VXTOF_EPC_CALCULATION_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
