// Adapter internals for tests.
#pragma once

namespace vxtof {

// True while the adapter holds a camera that it opened itself.
bool adapter_owns_device();
// Back to the values before the first start-up (forgets an owned camera without closing it).
void adapter_reset();

}  // namespace vxtof
