/* Chip driver registry and the driver operation tables. */
#ifndef VXTOF_DRIVER_H
#define VXTOF_DRIVER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
