// Per-camera command lock, close interrupt and in-process ownership.
#include "base/cmd_lock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vxtof {

// The command lock is recursive and its waits look at the interrupt now and then; it is built on
// a plain mutex and condition variable (timed waits on a mutex itself are not seen by every
// thread checker).
struct CameraCtl {
  std::mutex mutex;
  std::condition_variable freed;
  std::thread::id owner;  // under mutex
  int depth = 0;          // under mutex
  std::atomic<bool> interrupt{false};
  std::atomic<bool> claimed{false};
};

namespace {

constexpr auto kLockSlice = std::chrono::milliseconds(10);

std::mutex g_map_mutex;
std::map<uint32_t, std::unique_ptr<CameraCtl>> g_cameras;
thread_local bool t_exempt = false;

}  // namespace

CameraCtl* camera_ctl(uint8_t bus, uint8_t port) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  std::unique_ptr<CameraCtl>& slot = g_cameras[uint32_t{bus} << 8 | port];
  if (!slot) slot = std::make_unique<CameraCtl>();
  return slot.get();
}

void set_interrupt(CameraCtl* ctl, bool on) {
  if (ctl) ctl->interrupt.store(on);
}

bool interrupted(const CameraCtl* ctl) { return ctl && !t_exempt && ctl->interrupt.load(); }

bool interrupt_raised(const CameraCtl* ctl) { return ctl && ctl->interrupt.load(); }

InterruptExempt::InterruptExempt() : outer_(t_exempt) { t_exempt = true; }
InterruptExempt::~InterruptExempt() { t_exempt = outer_; }

CmdLock::CmdLock(CameraCtl* ctl) : ctl_(ctl) {
  if (!ctl_) {
    held_ = true;
    return;
  }
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(ctl_->mutex);
  // A free lock is taken even while interrupted (the closing thread's own last commands); a
  // lock that another thread keeps is waited for only until the interrupt.
  for (;;) {
    if (ctl_->depth == 0 || ctl_->owner == me) {
      ctl_->owner = me;
      ++ctl_->depth;
      held_ = true;
      return;
    }
    if (ctl_->interrupt.load()) return;
    ctl_->freed.wait_for(lock, kLockSlice);
  }
}

CmdLock::~CmdLock() {
  if (!held_ || !ctl_) return;
  std::lock_guard<std::mutex> lock(ctl_->mutex);
  if (--ctl_->depth == 0) {
    ctl_->owner = std::thread::id();
    ctl_->freed.notify_one();
  }
}

bool claim_camera(CameraCtl* ctl) {
  bool expected = false;
  return ctl && ctl->claimed.compare_exchange_strong(expected, true);
}

void release_camera(CameraCtl* ctl) {
  if (ctl) ctl->claimed.store(false);
}

bool camera_claimed(uint8_t bus, uint8_t port) {
  std::lock_guard<std::mutex> lock(g_map_mutex);
  auto it = g_cameras.find(uint32_t{bus} << 8 | port);
  return it != g_cameras.end() && it->second->claimed.load();
}

}  // namespace vxtof
