/* Device enumeration, open and close; camera parameters and registers. */
#ifndef VXTOF_DEVICE_H
#define VXTOF_DEVICE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
