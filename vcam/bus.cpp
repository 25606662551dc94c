// The virtual bus: the libusb-1.0 functions the library calls, served from the virtual cameras
// of this process with libusb's own semantics (contexts, reference-counted devices, transfers
// that complete only inside event handling, time-outs, cancellation, unplugging).
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <new>
#include <set>

#include "vcam/bus_state.h"
#include "vcam/config.h"

namespace {

// Stands for no deadline and for no coming event. It must not reach a clock conversion as it is,
// which is why real_tp caps its argument.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBlockingWaitMs = 60000.0;  // libusb_handle_events() waits up to 60 s

// Bookkeeping of one transfer. It goes from Idle to Flight on submit, to Done in complete_locked,
// and back to Idle just before its callback runs. The bus lock guards the state, the context
// pointer and the list place.
struct Xfer {
  enum class St : uint8_t { Idle, Flight, Done };
  libusb_transfer* t = nullptr;
  libusb_context* ctx = nullptr;  // set while in flight or waiting for its callback
  libusb_device_handle* handle = nullptr;
  // Shared ownership, so the camera object outlives its removal from the bus for as long as a
  // transfer still refers to it.
  std::shared_ptr<vcam::Camera> cam;
  St st = St::Idle;
  double deadline = kInf;  // bus time at which the transfer times out
  uint32_t stream_id = 0;
  // Meaningful only while st is Flight. List iterators survive the removal of other elements, so a
  // transfer can leave from any place without a search.
  std::list<Xfer*>::iterator pos;  // place in the context's in-flight list
};

// The transfer record lives right behind our own bookkeeping in one allocation.
constexpr size_t kXferOffset = (sizeof(Xfer) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

// Steps back from the public record to our own. This works only for records made by
// libusb_alloc_transfer. The offset is rounded up to the strictest alignment: with an alignment of
// 16, a size of 100 would give 112.
Xfer* xfer_of(libusb_transfer* t) {
  return reinterpret_cast<Xfer*>(reinterpret_cast<char*>(t) - kXferOffset);
}

}  // namespace

// The bus lock guards all of this, and cv is waited on with that same lock. A transfer sits in
// flight or in done, never in both, and its callback runs after it has left done.
struct libusb_context {
  std::condition_variable cv;  // wakes event handlers and those waiting for one
  std::list<Xfer*> flight;     // in flight, in submission order
  std::deque<Xfer*> done;      // completed, callbacks not yet run, in completion order
  // At most one object per camera, so repeated listings hand out the same pointer while it is
  // still referenced.
  std::vector<libusb_device*> devices;
  std::vector<libusb_device_handle*> handles;
  bool interrupted = false;
  bool handling = false;  // a thread is inside event handling
  // Counts the libusb_init(nullptr) calls that share the default context. For contexts the caller
  // asked for by pointer it plays no part.
  int refs = 1;
};

// One context's view of a camera. refs starts at 0 and is raised by each listing, each open handle
// and libusb_ref_device; unref_locked deletes the object when it falls to 0.
struct libusb_device {
  libusb_context* ctx = nullptr;
  std::shared_ptr<vcam::Camera> cam;
  int refs = 0;
};

struct libusb_device_handle {
  libusb_device* dev = nullptr;
  uint32_t claimed = 0;  // bit i: interface i claimed by this handle
};

namespace {

// Ends a transfer without running its callback: it only moves from flight to done, and an event
// handler delivers it later. The erase invalidates the iterator to this element, so loops over
// flight must step past it before calling here.
void complete_locked(Xfer* x, libusb_transfer_status status) {
  libusb_context* ctx = x->ctx;
  x->t->status = status;
  if (x->st == Xfer::St::Flight) ctx->flight.erase(x->pos);
  x->st = Xfer::St::Done;
  ctx->done.push_back(x);
  ctx->cv.notify_all();
}

}  // namespace

namespace vcam {

BusState& bus() {
  static BusState* b = new BusState;  // never destroyed: callers may run during exit
  return *b;
}

// Steady clock, so a change of the wall clock neither fires nor delays a time-out. Only
// differences between two readings mean anything.
double real_now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Bus time runs at scale times real time from a common base point. With base_bus_ms 1000,
// base_real_ms 5000 and scale 2, real time 5010 gives bus time 1020.
double bus_now_ms(const BusState& b) {
  return b.base_bus_ms + (real_now_ms() - b.base_real_ms) * b.scale;
}

// Inverse of bus_now_ms: with the same numbers, bus time 1020 gives 5000 + 20 / 2 = 5010. Infinity
// stays infinity and is capped later by real_tp.
double bus_to_real_ms(const BusState& b, double bus_ms) {
  return b.base_real_ms + (bus_ms - b.base_bus_ms) / b.scale;
}

// Handlers sleep until a time worked out from the old state of the bus, so a change to the cameras
// has to make them look again.
void wake_all_locked(BusState& b) {
  for (libusb_context* ctx : b.contexts) ctx->cv.notify_all();
}

// Plugs a camera in. A port or address of 0 in the configuration means that one is chosen here.
std::shared_ptr<Camera> attach_locked(BusState& b, const CameraConfig& config) {
  uint8_t port = config.port;
  if (port == 0) {
    // Takes the lowest port that no camera on the same bus number uses; the same port on another
    // bus does not count.
    for (port = 1; port < 255; ++port) {
      bool used = false;
      for (auto& c : b.cameras) used |= c->bus() == config.bus && c->port() == port;
      if (!used) break;
    }
  }
  uint8_t address = config.address;
  if (address == 0) {
    // Automatic addresses count up per bus and wrap within 1 to 127: after 126 comes 127, then 1.
    // An address fixed in the configuration does not move the counter.
    uint8_t& next = b.next_address[config.bus];
    next = next >= 127 ? 1 : uint8_t(next + 1);
    address = next;
  }
  auto cam = std::make_shared<Camera>(config, port, address, bus_now_ms(b));
  b.cameras.push_back(cam);
  wake_all_locked(b);
  return cam;
}

// Unplugs a camera and ends its transfers in all contexts; a camera already detached is left
// alone. The argument must not be an element of b.cameras itself, because the erase shifts those
// elements while cam is still needed for the comparison below.
void detach_locked(BusState& b, const std::shared_ptr<Camera>& cam) {
  if (!cam->attached()) return;
  cam->unplug();
  b.cameras.erase(std::remove(b.cameras.begin(), b.cameras.end(), cam), b.cameras.end());
  for (libusb_context* ctx : b.contexts) {
    for (auto it = ctx->flight.begin(); it != ctx->flight.end();) {
      // Advances before completing, since complete_locked removes this element from the list.
      Xfer* x = *it++;
      if (x->cam == cam) complete_locked(x, LIBUSB_TRANSFER_NO_DEVICE);
    }
  }
  wake_all_locked(b);
}

// Builds the bus on first use and does nothing afterwards, so the environment is read once per
// process. Configuration errors are only printed; the bus still comes up with whatever the
// configuration then holds.
void populate_locked(BusState& b) {
  if (b.populated) return;
  b.populated = true;
  BusConfig cfg;
  // Without VXTOF_VCAM the bus has this one camera with default settings.
  cfg.cameras.emplace_back();
  if (const char* env = std::getenv("VXTOF_VCAM")) {
    std::vector<std::string> errors;
    parse_bus_config(env, &cfg, &errors);
    for (const std::string& e : errors)
      std::fprintf(stderr, "vxtof-vcam: VXTOF_VCAM: %s\n", e.c_str());
  }
  // The order matters: the current bus time is taken with the old base and scale, then the base
  // moves, then the scale changes. Bus time thus goes on without a jump. After 100 ms at scale 1
  // and a switch to 4, another 10 ms gives 140; changing the scale alone would give 440.
  b.base_bus_ms = bus_now_ms(b);
  b.base_real_ms = real_now_ms();
  b.scale = cfg.time_scale;
  for (const CameraConfig& c : cfg.cameras) attach_locked(b, c);
}

}  // namespace vcam

using vcam::bus;
using vcam::BusState;

namespace {

libusb_context* g_default_ctx = nullptr;  // guarded by the bus lock

// A null context means the default one, as in libusb. The result is still null when no default
// context exists, so callers have to check it.
libusb_context* resolve_locked(libusb_context* ctx) { return ctx ? ctx : g_default_ctx; }

// Drops one reference; the last one also removes the device from its context. The context must
// still exist, and dev must not be used after the call.
void unref_locked(libusb_device* dev) {
  if (--dev->refs > 0) return;
  auto& v = dev->ctx->devices;
  v.erase(std::remove(v.begin(), v.end(), dev), v.end());
  delete dev;
}

std::chrono::steady_clock::time_point real_tp(double ms) {
  using namespace std::chrono;
  const double now = vcam::real_now_ms();
  // Limits a wait to one hour ahead, because infinity or a huge value cannot be converted to the
  // clock's duration type. The main loop of handle_events works out its wait anew after each
  // wake-up, so waking early does no harm.
  if (!std::isfinite(ms) || ms > now + 3.6e6) ms = now + 3.6e6;
  return steady_clock::time_point(
      duration_cast<steady_clock::duration>(duration<double, std::milli>(ms)));
}

// Moves data into the bulk transfers of ctx and ends those whose time has come.
void process_locked(BusState& b, libusb_context* ctx, double now) {
  std::set<vcam::Camera*> headed;  // cameras whose oldest bulk transfer has been served
  // Cameras to unplug after the loop. Detaching one inside it could erase the element that the
  // iterator already points to. The entries are copies of the pointer, so they stay valid while
  // detach_locked edits b.cameras.
  std::vector<std::shared_ptr<vcam::Camera>> leaving;
  for (auto it = ctx->flight.begin(); it != ctx->flight.end();) {
    // Steps on first, because each completion below erases this element from the list.
    Xfer* x = *it++;
    vcam::Camera* cam = x->cam.get();
    libusb_transfer* t = x->t;
    if (!cam->attached()) {
      complete_locked(x, LIBUSB_TRANSFER_NO_DEVICE);
      continue;
    }
    // A control request gets its answer during submit, so one still in flight is a request the
    // camera left hanging. Here it can only time out.
    if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
      if (x->deadline <= now) complete_locked(x, LIBUSB_TRANSFER_TIMED_OUT);
      continue;
    }
    if (cam->bulk_stalled()) {
      complete_locked(x, LIBUSB_TRANSFER_STALL);
      continue;
    }
    // insert() reports true just for the first bulk transfer of a camera in this pass. With 150
    // bytes ready and two transfers of 100, the first takes 100 and completes, its camera leaves
    // headed, and the second takes the other 50.
    if (headed.insert(cam).second) {
      // Only the oldest transfer of an endpoint takes data, so bytes stay in order.
      cam->pump(now);
      // actual_length adds up over several passes, so this is the space still free in the buffer.
      const size_t room = size_t(t->length) - size_t(t->actual_length);
      const size_t n = cam->read_stream(t->buffer + t->actual_length, room);
      t->actual_length += int(n);
      // A transfer ends when it is full, or with the short packet that ends a frame.
      if (t->actual_length == t->length || (n > 0 && cam->stream_empty())) {
        complete_locked(x, LIBUSB_TRANSFER_COMPLETED);
        headed.erase(cam);  // the next transfer of this camera takes the following bytes
        if (cam->wants_unplug()) leaving.push_back(x->cam);
        continue;
      }
    }
    // Checked after the data step, so a transfer that fills up in this pass completes even if its
    // deadline has passed. One that times out keeps the bytes it already has in actual_length.
    if (x->deadline <= now) complete_locked(x, LIBUSB_TRANSFER_TIMED_OUT);
  }
  for (auto& cam : leaving) vcam::detach_locked(b, cam);
}

// Renders the due frames of the cameras that bulk transfers of ctx wait for, with the bus lock
// released: each camera renders on the event thread of its own context, so one camera's render
// cost never holds up another camera's stream or commands.
void render_due(libusb_context* ctx, std::unique_lock<std::mutex>& lk, double now) {
  struct Job {
    // Keeps the camera alive if it is unplugged while the lock is released.
    std::shared_ptr<vcam::Camera> cam;
    vcam::Camera::PendingFrame pending;
  };
  std::vector<Job> jobs;
  for (Xfer* x : ctx->flight) {
    if (x->t->type != LIBUSB_TRANSFER_TYPE_BULK) continue;
    vcam::Camera* cam = x->cam.get();
    if (!cam->attached() || cam->bulk_stalled()) continue;
    // Several queued transfers of one camera share one frame job, so begin_frame is not asked
    // again once it has handed out a frame in this pass.
    if (std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.cam.get() == cam; })) {
      continue;
    }
    Job j;
    if (cam->begin_frame(now, &j.pending)) {
      j.cam = x->cam;
      jobs.push_back(std::move(j));
    }
  }
  if (jobs.empty()) return;
  lk.unlock();
  for (Job& j : jobs) j.cam->render_pending(j.pending);
  lk.lock();
  for (Job& j : jobs) j.cam->end_frame(j.pending);
}

// Bus time of the next thing that can happen to a transfer of ctx without outside help.
double next_event_locked(libusb_context* ctx) {
  double t = kInf;
  for (Xfer* x : ctx->flight) {
    t = std::min(t, x->deadline);
    if (x->t->type == LIBUSB_TRANSFER_TYPE_BULK) t = std::min(t, x->cam->next_frame_due_ms());
  }
  return t;
}

// Runs one round of event handling. The time-out is in real time, while transfer deadlines are in
// bus time. A time-out, an interruption and delivered callbacks all return 0, so callers must look
// at their own flag or transfers to learn what happened.
int handle_events(libusb_context* ctx_in, double timeout_ms, int* completed) {
  BusState& b = bus();
  const double real_deadline = vcam::real_now_ms() + std::max(0.0, timeout_ms);
  std::unique_lock<std::mutex> lk(b.lock);
  libusb_context* ctx = resolve_locked(ctx_in);
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  // The acquire load pairs with the release store in sync_done, so whoever sees the flag set also
  // sees what was written before it.
  auto finished = [&] {
    return completed != nullptr && __atomic_load_n(completed, __ATOMIC_ACQUIRE) != 0;
  };
  // One event handler at a time, as in libusb; the others wait for it or for their flag.
  while (ctx->handling) {
    if (finished()) return 0;
    if (ctx->cv.wait_until(lk, real_tp(real_deadline)) == std::cv_status::timeout) {
      // If the other handler left just as the wait ran out, this thread goes on and still makes
      // one pass; otherwise its time is up.
      if (ctx->handling || finished()) return 0;
    }
  }
  // Stays set while the lock is released for rendering and callbacks, which keeps a second handler
  // out of this context. A callback must therefore not handle events of the same context: it would
  // be waiting for itself.
  ctx->handling = true;
  for (;;) {
    if (finished()) break;
    // The render takes no bus time: transfers are served and timed out as of before it.
    const double now = vcam::bus_now_ms(b);
    render_due(ctx, lk, now);
    process_locked(b, ctx, now);
    if (!ctx->done.empty()) {
      // Looks at the queue again after each callback, so transfers completed meanwhile by other
      // calls are delivered in the same round.
      while (!ctx->done.empty()) {
        Xfer* x = ctx->done.front();
        ctx->done.pop_front();
        // Reset before the callback, so the callback may submit the same transfer again or free
        // it.
        x->st = Xfer::St::Idle;
        x->ctx = nullptr;
        libusb_transfer* t = x->t;
        // Read before the callback, because the callback may free the transfer and t must then not
        // be touched.
        const uint8_t flags = t->flags;
        // Callbacks call back into these functions, which take the bus lock. The mutex is not
        // recursive, so holding it here would deadlock.
        lk.unlock();
        if (t->callback) t->callback(t);
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
        lk.lock();
      }
      // Having delivered something, return to the caller instead of waiting for more. A pending
      // interruption stays set for the next call in that case.
      break;
    }
    if (ctx->interrupted) {
      ctx->interrupted = false;
      break;
    }
    // Tested only after a full pass, so a time-out of 0 still serves and delivers whatever is
    // ready.
    if (vcam::real_now_ms() >= real_deadline) break;
    // Sleeps until the caller's time is up or the next deadline or frame is due, whichever comes
    // first. A notification ends the sleep sooner, and the loop then starts over with a fresh
    // clock reading.
    const double wake = std::min(real_deadline, vcam::bus_to_real_ms(b, next_event_locked(ctx)));
    ctx->cv.wait_until(lk, real_tp(wake));
  }
  ctx->handling = false;
  // Lets the threads waiting for their turn take over or notice that their own flag is set.
  ctx->cv.notify_all();
  return 0;
}

libusb_context* context_of(libusb_device_handle* h) { return h->dev->ctx; }

// Runs on whichever thread handles the events, which need not be the one that waits. user_data
// points to an int on the waiting caller's stack, so that caller must not return before the flag
// is set.
void LIBUSB_CALL sync_done(libusb_transfer* t) {
  __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE);
}

// Runs events until the transfer's callback has run; as libusb's synchronous calls do.
void wait_sync(libusb_transfer* t, int* completed) {
  libusb_context* ctx;
  {
    // Held only to look up the context; handle_events takes the same lock, so it must be free
    // again before the loop.
    std::lock_guard<std::mutex> g(bus().lock);
    ctx = context_of(t->dev_handle);
  }
  // One call may return early, after the callbacks of other transfers, an interruption or the 60 s
  // limit, so only the flag ends the wait.
  while (!__atomic_load_n(completed, __ATOMIC_ACQUIRE)) {
    libusb_handle_events_completed(ctx, completed);
  }
}

// Cancelled transfers have no case of their own and become LIBUSB_ERROR_IO. A synchronous call
// sees that when its handle is closed while it waits.
int status_to_error(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      return LIBUSB_ERROR_IO;
  }
}

}  // namespace

extern "C" {

// ---- library and contexts -------------------------------------------------------------------

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  BusState& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  vcam::populate_locked(b);
  if (!ctx) {
    // Calls with a null pointer share one default context, and each needs its own
    // libusb_exit(nullptr).
    if (g_default_ctx) {
      ++g_default_ctx->refs;
    } else {
      g_default_ctx = new (std::nothrow) libusb_context;
      if (!g_default_ctx) return LIBUSB_ERROR_NO_MEM;
      b.contexts.push_back(g_default_ctx);
    }
    return LIBUSB_SUCCESS;
  }
  libusb_context* c = new (std::nothrow) libusb_context;
  if (!c) return LIBUSB_ERROR_NO_MEM;
  // Registered contexts are the ones that unplugging, wake-ups and the claim check go through.
  b.contexts.push_back(c);
  *ctx = c;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx_in) {
  BusState& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  libusb_context* ctx = resolve_locked(ctx_in);
  if (!ctx) return;
  // Only calls with a null pointer are counted. Passing a context explicitly tears it down at
  // once.
  if (!ctx_in && --ctx->refs > 0) return;
  // Transfers still owned by the application forget the context; they can still be freed.
  for (Xfer* x : ctx->flight) {
    // With no context and an idle state, a later libusb_free_transfer does not reach into the
    // deleted context. The callbacks of these transfers are not run.
    x->st = Xfer::St::Idle;
    x->ctx = nullptr;
  }
  for (Xfer* x : ctx->done) {
    x->st = Xfer::St::Idle;
    x->ctx = nullptr;
  }
  // Handles and devices go regardless of reference counts, so pointers to them are dead after this
  // call. No thread may still be handling events of this context, since its condition variable
  // goes too.
  for (libusb_device_handle* h : ctx->handles) delete h;
  for (libusb_device* d : ctx->devices) delete d;
  b.contexts.erase(std::remove(b.contexts.begin(), b.contexts.end(), ctx), b.contexts.end());
  if (ctx == g_default_ctx) g_default_ctx = nullptr;
  delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option option, ...) {
  // The known options are accepted without effect; their extra arguments are not even read.
  switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
      return LIBUSB_SUCCESS;
    default:
      return LIBUSB_ERROR_NOT_SUPPORTED;
  }
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version v = {1, 0, 26, 0, "", "vxtof virtual bus"};
  return &v;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  // Hotplug and the other optional features are reported as absent, so a caller that asks first
  // has to find changes by listing the devices again.
  return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  // Error codes are negative and transfer statuses positive, so one switch serves both and only 0
  // has two meanings.
  switch (code) {
    case LIBUSB_SUCCESS:  // also LIBUSB_TRANSFER_COMPLETED
      return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR:
      return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
      return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
      return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
      return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
      return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
      return "LIBUSB_TRANSFER_OVERFLOW";
    default:
      return "**UNKNOWN**";
  }
}

const char* LIBUSB_CALL libusb_strerror(int code) {
  // Unlike libusb_error_name, this knows no transfer statuses: apart from 0 they give "Unknown
  // error".
  switch (code) {
    case LIBUSB_SUCCESS:
      return "Success";
    case LIBUSB_ERROR_IO:
      return "Input/output error";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
      return "Access denied";
    case LIBUSB_ERROR_NO_DEVICE:
      return "No such device (it may have been unplugged)";
    case LIBUSB_ERROR_NOT_FOUND:
      return "Entity not found";
    case LIBUSB_ERROR_BUSY:
      return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
      return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
      return "Overflow";
    case LIBUSB_ERROR_PIPE:
      return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
      return "Interrupted";
    case LIBUSB_ERROR_NO_MEM:
      return "Out of memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Not supported";
    case LIBUSB_ERROR_OTHER:
      return "Other error";
    default:
      return "Unknown error";
  }
}

// ---- devices --------------------------------------------------------------------------------

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx_in, libusb_device*** list) {
  if (!list) return LIBUSB_ERROR_INVALID_PARAM;
  BusState& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  vcam::populate_locked(b);
  libusb_context* ctx = resolve_locked(ctx_in);
  if (!ctx) return LIBUSB_ERROR_INVALID_PARAM;
  // calloc leaves the extra last slot null. That is the end mark libusb_free_device_list runs to.
  auto* out = static_cast<libusb_device**>(std::calloc(b.cameras.size() + 1, sizeof(void*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  size_t n = 0;
  for (auto& cam : b.cameras) {
    libusb_device* dev = nullptr;
    for (libusb_device* d : ctx->devices) {
      // Reusing the context's existing object lets callers compare device pointers from different
      // listings.
      if (d->cam == cam) dev = d;
    }
    if (!dev) {
      dev = new libusb_device;
      dev->ctx = ctx;
      dev->cam = cam;
      ctx->devices.push_back(dev);
    }
    ++dev->refs;
    out[n++] = dev;
  }
  *list = out;
  return ssize_t(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  // With unref_devices 0 the caller keeps one reference per listed device and has to drop each
  // itself.
  if (unref_devices) {
    std::lock_guard<std::mutex> g(bus().lock);
    for (libusb_device** d = list; *d; ++d) unref_locked(*d);
  }
  std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  std::lock_guard<std::mutex> g(bus().lock);
  ++dev->refs;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (!dev) return;
  std::lock_guard<std::mutex> g(bus().lock);
  unref_locked(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
  if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  uint8_t d[18];
  {
    std::lock_guard<std::mutex> g(bus().lock);
    dev->cam->device_descriptor(d);
  }
  desc->bLength = d[0];
  desc->bDescriptorType = d[1];
  // Two-byte fields of the USB descriptor are little-endian: 0x34 followed by 0x12 reads as
  // 0x1234.
  desc->bcdUSB = uint16_t(d[2] | (d[3] << 8));
  desc->bDeviceClass = d[4];
  desc->bDeviceSubClass = d[5];
  desc->bDeviceProtocol = d[6];
  desc->bMaxPacketSize0 = d[7];
  desc->idVendor = uint16_t(d[8] | (d[9] << 8));
  desc->idProduct = uint16_t(d[10] | (d[11] << 8));
  desc->bcdDevice = uint16_t(d[12] | (d[13] << 8));
  desc->iManufacturer = d[14];
  desc->iProduct = d[15];
  desc->iSerialNumber = d[16];
  desc->bNumConfigurations = d[17];
  return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  std::lock_guard<std::mutex> g(bus().lock);
  return dev->cam->bus();
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
  std::lock_guard<std::mutex> g(bus().lock);
  return dev->cam->port();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int len) {
  if (len < 1) return LIBUSB_ERROR_OVERFLOW;
  // libusb_get_port_number takes the bus lock itself, so it must not be held here. Each camera has
  // a single port number, hence a path of length 1.
  ports[0] = libusb_get_port_number(dev);
  return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  std::lock_guard<std::mutex> g(bus().lock);
  return dev->cam->address();
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device* dev) {
  std::lock_guard<std::mutex> g(bus().lock);
  return dev->cam->speed();
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
  if (endpoint != vcam::kBulkInEndpoint) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_device_speed(dev) >= LIBUSB_SPEED_HIGH ? 512 : 64;
}

// ---- handles --------------------------------------------------------------------------------

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  if (!dev || !handle) return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard<std::mutex> g(bus().lock);
  if (!dev->cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  if (dev->cam->faults().open_refused) return LIBUSB_ERROR_ACCESS;
  auto* h = new (std::nothrow) libusb_device_handle;
  if (!h) return LIBUSB_ERROR_NO_MEM;
  h->dev = dev;
  // An open handle holds its own reference, so the device survives the freeing of the list it came
  // from.
  ++dev->refs;
  dev->ctx->handles.push_back(h);
  *handle = h;
  return LIBUSB_SUCCESS;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx,
                                                                  uint16_t vendor_id,
                                                                  uint16_t product_id) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = nullptr;
  for (ssize_t i = 0; i < n && !h; ++i) {
    libusb_device_descriptor d;
    // The checks run left to right, so only a match is opened. If opening fails, h goes back to
    // null and the search moves on to the next match.
    if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vendor_id &&
        d.idProduct == product_id && libusb_open(list[i], &h) != 0) {
      h = nullptr;
    }
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return h;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  if (!h) return;
  std::lock_guard<std::mutex> g(bus().lock);
  // Fetched first, because unref_locked below may delete the device that leads to it.
  libusb_context* ctx = h->dev->ctx;
  // Transfers still in flight end as cancelled; they no longer point at a handle of ours.
  for (auto it = ctx->flight.begin(); it != ctx->flight.end();) {
    Xfer* x = *it++;
    // The callbacks still come, from the next event handling, so the transfers and their buffers
    // have to stay valid until then.
    if (x->handle == h) complete_locked(x, LIBUSB_TRANSFER_CANCELLED);
  }
  for (Xfer* x : ctx->done) {
    if (x->handle == h) x->handle = nullptr;
  }
  auto& v = ctx->handles;
  v.erase(std::remove(v.begin(), v.end(), h), v.end());
  // Must come before the handle is deleted, since the device is reached through it.
  unref_locked(h->dev);
  delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) { return h->dev; }

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
  std::lock_guard<std::mutex> g(bus().lock);
  if (!h->dev->cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  // Selecting the configuration already in use is allowed even with interfaces claimed.
  if (h->claimed && configuration != h->dev->cam->configuration()) return LIBUSB_ERROR_BUSY;
  return h->dev->cam->set_configuration(configuration);
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
  std::lock_guard<std::mutex> g(bus().lock);
  if (!h->dev->cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  *config = h->dev->cam->configuration();
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int iface) {
  BusState& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  vcam::Camera* cam = h->dev->cam.get();
  if (!cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  // The cameras have interfaces 0 and 1 only.
  if (iface < 0 || iface > 1) return LIBUSB_ERROR_NOT_FOUND;
  if (!cam->interface_claimable(iface)) return LIBUSB_ERROR_BUSY;
  // Another handle of the same camera, in any context, holding the interface: busy.
  for (libusb_context* ctx : b.contexts) {
    for (libusb_device_handle* o : ctx->handles) {
      // The handle itself is skipped, so claiming an interface a second time through the same
      // handle succeeds.
      if (o != h && o->dev->cam.get() == cam && (o->claimed & (1u << iface))) {
        return LIBUSB_ERROR_BUSY;
      }
    }
  }
  h->claimed |= 1u << iface;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int iface) {
  std::lock_guard<std::mutex> g(bus().lock);
  // The range is tested before the shift, because shifting a 32-bit value by 32 or more is
  // undefined.
  if (iface < 0 || iface > 31 || !(h->claimed & (1u << iface))) return LIBUSB_ERROR_NOT_FOUND;
  // Cleared even when the camera is gone, so the claim does not linger although the caller gets an
  // error.
  h->claimed &= ~(1u << iface);
  if (!h->dev->cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int iface, int alt) {
  std::lock_guard<std::mutex> g(bus().lock);
  if (!h->dev->cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  if (iface < 0 || iface > 31 || !(h->claimed & (1u << iface))) return LIBUSB_ERROR_NOT_FOUND;
  // Alternate setting 0 is the only one there is.
  return alt == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int) {
  std::lock_guard<std::mutex> g(bus().lock);
  return h->dev->cam->attached() ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int) {
  std::lock_guard<std::mutex> g(bus().lock);
  // No kernel driver ever holds a virtual camera, so there is none to detach; libusb reports that
  // as not found.
  return h->dev->cam->attached() ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int) {
  return libusb_detach_kernel_driver(h, 0);
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  std::lock_guard<std::mutex> g(bus().lock);
  if (!h->dev->cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  return endpoint == vcam::kBulkInEndpoint ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
  std::lock_guard<std::mutex> g(bus().lock);
  // For a device that is gone, libusb's answer here is not found, which tells the caller to close
  // the handle and look for the device again.
  return h->dev->cam->attached() ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

// ---- transfers ------------------------------------------------------------------------------

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  const size_t size = kXferOffset + sizeof(libusb_transfer) +
                      size_t(iso_packets) * sizeof(libusb_iso_packet_descriptor);
  void* raw = ::operator new(size, std::nothrow);
  if (!raw) return nullptr;
  // Clears the public record, and has to come before Xfer is constructed, or it would wipe
  // defaults such as the infinite deadline.
  std::memset(raw, 0, size);
  Xfer* x = new (raw) Xfer;
  auto* t = reinterpret_cast<libusb_transfer*>(static_cast<char*>(raw) + kXferOffset);
  t->num_iso_packets = iso_packets;
  x->t = t;
  return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t) {
  if (!t) return;
  Xfer* x = xfer_of(t);
  {
    std::lock_guard<std::mutex> g(bus().lock);
    // Freeing a transfer that is still in flight is a caller bug; forget it rather than crash.
    if (x->st == Xfer::St::Flight) {
      x->ctx->flight.erase(x->pos);
    } else if (x->st == Xfer::St::Done) {
      auto& d = x->ctx->done;
      // Taken out of the queue so that no handler later runs a callback through freed memory.
      d.erase(std::remove(d.begin(), d.end(), x), d.end());
    }
  }
  // A buffer handed over with this flag must come from malloc, because it is released with free.
  if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer) std::free(t->buffer);
  // The object was built in place in raw memory, so its destructor is called by hand. That also
  // drops its share of the camera.
  x->~Xfer();
  ::operator delete(static_cast<void*>(x));
}

void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer* t, uint32_t stream_id) {
  xfer_of(t)->stream_id = stream_id;
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer* t) {
  return xfer_of(t)->stream_id;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t) {
  if (!t || !t->dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  Xfer* x = xfer_of(t);
  BusState& b = bus();
  std::lock_guard<std::mutex> g(b.lock);
  // Covers both a transfer in flight and one that has completed but whose callback has not yet
  // been started.
  if (x->st != Xfer::St::Idle) return LIBUSB_ERROR_BUSY;
  libusb_device_handle* h = t->dev_handle;
  const std::shared_ptr<vcam::Camera>& cam = h->dev->cam;
  if (!cam->attached()) return LIBUSB_ERROR_NO_DEVICE;
  if (t->length < 0 || (t->length > 0 && !t->buffer)) return LIBUSB_ERROR_INVALID_PARAM;
  const double now = vcam::bus_now_ms(b);
  switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
      constexpr int kSetup = int(LIBUSB_CONTROL_SETUP_SIZE);
      if (t->length < kSetup) return LIBUSB_ERROR_INVALID_PARAM;
      // wLength sits little-endian in bytes 6 and 7 of the setup packet. Bytes 0x00 and 0x02 mean
      // 512, so with the 8 setup bytes the transfer must be at least 520 long.
      const int w_length = t->buffer[6] | (t->buffer[7] << 8);
      if (w_length > t->length - kSetup) return LIBUSB_ERROR_INVALID_PARAM;
      break;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
      if (t->endpoint != vcam::kBulkInEndpoint) return LIBUSB_ERROR_NOT_FOUND;
      break;
    default:
      return LIBUSB_ERROR_NOT_SUPPORTED;
  }
  libusb_context* ctx = h->dev->ctx;
  t->actual_length = 0;
  t->status = LIBUSB_TRANSFER_COMPLETED;
  x->ctx = ctx;
  x->handle = h;
  x->cam = cam;
  // A time-out of 0 means none. The others count in bus time: at scale 2, a time-out of 1000 ms is
  // over after 500 ms of real time.
  x->deadline = t->timeout ? now + double(t->timeout) : kInf;
  x->st = Xfer::St::Flight;
  // The transfer must be fully registered before it can complete, even at once, because
  // complete_locked uses its state, context and list place.
  x->pos = ctx->flight.insert(ctx->flight.end(), x);
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    // The camera handles the request right here, under the bus lock, but the caller learns the
    // result only through event handling. The data stage starts behind the setup packet.
    const vcam::ControlResult r =
        cam->control(t->buffer, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, now);
    switch (r.outcome) {
      case vcam::ControlOutcome::Done:
        // Counts the data stage only, without the setup bytes.
        t->actual_length = int(r.length);
        complete_locked(x, LIBUSB_TRANSFER_COMPLETED);
        break;
      case vcam::ControlOutcome::Stall:
        complete_locked(x, LIBUSB_TRANSFER_STALL);
        break;
      // Left in flight, so it ends at its deadline unless it is cancelled or the camera is
      // unplugged first.
      case vcam::ControlOutcome::Hang:
        break;
      case vcam::ControlOutcome::HangForever:
        // Drops even the caller's time-out; cancelling, closing the handle or unplugging can still
        // end it.
        x->deadline = kInf;
        break;
    }
  } else if (t->length == 0) {
    // Nothing to fill, so there is no need to wait for a frame.
    complete_locked(x, LIBUSB_TRANSFER_COMPLETED);
  }
  // A handler already asleep does not know this transfer's deadline or camera and has to work out
  // its wake-up time again.
  ctx->cv.notify_all();
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t) {
  if (!t) return LIBUSB_ERROR_INVALID_PARAM;
  Xfer* x = xfer_of(t);
  std::lock_guard<std::mutex> g(bus().lock);
  // A transfer that has completed but still waits for its callback also counts as not found; it
  // keeps its status.
  if (x->st != Xfer::St::Flight) return LIBUSB_ERROR_NOT_FOUND;
  // Only marks the end. Transfer and buffer must be kept until the callback has run, and bytes
  // already received stay counted in actual_length.
  complete_locked(x, LIBUSB_TRANSFER_CANCELLED);
  return LIBUSB_SUCCESS;
}

// ---- event handling -------------------------------------------------------------------------

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
  double ms = kBlockingWaitMs;
  if (tv) {
    if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
      return LIBUSB_ERROR_INVALID_PARAM;
    }
    // 1 s and 500000 us make 1500 ms. A zero time makes a single pass without waiting, and a null
    // tv keeps the 60 s default.
    ms = double(tv->tv_sec) * 1000.0 + double(tv->tv_usec) / 1000.0;
  }
  return handle_events(ctx, ms, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
  return handle_events(ctx, kBlockingWaitMs, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  return handle_events(ctx, kBlockingWaitMs, completed);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx_in) {
  std::lock_guard<std::mutex> g(bus().lock);
  libusb_context* ctx = resolve_locked(ctx_in);
  if (!ctx) return;
  // Stays set until a handler takes it, so an interruption sent while nobody handles events ends
  // the next wait.
  ctx->interrupted = true;
  ctx->cv.notify_all();
}

// ---- synchronous transfers ------------------------------------------------------------------

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
  if (!h || (length && !data)) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (!t) return LIBUSB_ERROR_NO_MEM;
  // Setup packet and data stage share one buffer, so the caller's data is copied in for OUT
  // requests and copied back for IN requests.
  auto* buf = static_cast<unsigned char*>(std::malloc(LIBUSB_CONTROL_SETUP_SIZE + length));
  if (!buf) {
    libusb_free_transfer(t);
    return LIBUSB_ERROR_NO_MEM;
  }
  libusb_fill_control_setup(buf, request_type, request, value, index, length);
  if (!(request_type & LIBUSB_ENDPOINT_IN) && length) {
    std::memcpy(buf + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  }
  int completed = 0;
  libusb_fill_control_transfer(t, h, buf, sync_done, &completed, timeout);
  // Hands buf to the transfer, so libusb_free_transfer releases both on the failure path and at
  // the end.
  t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
  const int r = libusb_submit_transfer(t);
  if (r < 0) {
    libusb_free_transfer(t);
    return r;
  }
  wait_sync(t, &completed);
  if ((request_type & LIBUSB_ENDPOINT_IN) && t->actual_length > 0) {
    // Must happen before the transfer is freed, as that also frees buf.
    std::memcpy(data, buf + LIBUSB_CONTROL_SETUP_SIZE, size_t(t->actual_length));
  }
  const int err = status_to_error(t->status);
  const int n = t->actual_length;
  libusb_free_transfer(t);
  return err ? err : n;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (!t) return LIBUSB_ERROR_NO_MEM;
  int completed = 0;
  // Data goes straight into the caller's buffer, with no copy in between.
  libusb_fill_bulk_transfer(t, h, endpoint, data, length, sync_done, &completed, timeout);
  const int r = libusb_submit_transfer(t);
  if (r < 0) {
    libusb_free_transfer(t);
    return r;
  }
  wait_sync(t, &completed);
  // Set whatever the final status is, so a read that timed out still reports the bytes it got. If
  // submitting fails, the value is left untouched.
  if (transferred) *transferred = t->actual_length;
  const int err = status_to_error(t->status);
  libusb_free_transfer(t);
  return err;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index,
                                                   unsigned char* data, int length) {
  if (!data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  // String index 0 holds the table of language codes, not a text.
  if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
  unsigned char raw[255];
  // The value carries the descriptor type in its high byte and the index in its low byte: string 2
  // gives 0x0302. 0x0409 is the language code for US English.
  const int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                        uint16_t((LIBUSB_DT_STRING << 8) | index), 0x0409, raw,
                                        sizeof(raw), 1000);
  if (r < 0) return r;
  // Needs the two header bytes, the right type, and a stated length that does not exceed what
  // arrived, so the loop below reads only received bytes.
  if (r < 2 || raw[1] != LIBUSB_DT_STRING || raw[0] > r) return LIBUSB_ERROR_IO;
  int n = 0;
  // The text is UTF-16 from byte 2 on: a length of 8 holds three characters, at 2, 4 and 6.
  // Stopping at length - 1 leaves room for the closing zero, so a longer text is cut.
  for (int i = 2; i + 1 < raw[0] && n < length - 1; i += 2) {
    // A character whose high byte is not zero does not fit in one byte and becomes a question
    // mark.
    data[n++] = raw[i + 1] ? '?' : raw[i];
  }
  data[n] = 0;
  return n;
}

}  // extern "C"
