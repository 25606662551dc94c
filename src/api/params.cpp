// Camera parameters and registers at the public interface: batch calls over the command channel.
#include <vxtof/device.h>
#include <vxtof/usb.h>

#include <cstring>
#include <memory>
#include <new>

#include "base/log.h"
#include "base/session.h"

// Translates between the public parameter items and the packed records of the command channel, and
// passes register blocks straight through. Each call holds a CallScope while it uses the session,
// and reports failure as 0. The two size checks stop the build if padding or a field change would
// alter either layout.
static_assert(sizeof(vxtof_ll_param_t) == 20, "parameter wire record");
static_assert(sizeof(vxtof_param_item_t) == 24, "parameter item");

namespace {

// Zero-filled records, or null when memory runs out. A count of 0 still gives a non-null pointer,
// so an empty batch is not taken for a failure; callers reject negative counts first.
std::unique_ptr<vxtof_ll_param_t[]> make_records(int32_t count) {
  return std::unique_ptr<vxtof_ll_param_t[]>(new (std::nothrow) vxtof_ll_param_t[count]());
}

}  // namespace

extern "C" {

int vxtof_param_batch_set(vxtof_dev_t* dev, const vxtof_param_item_t* items, int32_t count) {
  if (!dev) return 0;
  vxtof::CallScope call(dev);
  if (count < 0 || (count > 0 && !items)) return 0;
  auto records = make_records(count);
  if (!records) return 0;
  for (int32_t i = 0; i < count; ++i) {
    // The id is one byte on the wire, so just the low 8 bits of param_id are sent.
    records[i].id = static_cast<uint8_t>(items[i].param_id);
    records[i].len = items[i].param_val_len;
    // The whole value field is copied whatever the length says; len tells how much of it counts.
    std::memcpy(records[i].val, items[i].param_val, sizeof records[i].val);
  }
  VX_DBG("set %d param\n", count);
  if (!call.ok()) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  return vxtof_ll_param_set(&call.session()->usb, records.get(), count);
}

int vxtof_param_batch_get(vxtof_dev_t* dev, vxtof_param_item_t* items, int32_t count) {
  if (!dev) return 0;
  vxtof::CallScope call(dev);
  if (count < 0 || (count > 0 && !items)) return 0;
  auto records = make_records(count);
  if (!records) return 0;
  if (!call.ok()) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    records[i].id = static_cast<uint8_t>(items[i].param_id);
    records[i].len = items[i].param_val_len;
  }
  VX_DBG("get %d param\n", count);
  // Returning before the copy loop leaves the caller's items as they were when the read fails.
  if (!vxtof_ll_param_get(&call.session()->usb, records.get(), count)) return 0;
  for (int32_t i = 0; i < count; ++i) {
    items[i].param_val_len = records[i].len;
    std::memcpy(items[i].param_val, records[i].val, sizeof items[i].param_val);
  }
  return 1;
}

int vxtof_reg_batch_write(vxtof_dev_t* dev, uint8_t target, uint32_t reg_base,
                          const uint32_t* values, uint16_t count) {
  VX_TRC("target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", target, static_cast<int>(reg_base), count,
         static_cast<const void*>(values));
  vxtof::CallScope call(dev);
  if (!call.ok()) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  return vxtof_ll_reg_write(&call.session()->usb, target, reg_base, values, count);
}

// A null or closed dev is caught by call.ok(); the remaining arguments are passed on as given.
int vxtof_reg_batch_read(vxtof_dev_t* dev, uint8_t target, uint32_t reg_base, uint32_t* values,
                         uint16_t count) {
  VX_TRC("target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", target, static_cast<int>(reg_base), count,
         static_cast<void*>(values));
  vxtof::CallScope call(dev);
  if (!call.ok()) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  return vxtof_ll_reg_read(&call.session()->usb, target, reg_base, values, count);
}

}  // extern "C"
