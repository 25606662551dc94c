// Public calls in progress on a device, counted per session, and the close that waits for them.
//
// Every public call on a device enters a CallScope. A call cannot enter a session that is
// closing; close waits a bounded time for the calls inside to leave, and when one is still inside
// after that the session is handed over: the last call to leave releases it. The record's busy
// byte is the public view of "at least one call is inside".
#pragma once

#include <vxtof/records.h>

#include <cstdint>

namespace vxtof {

class CallScope {
 public:
  explicit CallScope(vxtof_dev_t* dev);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // True when the call entered an open session that is not closing.
  bool ok() const { return s_ != nullptr; }
  vxtof_session_t* session() const { return s_; }

 private:
  vxtof_dev_t* dev_;
  vxtof_session_t* s_ = nullptr;
};

// Releases a session whose calls have all left; run by close or by the last call to leave.
using SessionFinish = void (*)(vxtof_session_t* s);

// Starts the close of dev's session: from now on no call enters it, and the record no longer
// points at it. Returns the session, or nullptr when the record has none (or another close of it
// is under way).
vxtof_session_t* begin_close(vxtof_dev_t* dev);
// Waits at most timeout_ms until the only calls left in s are the calling thread's own (a close
// made from inside a callback). True when so.
bool wait_calls_left(vxtof_session_t* s, uint64_t timeout_ms);
// Hands s to its calls: true when none is inside any more (the caller releases s now); otherwise
// finish runs when the last call leaves.
bool hand_over(vxtof_session_t* s, SessionFinish finish);
// Calls now inside s.
int calls_inside(vxtof_session_t* s);

// Publishes a new session on a record (open) under the same lock that calls enter with.
void publish_session(vxtof_dev_t* dev, vxtof_session_t* s);

}  // namespace vxtof
