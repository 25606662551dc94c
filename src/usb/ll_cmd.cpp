// The command channel: control transfers on endpoint 0 with their confirmation by the status of
// the last command, and the register, parameter and reset commands built on them.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/log.h"
#include "usb/ll_priv.h"

namespace {

constexpr uint8_t kReqOut = 0x22;  // class request to an endpoint, host to device
constexpr uint8_t kReqIn = 0xA2;
constexpr int kPollSlices = 100;  // upper bound on the wait: 100 slices of 10 ms
constexpr auto kPollSlice = std::chrono::milliseconds(10);
constexpr uint64_t kCmdWaitMs = 1000;
constexpr uint64_t kBusyGiveUpMs = 5000;
constexpr int kBusyMaxQueries = 5000;  // bounds the busy wait even on a stopped clock
constexpr uint8_t kCmdStatus = 0xB0;
constexpr uint16_t kStatusLen = 63;
constexpr uint8_t kStatusFailed = 0xFF;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr uint8_t kCmdParam = 0xC0;
constexpr uint8_t kCmdReg = 0xC2;
constexpr uint16_t kParamReset = 0;
constexpr uint16_t kParamSet = 3;
constexpr uint16_t kParamGet = 4;
constexpr uint16_t kRegWrite = 0;
constexpr uint16_t kRegRead = 1;
constexpr int kRegChunk = 16;
constexpr int kParamChunk = 3;
constexpr size_t kRegHeader = 7;
constexpr uint8_t kResetUsbIf = 3;
constexpr int kReopenTries = 15;
constexpr auto kReopenPause = std::chrono::milliseconds(200);

// Travels with a command transfer as its user data: the completion flag and the wake-up of the
// caller. It belongs to the transfer, so a caller that gave up can leave it behind safely.
struct CmdWait {
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<int> done{0};
  bool abandoned = false;  // under mutex
  vxtof_ll_priv_t* priv = nullptr;
};

void release_cmd_transfer(libusb_transfer* t) {
  delete static_cast<CmdWait*>(t->user_data);
  std::free(t->buffer);
  libusb_free_transfer(t);
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void fill_reg_header(uint8_t* p, uint8_t target, uint32_t base, uint16_t bytes) {
  p[0] = target;
  put_le32(p + 1, base);
  put_le16(p + 5, bytes);
}

// Register values arrive little-endian straight in the caller's array.
void le_to_host(uint32_t* values, int n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (int i = 0; i < n; ++i) values[i] = __builtin_bswap32(values[i]);
  } else {
    (void)values;
    (void)n;
  }
}

int map_status(const char* fn, const libusb_transfer* t) {
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return t->actual_length;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
      return LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      VXA_WRN(fn, "unrecognised status code %d", t->status);
      return LIBUSB_ERROR_OTHER;
  }
}

// Waits for the transfer's completion: event-driven, at most about one second on the library
// clock and never more than the documented poll count, and no longer once the device is being
// closed (*interrupted is then set). Returns true when it completed.
bool wait_done(CmdWait* w, bool* interrupted) {
  std::unique_lock<std::mutex> lock(w->mutex);
  const uint64_t start = vxtof::clock_ms();
  for (int i = 0; i < kPollSlices; ++i) {
    if (w->cond.wait_for(lock, kPollSlice, [w] { return w->done.load() != 0; })) return true;
    if (vxtof::interrupted(w->priv->ctl)) {
      *interrupted = true;
      break;
    }
    if (vxtof::clock_ms() - start >= kCmdWaitMs) break;
  }
  return w->done.load() != 0;
}

// Hands a transfer whose caller stops waiting over to its completion, or to close when its
// completion never comes. Returns false when it completed meanwhile (the caller keeps it).
bool abandon(libusb_transfer* t) {
  auto* w = static_cast<CmdWait*>(t->user_data);
  std::lock_guard<std::mutex> lock(w->mutex);
  if (w->done.load() != 0) return false;
  w->abandoned = true;
  std::lock_guard<std::mutex> list_lock(w->priv->abandoned_mutex);
  w->priv->abandoned.push_back(t);
  return true;
}

}  // namespace

namespace vxtof {

int ll_run_cmd(const char* fn, vxtof_ll_dev_t* dev, bool out, uint8_t cmd, uint16_t value,
               uint8_t* buf, uint16_t len, uint32_t timeout_ms) {
  if (!dev || !dev->priv || !dev->priv->handle) {
    VXA_ERR(fn, " USB handler Is NULL!\r\n");
    return kLlNotRun;
  }
  vxtof_ll_priv_t* priv = dev->priv;
  if (vxtof::interrupted(priv->ctl)) {
    VXA_WRN(fn, "device is closing, command 0x%02X not sent\n", cmd);
    return kLlNotRun;
  }
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (!t) {
    VXA_ERR(fn, "no memory\n");
    return kLlNotRun;
  }
  auto* data = static_cast<uint8_t*>(std::calloc(1, LIBUSB_CONTROL_SETUP_SIZE + len));
  auto* w = new (std::nothrow) CmdWait;
  if (!data || !w) {
    VXA_ERR(fn, "no memory\n");
    std::free(data);
    delete w;
    libusb_free_transfer(t);
    return kLlNotRun;
  }
  w->priv = priv;
  libusb_fill_control_setup(data, out ? kReqOut : kReqIn, cmd, value, 0, len);
  if (out && len) std::memcpy(data + LIBUSB_CONTROL_SETUP_SIZE, buf, len);
  libusb_fill_control_transfer(t, priv->handle, data, _vxtof_ll_on_cmd_finish, w, timeout_ms);
  const int submitted = libusb_submit_transfer(t);
  if (submitted != 0) {
    if (submitted == LIBUSB_ERROR_NO_DEVICE) priv->gone.store(1);
    VXA_ERR(fn, "libusb_submit_transfer failed\n");
    release_cmd_transfer(t);
    return kLlNotRun;
  }
  // A command cancelled because the camera did not answer in time is a time-out, however soon
  // the event thread completes the cancellation.
  bool timed_out = false;
  bool cut = false;
  if (!wait_done(w, &cut)) {
    if (cut) {
      VXA_WRN(fn, "device is closing, cancel the command\n");
    } else {
      VXA_WRN(fn, "contrl trans timeout , cancel it\n");
    }
    libusb_cancel_transfer(t);
    // The completion may be running right now on the event thread: decide under its lock, so
    // that the wait record is not released while the completion still signals through it.
    bool pending;
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      pending = w->done.load() == 0;
    }
    if (pending || t->status == LIBUSB_TRANSFER_CANCELLED) {
      VXA_ERR(fn, "control transfer timeout !\n");
      if (pending && abandon(t)) return LIBUSB_ERROR_TIMEOUT;
    }
    timed_out = t->status == LIBUSB_TRANSFER_CANCELLED;
  }
  if (t->status == LIBUSB_TRANSFER_NO_DEVICE) priv->gone.store(1);
  int result = timed_out ? LIBUSB_ERROR_TIMEOUT : map_status(fn, t);
  if (!out && t->actual_length > 0) {
    std::memcpy(buf, data + LIBUSB_CONTROL_SETUP_SIZE,
                std::min<size_t>(static_cast<size_t>(t->actual_length), len));
  }
  release_cmd_transfer(t);
  return result;
}

void ll_release_abandoned(vxtof_ll_priv_t* priv) {
  std::vector<libusb_transfer*> left;
  {
    std::lock_guard<std::mutex> lock(priv->abandoned_mutex);
    left.swap(priv->abandoned);
  }
  for (libusb_transfer* t : left) release_cmd_transfer(t);
}

}  // namespace vxtof

namespace {

// One command with the executor's failure message; 1 when exactly len bytes moved.
int exe(const char* fn, vxtof_ll_dev_t* dev, bool out, uint8_t cmd, uint16_t value, uint8_t* buf,
        uint16_t len, uint32_t timeout_ms) {
  int r = vxtof::ll_run_cmd(fn, dev, out, cmd, value, buf, len, timeout_ms);
  if (r == len) return 1;
  if (r == vxtof::kLlNotRun) return 0;  // already reported
  VXA_ERR(fn, "exe usb cmd failed: %s\n", libusb_error_name(r));
  return 0;
}

}  // namespace

// Holds the camera's command lock for the rest of the function: a command and its confirmation,
// or all phases of a chunked command, go out without another thread's command between them.
#define CMD_LOCK_OR_FAIL(dev)                   \
  vxtof::CmdLock cmd_lock_(vxtof::ll_ctl(dev)); \
  if (!cmd_lock_.held()) {                      \
    VX_ERR("device is closing\n");              \
    return 0;                                   \
  }

extern "C" {

void _vxtof_ll_on_cmd_finish(struct libusb_transfer* transfer) {
  VX_TRC("tx actual_len = %d, status  = %d\n", transfer->actual_length, transfer->status);
  auto* w = static_cast<CmdWait*>(transfer->user_data);
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->done.store(1);
    if (w->abandoned) {
      std::lock_guard<std::mutex> list_lock(w->priv->abandoned_mutex);
      auto& list = w->priv->abandoned;
      std::erase(list, transfer);
      release = true;
    } else {
      w->cond.notify_all();
    }
  }
  if (release) release_cmd_transfer(transfer);
}

int vxtof_ll_exe_cmd(vxtof_ll_dev_t* dev, uint8_t out, uint8_t cmd, uint16_t value, uint8_t* buf,
                     uint16_t len, uint32_t timeout_ms) {
  CMD_LOCK_OR_FAIL(dev);
  return exe(__func__, dev, out != 0, cmd, value, buf, len, timeout_ms);
}

int vxtof_ll_check_last_cmd(vxtof_ll_dev_t* dev, uint8_t cmd, uint8_t value) {
  CMD_LOCK_OR_FAIL(dev);
  uint8_t reply[kStatusLen];
  const uint64_t start = vxtof::clock_ms();
  for (int query = 1;; ++query) {
    std::memset(reply, 0, sizeof reply);
    int r = vxtof::ll_run_cmd(__func__, dev, false, kCmdStatus, 0, reply, kStatusLen, 1000);
    if (r == vxtof::kLlNotRun) return 0;
    if (r != kStatusLen) {
      VX_ERR("exe usb cmd failed: %s\n", libusb_error_name(r));
      return 0;
    }
    if (reply[1] != cmd || reply[2] != value) {
      VX_WRN(" last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n", reply[1], reply[2], cmd,
             value);
      return 0;
    }
    if (reply[0] == kStatusFailed) {
      reply[kStatusLen - 1] = 0;
      VX_ERR("%s\n", reinterpret_cast<const char*>(reply + 3));
      return 0;
    }
    if (reply[0] != kStatusBusy) return 1;
    // A camera stuck busy must not hold the caller forever, nor a close.
    if (vxtof::interrupt_raised(vxtof::ll_ctl(dev))) {
      VX_WRN("camera still busy, given up: the device is closing\n");
      return 0;
    }
    if (vxtof::clock_ms() - start >= kBusyGiveUpMs || query >= kBusyMaxQueries) {
      VX_WRN("camera still busy after %d status queries, giving up\n", query);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

int vxtof_ll_reg_write(vxtof_ll_dev_t* dev, uint8_t target, uint32_t reg_base,
                       const uint32_t* values, uint16_t count) {
  CMD_LOCK_OR_FAIL(dev);
  const uint32_t total = kRegHeader + 4u * count;
  if (total > vxtof::kLlMaxDataLen || (count && !values)) {
    VX_ERR("wrong params: reg_cnt=%u, val_buf=%p\n", count, static_cast<const void*>(values));
    return 0;
  }
  auto* req = static_cast<uint8_t*>(std::malloc(total));
  if (!req) {
    VX_ERR("malloc failed\n");
    return 0;
  }
  fill_reg_header(req, target, reg_base, static_cast<uint16_t>(4u * count));
  for (uint16_t i = 0; i < count; ++i) put_le32(req + kRegHeader + 4u * i, values[i]);
  int ok = exe(__func__, dev, true, kCmdReg, kRegWrite, req, static_cast<uint16_t>(total), 1000);
  std::free(req);
  return ok ? vxtof_ll_check_last_cmd(dev, kCmdReg, kRegWrite) : 0;
}

int vxtof_ll_reg_read(vxtof_ll_dev_t* dev, uint8_t target, uint32_t reg_base, uint32_t* values,
                      uint16_t count) {
  CMD_LOCK_OR_FAIL(dev);
  if (count == 0) return 1;
  if (!values) {
    VX_ERR("wrong params: reg_cnt=%u, val_buf=%p\n", count, static_cast<void*>(values));
    return 0;
  }
  for (int left = count; left > 0;) {
    const int k = std::min(kRegChunk, left);
    uint8_t hdr[kRegHeader];
    fill_reg_header(hdr, target, reg_base, static_cast<uint16_t>(4 * k));
    if (!exe(__func__, dev, true, kCmdReg, kRegRead, hdr, kRegHeader, 1000) ||
        !vxtof_ll_check_last_cmd(dev, kCmdReg, kRegRead)) {
      VX_ERR("write phase failed\n");
      return 0;
    }
    const bool got = exe(__func__, dev, false, kCmdReg, kRegRead,
                         reinterpret_cast<uint8_t*>(values), static_cast<uint16_t>(4 * k), 1000);
    le_to_host(values, k);
    if (!got || !vxtof_ll_check_last_cmd(dev, kCmdReg, kRegRead)) {
      VX_ERR("read phase failed\n");
      return 0;
    }
    reg_base += static_cast<uint32_t>(k);
    values += k;
    left -= k;
  }
  return 1;
}

int vxtof_ll_param_set(vxtof_ll_dev_t* dev, const vxtof_ll_param_t* records, int32_t count) {
  CMD_LOCK_OR_FAIL(dev);
  const int64_t total = int64_t{count} * static_cast<int64_t>(sizeof(vxtof_ll_param_t));
  if (count < 0 || total > vxtof::kLlMaxDataLen || (count && !records)) {
    VX_ERR("wrong params: records=%p, count=%d\n", static_cast<const void*>(records), count);
    return 0;
  }
  // The executor only reads an out buffer; the cast keeps one signature for both directions.
  auto* bytes = reinterpret_cast<uint8_t*>(const_cast<vxtof_ll_param_t*>(records));
  if (!exe(__func__, dev, true, kCmdParam, kParamSet, bytes, static_cast<uint16_t>(total), 1000))
    return 0;
  return vxtof_ll_check_last_cmd(dev, kCmdParam, kParamSet);
}

int vxtof_ll_param_get(vxtof_ll_dev_t* dev, vxtof_ll_param_t* records, int32_t count) {
  CMD_LOCK_OR_FAIL(dev);
  if (count <= 0) return 1;
  if (!records) return 0;
  for (int32_t i = 0; i < count; ++i) {
    records[i].len = 0;
    std::memset(records[i].val, 0, sizeof records[i].val);
  }
  for (int32_t left = count; left > 0;) {
    const int k = std::min<int32_t>(kParamChunk, left);
    auto* bytes = reinterpret_cast<uint8_t*>(records);
    const auto len = static_cast<uint16_t>(k * sizeof(vxtof_ll_param_t));
    if (!exe(__func__, dev, true, kCmdParam, kParamGet, bytes, len, 1000)) {
      VX_ERR("write phase failed\n");
      return 0;
    }
    if (!vxtof_ll_check_last_cmd(dev, kCmdParam, kParamGet)) return 0;
    if (!exe(__func__, dev, false, kCmdParam, kParamGet, bytes, len, 1000) ||
        !vxtof_ll_check_last_cmd(dev, kCmdParam, kParamGet)) {
      VX_ERR("read phase failed\n");
      return 0;
    }
    records += k;
    left -= k;
  }
  return 1;
}

int vxtof_ll_dev_reset(vxtof_ll_dev_t* dev, uint8_t target) {
  VX_TRC("rest device (target=%d)\n", target);
  vxtof::CameraCtl* ctl = vxtof::ll_ctl(dev);
  CMD_LOCK_OR_FAIL(dev);
  uint8_t arg[4];
  put_le32(arg, target);
  if (target == kResetUsbIf) {
    VX_TRC("Reset usb if (timeout = %d ms) ...\n", 3000);
    // The camera drops off the bus; the command need not be confirmed.
    vxtof::ll_run_cmd(__func__, dev, true, kCmdParam, kParamReset, arg, sizeof arg, 1000);
    vxtof_ll_dev_close(dev);
    bool reopened = false;
    for (int i = 0; i < kReopenTries && !reopened && !vxtof::interrupted(ctl); ++i) {
      std::this_thread::sleep_for(kReopenPause);
      reopened = vxtof_ll_dev_open(dev) != nullptr;
    }
    if (!reopened) VX_WRN("reopen device failed!\n");
    VX_TRC("Reset usb if end. \n");
    return 0;
  }
  if (!exe(__func__, dev, true, kCmdParam, kParamReset, arg, sizeof arg, 1000)) return 0;
  return vxtof_ll_check_last_cmd(dev, kCmdParam, kParamReset);
}

}  // extern "C"
