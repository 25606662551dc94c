// Per camera: the lock that keeps a command and its last-command check together, the interrupt
// that close raises to cut every wait on the camera short, and whether a session of this process
// holds the camera.
#pragma once

#include <cstdint>

namespace vxtof {

// One camera, named by its USB location; created on first use and never released, so a pointer
// stays valid for the life of the process.
struct CameraCtl;
CameraCtl* camera_ctl(uint8_t bus, uint8_t port);

// Close raises the interrupt: lock waits, busy-camera waits and command waits of other threads
// end at once, and no new command of theirs goes on the wire. Cleared when the session is gone.
void set_interrupt(CameraCtl* ctl, bool on);
// True when ctl is interrupted and the calling thread is not the closing one (InterruptExempt).
bool interrupted(const CameraCtl* ctl);
// True when ctl is interrupted, whoever asks: busy-camera waits end even for the closing thread.
bool interrupt_raised(const CameraCtl* ctl);

// Held by the closing thread while it sends its own last commands: they go on the wire and wait
// for their answer, but not for a camera that reports busy.
class InterruptExempt {
 public:
  InterruptExempt();
  ~InterruptExempt();
  InterruptExempt(const InterruptExempt&) = delete;
  InterruptExempt& operator=(const InterruptExempt&) = delete;

 private:
  bool outer_;
};

// The camera's command lock, recursive (a multi-phase command holds it across its phases). Waits
// until it is free, or gives up at once when the camera is interrupted. A null ctl locks nothing
// and always holds.
class CmdLock {
 public:
  explicit CmdLock(CameraCtl* ctl);
  ~CmdLock();
  CmdLock(const CmdLock&) = delete;
  CmdLock& operator=(const CmdLock&) = delete;
  bool held() const { return held_; }

 private:
  CameraCtl* ctl_;
  bool held_ = false;
};

// A session of this process takes the camera; false when another one holds it already.
bool claim_camera(CameraCtl* ctl);
void release_camera(CameraCtl* ctl);
// True when a session of this process holds the camera at (bus, port).
bool camera_claimed(uint8_t bus, uint8_t port);

}  // namespace vxtof
