/* EPC sensor model: FLIM timing registers. */
#ifndef VXTOF_EPC_FLIM_H
#define VXTOF_EPC_FLIM_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
