/* Image files: saving and loading distance and gray images. */
#ifndef VXTOF_IMGFILE_H
#define VXTOF_IMGFILE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
