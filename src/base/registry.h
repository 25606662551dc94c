// The device registry: which open device the process-wide conversions work on.
#pragma once

#include <vxtof/records.h>

namespace vxtof {

// The record most recently opened; cleared by every close and by a failed open. The raw-frame
// conversions work on it.
vxtof_dev_t* current_device();
void set_current_device(vxtof_dev_t* dev);

}  // namespace vxtof
