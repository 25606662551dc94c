/* Point clouds from distance images. */
#ifndef VXTOF_PCL_H
#define VXTOF_PCL_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
