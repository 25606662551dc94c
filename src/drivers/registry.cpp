// The driver rows, one per device record, found by the product text's code, and the session's
// driver accessor.
#include "drivers/registry.h"

#include <vxtof/driver.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/session.h"

namespace {

constexpr int kFieldLen = 16;

// The three kinds of row, searched in this order; rows 1 and 2 share one table.
constexpr vxtof_driver_t kKinds[3] = {
    {"TI OP8241 chip driver", "T0", &g_vxtof_driver_op_ti, nullptr, nullptr},
    {"EPC chip driver", "E1", &g_vxtof_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E2", &g_vxtof_driver_op_epc, nullptr, nullptr},
};

// Each device record gets a row of its own, so two cameras of one kind never share a row (nor
// its private state). Rows are kept for the process's life and handed out again once given back.
struct DriverRegistry {
  std::mutex lock;
  std::deque<vxtof_driver_t> rows;  // stable addresses
  // The record each row is handed to, nullptr for a free row. Kept here rather than read from
  // the row, whose fields belong to its driver once handed out.
  std::vector<vxtof_dev_t*> owner;
};

DriverRegistry& registry() {
  static DriverRegistry r;
  return r;
}

// A row of the kind for dev: the one it already holds, else a free one, else a new one.
vxtof_driver_t* row_for(const vxtof_driver_t& kind, vxtof_dev_t* dev) {
  DriverRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  size_t free_row = r.rows.size();
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (r.rows[i].code != kind.code) continue;
    if (r.owner[i] == dev) return &r.rows[i];
    if (!r.owner[i] && free_row == r.rows.size()) free_row = i;
  }
  if (free_row == r.rows.size()) {
    r.rows.push_back(kind);
    r.owner.push_back(nullptr);
  }
  // Claimed now, so that a second record opened at the same moment gets another row.
  r.owner[free_row] = dev;
  vxtof_driver_t& row = r.rows[free_row];
  row.dev = dev;
  row.priv = nullptr;
  return &row;
}

}  // namespace

namespace vxtof {

void driver_row_release(vxtof_driver_t* row) {
  DriverRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (&r.rows[i] != row) continue;
    r.owner[i] = nullptr;
    row->dev = nullptr;
    row->priv = nullptr;
  }
}

void driver_rows_visit(void (*fn)(vxtof_driver_t* row)) {
  DriverRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (size_t i = 0; i < r.rows.size(); ++i) {
    if (r.owner[i]) fn(&r.rows[i]);
  }
}

}  // namespace vxtof

extern "C" {

vxtof_driver_t* vxtof_drv_find(vxtof_dev_t* dev) {
  if (!dev) return nullptr;
  // The record's text need not be terminated within its 32 bytes.
  char product[sizeof dev->product + 1] = {};
  std::memcpy(product, dev->product, sizeof dev->product);
  char f1[kFieldLen + 1] = {}, f2[kFieldLen + 1] = {}, f3[kFieldLen + 1] = {};
  if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", f1, f2, f3) != 3) return nullptr;
  for (const vxtof_driver_t& kind : kKinds) {
    if (std::strcmp(f2, kind.code) == 0) {
      VX_DBG(" find driver for device %s : %s\n", product, kind.name);
      return row_for(kind, dev);
    }
  }
  return nullptr;
}

vxtof_driver_t* vxtof_dev_get_drv(vxtof_dev_t* dev) {
  vxtof_session_t* s = vxtof::session_of(dev);
  return s ? s->driver : nullptr;
}

}  // extern "C"
