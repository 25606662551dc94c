// The driver list and its lookup by the product text's code, and the session's driver accessor.
#include <vxtof/driver.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/session.h"

namespace {

constexpr int kFieldLen = 16;

// Searched in this order; rows 1 and 2 share one table but bind their own device.
struct DriverRegistry {
  vxtof_driver_t rows[3] = {
      {"TI OP8241 chip driver", "T0", &g_vxtof_driver_op_ti, nullptr, nullptr},
      {"EPC chip driver", "E1", &g_vxtof_driver_op_epc, nullptr, nullptr},
      {"EPC chip driver", "E2", &g_vxtof_driver_op_epc, nullptr, nullptr},
  };
};

DriverRegistry g_registry;

}  // namespace

extern "C" {

vxtof_driver_t* vxtof_drv_find(vxtof_dev_t* dev) {
  if (!dev) return nullptr;
  // The record's text need not be terminated within its 32 bytes.
  char product[sizeof dev->product + 1] = {};
  std::memcpy(product, dev->product, sizeof dev->product);
  char f1[kFieldLen + 1] = {}, f2[kFieldLen + 1] = {}, f3[kFieldLen + 1] = {};
  if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", f1, f2, f3) != 3) return nullptr;
  for (vxtof_driver_t& row : g_registry.rows) {
    if (std::strcmp(f2, row.code) == 0) {
      VX_DBG(" find driver for device %s : %s\n", product, row.name);
      return &row;
    }
  }
  return nullptr;
}

vxtof_driver_t* vxtof_dev_get_drv(vxtof_dev_t* dev) {
  vxtof_session_t* s = vxtof::session_of(dev);
  return s ? s->driver : nullptr;
}

}  // extern "C"
