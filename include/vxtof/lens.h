/* Lens parameters and the undistortion map. */
#ifndef VXTOF_LENS_H
#define VXTOF_LENS_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
