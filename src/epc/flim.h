// FLIM timing internals: the reset to the initial values for tests.
#pragma once

namespace vxtof {

void flim_reset();

}  // namespace vxtof
