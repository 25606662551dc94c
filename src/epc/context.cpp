// Sensor-model contexts: the slots of the module states, the thread's entered context and the
// bound (flat facade) context.
#include "epc/context.h"

#include <vxtof/epc_i2c.h>

namespace vxtof {

// Creates module states on first use, owns them per context and tracks which context a thread
// works in. A binding pairs an owning pointer with a raw one for lookups without a lock, and both
// change under one mutex. EpcEnter saves the thread's earlier context and restores it, and
// EpcFacadeScope adds ownership so that a rebinding elsewhere cannot destroy the context during a
// call.
constinit thread_local EpcContext* t_epc_entered = nullptr;

namespace {

struct Binding {
  std::mutex lock;
  std::shared_ptr<EpcContext> bound;       // keeps the bound context alive
  std::atomic<EpcContext*> fast{nullptr};  // the same, for the lookups of every state access
};

Binding& binding() {
  static Binding b;
  return b;
}

EpcContext& detached_context() {
  static EpcContext ctx(true);
  return ctx;
}

}  // namespace

EpcContext::EpcContext(bool detached) : detached_(detached) {}

EpcContext::~EpcContext() {
  for (int i = 0; i < kSlots; ++i) {
    void* p = slots_[i].load();
    if (p && deleters_[i]) deleters_[i](p);
  }
}

vxtof_dev_t* EpcContext::device() const {
  if (detached_) return std::atomic_ref<vxtof_dev_t*>(g_vx_dev).load();
  return dev_.load();
}

void* EpcContext::make(EpcSlot s, Maker maker, Deleter deleter, size_t size) {
  const int i = static_cast<int>(s);
  std::lock_guard<std::mutex> g(make_lock_);
  // Looks again under the lock, since another thread may have made the state after the caller saw
  // null.
  void* p = slots_[i].load(std::memory_order_acquire);
  if (p) return p;
  p = maker();
  deleters_[i] = deleter;
  state_bytes_.fetch_add(size);
  // Published last, so a thread that sees the pointer also sees the finished state.
  slots_[i].store(p, std::memory_order_release);
  return p;
}

EpcContext& epc_context_outside() {
  EpcContext* c = binding().fast.load(std::memory_order_acquire);
  return c ? *c : detached_context();
}

std::shared_ptr<EpcContext> epc_context_create() { return std::make_shared<EpcContext>(); }

void epc_bind_context(const std::shared_ptr<EpcContext>& ctx) {
  Binding& b = binding();
  // Declared outside the locked block, so a context losing its last owner is destroyed after the
  // mutex is released.
  std::shared_ptr<EpcContext> old;
  {
    std::lock_guard<std::mutex> g(b.lock);
    old = std::move(b.bound);
    b.bound = ctx;
    b.fast.store(ctx.get(), std::memory_order_release);
  }
}

void epc_unbind_context(const EpcContext* ctx) {
  Binding& b = binding();
  std::shared_ptr<EpcContext> old;
  {
    std::lock_guard<std::mutex> g(b.lock);
    if (!ctx || b.bound.get() != ctx) return;
    old = std::move(b.bound);
    b.bound.reset();
    b.fast.store(nullptr, std::memory_order_release);
  }
}

std::shared_ptr<EpcContext> epc_bound_context() {
  Binding& b = binding();
  std::lock_guard<std::mutex> g(b.lock);
  return b.bound;
}

EpcEnter::EpcEnter(EpcContext* ctx) : prev_(t_epc_entered) {
  if (ctx) hold_ = std::unique_lock<std::recursive_mutex>(ctx->lock());
  t_epc_entered = ctx;
}

EpcEnter::~EpcEnter() { t_epc_entered = prev_; }

EpcFacadeScope::EpcFacadeScope() {
  if (t_epc_entered) return;
  keep_ = epc_bound_context();
  enter_ = std::make_unique<EpcEnter>(keep_ ? keep_.get() : &detached_context());
}

EpcFacadeScope::~EpcFacadeScope() {
  // Has to go first: it unlocks a mutex inside the context that keep_ may be the last to own.
  enter_.reset();
  keep_.reset();
}

}  // namespace vxtof
