// Capture control for an open device: start and stop of the bulk ring with the capture callback
// that feeds the stream parser. Frame fetching is not served here yet.
#include <vxtof/capture.h>
#include <vxtof/stream.h>
#include <vxtof/usb.h>

#include "api/log_internal.h"
#include "api/session.h"

namespace {

// Runs the bulk capture of an open device. vxtof_cap_start clears the run's state in the session
// and hands on_capture to the USB layer, whose event thread feeds good transfers to the stream
// parser and turns failures into err_code, err_arg and the stop flag. Other threads follow along
// through the session's atomics and condition variable. A start needs room for at least two
// frames.
constexpr uint32_t kMaxTimeouts = 64;

// Notifying under the mutex keeps a waiter that tests its condition under the same lock from
// missing the wake-up between test and sleep.
void signal(vxtof_session_t* s) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->cond.notify_all();
}

// Event thread: every completed bulk transfer of the device.
int on_capture(vxtof_ll_dev_t* usb, int32_t code, uint8_t* buf, int32_t len, void* arg) {
  auto* dev = static_cast<vxtof_dev_t*>(arg);
  vxtof_session_t* s = dev->session;
  switch (code) {
    case 0:
      vx_stream_feed_input(s->stream, buf, len);
      signal(s);
      break;
    case -3:
      s->stop.store(1);
      vxtof_ll_cap_abort(usb);
      break;
    case -5:
      // fetch_add returns the old count, hence the + 1: 64 timeouts are tolerated and the 65th
      // stops the run. Once stop is set, further timeouts raise no error.
      if (s->timeout_count.fetch_add(1) + 1 > kMaxTimeouts && s->stop.load() == 0) {
        VX_WRN("trans timeout -> stop\n");
        s->stop.store(1);
        s->err_arg.store(0);
        s->err_code.store(-5);
        vxtof_ll_cap_abort(usb);
      }
      break;
    default:
      s->err_arg.store(0);
      s->err_code.store(code);
      if (s->stop.exchange(1) == 0) vxtof_ll_cap_abort(usb);
      return 0;
  }
  vx_stream_state_t st{};
  vx_stream_get_state(s->stream, &st);
  // The parser's counter is cumulative, so it is compared with the previous snapshot: going from 2
  // to 5 logs 3 frames, while discard_count and err_arg receive the total of 5.
  if (st.frames_discarded > s->stream_state.frames_discarded) {
    VX_DBG("trans discard %d frames\n", st.frames_discarded - s->stream_state.frames_discarded);
    s->discard_count.store(st.frames_discarded);
    s->err_arg.store(st.frames_discarded);
    s->err_code.store(3);
  }
  s->stream_state = st;
  if (s->err_code.load() != 0) signal(s);
  return 0;
}

}  // namespace

extern "C" {

// The caller's buffer is not used; size sets how many whole frames the parser may hold. Two and a
// half units give a capacity of 2, and less than two units a capacity that vxtof_cap_start
// refuses.
int vxtof_cap_set_frame_buffer(vxtof_dev_t* dev, uint8_t* buffer, uint32_t size) {
  (void)buffer;
  if (!dev) return 0;
  if (!vxtof::is_open(dev) || dev->session->capturing.load()) {
    VX_ERR(" Set frame buffer is not allowed when device is not open or is capturing\n");
    return 0;
  }
  vxtof::BusyScope busy(dev);
  const vx_stream_cfg_t cfg{size / VXTOF_CAP_FRAME_UNIT};
  vx_stream_set_cfg(dev->session->stream, &cfg);
  VX_DBG("frame buffer: %d frames\n", cfg.capacity);
  dev->session->cap_arg = 0;
  return 1;
}

int vxtof_cap_get_frame_buffer(vxtof_dev_t* dev, uint8_t** buffer, uint32_t* size) {
  vx_stream_cfg_t cfg{};
  if (vxtof::is_open(dev)) vx_stream_get_cfg(dev->session->stream, &cfg);
  if (buffer) *buffer = nullptr;
  if (size) *size = cfg.capacity * VXTOF_CAP_FRAME_UNIT;
  return 1;
}

void vxtof_cap_set_callback_on_frame_ready(vxtof_dev_t* dev, vxtof_cap_frdy_cb_t cb) {
  VX_DBG("set on_cap_frdy to %p\n", reinterpret_cast<void*>(cb));
  if (dev && dev->session) dev->session->on_frame_ready.store(cb);
}

void vxtof_cap_set_callback_on_error(vxtof_dev_t* dev, vxtof_cap_err_cb_t cb) {
  VX_DBG("set on_cap_err to %p\n", reinterpret_cast<void*>(cb));
  if (dev && dev->session) dev->session->on_error.store(cb);
}

// on_capture does not clear this flag, so a run that ended in an error still counts as ongoing
// until vxtof_cap_stop succeeds or the device is closed.
uint8_t vxtof_cap_is_ongoing(vxtof_dev_t* dev) {
  return dev && dev->session ? dev->session->capturing.load() : 0;
}

int vxtof_cap_start(vxtof_dev_t* dev) {
  if (!vxtof::is_open(dev) || !dev->session->usb.priv) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  vxtof_session_t* s = dev->session;
  vxtof::BusyScope busy(dev);
  vx_stream_cfg_t cfg{};
  if (!s->stream || !vx_stream_get_cfg(s->stream, &cfg) || cfg.capacity < 2) {
    VX_ERR(" capture buffer not set or size is not correct \n");
    return 0;
  }
  VX_TRC("Enter ... \n");
  // The state is cleared before the start command because on_capture may run on the event thread
  // as soon as transfers are issued; clearing later could wipe out its first results.
  s->timeout_count.store(0);
  s->discard_count.store(0);
  s->force_stop.store(0);
  s->err_code.store(0);
  s->err_arg.store(0);
  s->stop.store(0);
  vx_stream_reset(s->stream);
  s->stream_state = vx_stream_state_t{};
  VX_DBG("issue start cmd\n");
  const int ok = vxtof_ll_cap_start(&s->usb, s->cap_arg, on_capture, dev);
  if (ok) s->capturing.store(1);
  return ok;
}

int vxtof_cap_stop(vxtof_dev_t* dev) {
  VX_DBG("Enter\n");
  if (!vxtof::is_open(dev)) {
    VX_ERR(" Device handler Is NULL!\r\n");
    return 0;
  }
  vxtof_session_t* s = dev->session;
  vxtof::BusyScope busy(dev);
  if (!s->capturing.load()) return 1;
  VX_TRC("Enter\n");
  // Set before the ring is taken down, so that a late timeout in on_capture is not reported as an
  // error.
  s->stop.store(1);
  const int ok = vxtof_ll_cap_stop(&s->usb);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->cond.notify_all();
  }
  if (ok) s->capturing.store(0);
  VX_TRC("Exit\n");
  return ok;
}

int vxtof_cap_snapshot(vxtof_dev_t*, uint8_t*, uint32_t, vxtof_frame_info_t*) { return 0; }

int32_t vxtof_cap_get_frames(vxtof_dev_t*, uint32_t, uint8_t*, uint32_t, vxtof_frame_info_t*) {
  return -2;
}

int32_t vxtof_cap_get_frame(vxtof_dev_t*, uint8_t*, uint32_t, vxtof_frame_info_t*) { return -2; }

int vxtof_cap_wait(vxtof_dev_t*, uint32_t) { return 0; }

const char* vxtof_error_name(int32_t code) {
  switch (code) {
    case VXTOF_ERR_CAP_UNKNOWN:
      return "VXTOF_ERR_CAP_UNKNOWN";
    case VXTOF_ERR_CAP_ERROR:
      return "VXTOF_ERR_CAP_ERROR";
    case VXTOF_ERR_CAP_STALL:
      return "VXTOF_ERR_CAP_STALL";
    case VXTOF_ERR_CAP_TIMEOUT:
      return "VXTOF_ERR_CAP_TIMEOUT";
    case VXTOF_ERR_OK:
      return "OK";
    case VXTOF_ERR_CAP_FRAME_DISCARD:
      return "VXTOF_ERR_CAP_FRAME_DISCARD";
    default:
      return "**UNKNOWN**";
  }
}

}  // extern "C"
