// Per-camera command lock, close interrupt and in-process ownership.
#include "base/cmd_lock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace vxtof {

struct CameraCtl {
  std::recursive_timed_mutex lock;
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
  // Waits in slices so that an interrupt raised meanwhile is seen; the closing thread gives up
  // at once on a lock that another thread keeps.
  if (ctl_->lock.try_lock()) {
    held_ = true;
    return;
  }
  while (!ctl_->interrupt.load()) {
    if (ctl_->lock.try_lock_for(kLockSlice)) {
      held_ = true;
      return;
    }
  }
}

CmdLock::~CmdLock() {
  if (held_ && ctl_) ctl_->lock.unlock();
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
