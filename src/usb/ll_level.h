// The USB library's message level chosen through vxtof_ll_set_debug, and the (empty) start and
// stop of the USB layer.
#pragma once

#include <vxtof/log.h>

VXTOF_EXTERN_C_BEGIN
/* Starts the USB layer; there is nothing to set up. Returns 1. */
VXTOF_API int vxtof_ll_init(void);
/* Stops the USB layer; nothing to release. */
VXTOF_API void vxtof_ll_uninit(void);
VXTOF_EXTERN_C_END

namespace vxtof {

// The libusb message level (0 none .. 4 debug) that every USB context created from now on gets.
int ll_debug_level();

}  // namespace vxtof
