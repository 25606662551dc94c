// Counted public calls and the close that waits for them.
#include "base/call_scope.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/session.h"

namespace vxtof {

namespace {

// One lock for every session: entering reads the record's session pointer, which close clears,
// so the two must not interleave. Held only for a few instructions.
std::mutex g_mutex;
std::condition_variable g_left;  // a call left a closing session

// The sessions this thread is inside, innermost last.
thread_local std::vector<vxtof_session_t*> t_inside;

int own_calls(const vxtof_session_t* s) {
  int n = 0;
  for (const vxtof_session_t* p : t_inside) n += p == s;
  return n;
}

}  // namespace

CallScope::CallScope(vxtof_dev_t* dev) : dev_(dev) {
  if (!dev) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  vxtof_session_t* s = std::atomic_ref<vxtof_session_t*>(dev->session).load();
  if (!s || s->closing || !s->open.load()) return;
  ++s->calls;
  s_ = s;
  t_inside.push_back(s);
  std::atomic_ref<uint8_t>(dev->busy).store(1);
}

CallScope::~CallScope() {
  if (!s_) return;
  SessionFinish finish = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = t_inside.rbegin(); it != t_inside.rend(); ++it) {
      if (*it == s_) {
        t_inside.erase(std::next(it).base());
        break;
      }
    }
    const int left = --s_->calls;
    if (!s_->closing) {
      if (left == 0) std::atomic_ref<uint8_t>(dev_->busy).store(0);
    } else {
      // The record belongs to its owner again once close began; only the session is touched.
      g_left.notify_all();
      if (left == 0 && s_->finish) finish = s_->finish;
    }
  }
  if (finish) finish(s_);
}

vxtof_session_t* begin_close(vxtof_dev_t* dev) {
  if (!dev) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  vxtof_session_t* s = std::atomic_ref<vxtof_session_t*>(dev->session).load();
  if (!s || s->closing) return nullptr;
  s->closing = true;
  s->closing_flag.store(1);
  std::atomic_ref<vxtof_session_t*>(dev->session).store(nullptr);
  return s;
}

bool wait_calls_left(vxtof_session_t* s, uint64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  const int own = own_calls(s);
  return g_left.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [s, own] { return s->calls <= own; });
}

bool hand_over(vxtof_session_t* s, SessionFinish finish) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (s->calls == 0) return true;
  s->finish = finish;
  return false;
}

int calls_inside(vxtof_session_t* s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return s->calls;
}

void publish_session(vxtof_dev_t* dev, vxtof_session_t* s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::atomic_ref<vxtof_session_t*>(dev->session).store(s);
}

}  // namespace vxtof
