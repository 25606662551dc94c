// One sensor-model context per opened EPC camera: every module of the sensor model and the depth
// pipeline keeps its state in a slot of the context the calling thread works in, so that cameras
// are configured, calibrated and decoded independently.
//
// Which context a call works on: the one the calling thread entered (the EPC driver enters the
// camera's context, holding the camera's lock, around each of its operations), else the bound
// context (the camera opened or bound most recently: the flat facade's camera), else the detached
// context (no camera: the stand-alone and test use of the modules).
#pragma once

#include <vxtof/records.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vxtof {

// One slot per module that keeps state of its camera.
enum class EpcSlot : int {
  adapter,
  api,
  calculation,
  calib_data,
  calibration_drnu,
  calibration_gray,
  config,
  correction,
  filter,
  flim,
  pru,
  temperature,
  count,
};

class EpcContext {
 public:
  explicit EpcContext(bool detached = false);
  ~EpcContext();
  EpcContext(const EpcContext&) = delete;
  EpcContext& operator=(const EpcContext&) = delete;

  // Held around every operation on the camera: decodes of one camera are serialised.
  std::recursive_mutex& lock() { return lock_; }

  // The camera the register bridge talks to (the detached context uses g_vx_dev).
  vxtof_dev_t* device() const;
  void set_device(vxtof_dev_t* dev) { dev_.store(dev); }
  bool detached() const { return detached_; }
  // Bytes of the module states made so far (not the tables they allocate on their own).
  size_t state_bytes() const { return state_bytes_.load(); }

  // The module's state in this context, made on first use.
  template <typename T>
  T& slot(EpcSlot s) {
    void* p = slots_[static_cast<int>(s)].load(std::memory_order_acquire);
    if (!p) p = make(s, &make_one<T>, &delete_one<T>, sizeof(T));
    return *static_cast<T*>(p);
  }

 private:
  using Maker = void* (*)();
  using Deleter = void (*)(void*);
  template <typename T>
  static void* make_one() {
    return new T();
  }
  template <typename T>
  static void delete_one(void* p) {
    delete static_cast<T*>(p);
  }
  void* make(EpcSlot s, Maker maker, Deleter deleter, size_t size);

  static constexpr int kSlots = static_cast<int>(EpcSlot::count);
  std::recursive_mutex lock_;
  std::mutex make_lock_;
  std::atomic<void*> slots_[kSlots] = {};
  Deleter deleters_[kSlots] = {};
  std::atomic<vxtof_dev_t*> dev_{nullptr};
  std::atomic<size_t> state_bytes_{0};
  const bool detached_;
};

// The context the calling thread entered, or nullptr.
extern constinit thread_local EpcContext* t_epc_entered;

// The bound context, or the detached one when no camera is bound.
EpcContext& epc_context_outside();

// The context the calling thread works on (see above).
inline EpcContext& epc_context() {
  EpcContext* c = t_epc_entered;
  return c ? *c : epc_context_outside();
}

// A module's state in the current context.
template <typename T, EpcSlot S>
inline T& epc_state() {
  return epc_context().slot<T>(S);
}

// The camera of the current context: where register and parameter traffic goes.
inline vxtof_dev_t* epc_device() { return epc_context().device(); }

std::shared_ptr<EpcContext> epc_context_create();

// The flat facade's camera. Binding replaces the earlier one; unbinding clears it only when ctx
// is the bound one.
void epc_bind_context(const std::shared_ptr<EpcContext>& ctx);
void epc_unbind_context(const EpcContext* ctx);
std::shared_ptr<EpcContext> epc_bound_context();

// Works in ctx for the scope's lifetime, holding its lock (scopes nest; the thread's earlier
// context comes back at the end).
class EpcEnter {
 public:
  explicit EpcEnter(EpcContext* ctx);
  ~EpcEnter();
  EpcEnter(const EpcEnter&) = delete;
  EpcEnter& operator=(const EpcEnter&) = delete;

 private:
  EpcContext* prev_;
  std::unique_lock<std::recursive_mutex> hold_;
};

// For an entry of the flat facade: a thread that is in no context yet enters the bound one (kept
// alive and locked until the call returns), so that the call and the camera's decodes do not
// overlap; inside a context it changes nothing.
class EpcFacadeScope {
 public:
  EpcFacadeScope();
  ~EpcFacadeScope();
  EpcFacadeScope(const EpcFacadeScope&) = delete;
  EpcFacadeScope& operator=(const EpcFacadeScope&) = delete;

 private:
  std::shared_ptr<EpcContext> keep_;
  std::unique_ptr<EpcEnter> enter_;
};

}  // namespace vxtof
