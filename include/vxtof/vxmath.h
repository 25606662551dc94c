/* Vector, 3 x 3 / 4 x 4 matrix and quaternion helpers. */
#ifndef VXTOF_VXMATH_H
#define VXTOF_VXMATH_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
