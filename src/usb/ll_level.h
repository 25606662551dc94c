// The USB library's message level chosen through vxtof_ll_set_debug, and the (empty) start and
// stop of the USB layer.
#pragma once

#include <vxtof/log.h>
#include <vxtof/usb.h>

namespace vxtof {

// The libusb message level (0 none .. 4 debug) that every USB context created from now on gets.
int ll_debug_level();

}  // namespace vxtof
