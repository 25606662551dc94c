/* Distance and gray images from raw frames, driver filters. */
#ifndef VXTOF_IMAGE_H
#define VXTOF_IMAGE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
