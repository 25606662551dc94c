/* Capture control, frame buffer and frame delivery. */
#ifndef VXTOF_CAPTURE_H
#define VXTOF_CAPTURE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
