// The session of one open device: everything the library keeps for it from open to close.
// Internal; the public record only points at it.
#pragma once

#include <vxtof/records.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/call_scope.h"
#include "base/cmd_lock.h"

// A waiting caller's request for frames; it lives in the calling function for the duration of the
// call and is reached by the fetch pass through the session.
struct vxtof_fetch_req_t {
  uint32_t total;
  uint32_t remaining;
  uint8_t* buffer;
  uint32_t size;
  vxtof_frame_info_t* first_info;
  vxtof_frame_meta_t* meta;  // one record per delivered frame, or nullptr
};

// Arrival times of completed frames, by their completion ordinal since capture start (the
// parser's frames_moved count before the frame moved). Written by the event thread, read by the
// fetch pass; the fetch pass also takes its frames under the mutex, so that the ordinal it
// computes from the parser's counters names the frame it takes.
struct vxtof_frame_stamps_t {
  std::mutex mutex;
  std::vector<uint64_t> time_ns;
  std::vector<uint32_t> ordinal;
  // Arrival time of the transfer being fed right now: a frame it completes may be fetched before
  // its own entry is written.
  std::atomic<uint64_t> feeding_ns{0};
};

// Fields written by the event thread and read by application threads are atomic.
struct vxtof_session_s {
  vxtof_ll_dev_t usb{};  // handed to every vxtof_ll_* call as &session->usb
  vxtof_driver_t* driver = nullptr;
  std::atomic<uint8_t> open{0};
  std::atomic<uint8_t> capturing{0};
  // The camera confirmed a capture start and has not confirmed a stop since: it may be streaming
  // even after the session stopped capturing on a fault.
  std::atomic<uint8_t> cam_started{0};
  vx_stream_t* stream = nullptr;
  vx_stream_state_t stream_state{};
  vxtof_frame_info_t frame_info{};
  uint32_t cap_arg = 0;
  std::atomic<uint32_t> stop{1};
  std::atomic<uint32_t> timeout_count{0};
  std::atomic<uint32_t> discard_count{0};
  std::atomic<int32_t> err_code{0};
  std::atomic<uint8_t> force_stop{0};
  std::atomic<uint32_t> err_arg{0};
  std::atomic<vxtof_cap_frdy_cb_t> on_frame_ready{nullptr};
  std::atomic<vxtof_cap_err_cb_t> on_error{nullptr};
  std::condition_variable cond;
  std::mutex mutex;
  std::atomic<vxtof_fetch_req_t*> fetch_req{nullptr};
  vxtof_frame_stamps_t stamps;
  std::atomic<uint32_t> delivered{0};  // frames handed to a request or the frame-ready callback

  // Calls in progress and close (base/call_scope.cpp); calls, closing and finish under its lock.
  int calls = 0;
  bool closing = false;
  std::atomic<uint8_t> closing_flag{0};  // the same as closing, for lock-free looks
  vxtof::SessionFinish finish = nullptr;
  vxtof_dev_t* release_record = nullptr;  // a library-owned record that the release frees
  vxtof::CameraCtl* ctl = nullptr;        // the camera this session holds, from the USB open
};

namespace vxtof {

// The session behind a device record, or nullptr when the record is closed or absent.
inline vxtof_session_t* session_of(vxtof_dev_t* dev) {
  return dev ? std::atomic_ref<vxtof_session_t*>(dev->session).load() : nullptr;
}

// True when the record has a session that is marked open and not closing.
inline bool is_open(vxtof_dev_t* dev) {
  vxtof_session_t* s = session_of(dev);
  return s && s->open.load() != 0 && s->closing_flag.load() == 0;
}

// The busy byte lives in the public C record; reach it atomically.
inline void set_busy(vxtof_dev_t* dev, uint8_t v) {
  if (dev) std::atomic_ref<uint8_t>(dev->busy).store(v);
}
inline uint8_t get_busy(vxtof_dev_t* dev) {
  return dev ? std::atomic_ref<uint8_t>(dev->busy).load() : 0;
}

// Public calls that only need the session kept alive while they work.
using BusyScope = CallScope;

// Wakes every caller waiting for frames. Passing through the mutex orders the change the caller
// waits for before its next look.
inline void wake_waiters(vxtof_session_t* s) {
  { std::lock_guard<std::mutex> lock(s->mutex); }
  s->cond.notify_all();
}

}  // namespace vxtof
