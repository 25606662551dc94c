/* Colour map: distances to colours for display. */
#ifndef VXTOF_CMAP_H
#define VXTOF_CMAP_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
