// Process-wide device state shared inside the library: the device most recently opened.
#pragma once

#include <vxtof/records.h>

namespace vxtof {

// The record most recently opened; cleared by every close and by a failed open. The raw-frame
// conversions work on it.
vxtof_dev_t* current_device();

}  // namespace vxtof
