// The USB private block of one device record: context, handle, bulk ring, event thread, and the
// command transfers given up on while the camera did not answer. Internal to src/usb/.
#pragma once

#include <libusb.h>
#include <vxtof/log.h>
#include <vxtof/usb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cmd_lock.h"

// Helpers log on behalf of the public call they serve, under that call's name.
#define VXA_TRC(fn, fmt, ...) vx_log(VX_LOG_TRC, "TRC", "[%s] " fmt, fn, ##__VA_ARGS__)
#define VXA_DBG(fn, fmt, ...) vx_log(VX_LOG_DBG, "DBG", "[%s] " fmt, fn, ##__VA_ARGS__)
#define VXA_WRN(fn, fmt, ...) vx_log(VX_LOG_WRN, "WRN", "[%s] " fmt, fn, ##__VA_ARGS__)
#define VXA_ERR(fn, fmt, ...) vx_log(VX_LOG_ERR, "ERR", "[%s] " fmt, fn, ##__VA_ARGS__)

namespace vxtof {

constexpr int kLlTransferCount = 32;
constexpr int kLlTransferSize = 131072;
constexpr uint8_t kLlBulkEndpoint = 0x81;
constexpr int kLlEventWaitMs = 500;

}  // namespace vxtof

struct vxtof_ll_priv_s {
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  std::array<libusb_transfer*, vxtof::kLlTransferCount> transfers{};
  std::array<uint8_t*, vxtof::kLlTransferCount> buffers{};
  // Last status of each bulk transfer, kept here so that the application thread can log it
  // without reading a transfer the event thread is completing.
  std::array<std::atomic<int>, vxtof::kLlTransferCount> last_status{};
  // Bulk transfers submitted and not yet back for good; start and close wait for the ring to
  // drain before they touch the transfers.
  std::atomic<int> in_flight{0};
  std::mutex ring_mutex;
  std::condition_variable ring_cond;
  std::atomic<uint8_t> cap_stop{0};
  std::atomic<vxtof_ll_cap_cb_t> cap_cb{nullptr};
  std::atomic<void*> cap_arg{nullptr};
  std::thread evt_thread;
  // Written by the closing thread, read by the event thread; reached through std::atomic_ref
  // because vxtof_ll_event_loop takes it as a plain int flag.
  int thread_exit = 0;
  // Command transfers whose caller stopped waiting; their completion releases them, or close
  // does once the event thread is gone.
  std::mutex abandoned_mutex;
  std::vector<libusb_transfer*> abandoned;
  // The camera's command lock and close interrupt (set at open, once the location is known).
  vxtof::CameraCtl* ctl = nullptr;
  // A transfer found the camera gone from the bus; nothing on this handle works any more.
  std::atomic<uint8_t> gone{0};
};

namespace vxtof {

// Allocates the private block with its 32 transfers and buffers; nullptr (after the ERR message)
// when memory runs out. Releases everything it made on failure.
vxtof_ll_priv_t* ll_priv_create(const char* fn);
// Releases the transfers, buffers, abandoned command transfers and the block itself. Call only
// after the event thread has been joined and the handle closed.
void ll_priv_destroy(vxtof_ll_priv_t* priv);
// Releases every abandoned command transfer; event thread gone.
void ll_release_abandoned(vxtof_ll_priv_t* priv);
// Releases the private block of a record that is not open (after an open that found no camera).
// The public layer uses it when it drops the record's session.
void ll_dev_forget(vxtof_ll_dev_t* dev);
// Waits until no bulk transfer is in flight, at most timeout_ms. True when the ring is idle.
bool ll_ring_wait_idle(vxtof_ll_priv_t* priv, uint64_t timeout_ms);
// Stops resubmission and cancels every bulk transfer; sends nothing.
void ll_ring_cancel(vxtof_ll_priv_t* priv, const char* fn);

// True when a transfer found the camera gone from the bus since the USB session was opened.
inline bool ll_gone(const vxtof_ll_dev_t* dev) {
  return dev && dev->priv && dev->priv->gone.load() != 0;
}
// The command lock of the camera behind dev (no lock for a record that is not open).
inline CameraCtl* ll_ctl(const vxtof_ll_dev_t* dev) {
  return dev && dev->priv ? dev->priv->ctl : nullptr;
}

// The raw result of one command transfer: the length transferred (for IN commands the bytes
// copied to buf), a negative libusb status code, or kLlNotRun when no transfer could be made
// (already reported). fn names the public call in the messages.
constexpr int kLlNotRun = -1000;
int ll_run_cmd(const char* fn, vxtof_ll_dev_t* dev, bool out, uint8_t cmd, uint16_t value,
               uint8_t* buf, uint16_t len, uint32_t timeout_ms);

// The largest number of bytes one command can carry in its data stage.
constexpr uint32_t kLlMaxDataLen = 0xFFFF;

}  // namespace vxtof

// Entry of the event thread; returns 0.
int _vxtof_ll_evt_thread(vxtof_ll_dev_t* dev);
