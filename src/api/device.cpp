// Device enumeration, open and close: builds a device's session (USB session, identity, driver,
// stream parser) and takes it down again.
#include <vxtof/capture.h>
#include <vxtof/device.h>
#include <vxtof/driver.h>
#include <vxtof/stream.h>
#include <vxtof/usb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/call_scope.h"
#include "base/cmd_lock.h"
#include "base/log.h"
#include "base/registry.h"
#include "base/session.h"
#include "usb/ll_priv.h"

namespace {

constexpr size_t kNameLen = 256;
constexpr uint32_t kStreamFrames = 10;
// How long close waits for calls in progress on other threads. They are interrupted when close
// begins (a command on the wire is cancelled, waits end), so they normally leave within
// milliseconds; what this bounds is a frame-ready callback that takes its time. A call still
// inside after it releases the session itself.
constexpr uint64_t kCloseWaitMs = 1000;
constexpr size_t kIdent6Len = 8;

struct DeviceState {
  vxtof_dev_t default_dev{};
};

DeviceState g_devices;

void free_names(vxtof_dev_t* dev) {
  for (vxtof_calib_names_t& n : dev->calib_names) {
    std::free(n.dist_img_name);
    std::free(n.param_name);
    n = vxtof_calib_names_t{};
  }
}

bool alloc_names(vxtof_dev_t* dev) {
  for (vxtof_calib_names_t& n : dev->calib_names) {
    n.dist_img_name = static_cast<char*>(std::calloc(1, kNameLen));
    n.param_name = static_cast<char*>(std::calloc(1, kNameLen));
    if (!n.dist_img_name || !n.param_name) return false;
  }
  return true;
}

void copy_location(vxtof_ll_dev_t* to, const vxtof_dev_t* from) {
  to->bus = from->bus;
  to->port = from->port;
  to->address = from->address;
  to->speed = from->speed;
  to->has_location = from->has_location;
}

void copy_location(vxtof_dev_t* to, const vxtof_ll_dev_t* from) {
  to->bus = from->bus;
  to->port = from->port;
  to->address = from->address;
  to->speed = from->speed;
  to->has_location = from->has_location;
}

// A text value of at most 18 bytes into a record field, always terminated.
void store_text(char* dst, size_t dst_len, const vxtof_ll_param_t& rec) {
  size_t n = std::min<size_t>({rec.len, sizeof rec.val, dst_len - 1});
  n = strnlen(reinterpret_cast<const char*>(rec.val), n);
  std::memset(dst, 0, dst_len);
  std::memcpy(dst, rec.val, n);
}

void store_bytes(uint8_t* dst, size_t dst_len, const vxtof_ll_param_t& rec) {
  const size_t n = std::min<size_t>({rec.len, sizeof rec.val, dst_len});
  std::memset(dst, 0, dst_len);
  std::memcpy(dst, rec.val, n);
}

void release_record(vxtof_dev_t* dev) {
  if (dev->lib_owned) std::free(dev);
}

// Releases a session whose calls have all left: the USB session first (this joins the event
// thread, so no completion runs afterwards), then the camera claim, the driver and the parser.
// Run by close, or by the last call to leave a session that close handed over.
void finish_session(vxtof_session_t* s) {
  if (s->usb.priv && s->usb.priv->handle) vxtof_ll_dev_close(&s->usb);
  vxtof::ll_dev_forget(&s->usb);  // a reset that could not reopen leaves a context behind
  if (s->ctl) {
    vxtof::set_interrupt(s->ctl, false);
    vxtof::release_camera(s->ctl);
  }
  if (s->driver && s->driver->ops && s->driver->ops->uninit) s->driver->ops->uninit(s->driver);
  vx_stream_destroy(s->stream);
  vxtof_dev_t* rec = s->release_record;
  delete s;
  if (rec) std::free(rec);
}

// Drops a session that never got past the USB open, or whose USB session is closed already.
void drop_session(vxtof_dev_t* dev) {
  vxtof_session_t* s = vxtof::session_of(dev);
  if (s) {
    s->open.store(0);
    vxtof::ll_dev_forget(&s->usb);
    if (s->ctl) vxtof::release_camera(s->ctl);
    if (s->stream) vx_stream_destroy(s->stream);
    delete s;
  }
  vxtof::publish_session(dev, nullptr);
}

// Clean-up after a failed open.
vxtof_dev_t* fail_open(vxtof_dev_t* dev) {
  drop_session(dev);
  vxtof::set_current_device(nullptr);
  free_names(dev);
  release_record(dev);
  return nullptr;
}

// Close without the message; fn names the public call. Other threads' calls are interrupted and
// waited for (bounded); the record is free again when this returns, even when the session itself
// is released later by its last call. release: a library-owned record is released as well.
void close_session(const char* fn, vxtof_dev_t* dev, bool release) {
  vxtof_session_t* s = vxtof::begin_close(dev);
  if (!s) return;
  // No new command goes on the wire, and every wait on the camera ends.
  vxtof::set_interrupt(s->ctl, true);
  s->stop.store(1);
  if (s->usb.priv && s->usb.priv->in_flight.load() > 0) vxtof::ll_ring_cancel(s->usb.priv, fn);
  vxtof::wake_waiters(s);
  const uint64_t t0 = vxtof::clock_ms();
  if (!vxtof::wait_calls_left(s, kCloseWaitMs)) VXA_WRN(fn, " api wait timeout\n");
  VXA_DBG(fn, "calls left after %llu ms\n",
          static_cast<unsigned long long>(vxtof::clock_ms() - t0));
  if (s->capturing.load() || s->cam_started.load()) {
    // The camera is told to stop streaming; a camera that answers busy is not waited for, and
    // one that is gone cannot confirm.
    vxtof::InterruptExempt exempt;
    if (!s->usb.priv || vxtof::ll_gone(&s->usb) || !vxtof_ll_cap_stop(&s->usb))
      VXA_ERR(fn, "stop capture failed!\n");
  }
  s->capturing.store(0);
  s->open.store(0);
  free_names(dev);
  vxtof::set_busy(dev, 0);
  if (release && dev->lib_owned) s->release_record = dev;
  if (vxtof::hand_over(s, finish_session)) {
    finish_session(s);
  } else {
    VXA_WRN(fn, "a call is still inside; it releases the session when it returns\n");
  }
}

// A zero-filled session; the condition variable and mutex are made with it.
vxtof_session_t* new_session(const char* fn) {
  try {
    return new vxtof_session_t;
  } catch (const std::system_error&) {
    VXA_ERR(fn, "pthread_cond_init failed\n");
  } catch (const std::bad_alloc&) {
    VXA_ERR(fn, "malloc failed\n");
  }
  return nullptr;
}

}  // namespace

extern "C" {

int vxtof_dev_list(vxtof_dev_t* dev_list, int dev_list_num) {
  if (!dev_list || dev_list_num <= 0) {
    VX_ERR("  wrong params: dev_list=%p, dev_list_num=%d \n", static_cast<void*>(dev_list),
           dev_list_num);
    return 0;
  }
  std::memset(dev_list, 0, sizeof(vxtof_dev_t) * static_cast<size_t>(dev_list_num));
  std::vector<vxtof_ll_dev_t> found(static_cast<size_t>(dev_list_num));
  const int n = vxtof_ll_dev_list(found.data(), dev_list_num);
  for (int i = 0; i < n; ++i) copy_location(&dev_list[i], &found[static_cast<size_t>(i)]);
  return n;
}

vxtof_dev_t* vxtof_dev_open(vxtof_dev_t* dev) {
  if (!dev) {
    if (g_devices.default_dev.session) {
      VX_ERR("default device may not close properly!");
      return nullptr;
    }
    g_devices.default_dev = vxtof_dev_t{};
    dev = &g_devices.default_dev;
  }
  if (vxtof::is_open(dev)) {
    VX_WRN("device not close correctly. close it..\n");
    close_session(__func__, dev, false);
    vxtof::set_current_device(nullptr);
    VX_ERR("open device failed!\n");
    return nullptr;
  }
  if (dev->has_location && vxtof::camera_claimed(dev->bus, dev->port)) {
    VX_ERR("camera @ %03d:%03d:%03d is already open in this process\n", dev->port, dev->bus,
           dev->address);
    return nullptr;
  }
  if (!vxtof::session_of(dev)) {
    vxtof_session_t* fresh = new_session(__func__);
    if (!fresh) return fail_open(dev);
    copy_location(&fresh->usb, dev);
    vxtof::publish_session(dev, fresh);
  }
  vxtof_session_t* s = vxtof::session_of(dev);
  if (!alloc_names(dev)) {
    VX_ERR("malloc failed\n");
    return fail_open(dev);
  }
  VX_DBG("open vxtof device @ %p\n", static_cast<void*>(dev));
  if (!vxtof_ll_dev_open(&s->usb)) {
    VX_ERR("open device failed!\n");
    return fail_open(dev);
  }
  // Two threads may open the same camera at once; one of them gets it.
  vxtof::CameraCtl* ctl = vxtof::camera_ctl(s->usb.bus, s->usb.port);
  if (!vxtof::claim_camera(ctl)) {
    VX_ERR("camera @ %03d:%03d:%03d is already open in this process\n", s->usb.port, s->usb.bus,
           s->usb.address);
    vxtof_ll_dev_close(&s->usb);
    return fail_open(dev);
  }
  s->ctl = ctl;
  vxtof::set_interrupt(ctl, false);
  copy_location(dev, &s->usb);
  dev->path_prefix = vxtof::path_prefix_buffer();
  s->open.store(1);

  vxtof_ll_param_t ident[4] = {};
  ident[0].id = PARAM_IDENT2;
  ident[1].id = PARAM_PRODUCT;
  ident[2].id = PARAM_IDENT5;
  ident[3].id = PARAM_IDENT6;
  VX_DBG("get %d param\n", 4);
  if (!vxtof_ll_param_get(&s->usb, ident, 4)) {
    VX_WRN(" cannot get info of device\n");
    vxtof_ll_dev_close(&s->usb);
    return fail_open(dev);
  }
  store_text(dev->ident2, sizeof dev->ident2, ident[0]);
  store_text(dev->product, sizeof dev->product, ident[1]);
  store_bytes(dev->ident5, sizeof dev->ident5, ident[2]);
  store_bytes(dev->ident6, kIdent6Len, ident[3]);

  s->driver = vxtof_drv_find(dev);
  if (!s->driver) {
    VX_ERR("cannot find driver for device: product=%s\n", dev->product);
    vxtof_ll_dev_close(&s->usb);
    return fail_open(dev);
  }
  const vx_stream_cfg_t cfg{kStreamFrames};
  s->stream = vx_stream_create(&cfg);
  if (!s->stream) {
    VX_ERR("vx_stream_create failed\n");
    vxtof_ll_dev_close(&s->usb);
    return fail_open(dev);
  }
  vxtof::set_busy(dev, 0);
  s->capturing.store(0);
  s->stop.store(1);
  vxtof::set_current_device(dev);

  vxtof_driver_t* row = s->driver;
  const vxtof_driver_op_t* ops = row->ops;
  if (ops->init) ops->init(row, dev);
  if (ops->calib_names_get) {
    ops->calib_names_get(row, &dev->calib_names[0], 0);
    ops->calib_names_get(row, &dev->calib_names[1], 1);
  }
  if (ops->calib_load && ops->calib_load(row, nullptr, 0, 2) < 0) {
    VX_ERR("Load calibration data failed\n");
  }
  // A camera without calibration data still opens; one that went away during the upload does
  // not (the upload itself cannot always tell a missing package from a camera that left).
  vxtof_ll_param_t probe[1] = {};
  probe[0].id = PARAM_PRODUCT;
  if (vxtof::ll_gone(&s->usb) || !vxtof_ll_param_get(&s->usb, probe, 1)) {
    VX_ERR("camera @ %03d:%03d:%03d does not answer any more\n", dev->port, dev->bus, dev->address);
    close_session(__func__, dev, false);
    vxtof::set_current_device(nullptr);
    VX_ERR("open device failed!\n");
    release_record(dev);
    return nullptr;
  }
  // A stream fault met by the upload's own capture was the upload's: the application's first
  // capture call must not report it.
  s->err_code.store(0);
  s->err_arg.store(0);
  return dev;
}

vxtof_dev_t* vxtof_dev_open_by_fd(int fd) {
  (void)fd;
  VX_ERR("vxtof_dev_open_by_fd currently only support in android!\n");
  return nullptr;
}

void vxtof_dev_close(vxtof_dev_t* dev) {
  VX_DBG("close vxtof device @ %p\n", static_cast<void*>(dev));
  if (!vxtof::session_of(dev)) return;
  // A library-owned record goes with its session (now, or when the last call leaves).
  close_session(__func__, dev, true);
  vxtof::set_current_device(nullptr);
}

int vxtof_dev_reset(vxtof_dev_t* dev, int32_t target) {
  VX_DBG("rest device (target=%d)\n", target);
  vxtof::CallScope call(dev);
  if (!call.ok()) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  if (static_cast<uint32_t>(target) > 8) {
    VX_ERR("wrong reset target: %d\n", target);
    return 0;
  }
  return vxtof_ll_dev_reset(&call.session()->usb, static_cast<uint8_t>(target));
}

}  // extern "C"
