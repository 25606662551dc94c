// The bulk capture ring: 32 transfers on endpoint 0x81 kept in flight while capture runs, their
// completion and resubmission on the event thread, and capture start, stop and abort.
#include <chrono>

#include "base/log.h"
#include "usb/ll_priv.h"

namespace {

// Keeps a fixed set of bulk transfers cycling between the bus and the capture callback. Each
// completion hands its buffer to the callback on the event thread and submits the same transfer
// again, until cap_stop or gone is set. The in_flight count says how many transfers are still out,
// and ring_cond wakes waiters when it reaches zero. A start lets the old ring drain, queues the
// new one and only then tells the camera to stream; a stop cancels the ring first and then sends
// its command.
constexpr uint8_t kCmdReg = 0xC2;
constexpr uint16_t kCapStart = 4;
constexpr uint16_t kCapStop = 5;
constexpr unsigned kFirstTimeoutMs = 500;
constexpr unsigned kResubmitTimeoutMs = 500;
constexpr uint64_t kDrainWaitMs = 1000;

// Device loss and overflow have no code of their own: they reach the callback as -10, like a
// general error.
int32_t event_code(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_CANCELLED:
      return -3;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return -5;
    case LIBUSB_TRANSFER_STALL:
      return -7;
    default:
      return -10;
  }
}

// The result indexes last_status, so -1 for a transfer outside the ring must be checked first.
int tag_of(const vxtof_ll_priv_t* priv, const libusb_transfer* t) {
  for (int i = 0; i < vxtof::kLlTransferCount; ++i) {
    if (priv->transfers[i] == t) return i;
  }
  return -1;
}

// fetch_sub returns the count before the decrement, so 1 means the last transfer is back. Taking
// the mutex before notifying keeps a waiter that has just tested the count from missing the
// wake-up.
void ring_release_one(vxtof_ll_priv_t* priv) {
  if (priv->in_flight.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> lock(priv->ring_mutex);
    priv->ring_cond.notify_all();
  }
}

// A time-out, stall or error alone does not end the cycle: the callback hears of it and the
// transfer goes out again.
void LIBUSB_CALL on_transfer_event(libusb_transfer* t) {
  auto* dev = static_cast<vxtof_ll_dev_t*>(t->user_data);
  vxtof_ll_priv_t* priv = dev->priv;
  const int tag = tag_of(priv, t);
  const int len = t->actual_length;
  VX_TRC("trans[%d]: txlen=%d, status = %d\n", tag, len, t->status);
  if (tag >= 0) priv->last_status[tag].store(t->status);
  if (t->status == LIBUSB_TRANSFER_NO_DEVICE) priv->gone.store(1);
  const int32_t code = event_code(t->status);
  switch (code) {
    case 0:
      break;
    case -3:
      VX_TRC("trans[%d] cancelled (last_tx=%d)\n", tag, len);
      break;
    case -5:
      VX_DBG("trans[%d] timeout (last_tx=%d)\n", tag, len);
      break;
    case -7:
      VX_WRN("trans[%d] stall (last_tx=%d)\n", tag, len);
      break;
    default:
      VX_WRN("trans[%d] error (%d) (last_tx=%d)\n", tag, t->status, len);
      break;
  }
  // The callback must finish with the buffer before it returns, because the resubmission below
  // lets new data overwrite it.
  vxtof_ll_cap_cb_t cb = priv->cap_cb.load();
  if (cb) cb(dev, code, t->buffer, len, priv->cap_arg.load());
  // A camera that left the bus takes no more transfers: nothing is resubmitted to it.
  if (t->length > 0 && priv->cap_stop.load() == 0 && !priv->gone.load()) {
    VX_TRC("trans[%d] issue: size=%d \n", tag, t->length);
    t->timeout = kResubmitTimeoutMs;
    int r = libusb_submit_transfer(t);
    // Still counted in in_flight from its first submission, so a resubmitted transfer adds
    // nothing.
    if (r == 0) return;
    VX_ERR("Unable to submit URB. libusb error code: %d\n", r);
    // The camera left between two transfers: the capture hears of it as of a failed transfer,
    // once, instead of waiting for data that cannot come.
    if (r == LIBUSB_ERROR_NO_DEVICE && priv->gone.exchange(1) == 0 && cb) {
      VX_WRN("trans[%d] error (%d) (last_tx=%d)\n", tag, LIBUSB_TRANSFER_NO_DEVICE, 0);
      cb(dev, -10, t->buffer, 0, priv->cap_arg.load());
    }
  }
  ring_release_one(priv);
}

}  // namespace

namespace vxtof {

// False means the time ran out with transfers still out. Completions run on the event thread, so
// waiting there would hold up the very events awaited.
bool ll_ring_wait_idle(vxtof_ll_priv_t* priv, uint64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(priv->ring_mutex);
  return priv->ring_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [priv] { return priv->in_flight.load() <= 0; });
}

void ll_ring_cancel(vxtof_ll_priv_t* priv, const char* fn) {
  // Raised before any cancel; otherwise a transfer completing meanwhile would be submitted again.
  priv->cap_stop.store(1);
  for (int i = 0; i < kLlTransferCount; ++i) {
    if (!priv->transfers[i]) continue;
    VXA_TRC(fn, "trans[%d] cancel: status=%d\n", i, priv->last_status[i].load());
    // Transfers that are not in flight ignore the request.
    libusb_cancel_transfer(priv->transfers[i]);
  }
}

}  // namespace vxtof

extern "C" {

int vxtof_ll_cap_start(vxtof_ll_dev_t* dev, uint32_t cap_arg, vxtof_ll_cap_cb_t cb, void* arg) {
  if (!dev || !dev->priv || !dev->priv->handle) {
    VX_ERR(" USB handler Is NULL!\r\n");
    return 0;
  }
  vxtof_ll_priv_t* priv = dev->priv;
  vxtof::CmdLock cmd_lock(priv->ctl);
  if (!cmd_lock.held()) {
    VX_ERR("device is closing\n");
    return 0;
  }
  // A ring still draining from the last stop must be back before its transfers are refilled.
  if (!vxtof::ll_ring_wait_idle(priv, kDrainWaitMs)) {
    VX_WRN("%d transfers still pending from the last capture\n", priv->in_flight.load());
  }
  // Cleared only after the drain wait, since an earlier reset would let returning transfers of the
  // old capture resubmit themselves.
  priv->cap_stop.store(0);
  if (libusb_clear_halt(priv->handle, vxtof::kLlBulkEndpoint) != 0) {
    VX_ERR(" Clear halt failed on EP: %0x!\r\n", vxtof::kLlBulkEndpoint);
  }
  priv->cap_cb.store(cb);
  priv->cap_arg.store(arg);
  for (int i = 0; i < vxtof::kLlTransferCount; ++i) {
    libusb_transfer* t = priv->transfers[i];
    if (!t) {
      VX_ERR("trans[%d] issue failed\n", i);
      continue;
    }
    // Time-outs run from submission while the transfers queue behind each other, so each slot gets
    // 500 ms more: slot 0 has 500 ms, slot 31 has 16000 ms.
    libusb_fill_bulk_transfer(t, priv->handle, vxtof::kLlBulkEndpoint, priv->buffers[i],
                              vxtof::kLlTransferSize, on_transfer_event, dev,
                              kFirstTimeoutMs * static_cast<unsigned>(i + 1));
    // Counted before submission, as the completion may run on the event thread before the submit
    // call returns.
    priv->in_flight.fetch_add(1);
    if (libusb_submit_transfer(t) != 0) {
      ring_release_one(priv);
      VX_ERR("trans[%d] issue failed\n", i);
    } else {
      VX_TRC("trans[%d] issue: txlen=%d\n", i, vxtof::kLlTransferSize);
    }
  }
  VX_TRC("Enter\n");
  // Low byte first on any host: 0x01020304 goes out as 04 03 02 01.
  uint8_t arg_le[4] = {static_cast<uint8_t>(cap_arg), static_cast<uint8_t>(cap_arg >> 8),
                       static_cast<uint8_t>(cap_arg >> 16), static_cast<uint8_t>(cap_arg >> 24)};
  if (vxtof_ll_exe_cmd(dev, 1, kCmdReg, kCapStart, arg_le, sizeof arg_le, 1000) &&
      vxtof_ll_check_last_cmd(dev, kCmdReg, kCapStart)) {
    return 1;
  }
  VX_WRN("vxtof_ll_cap_start failed\n");
  // Nothing is resubmitted once the camera refused to stream.
  vxtof::ll_ring_cancel(priv, __func__);
  return 0;
}

int vxtof_ll_cap_stop(vxtof_ll_dev_t* dev) {
  if (!dev || !dev->priv || !dev->priv->handle) {
    VX_ERR(" USB handler Is NULL!\r\n");
    return 0;
  }
  // Done before taking the command lock, so resubmission ends even while another thread holds it.
  // The transfers come back later; the next start or the close waits for them.
  vxtof::ll_ring_cancel(dev->priv, __func__);
  vxtof::CmdLock cmd_lock(dev->priv->ctl);
  if (!cmd_lock.held()) {
    VX_ERR("device is closing\n");
    return 0;
  }
  uint8_t stop_byte = kCmdReg;
  if (!vxtof_ll_exe_cmd(dev, 1, kCmdReg, kCapStop, &stop_byte, 1, 1000)) return 0;
  return vxtof_ll_check_last_cmd(dev, kCmdReg, kCapStop);
}

// Takes no lock and sends nothing: transfers in flight finish or time out and then leave the ring.
void vxtof_ll_cap_abort(vxtof_ll_dev_t* dev) {
  if (dev && dev->priv) dev->priv->cap_stop.store(1);
}

}  // extern "C"
