/* EPC depth pipeline: raw image layout and pixel iteration. */
#ifndef VXTOF_EPC_PRU_H
#define VXTOF_EPC_PRU_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
