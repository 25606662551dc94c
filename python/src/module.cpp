// _vxtof: the compiled half of the vxtof Python package. It calls the public C API of the shared
// libvxtof only; the typed, documented layer the user sees lives in vxtof/__init__.py.
//
// Threads: every library call runs with the GIL released, and no library thread ever takes the
// GIL: log messages are queued by the log callback and handed to Python by the calling thread
// once its call returns. Per camera, one mutex serialises commands (parameters, registers, capture
// start and stop) and another the fetching calls; close waits for calls in progress and refuses
// new ones.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vxtof/epc.h>
#include <vxtof/vxtof.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// Errors

enum class Kind { Error, NoCamera, Timeout, Unplugged, Closed, Busy, Argument };

// The one exception type of this module. It holds no Python object, so it can be thrown while the
// GIL is released; the translator registered in PYBIND11_MODULE turns it into a class of
// vxtof._errors once the GIL is back.
struct VxError {
  Kind kind;
  int32_t code;
  std::string message;
};

std::string code_text(int32_t code) { return vxtof_strerror(code); }

// Appends the library's text for the code in parentheses; code 0 leaves the message as it stands,
// as the time-out in fetch_one does.
[[noreturn]] void fail(Kind kind, int32_t code, const std::string& what) {
  throw VxError{kind, code, code ? what + " (" + code_text(code) + ")" : what};
}

// Code -1 goes to the Python exception, but its library text is left out of the message, because
// the fault lies in the caller's argument.
[[noreturn]] void bad_argument(const std::string& what) { throw VxError{Kind::Argument, -1, what}; }

// Python objects held for the life of the process: never released, since static destructors run
// after the interpreter is gone.
py::object& g_errors = *new py::object();  // the vxtof._errors module

// The returned text is looked up as an attribute of vxtof._errors by the exception translator, so
// a new Kind needs a case here and a class of the same name there.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::NoCamera:
      return "NoCamera";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Unplugged:
      return "Unplugged";
    case Kind::Closed:
      return "ClosedError";
    case Kind::Busy:
      return "BusyError";
    case Kind::Argument:
      return "ArgumentError";
    case Kind::Error:
      break;
  }
  return "Error";
}

// ---------------------------------------------------------------------------------------------
// Log: the callback only queues; whoever holds the GIL next hands the queue to Python.

constexpr size_t kLogQueueMax = 4096;
// Guards g_log_queue and g_log_dropped. It is not held while Python code runs, since a log handler
// may cause further messages and on_log takes this mutex too.
std::mutex g_log_mu;
std::deque<std::pair<unsigned, std::string>> g_log_queue;
// Messages refused since the last flush_log; under g_log_mu.
uint64_t g_log_dropped = 0;
// Null until init sets it and None after shutdown. It is read and replaced with the GIL held,
// which is its only protection.
py::object& g_log_sink = *new py::object();  // callable(level, text) or None
// The level last chosen for output 0 of the library's log. A level set before init is remembered
// here and applied by init.
unsigned g_console_level = VX_LOG_WRN;

// Can run on a library thread without the GIL, so it must not touch a Python object. A null text
// is queued as an empty message.
void on_log(unsigned level, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  // A full queue keeps its 4096 older messages and refuses the new one; flush_log reports how many
  // were refused.
  if (g_log_queue.size() >= kLogQueueMax) {
    ++g_log_dropped;
    return;
  }
  g_log_queue.emplace_back(level, text ? text : "");
}

// The error messages the library logged during the call (the last three, oldest first), so that
// an exception says what the library said; empty when there are none.
std::string last_logged_error() {
  std::vector<std::string> found;
  // The messages are copied, not taken out, so flush_log still hands them to Python afterwards.
  std::lock_guard<std::mutex> lock(g_log_mu);
  // The walk goes from the newest message back and stops at three hits, so found is in reverse
  // order and is turned round again below.
  for (auto it = g_log_queue.rbegin(); it != g_log_queue.rend() && found.size() < 3; ++it) {
    if (it->first < VX_LOG_ERR) continue;
    std::string t = it->second;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    found.push_back(t);
  }
  std::string out;
  // Two messages "a" and "b" become "a; b"; the first one gets no separator because out is still
  // empty.
  for (auto it = found.rbegin(); it != found.rend(); ++it) out += (out.empty() ? "" : "; ") + *it;
  return out;
}

// Called with the GIL held. Never throws: a failing log handler must not turn a successful call
// into an error.
void flush_log() {
  // The queue is swapped into a local batch under the lock and delivered after the lock is
  // released. Calling the sink with g_log_mu held would deadlock as soon as the handler caused a
  // message on the same thread.
  std::deque<std::pair<unsigned, std::string>> batch;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    batch.swap(g_log_queue);
    dropped = g_log_dropped;
    g_log_dropped = 0;
  }
  // The queue has been emptied by now, so without a sink the messages are discarded instead of
  // piling up.
  if (!g_log_sink || g_log_sink.is_none()) return;
  try {
    if (dropped) {
      g_log_sink(int(VX_LOG_WRN), "[vxtof] " + std::to_string(dropped) +
                                      " log messages dropped (the log queue was full)\n");
    }
    for (auto& [level, text] : batch) g_log_sink(level, text);
  } catch (py::error_already_set& e) {
    // Reports the handler's exception through Python's unraisable hook and clears it. The
    // exception has ended the loop, so the remainder of this batch is not delivered.
    e.discard_as_unraisable("vxtof log handler");
  } catch (...) {
  }
}

// Set by the exit handler: from then on only its thread takes the GIL back.
std::atomic<bool> g_exiting{false};
// Stored before g_exiting is set, so a thread that sees the flag also sees the right thread id.
std::atomic<unsigned long> g_exit_thread{0};

// Releases the GIL for its lifetime. A thread that comes back from the library while the process
// exits (a daemon thread still streaming) does not take the GIL again: Python would end the
// thread inside this destructor, which C++ turns into an abort. It waits here for the exit.
class GilRelease {
 public:
  // The calling thread must hold the GIL; PyEval_SaveThread is a fatal error without it. Two
  // GilRelease objects therefore cannot be nested on one thread.
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    // The exit handler runs before the interpreter finalizes, in the thread that finalizes it.
    if (g_exiting.load() && PyThread_get_thread_ident() != g_exit_thread.load()) {
      // pause returns after every handled signal, hence the loop.
      for (;;) pause();
    }
    // Also runs when an exception leaves the scope, so the GIL is held again before pybind11
    // translates the exception.
    PyEval_RestoreThread(state_);
  }

 private:
  // The state of the thread that made the object; it has to be restored on that same thread.
  PyThreadState* state_;
};

// Runs f without the GIL, from a destructor: the object may be collected on a thread that holds
// the GIL or on one that does not.
template <typename F>
void without_gil_if_held(F&& f) {
  // The check decides because releasing a GIL that this thread does not hold would end the
  // process. Unlike nogil, this helper does not flush the log, as flush_log needs the GIL.
  if (PyGILState_Check()) {
    GilRelease release;
    f();
  } else {
    f();
  }
}

// Runs f with the GIL released, then passes the queued log messages on.
template <typename F>
auto nogil(F&& f) -> decltype(f()) {
  // Declared before release and therefore destroyed after it: the GIL is back when flush_log calls
  // into Python. This holds on the exception path too, and it means last_logged_error has to be
  // called inside f, before the queue is emptied.
  struct Flush {
    ~Flush() { flush_log(); }
  } flush;
  // f runs without the GIL: it must not use Python objects or call nogil again.
  GilRelease release;
  return f();
}

// The colour map, the image file readers and the sensor model's flat facade are process-wide in
// the library: one user at a time.
std::mutex g_output_mu;
// Opening, closing and probing cameras: the bus and the sensor model are process-wide.
std::mutex g_open_mu;

// ---------------------------------------------------------------------------------------------
// Devices

// The frame buffer of the fetching calls, mapped directly: at 6 MB per camera, through malloc it
// would raise the allocator's mapping threshold and leave heap the process never gets back.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { release(); }
  // True before allocate and again after release.
  bool empty() const { return !p_; }
  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  // To be called on an empty Scratch, as ensure_scratch does; an earlier mapping would be
  // overwritten without being unmapped.
  void allocate(size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null. The bad_alloc reaches Python as MemoryError
    // through the translator.
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<uint8_t*>(p);
    n_ = n;
  }
  // May be called repeatedly: the pointer is cleared, so the destructor does not unmap a second
  // time.
  void release() {
    if (p_) munmap(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

struct Device;
// Guards g_devices. It is taken after g_open_mu where both are held, and on_cap_error takes it as
// well.
std::mutex g_devices_mu;
// The key is the address of Device::rec, which the library passes back to on_cap_error. The weak
// pointers let a Device be destroyed, and so closed, although it is still listed here.
std::map<vxtof_dev_t*, std::weak_ptr<Device>> g_devices;  // open devices: error callback, listing

// One opened camera, shared by its Python handle, its Stream and its Frames. Where locks nest they
// are taken in the order g_open_mu, life, fetch, cmd; a call that takes them the other way round
// can deadlock against close_now or snapshot.
struct Device {
  // Its address is the key in g_devices and is what the library receives, so the record has to
  // stay in place while the camera is open.
  vxtof_dev_t rec{};
  std::shared_mutex life;  // shared: a call in progress; exclusive: close
  std::mutex cmd;          // the command channel
  std::mutex fetch;        // fetching calls
  std::atomic<bool> open{false};
  // Set by close_now and not cleared again: a closed Device stays closed, and opening the camera
  // again makes a new one.
  std::atomic<bool> closing{false};
  // Claimed with exchange(true) by Stream or snapshot, so that one capture at a time runs on the
  // camera.
  std::atomic<bool> streaming{false};
  // What the library's error callback reported during the current capture.
  std::atomic<int32_t> fatal_code{0};
  // The argument of the latest discard report, stored as it came and not added up here. A new
  // Stream sets it back to 0.
  std::atomic<uint32_t> discarded{0};
  std::mutex decode;  // a camera's sensor model decodes one frame at a time
  Scratch scratch;
  // The location copied after opening. on_bus looks for it to tell an unplugged camera from a
  // failing one.
  uint8_t bus = 0, port = 0;

  ~Device() {
    // Destroying the last reference closes a camera that is still open; for one that was closed or
    // failed to open, close_now returns at once.
    without_gil_if_held([this] { close_now(); });
  }

  // Closes in two stages. With life shared it marks the device as closing and stops the capture,
  // so that a waiting fetch returns; then it takes life exclusively, which waits for the calls in
  // progress. Going straight for the exclusive lock could wait forever on a fetch without a
  // time-out. The caller must not hold a Use of this device.
  void close_now() {
    {
      // Shared on purpose: the fetching call to be woken holds life shared as well.
      std::shared_lock<std::shared_mutex> l(life);
      if (!open.load()) return;
      closing.store(true);
      // Wakes a fetching call on another thread, which then returns and lets close proceed.
      std::lock_guard<std::mutex> c(cmd);
      // The command lock makes a capture start on another thread finish first, so start and stop
      // do not interleave.
      if (vxtof_cap_is_ongoing(&rec)) vxtof_cap_stop(&rec);
    }
    // Taken before life, which was released above. An open or a listing in progress on another
    // thread ends before the camera is closed.
    std::lock_guard<std::mutex> o(g_open_mu);
    std::unique_lock<std::shared_mutex> l(life);
    // Tested again because another thread may have completed the close while no lock was held.
    if (!open.load()) return;
    {
      std::lock_guard<std::mutex> d(g_devices_mu);
      // Taken out before vxtof_dev_close, so an error reported during the close finds no device.
      // The inner block also releases g_devices_mu first, since on_cap_error needs it.
      g_devices.erase(&rec);
    }
    vxtof_dev_close(&rec);
    open.store(false);
    streaming.store(false);
    scratch.release();
  }
};

// Holds a device open for the duration of one call.
class Use {
 public:
  // The shared lock is taken before the flags are read; checking first would let a close slip in
  // between. When the check throws, lock_ is already constructed and gets released. A thread must
  // not hold two Use objects of one device, as std::shared_mutex is not recursive.
  explicit Use(Device& d) : lock_(d.life) {
    if (!d.open.load() || d.closing.load()) throw VxError{Kind::Closed, -1, "the camera is closed"};
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Makes a fresh listing of up to 32 cameras on each call, so it reflects the bus at this moment
// and belongs on error paths.
bool on_bus(uint8_t bus, uint8_t port) {
  std::vector<vxtof_dev_t> list(32);
  const int n = vxtof_dev_list(list.data(), int(list.size()));
  for (int i = 0; i < n; ++i) {
    if (list[i].bus == bus && list[i].port == port) return true;
  }
  return false;
}

// Error callback of every device: records what stopped the capture so that the fetching call can
// say why, and counts discarded frames instead of ending the capture for them.
uint8_t on_cap_error(vxtof_dev_t* rec, int32_t code, uint32_t arg) {
  // A record missing from g_devices, such as one that is being closed, gets 1 and leaves no trace.
  // A discarded frame is noted and also gets 1; any other code is kept in fatal_code and gets 0.
  std::lock_guard<std::mutex> lock(g_devices_mu);
  auto it = g_devices.find(rec);
  // The strong pointer keeps the Device alive while its fields are written.
  std::shared_ptr<Device> d = it == g_devices.end() ? nullptr : it->second.lock();
  if (!d) return 1;
  if (code == VXTOF_ERR_CAP_FRAME_DISCARD) {
    d->discarded.store(arg);
    return 1;
  }
  d->fatal_code.store(code);
  return 0;
}

// The error for a capture that ended or a fetch that failed with code.
[[noreturn]] void capture_failed(Device& d, int32_t code) {
  // The order of the tests decides what the user sees. A close stops the capture itself, so it
  // comes first; then the callback's code replaces the less specific result of the fetch; a
  // missing camera outranks whatever code the unplugging caused; and only then is a time-out told
  // from other failures.
  if (d.closing.load()) throw VxError{Kind::Closed, code, "the camera was closed"};
  const int32_t fatal = d.fatal_code.load();
  if (fatal != 0) code = fatal;
  if (!on_bus(d.bus, d.port)) fail(Kind::Unplugged, code, "the camera was unplugged");
  if (code == VXTOF_ERR_CAP_TIMEOUT) fail(Kind::Timeout, code, "the camera stopped sending frames");
  fail(Kind::Error, code, "capture failed");
}

// Opens the camera at a bus and port, or without a location leaves the choice to the library. The
// Device is entered in g_devices and marked open as the last steps, so other calls refuse it until
// then.
std::shared_ptr<Device> open_device(std::optional<std::pair<int, int>> location) {
  auto d = std::make_shared<Device>();
  nogil([&] {
    std::lock_guard<std::mutex> o(g_open_mu);
    std::vector<vxtof_dev_t> list(32);
    const int n = vxtof_dev_list(list.data(), int(list.size()));
    if (n <= 0) throw VxError{Kind::NoCamera, -1, "no camera found"};
    if (location) {
      int found = -1;
      for (int i = 0; i < n; ++i) {
        // Bus and port are compared as int, so a location outside the range of uint8_t matches no
        // camera.
        if (list[i].bus == location->first && list[i].port == location->second) found = i;
      }
      if (found < 0) {
        throw VxError{Kind::NoCamera, -1,
                      "no camera at " + std::to_string(location->first) + ":" +
                          std::to_string(location->second)};
      }
      d->rec = list[found];
    } else {
      // A zeroed record names no camera; the library fills in the one it opened, and bus and port
      // are read back from the record below.
      d->rec = vxtof_dev_t{};
    }
    if (!vxtof_dev_open(&d->rec)) {
      // From here on the failure is narrowed down: the camera has left the bus, it is already open
      // in this process, or the library's own messages have to explain it.
      if (location && !on_bus(uint8_t(location->first), uint8_t(location->second)))
        throw VxError{Kind::NoCamera, -1, "the camera is gone"};
      // Counts the listed cameras that this process has open. With two listed and both open here,
      // mine is 2 and equals n, so the answer is Busy; if another program holds one of them, mine
      // is 1 and the general error follows.
      size_t mine = 0;
      bool this_one = false;
      {
        std::lock_guard<std::mutex> lock(g_devices_mu);
        for (int i = 0; i < n; ++i) {
          for (auto& [rec, weak] : g_devices) {
            auto dev = weak.lock();
            if (!dev || dev->bus != list[i].bus || dev->port != list[i].port) continue;
            ++mine;
            if (location && dev->bus == location->first && dev->port == location->second)
              this_one = true;
          }
        }
      }
      if (this_one || (!location && mine == size_t(n)))
        throw VxError{Kind::Busy, -1,
                      this_one ? "the camera is already open in this process"
                               : "every camera is already open in this process"};
      // Read inside nogil, because the flush at its end empties the queue.
      const std::string said = last_logged_error();
      throw VxError{Kind::Error, -1, "cannot open the camera" + (said.empty() ? "" : ": " + said)};
    }
    d->bus = d->rec.bus;
    d->port = d->rec.port;
    vxtof_cap_set_callback_on_error(&d->rec, on_cap_error);
    {
      std::lock_guard<std::mutex> lock(g_devices_mu);
      // on_cap_error finds the Device through this entry, so it has to exist before a capture can
      // start.
      g_devices[&d->rec] = d;
    }
    // Last, because Use accepts the device from this point on.
    d->open.store(true);
  });
  return d;
}

// A failing command: unplugged when the camera left the bus, else the library's failure.
[[noreturn]] void command_failed(Device& d, const std::string& what) {
  // To be called inside nogil: the bus listing should not hold up other Python threads, and the
  // log queue must not have been flushed yet.
  if (!on_bus(d.bus, d.port)) fail(Kind::Unplugged, -1, what + ": the camera was unplugged");
  const std::string said = last_logged_error();
  throw VxError{Kind::Error, -1, what + (said.empty() ? "" : ": " + said)};
}

// ---------------------------------------------------------------------------------------------
// Frames

using Image = std::shared_ptr<const std::vector<float>>;

// A frame with its own copy of the raw bytes, decoded on request. It keeps the Device object alive
// but not the camera open: after a close, an image decoded earlier is still returned, while a
// first decode fails with the closed error.
struct Frame {
  // Null for a recorded frame that was read without a camera; such a frame offers its raw data but
  // cannot be decoded.
  std::shared_ptr<Device> dev;
  vxtof_frame_info_t info{};
  std::vector<uint8_t> data;
  vxtof_frame_meta_t meta{};
  std::optional<vxtof_play_frame_t> played;  // a frame read from a recording
  // Decoded once (the pipeline's filters keep state from frame to frame) and never changed
  // afterwards, so a caller may keep using an image while another thread asks for it too.
  std::mutex mu;
  // Null until the first successful decode, then set once; guarded by mu. The vectors are const
  // and shared, so a reader needs no lock after taking its pointer.
  Image dist, gray;

  // One factor is widened first, so the product is computed as size_t.
  size_t pixels() const { return size_t(info.width) * info.height; }

  // Returns the distance or gray image, computing it on the first request. The locks nest as mu,
  // then life through Use, then the camera's decode lock. A failed decode throws before the slot
  // is filled, so a later call tries again.
  Image decode(bool distance) {
    // The limit of 2^24 pixels, for example 4096 by 4096, bounds the allocation below and keeps
    // the sizes within uint32_t.
    if (info.width == 0 || info.height == 0 || pixels() > (1u << 24))
      throw VxError{Kind::Error, -1, "the frame has no image size"};
    Image result;
    nogil([&] {
      std::lock_guard<std::mutex> frame_lock(mu);
      Image& slot = distance ? dist : gray;
      // A second thread asking for the same image waits on mu and then finds it here instead of
      // decoding again.
      if (slot) {
        result = slot;
        return;
      }
      auto img = std::make_shared<std::vector<float>>(pixels());
      if (!dev) {
        throw VxError{Kind::Error, -1,
                      "a recorded frame decodes on the recorded camera: open it with "
                      "VXTOF_VIRTUAL=replay=FILE and read the recording with that camera"};
      }
      Use use(*dev);
      std::lock_guard<std::mutex> lock(dev->decode);
      // A recorded frame is decoded with the record stored beside it, a live one with its frame
      // info; both calls are expected to return the number of pixels.
      const uint32_t n =
          played ? vxtof_play_decode(
                       &dev->rec, distance ? VXTOF_DECODE_DISTANCE : VXTOF_DECODE_GRAY, img->data(),
                       uint32_t(img->size()), data.data(), uint32_t(data.size()), &*played)
          : distance ? vxtof_frame_get_distance(&dev->rec, img->data(), uint32_t(img->size()),
                                                data.data(), uint32_t(data.size()), &info)
                     : vxtof_frame_get_gray(&dev->rec, img->data(), uint32_t(img->size()),
                                            data.data(), uint32_t(data.size()), &info);
      if (n != img->size())
        fail(Kind::Error, -1,
             distance ? "decoding the distance image failed" : "decoding the gray image failed");
      // Slot and result share one vector, which becomes const with this assignment.
      slot = result = std::move(img);
    });
    return result;
  }
};

// A distance value the pipeline marked unusable (65.3, 65.4 or 65.5 m).
inline bool is_code(float v) { return v >= 65.25f; }
// A pixel that gives a point.
inline bool gives_point(float v) { return v > 0.0f && v < 60.0f; }

// Copies the pixels, so the NumPy array can be written to without changing the cached image. The
// image must hold w * h values.
py::array_t<float> image_array(const std::vector<float>& img, uint32_t w, uint32_t h) {
  py::array_t<float> a({py::ssize_t(h), py::ssize_t(w)});
  std::memcpy(a.mutable_data(), img.data(), img.size() * sizeof(float));
  return a;
}

// Without a replacement value the codes such as 65.3 stay in the array. With one they are
// overwritten in the copy, and the cached image keeps them for frame_invalid_mask.
py::array_t<float> frame_distance(Frame& f, std::optional<float> invalid) {
  const Image img = f.decode(true);
  const std::vector<float>& d = *img;
  py::array_t<float> a = image_array(d, f.info.width, f.info.height);
  if (invalid) {
    float* p = a.mutable_data();
    const float v = *invalid;
    for (size_t i = 0; i < d.size(); ++i) {
      if (is_code(p[i])) p[i] = v;
    }
  }
  return a;
}

py::array_t<uint16_t> frame_invalid_mask(Frame& f) {
  const Image img = f.decode(true);
  const std::vector<float>& d = *img;
  py::array_t<uint16_t> a({py::ssize_t(f.info.height), py::ssize_t(f.info.width)});
  uint16_t* p = a.mutable_data();
  for (size_t i = 0; i < d.size(); ++i) {
    const float v = d[i];
    // The codes are told apart at the midpoints, because 65.3 and its neighbours are not exact in
    // float. 65.4 fails the test against 65.35, passes the one against 65.45 and gives 65400; a
    // usable value gives 0.
    p[i] = !is_code(v) ? 0 : v < 65.35f ? 65300 : v < 65.45f ? 65400 : 65500;
  }
  return a;
}

// Returns the packed (n, 3) points, or with organized an (h, w, 3) array with NaN where a pixel
// has no point. decode has already thrown for a frame without a camera, so f.dev is set when it is
// used below.
py::array_t<float> frame_points(Frame& f, bool organized) {
  const Image img = f.decode(true);
  const std::vector<float>& d = *img;
  // Room for a point from every pixel; the library packs the points it finds at the front.
  std::vector<float> xyz(d.size() * 3);
  uint32_t n = 0;
  nogil([&] {
    // decode has released its own Use by now, so taking one here does not nest.
    Use use(*f.dev);
    std::lock_guard<std::mutex> lock(f.dev->decode);
    n = vxtof_frame_get_pcl(&f.dev->rec, xyz.data(), uint32_t(xyz.size()), d.data(),
                            uint32_t(d.size()), f.info.width, f.info.height, nullptr);
  });
  const size_t valid = size_t(std::count_if(d.begin(), d.end(), gives_point));
  // The library's count has to match the pixels that pass gives_point; the organized form below
  // depends on this, since it hands out the packed points by the same test.
  if (n != valid) fail(Kind::Error, -1, "the point cloud could not be computed");
  if (!organized) {
    py::array_t<float> a({py::ssize_t(n), py::ssize_t(3)});
    std::memcpy(a.mutable_data(), xyz.data(), size_t(n) * 3 * sizeof(float));
    return a;
  }
  py::array_t<float> a({py::ssize_t(f.info.height), py::ssize_t(f.info.width), py::ssize_t(3)});
  float* p = a.mutable_data();
  // Index of the next packed point, which lags behind the pixel index i. For distances 1.0, 0, 2.0
  // the pixels receive packed point 0, NaN and packed point 1; this takes the points to be in
  // pixel order.
  size_t k = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    if (gives_point(d[i])) {
      std::memcpy(p + 3 * i, xyz.data() + 3 * k, 3 * sizeof(float));
      ++k;
    } else {
      p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = NAN;
    }
  }
  return a;
}

// The tool's preview range: 1st to 99th percentile of the pixels that give points.
std::pair<float, float> auto_range(const std::vector<float>& d) {
  std::vector<float> v;
  v.reserve(d.size());
  for (float x : d) {
    if (gives_point(x)) v.push_back(x);
  }
  // Without a usable pixel a fixed range of 0 to 7.5 is returned, and the index arithmetic below
  // would underflow.
  if (v.empty()) return {0.0f, 7.5f};
  // 1000 values give lo = 10 and hi = 989. Fewer than 100 values cut nothing off: 50 values give 0
  // and 49, the minimum and the maximum.
  const size_t lo = v.size() / 100, hi = v.size() - 1 - v.size() / 100;
  std::nth_element(v.begin(), v.begin() + long(lo), v.end());
  // Saved now, because the second nth_element reorders the vector again.
  const float rlo = v[lo];
  std::nth_element(v.begin(), v.begin() + long(hi), v.end());
  // The range is at least 0.01 wide: a flat scene at 2.0 gives about 2.0 to 2.01 instead of an
  // empty range.
  return {rlo, std::max(v[hi], rlo + 0.01f)};
}

py::array_t<uint8_t> colour(const std::vector<float>& d, uint32_t w, uint32_t h,
                            std::optional<float> lo, std::optional<float> hi) {
  // Computed even when both bounds are given; each given bound then replaces its automatic one
  // separately.
  std::pair<float, float> r = auto_range(d);
  if (lo) r.first = *lo;
  if (hi) r.second = *hi;
  // Refuses NaN and infinity, which can come in through lo and hi.
  if (!std::isfinite(r.first) || !std::isfinite(r.second))
    bad_argument("the colour range must be finite");
  py::array_t<uint8_t> a({py::ssize_t(h), py::ssize_t(w), py::ssize_t(3)});
  // The pointer is taken while the GIL is held. The memory can be filled without it, because no
  // other thread has seen the array yet.
  uint8_t* p = a.mutable_data();
  uint32_t n = 0;
  nogil([&] {
    std::lock_guard<std::mutex> lock(g_output_mu);
    n = vxtof_cmap_float(p, uint32_t(d.size() * 3), d.data(), uint32_t(d.size()), VXTOF_CMAP_RGB,
                         r.first, r.second);
  });
  // The result counts pixels, not the three bytes written for each.
  if (n != d.size()) fail(Kind::Error, -1, "colouring failed");
  return a;
}

// Contiguous float32 image of two dimensions (copied only when it is not one already).
py::array_t<float, py::array::c_style> float_image(const py::handle& obj, const char* what) {
  // ensure clears the Python error and returns a null object when the conversion fails, so the
  // result has to be tested.
  py::array arr = py::array::ensure(obj);
  if (!arr) bad_argument(std::string(what) + " must be an array");
  if (arr.ndim() != 2)
    bad_argument(std::string(what) + " must have two dimensions (height, width)");
  // Lets floating point and integer types through. Booleans, complex numbers and objects are
  // refused here, before forcecast below could convert them.
  const char k = arr.dtype().kind();
  if (k != 'f' && k != 'i' && k != 'u')
    bad_argument(std::string(what) + " must hold numbers, not dtype " +
                 std::string(py::str(arr.dtype())));
  return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
}

py::array_t<uint8_t> colorize_array(const py::handle& img, std::optional<float> lo,
                                    std::optional<float> hi) {
  auto a = float_image(img, "the distance image");
  const uint32_t h = uint32_t(a.shape(0)), w = uint32_t(a.shape(1));
  // A private copy: colour reads it with the GIL released, when another Python thread could change
  // the caller's array.
  std::vector<float> d(a.data(), a.data() + a.size());
  return colour(d, w, h, lo, hi);
}

std::shared_ptr<Frame> make_frame(std::shared_ptr<Device> dev, const vxtof_frame_info_t& info,
                                  const vxtof_frame_meta_t& meta) {
  auto f = std::make_shared<Frame>();
  f->dev = std::move(dev);
  f->info = info;
  const size_t n = std::min<size_t>(info.frame_size, f->dev->scratch.size());
  f->data.assign(f->dev->scratch.data(), f->dev->scratch.data() + n);
  f->meta = meta;
  return f;
}

// Mapped at the first capture of a camera and kept until close_now releases it. Both callers hold
// the command lock.
void ensure_scratch(Device& d) {
  if (d.scratch.empty()) d.scratch.allocate(VXTOF_CAP_SCRATCH_SIZE);
}

// ---------------------------------------------------------------------------------------------
// Capture

// Waits for one frame into the scratch buffer (at most the library's 2.1 s per call, until the
// deadline). Called with the fetch lock held.
void fetch_one(Device& d, const std::function<bool()>& cancelled,
               std::chrono::steady_clock::time_point deadline, vxtof_frame_info_t* info,
               vxtof_frame_meta_t* meta) {
  // Each round makes one library call and then sorts out its result: a frame ends the loop, a
  // closed stream or a failure throws, and an empty return is tried again until the deadline.
  for (;;) {
    if (d.closing.load()) throw VxError{Kind::Closed, -2, "the camera was closed"};
    const auto started = std::chrono::steady_clock::now();
    const int32_t r = vxtof_cap_get_frames_meta(&d.rec, 1, d.scratch.data(),
                                                uint32_t(d.scratch.size()), info, meta);
    if (r == 1) return;
    // Tested before the failure check, because stopping a stream is what makes the library's call
    // return without a frame; it would otherwise be reported as a failed capture.
    if (cancelled()) throw VxError{Kind::Closed, r, "the stream was closed"};
    // An error the callback took has stopped the capture; the library then returns at once.
    if (r < 0 || d.fatal_code.load() != 0) capture_failed(d, r);
    // Tested after the call, so a time-out of 0 still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline)
      fail(Kind::Timeout, 0, "no frame within the time-out");
    // Never spin should the library return early without a frame.
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(50))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::chrono::steady_clock::time_point deadline_after(std::optional<double> seconds) {
  using clock = std::chrono::steady_clock;
  // No time-out becomes the latest possible time point, which the loop in fetch_one does not
  // reach.
  if (!seconds) return clock::time_point::max();
  // Written as a negated comparison so that NaN is refused too. The upper limit keeps the
  // conversion in range: 1e6 seconds are 1e15 ns, far below the 9.2e18 that 64 bits hold.
  if (!(*seconds >= 0.0) || *seconds > 1e6) bad_argument("timeout must be 0 to 1e6 seconds");
  return clock::now() +
         std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*seconds));
}

// One frame on an idle camera: capture runs just for it.
std::shared_ptr<Frame> snapshot(const std::shared_ptr<Device>& d, std::optional<double> timeout) {
  vxtof_frame_info_t info{};
  vxtof_frame_meta_t meta{};
  // Fixed before the capture starts, so the start-up time counts towards the time-out.
  const auto deadline = deadline_after(timeout);
  nogil([&] {
    Use use(*d);
    // exchange tests and claims the flag in one step; with a separate test two threads could both
    // start a capture.
    if (d->streaming.exchange(true))
      throw VxError{Kind::Busy, -1, "a stream is running on this camera; take frames from it"};
    // Stops the capture and frees the camera however fetch_one ends, by a frame or by an
    // exception. It is created only after a successful start, so the failed start above clears the
    // flag itself.
    struct Idle {
      Device& d;
      ~Idle() {
        std::lock_guard<std::mutex> c(d.cmd);
        vxtof_cap_stop(&d.rec);
        d.streaming.store(false);
      }
    };
    std::lock_guard<std::mutex> f(d->fetch);
    {
      std::lock_guard<std::mutex> c(d->cmd);
      ensure_scratch(*d);
      // An error left from an earlier capture would otherwise be reported for this one.
      d->fatal_code.store(0);
      if (!vxtof_cap_start(&d->rec)) {
        // Cleared before command_failed, which throws and does not return.
        d->streaming.store(false);
        command_failed(*d, "cannot start capture");
      }
    }
    Idle idle{*d};
    // No stream handle exists that could be closed, so the cancel test is constantly false;
    // closing the camera still ends the wait.
    fetch_one(
        *d, [] { return false; }, deadline, &info, &meta);
  });
  return make_frame(d, info, meta);
}

// A running capture. Ends when closed, destroyed or when the camera closes.
struct Stream {
  // Keeps the Device object alive, though not the camera open, for as long as the stream exists.
  std::shared_ptr<Device> dev;
  // True from a successful start until stop_now. Clearing it is also the signal that ends a
  // waiting next().
  std::atomic<bool> active{false};
  vxtof_rec_t* rec = nullptr;  // the recording every delivered frame goes to; under dev->fetch
  // Set by stop_now when the recording could not be completed; close() raises it once and clears
  // it.
  bool rec_failed = false;

  // Claims the camera, opens the recording if one is wanted and then starts the capture. The
  // destructor does not run for a constructor that throws, so the failure paths for the recording
  // and the start undo the earlier steps themselves.
  Stream(std::shared_ptr<Device> d, std::optional<std::string> record, bool compress)
      : dev(std::move(d)) {
    nogil([&] {
      Use use(*dev);
      if (dev->streaming.exchange(true))
        throw VxError{Kind::Busy, -1, "a stream is already running on this camera"};
      std::lock_guard<std::mutex> c(dev->cmd);
      ensure_scratch(*dev);
      dev->fatal_code.store(0);
      // Unlike snapshot, a stream starts its count of discarded frames afresh.
      dev->discarded.store(0);
      if (record) {
        // Before capture starts: the recording reads the camera's calibration package first.
        rec = vxtof_rec_open(&dev->rec, record->c_str(), compress ? VXTOF_REC_COMPRESS : 0);
        if (!rec) {
          dev->streaming.store(false);
          throw VxError{Kind::Error, -1, "cannot create the recording " + *record};
        }
      }
      if (!vxtof_cap_start(&dev->rec)) {
        // The capture did not start, so the recording is closed here; neither stop_now nor the
        // destructor will see it.
        vxtof_rec_close(rec);
        rec = nullptr;
        dev->streaming.store(false);
        command_failed(*dev, "cannot start capture");
      }
      active = true;
    });
  }

  ~Stream() {
    if (!active) return;
    // A recording failure found on this path is not raised, as a destructor must not throw; a
    // caller who wants to learn of it has to use close().
    without_gil_if_held([this] { stop_now(); });
  }

  // Stopping wakes a fetching call on another thread; that call then reports the closed stream.
  void stop_now() {
    // exchange lets one caller do the work when close, the destructor or several threads meet
    // here. It also comes first so that a fetch woken by the stop already sees the stream as
    // closed.
    if (!active.exchange(false)) return;
    {
      // The plain lock instead of a Use, which would throw on a closing camera although the
      // recording and the flag still have to be dealt with. It is released before the wait for the
      // fetch lock.
      std::shared_lock<std::shared_mutex> l(dev->life);
      // On a camera that is already closed there is no capture left to stop, and its record must
      // not be used.
      if (dev->open.load()) {
        std::lock_guard<std::mutex> c(dev->cmd);
        vxtof_cap_stop(&dev->rec);
      }
    }
    if (rec) {
      // After the stop, so that a fetching call on another thread has let go of it.
      std::lock_guard<std::mutex> f(dev->fetch);
      if (!vxtof_rec_close(rec)) rec_failed = true;
      rec = nullptr;
    }
    // Last, so that a new stream or snapshot cannot claim the camera while the recording is still
    // being completed.
    dev->streaming.store(false);
  }

  // A second call does nothing: the stream is inactive by then and a recording failure has been
  // cleared when it was raised.
  void close() {
    if (active) nogil([&] { stop_now(); });
    if (rec_failed) {
      rec_failed = false;
      throw VxError{Kind::Error, -1,
                    "the recording could not be completed (its whole frames stay)"};
    }
  }

  // The next frame, waiting at most timeout seconds (none: no limit). The library waits at most
  // 2.1 s at a time, so a dead camera is noticed within that much of the time-out.
  std::shared_ptr<Frame> next(std::optional<double> timeout) {
    if (!active) throw VxError{Kind::Closed, -2, "the stream is closed"};
    const auto deadline = deadline_after(timeout);
    vxtof_frame_info_t info{};
    vxtof_frame_meta_t meta{};
    nogil([&] {
      Use use(*dev);
      // Tries the lock instead of waiting for it, so a second thread learns at once that the
      // stream is in use.
      std::unique_lock<std::mutex> f(dev->fetch, std::try_to_lock);
      if (!f.owns_lock())
        throw VxError{Kind::Busy, -1, "another thread is taking frames from this stream"};
      fetch_one(
          *dev, [this] { return !active.load(); }, deadline, &info, &meta);
      // Done under the fetch lock, which stop_now takes before it closes rec, and while the
      // scratch buffer still holds this frame. If the write fails the frame is not returned, but
      // the stream stays active.
      if (rec && !vxtof_rec_write_meta(rec, dev->scratch.data(), info.frame_size, &info, &meta))
        throw VxError{Kind::Error, -1, "writing the frame into the recording failed"};
    });
    return make_frame(dev, info, meta);
  }
};

// ---------------------------------------------------------------------------------------------
// Recordings

std::string text_of(const uint8_t* p, size_t n);

// An open recording file. Seeking and reading are two steps on one position and share buf, so mu
// covers both together.
struct Recording {
  // Null once the recording is closed; the reading, info and count calls test it under mu.
  vxtof_play_t* play = nullptr;
  std::mutex mu;
  // The read buffer, sized at the first read and used again for every later frame.
  std::vector<uint8_t> buf;
  ~Recording() { vxtof_play_close(play); }
};

std::shared_ptr<Recording> open_recording(const std::string& path) {
  auto r = std::make_shared<Recording>();
  nogil([&] {
    r->play = vxtof_play_open(path.c_str());
    if (!r->play) {
      throw VxError{Kind::Error, -1,
                    "cannot read the recording " + path +
                        " (no such file, not a recording, or its header is damaged)"};
    }
  });
  return r;
}

std::shared_ptr<Frame> read_recorded(const std::shared_ptr<Recording>& r, int64_t index,
                                     std::shared_ptr<Device> dev) {
  auto f = std::make_shared<Frame>();
  // Only remembered here: reading needs no camera, but decoding the frame later does.
  f->dev = std::move(dev);
  nogil([&] {
    std::lock_guard<std::mutex> lock(r->mu);
    if (!r->play) throw VxError{Kind::Closed, -1, "the recording is closed"};
    // Compared in 64 bits before the cast, so an index such as -1 or 2**32 is refused instead of
    // wrapping to a valid frame.
    if (index < 0 || index >= int64_t(vxtof_play_count(r->play)) ||
        !vxtof_play_seek(r->play, uint32_t(index)))
      bad_argument("the recording has no frame " + std::to_string(index));
    if (r->buf.empty()) r->buf.resize(VXTOF_CAP_SCRATCH_SIZE);
    vxtof_play_frame_t pf{};
    const int32_t n = vxtof_play_read(r->play, r->buf.data(), uint32_t(r->buf.size()), &pf);
    // -2 marks a frame that is in the file but damaged. It gets its own message, and other frames
    // can still be asked for.
    if (n == -2) throw VxError{Kind::Error, -2, "frame " + std::to_string(index) + " is damaged"};
    if (n <= 0) throw VxError{Kind::Error, n, "reading frame " + std::to_string(index) + " failed"};
    f->info = pf.frame_info;
    // Copied while mu is held, because the next read overwrites buf. A positive n is the number of
    // bytes read.
    f->data.assign(r->buf.data(), r->buf.data() + n);
    // Carried over from the recording so that the time, counter and sequence properties work as on
    // a live frame.
    f->meta.host_time_ns = pf.host_time_ns;
    f->meta.camera_counter = pf.camera_counter;
    f->meta.sequence = pf.sequence;
    // Its presence makes Frame::decode use vxtof_play_decode.
    f->played = pf;
  });
  return f;
}

py::dict recording_info(const std::shared_ptr<Recording>& r) {
  // Filled under the lock without the GIL; the dict is built afterwards, when the GIL is held
  // again.
  vxtof_play_info_t in{};
  nogil([&] {
    std::lock_guard<std::mutex> lock(r->mu);
    if (!r->play || !vxtof_play_info(r->play, &in))
      throw VxError{Kind::Closed, -1, "the recording is closed"};
  });
  py::dict d;
  d["frame_count"] = in.frame_count;
  d["compressed"] = bool(in.compressed);
  d["recovered"] = bool(in.recovered);
  d["start_time_ns"] = in.start_time_ns;
  d["start_mono_ns"] = in.start_mono_ns;
  d["first_time_ns"] = in.first_time_ns;
  d["last_time_ns"] = in.last_time_ns;
  d["file_size"] = in.file_size;
  d["calibration_size"] = in.calib_size;
  d["product"] = text_of(reinterpret_cast<const uint8_t*>(in.product), sizeof in.product);
  d["ident2"] = text_of(reinterpret_cast<const uint8_t*>(in.ident2), sizeof in.ident2);
  // Given as bytes, since text_of would stop at the first zero byte. The stored length is limited
  // to the size of the array.
  d["ident6"] = py::bytes(reinterpret_cast<const char*>(in.ident6),
                          std::min<size_t>(in.ident6_len, sizeof in.ident6));
  d["part_version"] = in.part_version;
  d["chip_number"] = in.chip_id;
  d["wafer_number"] = in.wafer_id;
  d["modulation_frequency_khz"] = in.mod_freq_khz;
  d["integration_time_3d_us"] = in.integration_time_3d_us;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Parameters and registers

std::vector<py::bytes> param_get(const std::shared_ptr<Device>& d,
                                 const std::vector<int64_t>& ids) {
  // The items start zeroed and keep the order of ids, so result i belongs to ids[i].
  std::vector<vxtof_param_item_t> items(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Checked before any traffic, while the id is still 64 bits wide.
    if (ids[i] < 0 || ids[i] > 255) bad_argument("parameter ids are 0 to 255");
    items[i].param_id = uint32_t(ids[i]);
  }
  nogil([&] {
    Use use(*d);
    std::lock_guard<std::mutex> c(d->cmd);
    if (!vxtof_param_batch_get(&d->rec, items.data(), int32_t(items.size())))
      command_failed(*d, "reading parameters failed");
  });
  std::vector<py::bytes> out;
  for (const auto& it : items) {
    // The length comes back from the call, so it is limited to the value array before it is used
    // for a copy.
    const size_t n = std::min<size_t>(it.param_val_len, sizeof it.param_val);
    out.emplace_back(reinterpret_cast<const char*>(it.param_val), n);
  }
  return out;
}

void param_set(const std::shared_ptr<Device>& d,
               const std::vector<std::pair<int64_t, std::string>>& values) {
  // All values are checked and packed before the first is sent, so a bad entry in the list leaves
  // the camera unchanged.
  std::vector<vxtof_param_item_t> items(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [id, bytes] = values[i];
    if (id < 0 || id > 255) bad_argument("parameter ids are 0 to 255");
    // Must come before the narrowing to uint8_t and the copy into the fixed array below.
    if (bytes.size() > sizeof items[i].param_val)
      bad_argument("a parameter value has at most 18 bytes");
    items[i].param_id = uint32_t(id);
    items[i].param_val_len = uint8_t(bytes.size());
    std::memcpy(items[i].param_val, bytes.data(), bytes.size());
  }
  nogil([&] {
    Use use(*d);
    std::lock_guard<std::mutex> c(d->cmd);
    if (!vxtof_param_batch_set(&d->rec, items.data(), int32_t(items.size())))
      command_failed(*d, "writing parameters failed");
  });
}

// Takes 64-bit numbers so that values from Python are refused instead of being cut by the casts in
// reg_read and reg_write. The count limit is the largest value of the uint16_t the library takes.
void check_register_range(int64_t target, int64_t reg, int64_t n) {
  if (target < 0 || target > 255) bad_argument("the register target is 0 to 255");
  if (reg < 0 || reg > 0xFFFFFFFFll) bad_argument("the register number is 0 to 2**32 - 1");
  if (n < 0 || n > 0xFFFF) bad_argument("at most 65535 registers per call");
}

py::array_t<uint32_t> reg_read(const std::shared_ptr<Device>& d, int64_t target, int64_t reg,
                               int64_t n) {
  // Before the allocation, so a negative or very large count does not reach it.
  check_register_range(target, reg, n);
  py::array_t<uint32_t> a(n);
  uint32_t* p = a.mutable_data();
  std::fill(p, p + n, 0u);
  nogil([&] {
    Use use(*d);
    std::lock_guard<std::mutex> c(d->cmd);
    if (!vxtof_reg_batch_read(&d->rec, uint8_t(target), uint32_t(reg), p, uint16_t(n)))
      command_failed(*d, "reading registers failed");
  });
  return a;
}

void reg_write(const std::shared_ptr<Device>& d, int64_t target, int64_t reg,
               const py::handle& values) {
  py::array arr = py::array::ensure(values);
  if (!arr) bad_argument("register values must be an array of integers");
  // A single integer passes as a zero-dimensional array of size 1 and is written as one register.
  if (arr.ndim() > 1) bad_argument("register values must be one-dimensional");
  const char k = arr.dtype().kind();
  // Refuses floats and booleans instead of rounding or converting them.
  if (k != 'i' && k != 'u')
    bad_argument("register values must be integers, not dtype " +
                 std::string(py::str(arr.dtype())));
  // Range check in 64 bits before narrowing: a silent wrap would write a different value.
  auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
  // 64-bit unsigned values are compared unsigned, since those from 2**63 upwards have no int64
  // equivalent.
  if (k == 'u' && arr.dtype().itemsize() == 8) {
    auto u = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    for (py::ssize_t i = 0; i < u.size(); ++i) {
      if (u.data()[i] > 0xFFFFFFFFull) bad_argument("register values are 0 to 2**32 - 1");
    }
  } else {
    for (py::ssize_t i = 0; i < wide.size(); ++i) {
      // Without this test -1 would be written as 4294967295.
      if (wide.data()[i] < 0 || wide.data()[i] > 0xFFFFFFFFll)
        bad_argument("register values are 0 to 2**32 - 1");
    }
  }
  const int64_t n = int64_t(arr.size());
  check_register_range(target, reg, n);
  // The values go into a vector of their own, because the write runs without the GIL and the
  // caller's array could change meanwhile.
  std::vector<uint32_t> v(static_cast<size_t>(n));
  // Loses nothing, as every value has passed the 32-bit check above.
  auto u32 = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>::ensure(arr);
  std::memcpy(v.data(), u32.data(), v.size() * sizeof(uint32_t));
  nogil([&] {
    Use use(*d);
    std::lock_guard<std::mutex> c(d->cmd);
    if (!vxtof_reg_batch_write(&d->rec, uint8_t(target), uint32_t(reg), v.data(), uint16_t(n)))
      command_failed(*d, "writing registers failed");
  });
}

// ---------------------------------------------------------------------------------------------
// Listing

struct Listed {
  int bus, port, address, speed;
  // Empty when the camera is not open here and could not be opened or asked.
  std::optional<std::string> product;
};

// The field may be filled to its last byte without a terminator, so the search for one stops after
// n bytes.
std::string text_of(const uint8_t* p, size_t n) {
  const size_t len = strnlen(reinterpret_cast<const char*>(p), n);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Lists the cameras on the bus with their product text. For a camera open in this process the text
// comes from its record; any other is opened briefly at the USB level and asked.
std::vector<Listed> list_cameras() {
  std::vector<Listed> out;
  nogil([&] {
    // Held throughout, so no camera is opened or closed by this process between the listing and
    // the probing.
    std::lock_guard<std::mutex> o(g_open_mu);
    std::vector<vxtof_dev_t> list(32);
    const int n = vxtof_dev_list(list.data(), int(list.size()));
    for (int i = 0; i < n; ++i) {
      Listed l{list[i].bus, list[i].port, list[i].address, list[i].speed, std::nullopt};
      {
        std::lock_guard<std::mutex> lock(g_devices_mu);
        for (auto& [rec, weak] : g_devices) {
          auto dev = weak.lock();
          if (dev && dev->bus == list[i].bus && dev->port == list[i].port)
            l.product =
                text_of(reinterpret_cast<const uint8_t*>(rec->product), sizeof rec->product);
        }
      }
      if (!l.product) {
        // Not open here: ask the camera itself for its product text.
        vxtof_ll_dev_t ll{};
        ll.bus = list[i].bus;
        ll.port = list[i].port;
        ll.address = list[i].address;
        ll.speed = list[i].speed;
        // Without it vxtof_ll_dev_open would take the first camera that can be opened, and the
        // text could belong to another one.
        ll.has_location = 1;
        // A camera that cannot be opened, for instance because another program uses it, is still
        // listed, just without a product text.
        if (vxtof_ll_dev_open(&ll)) {
          vxtof_ll_param_t p{};
          p.id = PARAM_PRODUCT;
          if (vxtof_ll_param_get(&ll, &p, 1))
            l.product = text_of(p.val, std::min<size_t>(p.len, 18));
          // Reached whether or not the parameter was read, so the short session does not stay
          // open.
          vxtof_ll_dev_close(&ll);
        }
      }
      out.push_back(l);
    }
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Image files

struct Fd {
  // Closed by the destructor unless it is -1; save_images sets it to -1 before closing the file
  // itself.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads every image of a distance or gray file into an (n, h, w) float32 array.
py::array_t<float> load_images(const std::string& path, bool distance) {
  std::vector<float> all;
  int32_t w = 0, h = 0;
  size_t count = 0, left_over = 0;
  nogil([&] {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) throw VxError{Kind::Error, -1, errno_text("cannot open", path)};
    struct stat st {};
    // The image count is worked out from the file size and the file is repositioned later, which a
    // pipe or a device would not support.
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
      throw VxError{Kind::Error, -1, path + " is not a regular file"};
    char head[257] = {};
    // pread leaves the file position at 0, where the library's reader is to begin.
    const ssize_t got = pread(f.fd, head, 256, 0);
    const char* nl =
        got > 0 ? static_cast<const char*>(std::memchr(head, '\n', size_t(got))) : nullptr;
    // A header line that does not end within the first 256 bytes is taken as missing and the file
    // is refused.
    const std::string line = nl ? std::string(head, size_t(nl - head)) : std::string();
    const std::string tag = distance ? "VX_DIST," : "VX_GRAY,";
    // Bytes per pixel in the file; it stays 0 for a format that this kind of image does not have.
    size_t sample = 0;
    if (line.rfind(tag, 0) == 0) {
      // The text between the first two commas. In "VX_DIST,U16,..." the tag takes 8 characters,
      // the next comma is at 11, and substr(8, 3) gives U16.
      const std::string fmt = line.substr(tag.size(), line.find(',', tag.size()) - tag.size());
      if (fmt == "F32" || fmt == "U32") sample = distance ? 4 : 0;
      if (fmt == "U16") sample = 2;
      if (fmt == "U8") sample = distance ? 0 : 1;
    }
    if (!sample)
      throw VxError{Kind::Error, -1,
                    path + " is not a " + (distance ? "distance" : "gray") + " image file"};
    // The newline belongs to the header. nl is not null here, since sample would otherwise have
    // stayed 0.
    const size_t header = size_t(nl - head) + 1;
    std::lock_guard<std::mutex> lock(g_output_mu);
    // Called without a buffer just for the width and height; they are judged below in place of the
    // return value.
    int32_t r = distance ? vxtof_frame_load_distance(f.fd, nullptr, 0, &w, &h)
                         : vxtof_frame_load_gray(f.fd, nullptr, 0, &w, &h);
    (void)r;
    // Multiplied in 64 bits, because two large int32_t values would overflow. The bound also keeps
    // w * h within int32_t further down.
    if (w <= 0 || h <= 0 || int64_t(w) * h > (1 << 24))
      throw VxError{Kind::Error, -1, path + " has a bad image header"};
    const size_t image = size_t(w) * size_t(h) * sample;
    const size_t body = size_t(st.st_size) > header ? size_t(st.st_size) - header : 0;
    // One header is counted for the whole file. For 320 by 240 in U16 an image takes 153600 bytes,
    // so a body of 400000 bytes holds 2 images and leaves 92800 bytes over.
    count = body / image;
    left_over = body % image;
    if (count == 0) throw VxError{Kind::Error, -1, path + " holds no complete image"};
    all.resize(count * size_t(w) * size_t(h));
    // The size query may have moved the file position, so the real reading starts from the
    // beginning again.
    if (lseek(f.fd, 0, SEEK_SET) != 0)
      throw VxError{Kind::Error, -1, errno_text("cannot seek", path)};
    for (size_t i = 0; i < count; ++i) {
      float* dst = all.data() + i * size_t(w) * size_t(h);
      int32_t iw = 0, ih = 0;
      r = distance ? vxtof_frame_load_distance(f.fd, dst, w * h, &iw, &ih)
                   : vxtof_frame_load_gray(f.fd, dst, w * h, &iw, &ih);
      if (r != w * h)
        throw VxError{Kind::Error, -1,
                      "reading image " + std::to_string(i) + " of " + path + " failed"};
    }
  });
  // Outside nogil, so the sink can be called directly. A failing handler does not spoil the load,
  // as in flush_log.
  if (left_over && g_log_sink && !g_log_sink.is_none()) {
    try {
      g_log_sink(int(VX_LOG_WRN), "[load] " + path + ": " + std::to_string(left_over) +
                                      " bytes after the last complete image were ignored\n");
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("vxtof log handler");
    }
  }
  py::array_t<float> a({py::ssize_t(count), py::ssize_t(h), py::ssize_t(w)});
  std::memcpy(a.mutable_data(), all.data(), all.size() * sizeof(float));
  return a;
}

// Writes images (h, w) or (n, h, w) to a new file through the library's writer. The file appears
// under its name only once it is complete.
void save_images(const std::string& path, const py::handle& images, bool distance, int fmt) {
  py::array arr = py::array::ensure(images);
  if (!arr || (arr.ndim() != 2 && arr.ndim() != 3))
    bad_argument("images must be an array of shape (height, width) or (n, height, width)");
  const char k = arr.dtype().kind();
  if (k != 'f' && k != 'i' && k != 'u') bad_argument("images must hold numbers");
  // Brings any accepted type and layout into contiguous float32, so image i starts at i * h * w.
  auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(arr);
  // A two-dimensional array counts as one image; height and width are the last two dimensions
  // either way.
  const py::ssize_t n = a.ndim() == 3 ? a.shape(0) : 1;
  const py::ssize_t h = a.shape(a.ndim() - 2), w = a.shape(a.ndim() - 1);
  if (n < 1 || h < 1 || w < 1 || h * w > (1 << 24)) bad_argument("images must not be empty");
  const float* src = a.data();
  nogil([&] {
    // In the same folder as the target, so the rename below stays within one file system. "a.bin"
    // in process 1234 is written as "a.bin.part1234".
    const std::string tmp = path + ".part" + std::to_string(getpid());
    Fd f;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0) throw VxError{Kind::Error, -1, errno_text("cannot create", tmp)};
    bool ok = true;
    {
      std::lock_guard<std::mutex> lock(g_output_mu);
      // Stops at the first image that fails; the partial file is then removed below.
      for (py::ssize_t i = 0; i < n && ok; ++i) {
        const float* img = src + i * h * w;
        ok = distance ? vxtof_frame_save_distance(f.fd, fmt, img, uint32_t(h * w), int32_t(w),
                                                  int32_t(h)) == 1
                      : vxtof_frame_save_gray(f.fd, fmt, img, uint32_t(h * w), int32_t(w),
                                              int32_t(h)) == 1;
      }
    }
    // The data is forced to disk before the rename, so a crash cannot leave the final name on a
    // file whose contents were not written yet.
    if (ok) ok = fsync(f.fd) == 0;
    const int fd = f.fd;
    // Taken away from the Fd so that it is not closed twice. The result of close is tested here,
    // because it can report a late write error that a destructor would miss.
    f.fd = -1;
    if (::close(fd) != 0) ok = false;
    // rename replaces an existing target in one step. After a failure before it, the old file
    // under path is untouched.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw VxError{Kind::Error, -1, "writing " + path + " failed"};
    }
  });
}

}  // namespace

PYBIND11_MODULE(_vxtof, m) {
  m.doc() = "Compiled part of the vxtof package; use the vxtof module.";
  // Imported first, since the translator looks up its classes there; if this fails, the import of
  // the module fails too.
  g_errors = py::module_::import("vxtof._errors");

  // Runs with the GIL held, after nogil has unwound. Exceptions not caught here pass on to
  // pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const VxError& e) {
      py::object cls = g_errors.attr(kind_name(e.kind));
      // The classes in vxtof._errors have to accept the message and the code as their two
      // arguments.
      py::object exc = cls(e.message, e.code);
      PyErr_SetObject(cls.ptr(), exc.ptr());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory");
    }
  });

  m.def(
      "init",
      [](const std::string& data_dir, py::object sink) {
        // In place before the callback is installed, so the flush at the end of the nogil below
        // already delivers the start-up messages.
        g_log_sink = std::move(sink);
        nogil([&] {
          // The library's file log would land in the working directory; the messages go to
          // Python's logging instead.
          vxtof_init("/dev/null");
          vx_log_enable(1, VX_LOG_OFF, nullptr);
          vxtof_log_set_callback(on_log, nullptr);
          vx_log_enable(0, g_console_level, nullptr);
        });
        std::string prefix = data_dir;
        // The library takes the folder as a prefix ending in a slash, which is why the limit of
        // 255 includes one character more than the message names.
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        if (prefix.size() > 255) bad_argument("the data folder path is longer than 254 characters");
        // False when the folder cannot be created: the package still loads, and says so.
        return nogil([&] { return vxtof_path_cfg(prefix.c_str()); }) == 0;
      },
      py::arg("data_dir"), py::arg("log_sink"));
  m.def("set_data_dir", [](const std::string& dir) {
    std::string prefix = dir;
    if (prefix.empty()) bad_argument("the data folder must not be empty");
    if (prefix.back() != '/') prefix += '/';
    if (prefix.size() > 255) bad_argument("the data folder path is longer than 254 characters");
    const int r = nogil([&] {
      // Keeps the folder from changing while a camera is being opened.
      std::lock_guard<std::mutex> o(g_open_mu);
      return vxtof_path_cfg(prefix.c_str());
    });
    if (r != 0) throw VxError{Kind::Error, -1, "cannot create the data folder " + prefix};
  });
  m.def("data_dir", [] { return std::string(vxtof_path_get()); });
  m.def("set_log_threshold", [](unsigned level) {
    // Larger values are treated as VX_LOG_OFF.
    level = std::min<unsigned>(level, VX_LOG_OFF);
    if (level == g_console_level) return;
    g_console_level = level;
    nogil([&] { vx_log_enable(0, level, nullptr); });
  });
  m.def("flush_log", [] { flush_log(); });
  m.def("shutdown", [] {
    // The thread id goes in before the flag: a thread in ~GilRelease that sees the flag compares
    // itself with this id, and the exiting thread must recognise itself to get its GIL back.
    g_exit_thread.store(PyThread_get_thread_ident());
    g_exiting.store(true);
    // Cameras still open at exit are closed here, while the interpreter still runs.
    std::vector<std::shared_ptr<Device>> open;
    {
      std::lock_guard<std::mutex> lock(g_devices_mu);
      for (auto& [rec, weak] : g_devices) {
        // Strong references are gathered under the lock and the cameras closed after it, because
        // close_now locks g_devices_mu itself.
        if (auto dev = weak.lock()) open.push_back(dev);
      }
    }
    nogil([&] {
      for (auto& d : open) d->close_now();
      // After the cameras are closed, so the messages of closing are still queued; the flush at
      // the end of this nogil passes them on.
      vxtof_log_set_callback(nullptr, nullptr);
    });
    // Dropped while the interpreter still runs; flush_log then discards whatever is queued later.
    g_log_sink = py::none();
  });
  m.def("version", [] { return std::string(vxtof_version()); });
  m.def("error_text", [](int32_t code) { return code_text(code); });

  py::class_<Listed>(m, "Listed")
      .def_readonly("bus", &Listed::bus)
      .def_readonly("port", &Listed::port)
      .def_readonly("address", &Listed::address)
      .def_readonly("speed", &Listed::speed)
      .def_readonly("product", &Listed::product);
  m.def("list_cameras", &list_cameras);

  py::class_<Device, std::shared_ptr<Device>>(m, "Device")
      .def_static("open", &open_device, py::arg("location") = std::nullopt)
      .def("close", [](Device& d) { nogil([&] { d.close_now(); }); })
      .def_property_readonly("is_open",
                             [](Device& d) { return d.open.load() && !d.closing.load(); })
      .def_property_readonly("streaming", [](Device& d) { return d.streaming.load(); })
      .def_property_readonly("discarded", [](Device& d) { return d.discarded.load(); })
      // The library's device record, for diagnostics through the C API.
      .def_property_readonly("_record",
                             [](Device& d) { return reinterpret_cast<uintptr_t>(&d.rec); })
      .def_property_readonly("bus", [](Device& d) { return int(d.bus); })
      .def_property_readonly("port", [](Device& d) { return int(d.port); })
      .def_property_readonly("address", [](Device& d) { return int(d.rec.address); })
      .def_property_readonly("speed", [](Device& d) { return int(d.rec.speed); })
      .def_property_readonly("product",
                             [](Device& d) {
                               return text_of(reinterpret_cast<const uint8_t*>(d.rec.product),
                                              sizeof d.rec.product);
                             })
      .def_property_readonly("ident2",
                             [](Device& d) {
                               return text_of(reinterpret_cast<const uint8_t*>(d.rec.ident2),
                                              sizeof d.rec.ident2);
                             })
      .def_property_readonly("ident5",
                             [](Device& d) {
                               return py::bytes(reinterpret_cast<const char*>(d.rec.ident5),
                                                sizeof d.rec.ident5);
                             })
      .def_property_readonly("ident6",
                             [](Device& d) {
                               return py::bytes(reinterpret_cast<const char*>(d.rec.ident6),
                                                sizeof d.rec.ident6);
                             })
      .def("modulation_frequency_khz",
           [](Device& d) {
             return nogil([&] {
               Use use(d);
               // The facade reads the bound camera's sensor model.
               std::lock_guard<std::mutex> lock(g_output_mu);
               // Taken after g_output_mu; it keeps a decode on another thread away from the
               // camera's sensor model during the query.
               std::lock_guard<std::mutex> dl(d.decode);
               // The query below takes no camera argument and answers for the bound one, so
               // g_output_mu must be held over both calls.
               if (vxtof_epc_bind(&d.rec) != 0) fail(Kind::Error, -1, "not an EPC camera");
               return configGetModulationFrequency();
             });
           })
      .def("stats",
           [](Device& d) {
             vxtof_cap_stats_t st{};
             nogil([&] {
               Use use(d);
               if (vxtof_cap_get_stats(&d.rec, &st) != 0)
                 fail(Kind::Error, -1, "the stream counters cannot be read");
             });
             py::dict out;
             out["bytes_delivered"] = st.bytes_delivered;
             out["bytes_skipped"] = st.bytes_skipped;
             out["frames_delivered"] = st.frames_delivered;
             out["frames_discarded"] = st.frames_discarded;
             out["frames_dropped"] = st.frames_dropped;
             out["checksum_failures"] = st.checksum_failures;
             out["index_gaps"] = st.index_gaps;
             return out;
           })
      .def("param_get", &param_get)
      .def("param_set", &param_set)
      .def("reg_read", &reg_read)
      .def("reg_write", &reg_write)
      .def("snapshot", &snapshot, py::arg("timeout") = std::nullopt)
      .def("filter",
           [](Device& d, int id, std::optional<std::string> param) {
             const int32_t r = nogil([&] {
               Use use(d);
               // The decode lock keeps a filter from changing in the middle of a frame. No text
               // disables the filter, any text enables it with that text as its parameter.
               std::lock_guard<std::mutex> lock(d.decode);
               if (!param) return vxtof_filter_disable(&d.rec, id);
               // A copy of its own, as the call takes the text through a non-const pointer.
               std::string p = *param;
               return vxtof_filter_enable(&d.rec, id, p.data(), int32_t(p.size()));
             });
             if (r != 1) fail(Kind::Error, -1, "the filter could not be changed");
           })
      .def(
          "stream",
          [](std::shared_ptr<Device> d, std::optional<std::string> record, bool compress) {
            return std::make_shared<Stream>(std::move(d), std::move(record), compress);
          },
          py::arg("record") = std::nullopt, py::arg("compress") = false);

  py::class_<Stream, std::shared_ptr<Stream>>(m, "StreamHandle")
      .def("next", &Stream::next, py::arg("timeout") = std::nullopt)
      .def("close", &Stream::close)
      .def_property_readonly("active", [](Stream& s) { return s.active.load(); });

  py::class_<Frame, std::shared_ptr<Frame>>(m, "Frame", py::buffer_protocol())
      .def_buffer([](Frame& f) {
        // A read-only view of the frame's bytes without a copy. The data is not resized once the
        // frame is made, so the pointer holds while the view keeps the Frame alive.
        return py::buffer_info(f.data.data(), 1, py::format_descriptor<uint8_t>::format(), 1,
                               {py::ssize_t(f.data.size())}, {py::ssize_t(1)}, true);
      })
      .def_property_readonly("index", [](Frame& f) { return int(f.info.frame_idx); })
      .def_property_readonly("width", [](Frame& f) { return int(f.info.width); })
      .def_property_readonly("height", [](Frame& f) { return int(f.info.height); })
      .def_property_readonly("format", [](Frame& f) { return int(f.info.frame_format); })
      .def_property_readonly("size", [](Frame& f) { return f.data.size(); })
      .def_property_readonly("host_time_ns", [](Frame& f) { return f.meta.host_time_ns; })
      .def_property_readonly("camera_counter", [](Frame& f) { return f.meta.camera_counter; })
      .def_property_readonly("sequence", [](Frame& f) { return f.meta.sequence; })
      .def_property_readonly("raw",
                             [](py::object self) {
                               PyObject* mv = PyMemoryView_FromObject(self.ptr());
                               if (!mv) throw py::error_already_set();
                               // PyMemoryView_FromObject returns a new reference, which is taken
                               // over here without counting it again.
                               return py::reinterpret_steal<py::object>(mv);
                             })
      .def("distance", &frame_distance, py::arg("invalid"))
      .def("invalid_mask", &frame_invalid_mask)
      .def("gray",
           [](Frame& f) { return image_array(*f.decode(false), f.info.width, f.info.height); })
      .def("points", &frame_points, py::arg("organized") = false)
      .def(
          "colorize",
          [](Frame& f, std::optional<float> lo, std::optional<float> hi) {
            return colour(*f.decode(true), f.info.width, f.info.height, lo, hi);
          },
          py::arg("lo") = std::nullopt, py::arg("hi") = std::nullopt)
      .def("valid_mask", [](Frame& f) {
        const Image img = f.decode(true);
        const std::vector<float>& d = *img;
        py::array_t<bool> a({py::ssize_t(f.info.height), py::ssize_t(f.info.width)});
        bool* p = a.mutable_data();
        // Not the opposite of invalid_mask: a value of 0 or of 62.0 gives no point, yet it is no
        // code either, so it is false here and 0 there.
        for (size_t i = 0; i < d.size(); ++i) p[i] = gives_point(d[i]);
        return a;
      });

  py::class_<Recording, std::shared_ptr<Recording>>(m, "RecordingHandle")
      .def_static("open", &open_recording)
      .def("count",
           [](Recording& r) {
             // Waits for mu with the GIL held. This cannot deadlock, as the calls that hold mu
             // without the GIL release it before they take the GIL back.
             std::lock_guard<std::mutex> lock(r.mu);
             return r.play ? vxtof_play_count(r.play) : 0u;
           })
      .def("info", &recording_info)
      .def("read", &read_recorded, py::arg("index"), py::arg("device") = nullptr)
      .def("close", [](Recording& r) {
        nogil([&] {
          // Waits for a read in progress. Frames already read stay usable, since they own their
          // bytes.
          std::lock_guard<std::mutex> lock(r.mu);
          vxtof_play_close(r.play);
          r.play = nullptr;
        });
      });

  m.def("colorize", &colorize_array, py::arg("image"), py::arg("lo") = std::nullopt,
        py::arg("hi") = std::nullopt);
  m.def("load_images", &load_images);
  m.def("save_images", &save_images);
}
