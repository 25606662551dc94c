// Raw libusb helpers for the virtual camera tests.
#include "usb.h"

#include <cstring>

#include "vxtof/stream.h"

namespace vt {

// Speaks the camera's command protocol over raw libusb and gives each test a camera to talk to.
// Commands build up in layers: out and in are single control transfers, run adds the status query
// that confirms an OUT command, and ask adds a reply with a second status query. The parameter,
// register and capture start/stop calls pack their bytes and go through run or ask. Numbers travel
// low byte first and are handled byte by byte, so host byte order and alignment do not matter.
// CameraTest owns the context and handle that the other helpers borrow.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would
  // overflow into the sign.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int out(libusb_device_handle* h, uint8_t code, uint16_t value, const std::vector<uint8_t>& data) {
  // libusb takes a non-const buffer, hence the copy. The length travels in 16 bits, so data must
  // stay below 65536 bytes.
  std::vector<uint8_t> buf = data;
  return libusb_control_transfer(h, kOut, code, value, 0, buf.empty() ? nullptr : buf.data(),
                                 uint16_t(buf.size()), 1000);
}

Reply in(libusb_device_handle* h, uint8_t code, uint16_t value, uint16_t len) {
  Reply r;
  r.data.assign(len, 0xAA);
  r.result =
      libusb_control_transfer(h, kIn, code, value, 0, len ? r.data.data() : nullptr, len, 1000);
  // Keeps just the bytes received. A negative error code must not reach the size_t cast, where it
  // would become a huge size.
  r.data.resize(r.result > 0 ? size_t(r.result) : 0);
  return r;
}

Status status(libusb_device_handle* h) {
  const Reply r = in(h, 0xB0, 0, 63);
  Status s;
  // A full status is three single bytes plus 60 bytes of text; a shorter one counts as no reply.
  if (r.result != 63) {
    s.status = 0xEE;  // no reply: not a value the camera uses
    return s;
  }
  s.status = r.data[0];
  s.code = r.data[1];
  s.value = r.data[2];
  // The text may fill all 60 bytes without a terminator, so its length is capped.
  s.text.assign(reinterpret_cast<const char*>(&r.data[3]),
                strnlen(reinterpret_cast<const char*>(&r.data[3]), 60));
  return s;
}

bool run(libusb_device_handle* h, uint8_t code, uint16_t value, const std::vector<uint8_t>& data) {
  if (out(h, code, value, data) != int(data.size())) return false;
  const Status s = status(h);
  // The echoed code and value tie the status to this command rather than an earlier one. The echo
  // has one byte, so only the low byte of value is compared.
  return s.status == 0 && s.code == code && s.value == uint8_t(value);
}

std::vector<uint8_t> ask(libusb_device_handle* h, uint8_t code, uint16_t value,
                         const std::vector<uint8_t>& request, uint16_t reply_len) {
  if (!run(h, code, value, request)) return {};
  // The reply is fetched with the same code and value as the request; only the direction differs.
  const Reply r = in(h, code, value, reply_len);
  if (r.result != reply_len) return {};
  const Status s = status(h);
  if (s.status != 0 || s.code != code || s.value != uint8_t(value)) return {};
  return r.data;
}

std::vector<uint8_t> param_record(uint8_t id, const std::vector<uint8_t>& value) {
  // A record is always 20 bytes: id, length, then the value padded with zeros. The value may
  // therefore have at most 18 bytes, which callers must respect.
  std::vector<uint8_t> r(20, 0);
  r[0] = id;
  r[1] = uint8_t(value.size());
  std::copy(value.begin(), value.end(), r.begin() + 2);
  return r;
}

bool param_set(libusb_device_handle* h, const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> data;
  for (const auto& r : records) data.insert(data.end(), r.begin(), r.end());
  return run(h, 0xC0, 3, data);
}

std::vector<std::vector<uint8_t>> param_get(libusb_device_handle* h,
                                            const std::vector<uint8_t>& ids) {
  std::vector<uint8_t> req;
  for (uint8_t id : ids) {
    // A query record carries just the id; its zeroed value area makes the request as long as the
    // expected reply.
    const auto r = param_record(id, {});
    req.insert(req.end(), r.begin(), r.end());
  }
  const std::vector<uint8_t> reply = ask(h, 0xC0, 4, req, uint16_t(req.size()));
  std::vector<std::vector<uint8_t>> values;
  if (reply.size() != req.size()) return values;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* rec = &reply[20 * i];
    // Records must come back in the order asked, and a length above 18 would reach past its
    // record. One bad record voids the whole answer. For three ids the last record starts at byte
    // 40.
    if (rec[0] != ids[i] || rec[1] > 18) return {};
    values.emplace_back(rec + 2, rec + 2 + rec[1]);
  }
  return values;
}

std::vector<uint8_t> reg_header(uint8_t target, uint32_t base, uint16_t count) {
  std::vector<uint8_t> v{target};
  put32(v, base);
  // The length is in bytes, not registers: 3 registers give 12. Counts above 16383 do not fit the
  // field.
  put16(v, uint16_t(4 * count));
  return v;
}

bool reg_write(libusb_device_handle* h, uint8_t target, uint32_t base,
               const std::vector<uint32_t>& values) {
  std::vector<uint8_t> v = reg_header(target, base, uint16_t(values.size()));
  for (uint32_t x : values) put32(v, x);
  return run(h, 0xC2, 0, v);
}

bool reg_read(libusb_device_handle* h, uint8_t target, uint32_t base, uint16_t count,
              std::vector<uint32_t>* values) {
  const std::vector<uint8_t> r =
      ask(h, 0xC2, 1, reg_header(target, base, count), uint16_t(4 * count));
  // A failed ask returns no bytes, so any nonzero count fails here and *values stays untouched.
  if (r.size() != 4u * count) return false;
  values->clear();
  for (uint16_t i = 0; i < count; ++i) values->push_back(get32(&r[4 * i]));
  return true;
}

bool capture_start(libusb_device_handle* h) { return run(h, 0xC2, 4, {0, 0, 0, 0}); }
bool capture_stop(libusb_device_handle* h) { return run(h, 0xC2, 5, {0xC2}); }

std::vector<Frame> capture(libusb_device_handle* h, int count, int max_reads,
                           vx_stream_state_t* state, uint32_t max_frame) {
  std::vector<Frame> frames;
  vx_stream_cfg_t cfg{uint32_t(count + 4)};
  vx_stream_t* s = vx_stream_create(&cfg);
  std::vector<uint8_t> buf(131072);
  std::vector<uint8_t> frame(max_frame);
  for (int i = 0; i < max_reads && int(frames.size()) < count; ++i) {
    int got = 0;
    const int r = libusb_bulk_transfer(h, 0x81, buf.data(), int(buf.size()), &got, 500);
    // A timeout is not fatal, as the transfer may still have delivered bytes, but it uses up one
    // of max_reads.
    if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) break;
    if (got > 0) vx_stream_feed_input(s, buf.data(), got);
    Frame f;
    // One transfer can complete several frames, so the parser is drained before the next read.
    while (int(frames.size()) < count &&
           vx_stream_fetch_frames(s, frame.data(), uint32_t(frame.size()), 1, &f.hdr, 0) == 1) {
      // A frame longer than the buffer is cut, so data can be shorter than hdr.frame_len.
      f.data.assign(frame.begin(), frame.begin() + std::min<size_t>(f.hdr.frame_len, frame.size()));
      frames.push_back(f);
    }
  }
  if (state) vx_stream_get_state(s, state);
  vx_stream_destroy(s);
  return frames;
}

EventThread::EventThread(libusb_context* ctx) : ctx_(ctx) {
  // Started in the constructor's body, when ctx_ and exit_ already have their values.
  thread_ = std::thread([this] {
    while (!__atomic_load_n(&exit_, __ATOMIC_ACQUIRE)) {
      timeval tv{0, 200000};
      // Passing exit_ makes libusb recheck it before waiting, which covers a stop that falls
      // between the loop test and this call. The 200 ms limit bounds the wait anyway.
      libusb_handle_events_timeout_completed(ctx_, &tv, &exit_);
    }
  });
}

EventThread::~EventThread() { stop(); }

void EventThread::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!thread_.joinable()) return;
  // The flag must be set before the interrupt, or the woken thread could go back to waiting. The
  // context must outlive the join.
  __atomic_store_n(&exit_, 1, __ATOMIC_RELEASE);
  libusb_interrupt_event_handler(ctx_);
  thread_.join();
}

vcam::CameraConfig CameraTest::config() const {
  vcam::CameraConfig c;
  c.fps = 0;  // unthrottled unless a test wants pacing
  c.scene.noise = 0.5;
  return c;
}

void CameraTest::SetUp() {
  // The bus and time scale outlive a single test, so both are reset before and after.
  vcam::clear_bus();
  vcam::set_time_scale(1.0);
  cam_ = vcam::attach(config());
  ASSERT_EQ(libusb_init(&ctx_), 0);
  h_ = open(cam_);
  ASSERT_NE(h_, nullptr);
  ASSERT_EQ(libusb_set_configuration(h_, 1), 0);
  ASSERT_EQ(libusb_claim_interface(h_, 0), 0);
}

void CameraTest::TearDown() {
  // gtest runs TearDown even after SetUp failed, so either pointer may be null. The handle must be
  // closed before its context goes.
  if (h_) libusb_close(h_);
  if (ctx_) libusb_exit(ctx_);
  vcam::clear_bus();
  vcam::set_time_scale(1.0);
}

libusb_device_handle* CameraTest::open(const vcam::CameraRef& cam) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx_, &list);
  libusb_device_handle* h = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(list[i]) == cam.bus() &&
        libusb_get_port_number(list[i]) == cam.port()) {
      if (libusb_open(list[i], &h) != 0) h = nullptr;
      break;
    }
  }
  // Freeing the list also drops its device references; an opened handle holds its own, so h stays
  // valid.
  if (n >= 0) libusb_free_device_list(list, 1);
  return h;
}

}  // namespace vt
