/* EPC sensor model: the flat facade. */
#ifndef VXTOF_EPC_API_H
#define VXTOF_EPC_API_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
