// Capture control and frame delivery for an open device: start and stop of the bulk ring, the
// capture callback that feeds the stream parser on the event thread, and the fetching calls that
// hand complete frames to the caller's buffer and callbacks in the caller's own thread.
#include <vxtof/capture.h>
#include <vxtof/stream.h>
#include <vxtof/usb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/log.h"
#include "base/session.h"
#include "usb/ll_priv.h"

namespace {

constexpr uint32_t kMaxTimeouts = 64;
constexpr uint32_t kSnapshotTimeoutMs = 2100;
constexpr int32_t kPassUnbounded = 0x7FFFFFFF;
// The library clock can be replaced (tests run it faster or set it by hand), so how long a
// library-clock interval lasts in real time is unknown: a deadline wait re-reads the clock at
// least this often. Wake-ups themselves come from the condition variable.
constexpr uint64_t kClockRecheckMs = 20;
// A pending ring from the last capture must have drained before the parser is reset.
constexpr uint64_t kRingDrainMs = 1000;

// The ring of arrival times holds at least this many frames beyond the parser's capacity.
constexpr uint32_t kStampSlack = 256;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The frame a frame-ready callback runs for in this thread, with its host-side facts; nested
// callbacks (a fetching call made inside a callback) save and restore the outer one.
struct CallbackFrame {
  const vxtof_dev_t* dev = nullptr;
  const vxtof_frame_t* frame = nullptr;
  vxtof_frame_meta_t meta{};
};
thread_local CallbackFrame t_callback_frame;

// Sizes the ring of arrival times for the parser's capacity; capture is not running.
void reset_stamps(vxtof_session_t* s) {
  vx_stream_cfg_t cfg{};
  vx_stream_get_cfg(s->stream, &cfg);
  std::lock_guard<std::mutex> lock(s->stamps.mutex);
  const size_t n = size_t{cfg.capacity} + kStampSlack;
  s->stamps.time_ns.assign(n, 0);
  s->stamps.ordinal.assign(n, UINT32_MAX);
}

// Event thread: the frames that completed with this transfer got their last byte now.
void stamp_frames(vxtof_session_t* s, uint32_t from, uint32_t to) {
  if (from == to) return;
  const uint64_t now = s->stamps.feeding_ns.load();
  std::lock_guard<std::mutex> lock(s->stamps.mutex);
  const size_t n = s->stamps.time_ns.size();
  if (n == 0) return;
  for (uint32_t o = from; o != to; ++o) {
    s->stamps.time_ns[o % n] = now;
    s->stamps.ordinal[o % n] = o;
  }
}

// Logs under the name of the public call that does the work.
#define CAP_LOG(fn, level, tag, fmt, ...) vx_log(level, tag, "[%s] " fmt, fn, ##__VA_ARGS__)

// Wakes every waiting caller; the notification itself needs no lock, so the woken caller does not
// run into it.
void signal(vxtof_session_t* s) { vxtof::wake_waiters(s); }

// Event thread: every completed bulk transfer of the device. The argument is the session (the
// record may be closed and reused while the event thread still runs).
int on_capture(vxtof_ll_dev_t* usb, int32_t code, uint8_t* buf, int32_t len, void* arg) {
  auto* s = static_cast<vxtof_session_t*>(arg);
  switch (code) {
    case 0:
      // Waiting callers are woken below, once the transfer completed a frame: most transfers
      // carry only part of one, and waking the caller for those would cost a context switch each.
      s->stamps.feeding_ns.store(monotonic_ns());
      vx_stream_feed_input(s->stream, buf, len);
      break;
    case -3:
      s->stop.store(1);
      vxtof_ll_cap_abort(usb);
      // Waiting callers end on stop; tell them now rather than at their deadline.
      signal(s);
      break;
    case -5:
      if (s->timeout_count.fetch_add(1) + 1 > kMaxTimeouts && s->stop.load() == 0) {
        VX_WRN("trans timeout -> stop\n");
        s->stop.store(1);
        s->err_arg.store(0);
        s->err_code.store(-5);
        vxtof_ll_cap_abort(usb);
      }
      break;
    default:
      // Every transfer of the ring may fail the same way (all of them meet a camera that left):
      // only the one that ends the capture reports it, so that a code the application has taken
      // is not raised again by the transfers that complete after it.
      if (s->stop.exchange(1) == 0) {
        s->err_arg.store(0);
        s->err_code.store(code);
        vxtof_ll_cap_abort(usb);
      }
      // A camera that left the bus, or a transfer that failed outright, ends the capture for
      // good: the session says so, rather than claiming a capture that can deliver nothing.
      if (code == VXTOF_ERR_CAP_UNKNOWN) s->capturing.store(0);
      // A stall, an error or an unplugged camera ends every wait, including one without a
      // deadline.
      signal(s);
      return 0;
  }
  vx_stream_state_t st{};
  vx_stream_get_state(s->stream, &st);
  if (st.frames_discarded > s->stream_state.frames_discarded) {
    VX_DBG("trans discard %d frames\n", st.frames_discarded - s->stream_state.frames_discarded);
    s->discard_count.store(st.frames_discarded);
    // A pending error that stopped the capture outranks the discard report; the discard total
    // still reaches the caller with the next report.
    int32_t pending = s->err_code.load();
    if (pending >= 0) s->err_arg.store(st.frames_discarded);
    while (pending >= 0 &&
           !s->err_code.compare_exchange_weak(pending, VXTOF_ERR_CAP_FRAME_DISCARD)) {
    }
  }
  const bool new_frames = st.frames_moved != s->stream_state.frames_moved;
  stamp_frames(s, s->stream_state.frames_moved, st.frames_moved);
  s->stream_state = st;
  if (new_frames || s->err_code.load() != 0) signal(s);
  return 0;
}

// True when a frame taken now has somewhere to go: the caller's request, or the frame-ready
// callback.
bool has_destination(vxtof_session_t* s, const vxtof_fetch_req_t* req) {
  return (req && req->remaining > 0) || s->on_frame_ready.load() != nullptr;
}

// What a waiting caller wakes up for: the end of capture, a frame that can be delivered, or an
// error the error callback should hear about. Called with the session mutex held.
bool has_work(vxtof_session_t* s, const vxtof_fetch_req_t* req) {
  if (s->stop.load() != 0 || s->closing_flag.load() != 0) return true;
  if (s->on_error.load() && s->err_code.load() != 0) return true;
  if (!has_destination(s, req)) return false;
  vx_stream_state_t st{};
  vx_stream_get_state(s->stream, &st);
  return st.frames_in_list > 0;
}

// Waits until there is work or the deadline (library clock, ms) passes; no deadline when
// has_deadline is false. True when woken for work, false on time-out.
bool wait_for_work(vxtof_session_t* s, const vxtof_fetch_req_t* req, bool has_deadline,
                   uint64_t deadline_ms) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (has_work(s, req)) return true;
    if (!has_deadline) {
      s->cond.wait(lock);
      continue;
    }
    const uint64_t now = vxtof::clock_ms();
    if (now >= deadline_ms) return false;
    s->cond.wait_for(lock, std::chrono::milliseconds(std::min(deadline_ms - now, kClockRecheckMs)));
  }
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// The fetch pass: reports a pending error to the error callback, then takes every frame in the
// parser's list into the request's buffer or the frame-ready callback. A frame with neither stays
// in the list for the next call (the list's capacity bounds that backlog): it is not thrown away.
void _cap_handle_rdy_data(vxtof_dev_t* dev, vxtof_session_t* s, int32_t max,
                          vxtof_fetch_req_t* req) {
  if (vxtof_cap_err_cb_t on_error = s->on_error.load()) {
    // Taken in one step so that an error raised meanwhile on the event thread is not lost.
    const int32_t code = s->err_code.exchange(0);
    if (code != 0) {
      const uint32_t arg = s->err_arg.load();
      VX_TRC("error cb invoke: %s\n", vxtof_error_name(code));
      if (!on_error(dev, code, arg)) {
        VX_DBG("error cb return false to stop capture\n");
        s->stop.store(1);
        s->force_stop.store(1);
        VX_TRC("error callback force cap to stop\n");
        return;
      }
    }
  }
  if (s->force_stop.load()) {
    VX_TRC("error callback force cap to stop\n");
    return;
  }
  if (max == 0) return;

  vxtof_driver_t* row = s->driver;
  std::unique_ptr<uint8_t, FreeDeleter> scratch;
  uint32_t handled = 0;
  for (;;) {
    // Once close began, nothing more is handed to the application.
    if (s->closing_flag.load()) break;
    vxtof_cap_frdy_cb_t on_frame = s->on_frame_ready.load();
    uint8_t* dst = nullptr;
    uint32_t dst_size = 0;
    if (req && req->remaining > 0 && req->buffer) {
      dst = req->buffer;
      dst_size = req->size;
    } else if (on_frame) {
      if (!scratch) {
        scratch.reset(static_cast<uint8_t*>(std::malloc(VXTOF_CAP_SCRATCH_SIZE)));
        if (!scratch) {
          VX_ERR("malloc failed\n");
          break;
        }
      }
      dst = scratch.get();
      dst_size = VXTOF_CAP_SCRATCH_SIZE;
    }
    // With no destination the frame is taken from the list, counted and dropped: a pass empties
    // the list, so the next call starts from frames that arrive after this one.
    vx_frame_hdr_t hdr{};
    vxtof_frame_meta_t meta{};
    {
      // Frames leave the list oldest first, so the front's completion ordinal is the frames
      // moved so far less those still listed.
      std::lock_guard<std::mutex> lock(s->stamps.mutex);
      vx_stream_state_t st{};
      vx_stream_get_state(s->stream, &st);
      if (vx_stream_fetch_frames(s->stream, dst, dst_size, 1, &hdr, 0) != 1) break;
      const uint32_t ord = st.frames_moved - st.frames_in_list;
      const size_t n = s->stamps.time_ns.size();
      if (n && s->stamps.ordinal[ord % n] == ord) {
        meta.host_time_ns = s->stamps.time_ns[ord % n];
      } else {
        meta.host_time_ns = s->stamps.feeding_ns.load();  // completed by the transfer being fed
      }
    }
    ++handled;
    meta.camera_counter = hdr.frame_idx;
    if (dst || on_frame) meta.sequence = s->delivered.fetch_add(1);
    const uint32_t copied = dst ? std::min(hdr.frame_len, dst_size) : 0;

    int ok = 0;
    if (row && row->ops && row->ops->frame_get_info) {
      ok = row->ops->frame_get_info(row, &s->frame_info, &hdr);
    }
    if (!ok) {
      VX_ERR(" driver frame_get_info failed!\n");
      s->frame_info = vxtof_frame_info_t{};
    }

    if (req && req->remaining > 0) {
      if (req->remaining == req->total && req->first_info) *req->first_info = s->frame_info;
      if (req->meta) req->meta[req->total - req->remaining] = meta;
      if (req->buffer && req->size >= hdr.frame_len) {
        req->buffer += hdr.frame_len;
        req->size -= hdr.frame_len;
      }
      --req->remaining;
    }

    if (on_frame) {
      vxtof_frame_t frame{};
      frame.frame_info = s->frame_info;
      // The callback sees only the bytes that are there: a frame cut to its destination says so.
      frame.frame_info.frame_size = std::min(frame.frame_info.frame_size, copied);
      frame.frame_data = dst;
      const unsigned idx = s->frame_info.frame_idx;
      VX_TRC("frdy cb invoke: %u,%u\n", idx, idx);
      const auto t0 = std::chrono::steady_clock::now();
      const CallbackFrame outer = t_callback_frame;
      t_callback_frame = CallbackFrame{dev, &frame, meta};
      on_frame(dev, &frame);
      t_callback_frame = outer;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      VX_DBG("frdy cb (%u,%u) spends: %d.%03u ms\n", idx, idx, static_cast<int>(us / 1000),
             static_cast<unsigned>(us % 1000));
    }
  }
  VX_TRC("handle %u ready frames (reqmax: %d, rem: %d)\n", handled, max,
         req ? static_cast<int>(req->remaining) : max);
}

// Places the request in the session for the lifetime of a fetching call.
class RequestScope {
 public:
  RequestScope(vxtof_session_t* s, vxtof_fetch_req_t* req) : s_(s) { s_->fetch_req.store(req); }
  ~RequestScope() { s_->fetch_req.store(nullptr); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  vxtof_session_t* s_;
};

// The waiting fetch behind vxtof_cap_get_frames and vxtof_cap_snapshot: frames delivered, -2 when
// capture is not running at the end (or the device is being closed), or a negative capture error:
// one pending at entry, or one that ended the capture during the wait before any frame came.
// *delivered (if given) receives the frames delivered whatever the result. fn names the public
// call in the messages.
int32_t fetch_waiting(const char* fn, vxtof_dev_t* dev, vxtof_session_t* s, uint32_t frame_num,
                      uint8_t* buffer, uint32_t size, vxtof_frame_info_t* first_info,
                      uint64_t timeout_ms, uint32_t* delivered = nullptr,
                      vxtof_frame_meta_t* meta = nullptr) {
  const uint64_t deadline = vxtof::clock_ms() + timeout_ms;
  CAP_LOG(fn, VX_LOG_TRC, "TRC", "frame_num = %u, timeout_msec=%llu\n", frame_num,
          static_cast<unsigned long long>(timeout_ms));
  vxtof_fetch_req_t req{frame_num, frame_num, buffer, size, first_info, meta};
  RequestScope scope(s, &req);
  struct Count {
    const vxtof_fetch_req_t& req;
    uint32_t* out;
    ~Count() {
      if (out) *out = req.total - req.remaining;
    }
  } count{req, delivered};
  const int32_t pending = s->err_code.load();
  if (pending < 0) {
    _cap_handle_rdy_data(dev, s, static_cast<int32_t>(frame_num), &req);
    return pending;
  }
  while (s->stop.load() == 0) {
    if (!wait_for_work(s, &req, true, deadline)) {
      CAP_LOG(fn, VX_LOG_INF, "INF", " timeout ... (%s)\n", std::strerror(ETIMEDOUT));
      break;
    }
    _cap_handle_rdy_data(dev, s, static_cast<int32_t>(req.remaining), &req);
    if (req.remaining == 0) break;
  }
  _cap_handle_rdy_data(dev, s, static_cast<int32_t>(req.remaining), &req);
  const uint32_t got = req.total - req.remaining;
  if (s->closing_flag.load()) {
    CAP_LOG(fn, VX_LOG_DBG, "DBG", "device is being closed\n");
    return -2;
  }
  // The fault that ended the wait is this call's answer, not the next one's; frames that did
  // arrive are reported first (the error stays pending for the next call).
  const bool capturing = s->capturing.load();  // before the error: a fault sets the error first
  const int32_t err = s->err_code.load();
  if (err < 0) return got == 0 ? err : static_cast<int32_t>(got);
  if (capturing) return static_cast<int32_t>(got);
  CAP_LOG(fn, VX_LOG_TRC, "TRC", "device is not capturing\n");
  return -2;
}

// vxtof_cap_get_frames and vxtof_cap_get_frames_meta; fn names the public call.
int32_t get_frames(const char* fn, vxtof_dev_t* dev, uint32_t frame_num, uint8_t* buffer,
                   uint32_t size, vxtof_frame_info_t* first_info, vxtof_frame_meta_t* meta) {
  vxtof::CallScope call(dev);
  if (!call.ok() || frame_num == 0) {
    CAP_LOG(fn, VX_LOG_DBG, "DBG", "Wrong params\n");
    return -1;
  }
  // 64-bit, so that a large frame count cannot wrap into a short time-out.
  const uint64_t timeout_ms = uint64_t{frame_num} * 1000 / 10 + 2000;
  return fetch_waiting(fn, dev, call.session(), frame_num, buffer, size, first_info, timeout_ms,
                       nullptr, meta);
}

}  // namespace

extern "C" {

int vxtof_cap_set_frame_buffer(vxtof_dev_t* dev, uint8_t* buffer, uint32_t size) {
  (void)buffer;
  if (!dev) return 0;
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s || s->capturing.load()) {
    VX_ERR(" Set frame buffer is not allowed when device is not open or is capturing\n");
    return 0;
  }
  const vx_stream_cfg_t cfg{size / VXTOF_CAP_FRAME_UNIT};
  vx_stream_set_cfg(s->stream, &cfg);
  VX_DBG("frame buffer: %d frames\n", static_cast<int>(cfg.capacity));
  s->cap_arg = 0;
  return 1;
}

int vxtof_cap_get_frame_buffer(vxtof_dev_t* dev, uint8_t** buffer, uint32_t* size) {
  vx_stream_cfg_t cfg{};
  vxtof::CallScope call(dev);
  if (call.ok()) vx_stream_get_cfg(call.session()->stream, &cfg);
  if (buffer) *buffer = nullptr;
  if (size) *size = cfg.capacity * VXTOF_CAP_FRAME_UNIT;
  return 1;
}

void vxtof_cap_set_callback_on_frame_ready(vxtof_dev_t* dev, vxtof_cap_frdy_cb_t cb) {
  VX_DBG("set on_cap_frdy to %p\n", reinterpret_cast<void*>(cb));
  vxtof::CallScope call(dev);
  if (call.ok()) call.session()->on_frame_ready.store(cb);
}

void vxtof_cap_set_callback_on_error(vxtof_dev_t* dev, vxtof_cap_err_cb_t cb) {
  VX_DBG("set on_cap_err to %p\n", reinterpret_cast<void*>(cb));
  vxtof::CallScope call(dev);
  if (call.ok()) call.session()->on_error.store(cb);
}

uint8_t vxtof_cap_is_ongoing(vxtof_dev_t* dev) {
  vxtof::CallScope call(dev);
  return call.ok() ? call.session()->capturing.load() : 0;
}

int vxtof_cap_start(vxtof_dev_t* dev) {
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s || !s->usb.priv) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  vx_stream_cfg_t cfg{};
  if (!s->stream || !vx_stream_get_cfg(s->stream, &cfg) || cfg.capacity < 2) {
    VX_ERR(" capture buffer not set or size is not correct \n");
    return 0;
  }
  if (vxtof::ll_gone(&s->usb)) {
    VX_ERR("camera @ %03d:%03d:%03d is gone; close and open it again\n", s->usb.port, s->usb.bus,
           s->usb.address);
    return 0;
  }
  VX_TRC("Enter ... \n");
  // The parser is reset below and must not be fed meanwhile: a ring that is still running (a
  // start while capturing) is cancelled, and completions of the last capture are awaited, so that
  // none of them reaches the new capture's counters.
  vxtof_ll_priv_t* priv = s->usb.priv;
  if (s->capturing.load()) vxtof::ll_ring_cancel(priv, __func__);
  vxtof::ll_ring_wait_idle(priv, kRingDrainMs);
  s->timeout_count.store(0);
  s->discard_count.store(0);
  s->force_stop.store(0);
  s->err_code.store(0);
  s->err_arg.store(0);
  s->stop.store(0);
  vx_stream_reset(s->stream);
  s->stream_state = vx_stream_state_t{};
  reset_stamps(s);
  VX_DBG("issue start cmd\n");
  const int ok = vxtof_ll_cap_start(&s->usb, s->cap_arg, on_capture, s);
  if (ok) {
    s->cam_started.store(1);
    s->capturing.store(1);
  } else {
    // Nothing streams: waiting calls must not wait for frames that cannot come.
    s->capturing.store(0);
    s->stop.store(1);
    signal(s);
  }
  return ok;
}

int vxtof_cap_stop(vxtof_dev_t* dev) {
  VX_DBG("Enter\n");
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  const bool started = s->cam_started.load() != 0;
  if (vxtof::ll_gone(&s->usb)) {
    // The ring ended when the camera left; there is nobody to confirm a stop.
    const bool was = s->capturing.exchange(0) != 0 || s->cam_started.exchange(0) != 0;
    s->stop.store(1);
    signal(s);
    if (!was) return 1;
    VX_ERR("camera @ %03d:%03d:%03d is gone\n", s->usb.port, s->usb.bus, s->usb.address);
    return 0;
  }
  // After a fault ended the capture the camera may still stream; it is told to stop.
  if (!s->capturing.load() && !started) return 1;
  VX_TRC("Enter\n");
  s->stop.store(1);
  signal(s);  // waiting callers need not wait for the camera's answer
  const int ok = vxtof_ll_cap_stop(&s->usb);
  signal(s);
  if (ok) {
    s->capturing.store(0);
    s->cam_started.store(0);
  }
  VX_TRC("Exit\n");
  return ok;
}

int vxtof_cap_snapshot(vxtof_dev_t* dev, uint8_t* buffer, uint32_t size, vxtof_frame_info_t* info) {
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s) {
    VX_ERR("wrong parameters\n");
    return 0;
  }
  const bool started_here = !s->capturing.load();
  if (started_here) vxtof_cap_start(dev);
  uint32_t delivered = 0;
  fetch_waiting(__func__, dev, s, 1, buffer, size, info, kSnapshotTimeoutMs, &delivered);
  if (started_here) vxtof_cap_stop(dev);
  // Success means a frame is in the caller's buffer.
  return delivered == 1 ? 1 : 0;
}

int32_t vxtof_cap_get_frames(vxtof_dev_t* dev, uint32_t frame_num, uint8_t* buffer, uint32_t size,
                             vxtof_frame_info_t* first_info) {
  return get_frames(__func__, dev, frame_num, buffer, size, first_info, nullptr);
}

int32_t vxtof_cap_get_frames_meta(vxtof_dev_t* dev, uint32_t frame_num, uint8_t* buffer,
                                  uint32_t size, vxtof_frame_info_t* first_info,
                                  vxtof_frame_meta_t* meta) {
  return get_frames(__func__, dev, frame_num, buffer, size, first_info, meta);
}

int32_t vxtof_cap_get_frame(vxtof_dev_t* dev, uint8_t* buffer, uint32_t size,
                            vxtof_frame_info_t* info) {
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s) {
    VX_DBG("Wrong params\n");
    return -1;
  }
  VX_TRC("frame_num = %u, timeout_msec=%u\n", 1u, 0u);
  vxtof_fetch_req_t req{1, 1, buffer, size, info, nullptr};
  RequestScope scope(s, &req);
  const int32_t pending = s->err_code.load();
  if (pending < 0) {
    _cap_handle_rdy_data(dev, s, 1, &req);
    return pending;
  }
  if (!s->capturing.load()) {
    VX_TRC("device is not capturing\n");
    _cap_handle_rdy_data(dev, s, 1, &req);
    return -2;
  }
  _cap_handle_rdy_data(dev, s, 1, &req);
  return static_cast<int32_t>(1 - req.remaining);
}

int vxtof_cap_wait(vxtof_dev_t* dev, uint32_t timeout_msec) {
  const uint64_t deadline = vxtof::clock_ms() + timeout_msec;
  VX_DBG("timeout_msec=%d\n", static_cast<int>(timeout_msec));
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!s) {
    VX_DBG("Wrong params\n");
    return 0;
  }
  if (!s->capturing.load()) {
    VX_DBG("device is not capturing\n");
    // A fault that ended the capture still reaches the error callback.
    if (s->err_code.load() != 0) _cap_handle_rdy_data(dev, s, 0, nullptr);
    return 0;
  }
  // The call stays counted while it waits: a close from another thread ends this wait, and then
  // waits for the call to leave before it releases the session.
  if (s->err_code.load() < 0 || s->stop.load() != 0) {
    _cap_handle_rdy_data(dev, s, kPassUnbounded, nullptr);
    return 1;
  }
  const bool has_deadline = timeout_msec != 0;
  for (;;) {
    if (!wait_for_work(s, nullptr, has_deadline, deadline)) {
      VX_INF(" timeout ...\n");
      _cap_handle_rdy_data(dev, s, kPassUnbounded, nullptr);
      return 0;
    }
    _cap_handle_rdy_data(dev, s, kPassUnbounded, nullptr);
    if (s->stop.load() != 0 || s->closing_flag.load() != 0) {
      if (!has_deadline) _cap_handle_rdy_data(dev, s, kPassUnbounded, nullptr);
      return 1;
    }
  }
}

int vxtof_frame_get_meta(vxtof_dev_t* dev, const vxtof_frame_t* frame, vxtof_frame_meta_t* meta) {
  if (!dev || !frame || !meta) return -1;
  const CallbackFrame& cur = t_callback_frame;
  if (cur.frame != frame || cur.dev != dev) return -2;
  *meta = cur.meta;
  return 0;
}

const char* vxtof_error_name(int32_t code) {
  switch (code) {
    case VXTOF_ERR_CAP_UNKNOWN:
      return "VXTOF_ERR_CAP_UNKNOWN";
    case VXTOF_ERR_CAP_ERROR:
      return "VXTOF_ERR_CAP_ERROR";
    case VXTOF_ERR_CAP_STALL:
      return "VXTOF_ERR_CAP_STALL";
    case VXTOF_ERR_CAP_TIMEOUT:
      return "VXTOF_ERR_CAP_TIMEOUT";
    case VXTOF_ERR_OK:
      return "OK";
    case VXTOF_ERR_CAP_FRAME_DISCARD:
      return "VXTOF_ERR_CAP_FRAME_DISCARD";
    default:
      return "**UNKNOWN**";
  }
}

}  // extern "C"
