// Camera discovery, the USB session of one device (context, handle, claimed interface) and the
// event thread that completes all of its transfers.
#include <cstdlib>
#include <new>
#include <system_error>

#include "base/log.h"
#include "usb/ll_level.h"
#include "usb/ll_priv.h"

namespace {

// Finds cameras by vendor and product id, opens one and runs an event thread for as long as its
// session lasts. Opening builds up in a fixed order: private state, USB context, handle, shared
// control, configuration, interface, thread. A failure after the handle exists is undone through
// the close call, which drains the ring, joins the thread and then frees everything in turn. The
// location stays in the caller's record after a close, so the same camera can be opened again.
constexpr int kInterfaceMain = 0;
constexpr int kInterfaceAlt = 1;
constexpr int kConfiguration = 1;

bool is_camera(const libusb_device_descriptor& d) {
  return d.idVendor == VXTOF_USB_VID && d.idProduct == VXTOF_USB_PID;
}

// The level belongs to a context, so each newly created one needs this call.
void apply_debug_level(libusb_context* ctx) {
  libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, vxtof::ll_debug_level());
}

// Owns the enumerated list and drops the reference on each device with it. It must go out of scope
// before its context is ended, hence the inner blocks around its uses. A failed enumeration leaves
// a negative count.
struct DeviceList {
  libusb_device** list = nullptr;
  ssize_t count = 0;
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  explicit DeviceList(libusb_context* ctx) { count = libusb_get_device_list(ctx, &list); }
  ~DeviceList() {
    if (list) libusb_free_device_list(list, 1);
  }
};

// Opens one listed device into priv->handle; logs the failure with the caller's text.
bool open_one(libusb_device* d, vxtof_ll_priv_t* priv, int* err) {
  libusb_device_handle* h = nullptr;
  *err = libusb_open(d, &h);
  if (*err != 0) return false;
  // Set only on success: a non-null handle is what marks a session as open elsewhere.
  priv->handle = h;
  return true;
}

// Opening refused for lack of permission: said at ERR, which the console shows by default, with
// the remedy, since the usual cause is a system without the camera's udev rule.
void report_no_access(const char* fn, int err, int bus, int port) {
  if (err != LIBUSB_ERROR_ACCESS) return;
  VXA_ERR(fn,
          "no permission to open the camera at bus %03d port %03d (LIBUSB_ERROR_ACCESS): install "
          "the udev rule 60-vxtof.rules into /etc/udev/rules.d, run 'udevadm control "
          "--reload-rules', replug the camera (or join the plugdev group)\n",
          bus, port);
}

// Finds and opens the camera the record names, or the first one that opens. True on success.
bool find_and_open(const char* fn, vxtof_ll_dev_t* dev, libusb_device** list, ssize_t count) {
  vxtof_ll_priv_t* priv = dev->priv;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* d = list[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(d, &desc) != 0) {
      VXA_ERR(fn, "  Failed to get device desc of device %d\n", static_cast<int>(i));
      continue;
    }
    const int port = libusb_get_port_number(d);
    const int bus = libusb_get_bus_number(d);
    const int address = libusb_get_device_address(d);
    const int speed = libusb_get_device_speed(d);
    int err = 0;
    // With a location, only the camera at that bus and port is tried, and a failure there does not
    // fall back to another one. Without it, the loop moves on to the next camera until one opens.
    if (dev->has_location) {
      VXA_TRC(fn, "[%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", static_cast<int>(i),
              desc.idVendor, desc.idProduct, speed, port, bus, address);
      // The address may change when the camera re-enumerates; bus and port name it.
      if (!is_camera(desc) || bus != dev->bus || port != dev->port) continue;
      VXA_DBG(fn, "open vxtof device @ %03d:%03d:%03d\n", dev->port, dev->bus, dev->address);
      if (open_one(d, priv, &err)) {
        // Refreshed from the bus, since the recorded address may be stale after a re-enumeration.
        dev->address = static_cast<uint8_t>(address);
        dev->speed = static_cast<uint8_t>(speed);
        return true;
      }
      VXA_WRN(fn, "failed to open this device: %s\n", libusb_error_name(err));
      report_no_access(fn, err, bus, port);
    } else {
      if (!is_camera(desc)) continue;
      // A camera that a session of this process holds is not "a camera that can be opened".
      if (vxtof::camera_claimed(static_cast<uint8_t>(bus), static_cast<uint8_t>(port))) {
        VXA_TRC(fn, "vxtof device @ %03d:%03d:%03d is open already, skipped\n", port, bus, address);
        continue;
      }
      VXA_TRC(fn, "found vxtof device (speed=%d) @ %03d:%03d:%03d\n", speed, port, bus, address);
      // Only a warning: a slower camera is still opened. An unknown speed is reported as 0 and so
      // warns too.
      if (speed < LIBUSB_SPEED_HIGH) {
        VXA_WRN(fn, "found vxtof device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", speed, port,
                bus, address);
      }
      if (open_one(d, priv, &err)) {
        dev->port = static_cast<uint8_t>(port);
        dev->bus = static_cast<uint8_t>(bus);
        dev->address = static_cast<uint8_t>(address);
        dev->speed = static_cast<uint8_t>(speed);
        // From here on the record names this camera, so a reopen goes back to the same bus and
        // port instead of taking the first that opens.
        dev->has_location = 1;
        return true;
      }
      VXA_WRN(fn, "  failed to open this device: %s, try next ...\n", libusb_error_name(err));
      report_no_access(fn, err, bus, port);
    }
  }
  return false;
}

}  // namespace

namespace vxtof {

// A transfer that cannot be allocated leaves a null slot, which capture start and cancel skip,
// while a missing buffer fails the whole creation. The clean-up then walks all slots, so those not
// reached yet must already be null.
vxtof_ll_priv_t* ll_priv_create(const char* fn) {
  auto* priv = new (std::nothrow) vxtof_ll_priv_t;
  if (!priv) {
    VXA_ERR(fn, "malloc failed\n");
    return nullptr;
  }
  for (int i = 0; i < kLlTransferCount; ++i) {
    priv->transfers[i] = libusb_alloc_transfer(0);
    priv->buffers[i] = static_cast<uint8_t*>(std::malloc(kLlTransferSize));
    if (!priv->buffers[i]) {
      VXA_ERR(fn, "malloc failed!\n");
      ll_priv_destroy(priv);
      return nullptr;
    }
  }
  return priv;
}

// Call it only when the event thread has ended or never ran, because completions use this state.
void ll_priv_destroy(vxtof_ll_priv_t* priv) {
  if (!priv) return;
  // Command transfers whose callers gave up and whose completion never came are still listed here;
  // they must be freed before the list goes with priv.
  ll_release_abandoned(priv);
  for (int i = 0; i < kLlTransferCount; ++i) {
    if (priv->transfers[i]) libusb_free_transfer(priv->transfers[i]);
    std::free(priv->buffers[i]);
  }
  delete priv;
}

// Drops what a failed open leaves behind for a retry: the private state and perhaps a context.
// With an open handle it does nothing, as that session has to go through the close call.
void ll_dev_forget(vxtof_ll_dev_t* dev) {
  if (!dev || !dev->priv || dev->priv->handle) return;
  if (dev->priv->ctx) libusb_exit(dev->priv->ctx);
  ll_priv_destroy(dev->priv);
  dev->priv = nullptr;
}

}  // namespace vxtof

int _vxtof_ll_evt_thread(vxtof_ll_dev_t* dev) {
  VX_DBG("enter\n");
  // The loop polls thread_exit inside priv, so priv may be freed only after this thread is joined.
  vxtof_ll_event_loop(dev, vxtof::kLlEventWaitMs, &dev->priv->thread_exit);
  VX_DBG("exit\n");
  return 0;
}

extern "C" {

// Uses a temporary context and opens nothing. Returns the number of records filled, at most max:
// with three cameras and max 2, two are listed and the result is 2.
int vxtof_ll_dev_list(vxtof_ll_dev_t* list, int max) {
  if (!list || max <= 0) return 0;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 0;
  apply_debug_level(ctx);
  // Overwrites every record, including its priv pointer, so the array must not hold a device with
  // an open session.
  for (int i = 0; i < max; ++i) list[i] = vxtof_ll_dev_t{};
  int found = 0;
  {
    DeviceList devs(ctx);
    if (devs.count < 0) {
      VX_ERR("  enum usb device failed: %d \n", static_cast<int>(devs.count));
    } else {
      VX_TRC("try to find vxtof device (max=%d) in %d usb device\n", max,
             static_cast<int>(devs.count));
      for (ssize_t i = 0; i < devs.count && found < max; ++i) {
        libusb_device* d = devs.list[i];
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(d, &desc) != 0) {
          VX_ERR("  Failed to get device desc of device %d\n", static_cast<int>(i));
          continue;
        }
        const int port = libusb_get_port_number(d);
        const int bus = libusb_get_bus_number(d);
        const int address = libusb_get_device_address(d);
        VX_TRC("[%02d] %04x:%04x @ %03d:%03d:%03d\n", static_cast<int>(i), desc.idVendor,
               desc.idProduct, port, bus, address);
        if (!is_camera(desc)) continue;
        vxtof_ll_dev_t* rec = &list[found++];
        *rec = vxtof_ll_dev_t{};
        rec->has_location = 1;
        rec->port = static_cast<uint8_t>(port);
        rec->bus = static_cast<uint8_t>(bus);
        rec->address = static_cast<uint8_t>(address);
        rec->speed = static_cast<uint8_t>(libusb_get_device_speed(d));
        VX_DBG("  VXTOF device (speed=%d) found @ %03d:%03d:%03d, %p\n", rec->speed, rec->port,
               rec->bus, rec->address, static_cast<void*>(rec));
      }
    }
  }
  libusb_exit(ctx);
  return found;
}

vxtof_ll_dev_t* vxtof_ll_dev_open(vxtof_ll_dev_t* dev) {
  if (!dev) return nullptr;
  if (!dev->priv) {
    dev->priv = vxtof::ll_priv_create(__func__);
    if (!dev->priv) return nullptr;
  }
  vxtof_ll_priv_t* priv = dev->priv;
  if (priv->handle) return dev;  // already open
  // A context left by an earlier attempt that found no camera is used again.
  if (!priv->ctx) {
    VX_DBG(" create usb context\n");
    int r = libusb_init(&priv->ctx);
    if (r != 0) {
      priv->ctx = nullptr;
      VX_ERR(" create usb context failed: %s\n", libusb_error_name(r));
      return nullptr;
    }
    apply_debug_level(priv->ctx);
  }
  bool opened = false;
  {
    DeviceList devs(priv->ctx);
    if (devs.count < 0) {
      VX_ERR("  enum libusb device failed: %d \n", static_cast<int>(devs.count));
      return nullptr;
    }
    VX_TRC("  %d usb device found \n", static_cast<int>(devs.count));
    opened = find_and_open(__func__, dev, devs.list, devs.count);
  }
  if (!opened) return nullptr;
  // Looked up only now, because a search without a location learns bus and port from the camera it
  // opened.
  priv->ctl = vxtof::camera_ctl(dev->bus, dev->port);
  priv->gone.store(0);
  int r = libusb_set_configuration(priv->handle, kConfiguration);
  if (r != 0) {
    VX_ERR("libusb_set_configuration failed: %s\n", libusb_error_name(r));
    // No thread runs yet, so the close skips the drain and the join and just frees handle, context
    // and priv.
    vxtof_ll_dev_close(dev);
    return nullptr;
  }
  // Must precede the claim, which is when the kernel driver gets detached. Platforms without this
  // feature return an error that can be ignored, as the claim itself decides.
  libusb_set_auto_detach_kernel_driver(priv->handle, 1);
  r = libusb_claim_interface(priv->handle, kInterfaceMain);
  // If both claims fail, r holds the error of the second one, and that is what gets logged.
  if (r != 0) r = libusb_claim_interface(priv->handle, kInterfaceAlt);
  if (r != 0) {
    VX_ERR("libusb_claim_interface failed: %s\n", libusb_error_name(r));
    vxtof_ll_dev_close(dev);
    return nullptr;
  }
  // Reset before the thread starts; a flag left at 1 would end the loop after a single pass.
  std::atomic_ref<int>(priv->thread_exit).store(0);
  try {
    priv->evt_thread = std::thread(_vxtof_ll_evt_thread, dev);
  } catch (const std::system_error&) {
    VX_ERR(" create evt thread failed\n");
    vxtof_ll_dev_close(dev);
    return nullptr;
  }
  return dev;
}

vxtof_ll_dev_t* vxtof_ll_dev_open_by_fd(vxtof_ll_dev_t* dev) { return vxtof_ll_dev_open(dev); }

// Must not run on the event thread, for instance from a capture callback, since a thread cannot
// join itself.
void vxtof_ll_dev_close(vxtof_ll_dev_t* dev) {
  if (!dev || !dev->priv || !dev->priv->ctx || !dev->priv->handle) {
    VX_WRN("device no need to closed!\n");
    return;
  }
  vxtof_ll_priv_t* priv = dev->priv;
  if (priv->evt_thread.joinable()) {
    // Transfers still on the bus must come back before they are freed; let the event thread
    // complete their cancellation first.
    if (priv->in_flight.load() > 0) {
      vxtof::ll_ring_cancel(priv, __func__);
      vxtof::ll_ring_wait_idle(priv, 1000);
    }
    if (std::atomic_ref<int>(priv->thread_exit).load() == 0) {
      VX_TRC("stop evt thread...\n");
      // The flag goes first: a loop woken before it was set would read 0 and wait again. The
      // interrupt spares the join the rest of the current wait.
      std::atomic_ref<int>(priv->thread_exit).store(1);
      libusb_interrupt_event_handler(priv->ctx);
    }
    priv->evt_thread.join();
  }
  // Which interface was claimed is not recorded, so both are released; for the other one the call
  // merely returns an error.
  libusb_release_interface(priv->handle, kInterfaceMain);
  libusb_release_interface(priv->handle, kInterfaceAlt);
  libusb_close(priv->handle);
  libusb_exit(priv->ctx);
  priv->handle = nullptr;
  priv->ctx = nullptr;
  vxtof::ll_priv_destroy(priv);
  dev->priv = nullptr;
}

// Without a flag it makes one pass; with one it repeats until the flag is non-zero or an error
// ends it. The result is that of the last pass.
int vxtof_ll_event_loop(vxtof_ll_dev_t* dev, int timeout_ms, int* completed) {
  if (!dev || !dev->priv || !dev->priv->ctx) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_context* ctx = dev->priv->ctx;
  VX_TRC("Enter ll event loop...\n");
  int r = 0;
  // A negative wait becomes 0, which handles pending events without blocking.
  const int ms = timeout_ms < 0 ? 0 : timeout_ms;
  do {
    // The USB library reads the flag from its own frame; only this thread writes that copy, the
    // shared word is read atomically.
    int done = completed ? std::atomic_ref<int>(*completed).load() : 0;
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    r = libusb_handle_events_timeout_completed(ctx, &tv, completed ? &done : nullptr);
    if (r < 0) {
      VX_ERR("libusb reports error: %s\n", libusb_error_name(r));
      if (r == LIBUSB_ERROR_INTERRUPTED) {
        VX_WRN("libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n");
        break;
      }
      if (r == LIBUSB_ERROR_TIMEOUT) {
        VX_WRN("libusb_handle_events timeout \n");
        break;
      }
      // Busy and overflow errors keep the loop going; any other ends it, and with it the event
      // thread.
      if (r != LIBUSB_ERROR_BUSY && r != LIBUSB_ERROR_OVERFLOW) break;
    }
  } while (completed && std::atomic_ref<int>(*completed).load() == 0);
  VX_TRC("Exit ll event loop...\n");
  return r;
}

}  // extern "C"
