/* EPC depth pipeline: temporal and spatial filters. */
#ifndef VXTOF_EPC_FILTER_H
#define VXTOF_EPC_FILTER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
