// The device registry: the record most recently opened.
#include "base/registry.h"

#include <atomic>

namespace {

std::atomic<vxtof_dev_t*> g_current{nullptr};

}  // namespace

namespace vxtof {

vxtof_dev_t* current_device() { return g_current.load(); }
void set_current_device(vxtof_dev_t* dev) { g_current.store(dev); }

}  // namespace vxtof
