// The driver rows: one per device record, handed out by vxtof_drv_find.
#pragma once

#include <vxtof/records.h>

namespace vxtof {

// Gives a row back when its camera is closed (the drivers' uninit does that), so that a later
// open may use it again.
void driver_row_release(vxtof_driver_t* row);
// Calls fn for every row handed out and not given back, under the list's lock.
void driver_rows_visit(void (*fn)(vxtof_driver_t* row));

}  // namespace vxtof
