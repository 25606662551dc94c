// The virtual camera's device side: command protocol, parameters, registers, data images and the
// frame stream, driven by the bus one transfer at a time.
#include "vcam/camera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "vcam/calib_package.h"

namespace vcam {

namespace {

// Returned by next_frame_due_ms when no frame is to come. Any finite time is less than infinity,
// so pump and begin_frame then return without a special case.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kLogCapacity = 100000;  // commands kept for observation, oldest dropped first
constexpr size_t kStatusReplySize = 63;
// A parameter record is one id byte, one length byte and the 18 value bytes, in both directions of
// the parameter commands.
constexpr size_t kParamRecordSize = 20;
constexpr size_t kParamValueSize = 18;
constexpr size_t kMaxGetRecords = 3;
constexpr size_t kRegHeaderSize = 7;
constexpr size_t kMaxReadRegisters = 16;
constexpr uint8_t kStatusDone = 0x00;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr uint8_t kStatusFailed = 0xFF;
constexpr uint8_t kModeDataUpload = 9;
constexpr uint16_t kFormatCalibration = 171;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(x >> (8 * i));
}

// A parameter text: NUL-terminated within the 18 value bytes.
std::vector<uint8_t> text_value(const std::string& s) {
  // Keeps at most 17 characters so that the NUL still fits: a 20-character text becomes 17
  // characters and the NUL, 18 bytes in all.
  std::vector<uint8_t> v(s.begin(), s.begin() + std::min<size_t>(s.size(), kParamValueSize - 1));
  v.push_back(0);
  return v;
}

std::vector<uint8_t> clip_value(std::vector<uint8_t> v) {
  if (v.size() > kParamValueSize) v.resize(kParamValueSize);
  return v;
}

std::string fmt_id(const char* what, unsigned id) {
  return std::string(what) + " " + std::to_string(id);
}

}  // namespace

Camera::Camera(const CameraConfig& config, uint8_t port, uint8_t address, double now_ms)
    : config_(config),
      port_(port),
      address_(address),
      born_ms_(now_ms),
      faults_(config.faults),
      sensor_(config.chip, config.scene, config.model),
      writer_(config.max_payload) {
  sensor_.set_has_calibration(config.calibration);
  // Firmware images the camera left the factory with.
  for (uint8_t type = 0; type <= 1; ++type) {
    FlashImage fw;
    fw.valid = true;
    fw.version = config.firmware_version;
    fw.address = flash_address(type);
    fw.data.resize(type == 0 ? 65536 : 32768);
    // Each type starts from its own seed and takes the top byte of every mix64 step, so the two
    // images differ from each other but do not depend on the configuration.
    uint64_t h = 0x5EEDu + type;
    for (auto& b : fw.data) b = uint8_t((h = mix64(h)) >> 56);
    flash_.set_image(type, fw);
  }
  if (!config_.replay.empty()) {
    replay_ = std::make_unique<Replay>();
    std::string error;
    if (!replay_->open({config_.replay, config_.replay_loop, config_.replay_max_rate}, &error)) {
      std::fprintf(stderr, "vcam: replay: %s\n", error.c_str());
      // replay_ stays set after a failed open. With this flag, next_frame_due_ms reports infinity
      // outside upload mode, so the camera stays silent instead of falling back to rendered
      // frames.
      replay_broken_ = true;
    }
  }
}

void Camera::unplug() {
  attached_ = false;
  stop_capture();
}

int Camera::set_configuration(int value) {
  if (faults_.config_refused) return -6;                   // LIBUSB_ERROR_BUSY
  if (value != 1 && value != 0 && value != -1) return -5;  // LIBUSB_ERROR_NOT_FOUND
  // The value -1 means unconfigured in libusb and is stored as 0, which GET_CONFIGURATION then
  // reports.
  configuration_ = value < 0 ? 0 : value;
  return 0;
}

bool Camera::interface_claimable(int iface) const {
  if (iface == 0) return !faults_.claim_refused;
  return iface == 1;
}

std::string Camera::serial_text() const {
  std::string s;
  // Bytes outside printable ASCII become '?', so the text keeps one character for each identity
  // byte and fits the string descriptor.
  for (uint8_t b : config_.ident6) s.push_back(b >= 0x20 && b < 0x7F ? char(b) : '?');
  return s;
}

void Camera::device_descriptor(uint8_t d[18]) const {
  std::memset(d, 0, 18);
  d[0] = 18;    // bLength
  d[1] = 0x01;  // device descriptor
  d[2] = 0x00;
  d[3] = 0x02;  // USB 2.0
  d[4] = 0xFF;  // vendor-specific class
  d[7] = 64;    // bMaxPacketSize0
  d[8] = uint8_t(kVendorId);
  d[9] = uint8_t(kVendorId >> 8);
  d[10] = uint8_t(kProductId);
  d[11] = uint8_t(kProductId >> 8);
  d[12] = uint8_t(config_.firmware_version);
  d[13] = uint8_t(config_.firmware_version >> 8);
  d[14] = 1;  // manufacturer string
  d[15] = 2;  // product string
  d[16] = 3;  // serial string
  d[17] = 1;  // one configuration
}

uint8_t Camera::sensor_register(uint8_t addr) const {
  // Reading 0x12 moves the information window: observing must change nothing.
  return sensor_.peek_register(addr);
}

// Zero, negative and NaN rates all end up as 0, which means unpaced: begin_frame then makes the
// next frame due at once. A frame time already set is left alone until the next frame or capture
// start.
void Camera::set_fps(double fps) { config_.fps = fps > 0 ? fps : 0; }

void Camera::load_calibration() {
  if (calib_loaded_) return;
  // Set before the package is fetched, so a disabled or empty calibration is not tried again on
  // every call. Only set_calibration clears it again.
  calib_loaded_ = true;
  if (!config_.calibration) return;
  std::vector<uint8_t> pkg = replay_ ? replay_->calibration() : sensor_.calibration_package();
  if (pkg.empty()) return;
  PackageHeader h;
  FlashImage img;
  img.valid = true;
  // The flash image takes its version from the package header, cut to 16 bits. A recorded package
  // too short to hold a header gets version 1.
  img.version = read_package_header(pkg.data(), pkg.size(), &h) ? uint16_t(h.version) : 1;
  img.address = flash_address(kCalibDataType);
  img.data = std::move(pkg);
  flash_.set_image(kCalibDataType, img);
}

bool Camera::calibration_valid() {
  load_calibration();
  return !faults_.no_calibration && flash_.has(kCalibDataType);
}

// Enabling fetches the package again only if the flash has no calibration image, so one stored
// through set_flash or a host upload is kept. Disabling keeps the bytes and clears just the valid
// flag.
void Camera::set_calibration(bool valid) {
  config_.calibration = valid;
  sensor_.set_has_calibration(valid);
  if (valid) {
    if (!flash_.has(kCalibDataType)) {
      calib_loaded_ = false;
      load_calibration();
    }
  } else {
    // config_.calibration is already false here, so this installs no package; it only marks
    // loading as done.
    load_calibration();
    FlashImage img = flash_.image(kCalibDataType);
    img.valid = false;
    flash_.set_image(kCalibDataType, img);
  }
}

FlashImage Camera::flash(uint8_t type) {
  if (type == kCalibDataType) load_calibration();
  return flash_.image(type);
}

void Camera::set_flash(uint8_t type, const FlashImage& image) {
  // Without this, the first later use of the calibration would run load_calibration and overwrite
  // the image just stored.
  if (type == kCalibDataType) calib_loaded_ = true;
  flash_.set_image(type, image);
}

uint32_t Camera::register_value(uint8_t target, uint32_t reg) const {
  // Target 1 is the sensor with its 256 registers, and a higher number reads as 0. The other
  // targets live in a sparse map where a register that was never written also reads as 0.
  if (target == 1) return reg < 256 ? sensor_register(uint8_t(reg)) : 0;
  auto it = registers_.find({target, reg});
  return it == registers_.end() ? 0 : it->second;
}

uint32_t Camera::resets(uint8_t target) const {
  auto it = resets_.find(target);
  return it == resets_.end() ? 0 : it->second;
}

// ---- parameters -----------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> Camera::param_value(uint8_t id, double now_ms) {
  // Only ids above 17 give nullopt. An id in range without a value gives an empty vector, which
  // cmd_param_get sends as a record of length 0.
  if (id > 17) return std::nullopt;
  // Overrides win over the computed values. set_parameter fills them for the ids that a host may
  // not write.
  auto ov = overrides_.find(id);
  if (ov != overrides_.end()) return ov->second;
  std::vector<uint8_t> v;
  switch (id) {
    case 0:
      return std::vector<uint8_t>{mode_};
    case 2:
      return text_value(config_.ident2);
    case 3:
      return text_value(config_.product);
    case 5:
      return clip_value(config_.ident5);
    case 6:
      return clip_value(config_.ident6);
    case 7:
      put16(v, config_.chip.part_version);
      put16(v, config_.chip.chip);
      put16(v, config_.chip.wafer);
      return v;
    case 8: {
      // If the calibration is not valid, all 17 bytes stay zero. Otherwise the fields sit where
      // the package header has them, except that offset 7 holds the stored image's size: a
      // 1000-byte zip gives 1017 there and 1000 at offset 11.
      v.assign(17, 0);
      if (!calibration_valid()) return v;
      const FlashImage& img = flash_.image(kCalibDataType);
      PackageHeader h;
      const bool is_pkg = read_package_header(img.data.data(), img.data.size(), &h);
      const uint32_t size = uint32_t(img.data.size());
      const uint32_t payload = is_pkg ? h.zip_length : size;
      const uint16_t ck = is_pkg ? h.checksum : crc16(img.data.data(), img.data.size());
      v[0] = 1;
      put32(&v[3], img.version);
      put32(&v[7], size);
      put32(&v[11], payload);
      v[15] = uint8_t(ck);
      v[16] = uint8_t(ck >> 8);
      return v;
    }
    case 10:
      return std::vector<uint8_t>{sensor_.imaging_mode()};
    case 12:
      put32(v, param12_);
      return v;
    case 13:
      put16(v, sensor_.integration_time_us());
      return v;
    case 15: {
      int16_t t[5];
      sensor_.temperature_block_dC(sensor_time_s(now_ms), t);
      // Four chip sensors, then the illumination board.
      for (int i = 0; i < 5; ++i) put16(v, uint16_t(t[i]));
      return v;
    }
    case 17:
      return sync_;
    default: {
      auto it = params_.find(id);
      return it == params_.end() ? std::vector<uint8_t>{} : it->second;
    }
  }
}

// Returns nullopt on success or the text that the next status query will carry. Host writes
// through cmd_param_set and API writes through set_parameter both end here, so a range check added
// here covers both.
std::optional<std::string> Camera::apply_parameter(uint8_t id, const uint8_t* v, uint8_t len,
                                                   double now_ms) {
  switch (id) {
    case 0:
      if (len < 1) return "parameter 0 needs 1 byte";
      mode_ = v[0];
      // A new mode restarts what the stream carries (the package frame in upload mode).
      package_sent_ = false;
      // Without this, a change to upload mode would wait for the frame time of the old mode, or
      // for ever if that was infinity.
      if (capturing_) next_due_ms_ = now_ms;
      return std::nullopt;
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 15:
      return fmt_id("read-only parameter", id);
    case 10:
      if (len < 1 || v[0] > 2) return "bad imaging mode";
      sensor_.set_imaging_mode(v[0]);
      return std::nullopt;
    case 12: {
      if (len < 1) return "parameter 12 needs a value";
      uint32_t x = 0;
      // A short value is zero-extended and bytes past the fourth are ignored: the two bytes 34 12
      // give 0x1234.
      for (int i = 0; i < std::min<int>(len, 4); ++i) x |= uint32_t(v[i]) << (8 * i);
      param12_ = x;
      return std::nullopt;
    }
    case 13: {
      if (len < 2) return "integration time needs 2 bytes";
      const uint16_t us = get16(v);
      if (us == 0) return "bad integration time";
      sensor_.set_integration_time_us(us);
      return std::nullopt;
    }
    case 17:
      // The stored value is 3 bytes long whatever the host sends: shorter input is padded with
      // zeros and longer input is cut.
      sync_.assign(3, 0);
      std::copy(v, v + std::min<int>(len, 3), sync_.begin());
      return std::nullopt;
    default:
      if (id > 17) return fmt_id("unknown parameter", id);
      params_[id].assign(v, v + len);
      return std::nullopt;
  }
}

std::vector<uint8_t> Camera::parameter(uint8_t id, double now_ms) {
  return param_value(id, now_ms).value_or(std::vector<uint8_t>{});
}

// Ids that apply_parameter refuses as read-only are stored as overrides instead, so the API can
// change what the camera reports about itself.
void Camera::set_parameter(uint8_t id, const std::vector<uint8_t>& value, double now_ms) {
  const std::vector<uint8_t> v = clip_value(value);
  switch (id) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 15:
      overrides_[id] = v;
      return;
    default:
      // The error text is not passed on: a rejected value, such as imaging mode 3, leaves the
      // parameter as it was.
      apply_parameter(id, v.data(), uint8_t(v.size()), now_ms);
  }
}

// ---- control endpoint -----------------------------------------------------------------------

void Camera::record(const Setup& s, const uint8_t* data, uint32_t len, uint8_t status) {
  CommandRecord r;
  r.request_type = s.request_type;
  r.request = s.request;
  r.value = s.value;
  r.index = s.index;
  r.length = s.length;
  if (data && len) r.data.assign(data, data + len);
  r.status = status;
  if (log_.size() >= kLogCapacity) log_.pop_front();
  log_.push_back(std::move(r));
}

// A failed command does not stall. It completes as Done, and the host learns the result from last_
// through a 0xB0 status query. Only standard requests can end in a stall.
ControlResult Camera::control(const uint8_t* setup, uint8_t* data, double now_ms) {
  const Setup s{setup[0], setup[1], get16(setup + 2), get16(setup + 4), get16(setup + 6)};
  const bool in = (s.request_type & 0x80) != 0;

  // Comes before all other handling, so a hanging request is logged as busy but changes no camera
  // state, and status queries hang as well.
  if (faults_.control_hang != Hang::None) {
    record(s, in ? nullptr : data, in ? 0 : s.length, kStatusBusy);
    return {
        faults_.control_hang == Hang::Forever ? ControlOutcome::HangForever : ControlOutcome::Hang,
        0};
  }
  if ((s.request_type & 0x60) == 0x00) return standard_request(s, data);

  // Answered before the failure checks and without touching last_, so a status query reports the
  // previous command's result and never replaces it with its own.
  if (s.request == 0xB0 && in) {
    uint32_t len = 0;
    status_reply(s, data, &len);
    record(s, data, len, kStatusDone);
    return {ControlOutcome::Done, len};
  }

  std::optional<std::string> err;
  // Bits 5 and 6 of the request type select standard, class or vendor. Standard requests have left
  // by now, and of the rest only class requests are accepted.
  if ((s.request_type & 0x60) != 0x20) {
    err = "bad request type";
  } else if (!faults_.fail_text.empty() &&
             (faults_.fail_request == 0 || faults_.fail_request == s.request)) {
    err = faults_.fail_text;
  } else {
    switch (s.request) {
      case 0xC0:
        if (s.value == 0 && !in) {
          err = cmd_reset(s, data, now_ms);
        } else if (s.value == 3 && !in) {
          err = cmd_param_set(s, data, now_ms);
        } else if (s.value == 4) {
          err = cmd_param_get(s, data, now_ms);
        } else {
          err = "unknown parameter sub-command";
        }
        break;
      case 0xC2:
        err = cmd_register(s, data, now_ms);
        break;
      case 0xCC:
        err = cmd_data_image(s, data);
        break;
      default:
        err = "unknown command";
        break;
    }
  }

  uint32_t len = s.length;
  if (in) {
    // On an error the host gets zeros rather than a half-filled reply. The length stays as
    // requested unless short_reply cuts it: 60 bytes with a short_reply of 10 return 50, and the
    // result stops at 0.
    if (err) std::memset(data, 0, len);
    len = len > faults_.short_reply ? len - faults_.short_reply : 0;
  }
  // This must follow the command, because the status query reads it. Only the low byte of the
  // value is kept, as the reply has one byte for it.
  last_.status = err ? kStatusFailed : kStatusDone;
  last_.code = s.request;
  last_.value = uint8_t(s.value);
  last_.text = err.value_or(std::string());
  record(s, data, len, last_.status);
  return {ControlOutcome::Done, len};
}

ControlResult Camera::standard_request(const Setup& s, uint8_t* data) {
  const bool in = (s.request_type & 0x80) != 0;
  std::vector<uint8_t> reply;
  bool ok = true;
  switch (s.request) {
    case 0x00:  // GET_STATUS
      reply = {0, 0};
      break;
    case 0x06: {  // GET_DESCRIPTOR
      const uint8_t type = uint8_t(s.value >> 8), index = uint8_t(s.value);
      if (type == 0x01) {
        reply.resize(18);
        device_descriptor(reply.data());
      } else if (type == 0x03) {
        if (index == 0) {
          reply = {4, 0x03, 0x09, 0x04};  // English (US)
        } else {
          const std::string text = index == 1   ? std::string("vxtof")
                                   : index == 2 ? config_.product
                                   : index == 3 ? serial_text()
                                                : std::string();
          if (text.empty()) {
            ok = false;
            break;
          }
          // String descriptors carry UTF-16LE, so each character takes two bytes after the
          // two-byte head: "vxtof" gives a length of 12.
          reply = {uint8_t(2 + 2 * text.size()), 0x03};
          for (char c : text) {
            reply.push_back(uint8_t(c));
            reply.push_back(0);
          }
        }
      } else {
        ok = false;
      }
      break;
    }
    case 0x08:  // GET_CONFIGURATION
      reply = {uint8_t(configuration_)};
      break;
    // These are acknowledged without changing anything; configuration_ is set through
    // set_configuration. Sent with the IN direction, they have no reply to give and stall below.
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
    case 0x09:  // SET_CONFIGURATION
    case 0x0B:  // SET_INTERFACE
      break;
    default:
      ok = false;
  }
  if (!ok || (in && reply.empty())) {
    record(s, nullptr, 0, kStatusFailed);
    return {ControlOutcome::Stall, 0};
  }
  uint32_t len = 0;
  if (in) {
    // The host may ask for less than the whole: a request for 8 bytes of the 18-byte device
    // descriptor gets the first 8.
    len = uint32_t(std::min<size_t>(reply.size(), s.length));
    if (len) std::memcpy(data, reply.data(), len);
  }
  record(s, in ? data : nullptr, len, kStatusDone);
  return {ControlOutcome::Done, len};
}

void Camera::status_reply(const Setup& s, uint8_t* data, uint32_t* len) {
  uint8_t reply[kStatusReplySize] = {};
  reply[0] = last_.status;
  // Each query uses up one count. With busy_queries at 2, the first two queries say busy and the
  // third shows the real result.
  if (faults_.busy_queries > 0) {
    --faults_.busy_queries;
    reply[0] = kStatusBusy;
  }
  reply[1] = last_.code;
  reply[2] = uint8_t(last_.value + (faults_.wrong_echo ? 1 : 0));
  // The text starts at byte 3 and takes at most 59 bytes, up to byte 61. Byte 62 stays zero, so
  // the full reply is always NUL-terminated.
  std::memcpy(reply + 3, last_.text.data(), std::min<size_t>(last_.text.size(), 59));
  *len = uint32_t(std::min<size_t>(kStatusReplySize, s.length));
  std::memcpy(data, reply, *len);
}

std::optional<std::string> Camera::cmd_reset(const Setup& s, const uint8_t* data, double now_ms) {
  (void)now_ms;
  if (s.length != 4) return "bad reset request length";
  const uint32_t target = get32(data);
  if (target > 8) return fmt_id("unknown reset target", target);
  // Each known target is counted, including those for which the switch below does nothing else.
  ++resets_[uint8_t(target)];
  switch (target) {
    case 0:  // the whole camera restarts with what its flash now holds
      stop_capture();
      flash_.apply_pending();
      sensor_.reset();
      mode_ = 0;
      // Forgets requests whose reply was not collected yet, so a read that arrives after the reset
      // fails instead of answering a request from before it.
      pending_get_ids_.clear();
      reg_read_pending_ = false;
      info_pending_ = ack_pending_ = false;
      read_pending_ = 0;
      break;
    case 1:
      sensor_.reset();
      break;
    case 3:
      stop_capture();
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> Camera::cmd_param_set(const Setup& s, const uint8_t* data,
                                                 double now_ms) {
  if (s.length == 0 || s.length % kParamRecordSize) return "bad parameter set length";
  // Records take effect in order. A bad one ends the command with its error, but the records
  // before it stay applied.
  for (size_t off = 0; off < s.length; off += kParamRecordSize) {
    const uint8_t id = data[off], len = data[off + 1];
    if (len > kParamValueSize) return fmt_id("bad value length of parameter", id);
    if (auto err = apply_parameter(id, data + off + 2, len, now_ms)) return err;
  }
  return std::nullopt;
}

// A get takes two transfers: the OUT one names up to three ids, and the IN one collects their
// values in the same order. Only the first byte of each OUT record is used.
std::optional<std::string> Camera::cmd_param_get(const Setup& s, uint8_t* data, double now_ms) {
  const bool in = (s.request_type & 0x80) != 0;
  if (!in) {
    pending_get_ids_.clear();
    if (s.length == 0 || s.length % kParamRecordSize ||
        s.length / kParamRecordSize > kMaxGetRecords) {
      return "bad parameter get length";
    }
    for (size_t off = 0; off < s.length; off += kParamRecordSize) {
      if (data[off] > 17) {
        pending_get_ids_.clear();
        return fmt_id("unknown parameter", data[off]);
      }
      pending_get_ids_.push_back(data[off]);
    }
    return std::nullopt;
  }
  if (pending_get_ids_.empty()) return "no parameter get pending";
  // The ids are used up by the first IN transfer even if its length is wrong, so after an error
  // the host has to send the OUT request again.
  const std::vector<uint8_t> ids = std::move(pending_get_ids_);
  pending_get_ids_.clear();
  if (s.length != ids.size() * kParamRecordSize) return "bad parameter get length";
  for (size_t i = 0; i < ids.size(); ++i) {
    uint8_t* rec = data + i * kParamRecordSize;
    std::memset(rec, 0, kParamRecordSize);
    const std::vector<uint8_t> v =
        clip_value(param_value(ids[i], now_ms).value_or(std::vector<uint8_t>{}));
    rec[0] = ids[i];
    rec[1] = uint8_t(v.size());
    std::copy(v.begin(), v.end(), rec + 2);
  }
  return std::nullopt;
}

std::optional<std::string> Camera::cmd_register(const Setup& s, uint8_t* data, double now_ms) {
  const bool in = (s.request_type & 0x80) != 0;
  // Only the read has an IN half. Refusing the others here keeps a write or capture start from
  // taking its arguments out of a reply buffer.
  if (in && s.value != 1) return "unknown register sub-command";
  switch (s.value) {
    case 0: {
      if (s.length < kRegHeaderSize) return "bad register header";
      const uint8_t target = data[0];
      const uint32_t base = get32(data + 1);
      const uint16_t bytes = get16(data + 5);
      // The byte count must match the data that follows the header: two registers mean a count of
      // 8 and a request of 15 bytes.
      if (bytes % 4 || s.length != kRegHeaderSize + bytes) return "bad register write length";
      const uint32_t n = bytes / 4;
      // Comparing n with 256 - base cannot wrap the way base + n could, and testing base first
      // keeps the subtraction from going below zero. Base 254 allows two registers but not three.
      if (target == 1 && (base > 256 || n > 256 - base)) return "register out of range";
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = get32(data + kRegHeaderSize + 4 * i);
        if (target == 1) {
          // Sensor registers are 8 bits wide, so only the low byte of each 32-bit value is used;
          // the other targets keep all 32 bits.
          sensor_.write_register(uint8_t(base + i), uint8_t(v));
        } else {
          registers_[{target, base + i}] = v;
        }
      }
      return std::nullopt;
    }
    case 1: {
      if (!in) {
        // Cleared before the checks, so that after a malformed request an older one cannot be
        // collected by mistake.
        reg_read_pending_ = false;
        if (s.length != kRegHeaderSize) return "bad register header";
        const uint8_t target = data[0];
        const uint32_t base = get32(data + 1);
        const uint16_t bytes = get16(data + 5);
        if (bytes == 0 || bytes % 4 || bytes / 4 > kMaxReadRegisters) {
          return "bad register read count";
        }
        if (target == 1 && (base > 256 || bytes / 4 > 256 - base)) return "register out of range";
        reg_read_pending_ = true;
        reg_read_target_ = target;
        reg_read_base_ = base;
        reg_read_bytes_ = bytes;
        return std::nullopt;
      }
      if (!reg_read_pending_) return "no register read pending";
      reg_read_pending_ = false;
      if (s.length != reg_read_bytes_) return "bad register read length";
      // The temperature sensor outputs show the temperature of the moment they are read, not of
      // the last frame (a camera that streams nothing still warms up).
      if (reg_read_target_ == 1) sensor_.update_temperature_registers(sensor_time_s(now_ms));
      for (uint32_t i = 0; i < reg_read_bytes_ / 4u; ++i) {
        const uint32_t reg = reg_read_base_ + i;
        uint32_t v;
        if (reg_read_target_ == 1) {
          // Unlike the peek in sensor_register, this is the read the host sees, and it can have
          // side effects: register 0x12 moves the information window. Each register is therefore
          // read once, in ascending order.
          v = sensor_.read_register(uint8_t(reg));
        } else {
          auto it = registers_.find({reg_read_target_, reg});
          v = it == registers_.end() ? 0 : it->second;
        }
        put32(data + 4 * i, v);
      }
      return std::nullopt;
    }
    case 4:
      if (s.length != 4) return "bad capture start request";
      start_capture(now_ms);
      return std::nullopt;
    case 5:
      if (s.length != 1 || data[0] != 0xC2) return "bad capture stop request";
      // The capture really ends before stop_unconfirmed is looked at, so with that fault the host
      // sees a failed stop although the stream is gone.
      stop_capture();
      if (faults_.stop_unconfirmed) return "capture stop not confirmed";
      return std::nullopt;
    default:
      return "unknown register sub-command";
  }
}

std::optional<std::string> Camera::cmd_data_image(const Setup& s, uint8_t* data) {
  const bool in = (s.request_type & 0x80) != 0;
  const uint16_t action = s.value;
  // The factory package must be in place before a new one can replace it.
  load_calibration();
  auto want = [&](uint16_t n) { return s.length == n; };
  switch (action) {
    case 0:
      if (!want(16)) return "bad information request length";
      if (!in) {
        // Stays in force after the information reply: the read action uses it to tell whether the
        // no_calibration fault applies.
        info_type_ = data[0];
        info_pending_ = true;
        return std::nullopt;
      }
      if (!info_pending_) return "no information request pending";
      info_pending_ = false;
      if (info_type_ == kCalibDataType) {
        load_calibration();
        if (faults_.no_calibration) {
          std::memset(data, 0, 16);
          data[0] = info_type_;
          put32(data + 4, 0xFFFFFFFFu);
          put32(data + 8, flash_address(info_type_));
          return std::nullopt;
        }
      }
      flash_.info(info_type_, data);
      return std::nullopt;
    case 1:
      if (in || !want(12)) return "bad announcement";
      return flash_.announce(data[0], get16(data + 2), get32(data + 4));
    case 4:
    case 5: {
      // Both actions return the same acknowledgement and differ only in how much of it is sent: 13
      // bytes or the first 9.
      const uint16_t n = action == 4 ? 13 : 9;
      if (!want(n)) return "bad acknowledgement length";
      if (!in) {
        ack_pending_ = true;
        return std::nullopt;
      }
      if (!ack_pending_) return "no acknowledgement request pending";
      ack_pending_ = false;
      // Taken before flash_.ack runs, so the fault below compares against the chunk number as it
      // stood ahead of that call.
      const std::optional<uint32_t> accepted = flash_.unacknowledged_chunk();
      uint8_t ack[13];
      flash_.ack(ack, !faults_.erase_stuck);
      // Falsifies one acknowledgement and then switches itself off. For accepted chunk 5, Repeat
      // puts 5 in the first field and the other kind puts 7.
      if (faults_.ack_fault != AckFault::None && accepted == faults_.ack_fault_chunk) {
        put32(ack, *accepted + (faults_.ack_fault == AckFault::Repeat ? 0 : 2));
        faults_.ack_fault = AckFault::None;
      }
      std::memcpy(data, ack, n);
      return std::nullopt;
    }
    case 6: {
      if (in || s.length < 7) return "bad chunk";
      const uint32_t n = get32(data + 2);
      // A chunk is a 2-byte number, a 4-byte length and the data, so 256 data bytes need a request
      // of 262. The bound on n is tested first, which keeps 6 + n from wrapping.
      if (n == 0 || n > kChunkSize || s.length != 6 + n) return "bad chunk length";
      return flash_.chunk(get16(data), n, data + 6);
    }
    case 7:
      if (in || !want(13)) return "bad erase request";
      return flash_.erase(data[0], get32(data + 1), get32(data + 5));
    case 17:
      if (!in) {
        read_pending_ = 0;
        if (!want(12)) return "bad read request";
        const uint32_t n = get32(data + 4);
        if (n == 0 || n > kMaxReadPiece) return "bad read length";
        read_pending_ = n;
        return std::nullopt;
      } else {
        const uint32_t n = read_pending_;
        // One read request allows one reply. It is used up before the checks, so any failure makes
        // the host ask again.
        read_pending_ = 0;
        if (n == 0) return "no read request pending";
        if (s.length != n) return "bad read length";
        if (info_type_ == kCalibDataType && faults_.no_calibration) return "no valid data";
        // Counts down on successful pieces only: with a value of 2, two pieces are delivered and
        // each later read fails.
        if (faults_.read_fail_after && *faults_.read_fail_after == 0) return "flash read error";
        auto err = flash_.read(n, data);
        if (!err && faults_.read_fail_after) --*faults_.read_fail_after;
        return err;
      }
    default:
      return fmt_id("unknown data image action", action);
  }
}

// ---- stream ---------------------------------------------------------------------------------

void Camera::start_capture(double now_ms) {
  ++stream_generation_;
  capturing_ = true;
  package_sent_ = false;
  out_.clear();
  out_pos_ = 0;
  next_due_ms_ = config_.fps > 0 && !replay_ ? now_ms + 1000.0 / config_.fps : now_ms;
}

void Camera::stop_capture() {
  // The new generation tells end_frame to discard a frame still being rendered. rendering_ is left
  // alone, because that render is still running and end_frame has to clear it.
  ++stream_generation_;
  capturing_ = false;
  out_.clear();
  out_pos_ = 0;
}

double Camera::next_frame_due_ms() const {
  if (!capturing_ || faults_.bulk_timeout) return kInf;
  // A send_limit of 0 means no limit. frames_sent_ is not reset by a capture start or stop, so the
  // limit spans captures.
  if (faults_.send_limit && frames_sent_ >= faults_.send_limit) return kInf;
  // Upload mode sends its package once; writing the mode parameter or starting a capture again
  // allows another.
  if (mode_ == kModeDataUpload && package_sent_) return kInf;
  if (replay_ && mode_ != kModeDataUpload && (replay_broken_ || replay_->finished())) return kInf;
  return next_due_ms_;
}

void Camera::pump(double now_ms) {
  // Nothing is made while a render is under way or while the stream still holds data, so a host
  // that does not read delays the next frame instead of filling memory.
  if (rendering_ || !stream_empty() || now_ms < next_frame_due_ms()) return;
  if (mode_ != kModeDataUpload && replay_) {
    pump_replay(now_ms);
    return;
  }
  // Rendered frames come from begin_frame, render_pending and end_frame, with the render off the
  // bus lock; this makes only what needs no rendering.
  if (mode_ != kModeDataUpload) return;
  out_.clear();
  out_pos_ = 0;
  // Set even if there turns out to be no valid calibration, so the camera then sends nothing and
  // is not asked again at every pump.
  package_sent_ = true;
  if (!calibration_valid()) return;
  const FlashImage& img = flash_.image(kCalibDataType);
  FrameMeta meta;
  meta.format = kFormatCalibration;
  meta.temp1 = uint16_t(sensor_.chip_temperature_dC(sensor_time_s(now_ms)));
  meta.temp2 = uint16_t(sensor_.illumination_temperature_dC(sensor_time_s(now_ms)));
  write_frame(meta, img.data);
}

// After a true result the caller must go on to end_frame, even if the frame is no longer wanted,
// because rendering_ blocks pump and begin_frame until then.
bool Camera::begin_frame(double now_ms, PendingFrame* p) {
  if (rendering_ || !stream_empty() || now_ms < next_frame_due_ms()) return false;
  if (mode_ == kModeDataUpload) return false;
  if (replay_) {
    // A recorded frame needs no rendering: it goes out at once.
    pump_replay(now_ms);
    return false;
  }
  if (config_.fps > 0) {
    // A frame whose time came while the host was not reading is lost; its index is spent.
    const double period = 1000.0 / config_.fps;
    // With a period of 20 ms, a frame due at 100 and a time of 150, behind is 2: two indices are
    // skipped and the next frame is due at 160, which stays on the 20 ms grid.
    const double behind = std::floor((now_ms - next_due_ms_) / period);
    const uint64_t skipped = behind > 0 ? uint64_t(behind) : 0;
    writer_.set_next_frame_index(uint16_t(writer_.next_frame_index() + skipped));
    next_due_ms_ += double(skipped + 1) * period;
  } else {
    next_due_ms_ = now_ms;
  }
  p->job = sensor_.prepare(sensor_time_s(now_ms));
  p->extra = uint32_t(frames_sent_);
  // Lets end_frame notice a capture stop or restart that happened while the lock was free.
  p->generation = stream_generation_;
  // The spare frame's buffers travel with the job and come back in end_frame, so they can be used
  // again for the next frame.
  p->frame = std::move(spare_frame_);
  rendering_ = true;
  return true;
}

void Camera::render_pending(PendingFrame& p) {
  sensor_.run(p.job, p.frame);
  // The digest reads every byte: it is worked out here, off the bus lock, like the render.
  p.digest = frame_digest(p.frame.data.data(), p.frame.data.size());
}

void Camera::end_frame(PendingFrame& p) {
  rendering_ = false;
  // Returns the buffers on every way out, including the early return for a stale frame. The
  // destructor runs last, so f stays readable until the frame has been written.
  struct GiveBack {
    PendingFrame& p;
    SensorFrame& spare;
    ~GiveBack() { spare = std::move(p.frame); }
  } give_back{p, spare_frame_};
  const SensorFrame& f = p.frame;
  // Capture stopped or started again meanwhile: the frame belongs to a stream that is gone.
  if (p.generation != stream_generation_ || !capturing_) return;
  out_.clear();
  out_pos_ = 0;
  FrameMeta meta;
  meta.format = f.format;
  meta.width = f.width;
  meta.height = f.height;
  meta.temp1 = f.temp1;
  meta.temp2 = f.temp2;
  meta.extra = p.extra;
  write_frame(meta, f.data, &p.digest);
}

// The recording's next frame, with its own frame index; the one after it is due when the
// recording says (at once at max rate). Frames are never skipped: a slow host delays them.
void Camera::pump_replay(double now_ms) {
  out_.clear();
  out_pos_ = 0;
  FrameMeta meta;
  uint16_t idx = 0;
  next_due_ms_ = now_ms;
  if (!replay_->next(&meta, &idx, &replay_frame_)) return;  // damaged: the next one follows
  // Recorded frames keep their own index, so gaps in the recording reach the host as gaps.
  writer_.set_next_frame_index(idx);
  write_frame(meta, replay_frame_);
  next_due_ms_ = now_ms + replay_->gap_ms();
}

// Works in three steps: choose and arm the damage, note in sent_ what the host should and will
// get, then have the writer append the packets to out_.
void Camera::write_frame(const FrameMeta& meta, const std::vector<uint8_t>& data,
                         const uint64_t* digest) {
  Faults& f = faults_;
  const bool any = f.stream_corrupt || f.stream_drop || f.stream_insert || f.stream_bad_checksum ||
                   f.stream_index_jump;
  bool damage = false;
  // With damage_every at 3, every third frame is damaged, and frames count only while some stream
  // fault is set. With 0, the next frame is damaged and the flags are then cleared below.
  if (any) damage = f.damage_every == 0 || (++frames_written_since_damage_ % f.damage_every) == 0;
  const std::vector<uint8_t>* payload = &data;
  std::vector<uint8_t> corrupted;
  bool jump = false;
  if (damage) {
    const size_t mid = data.size() / 2;
    if (f.stream_corrupt) {
      // The bytes are flipped in a copy, because data may be the calibration image in flash, which
      // must stay intact. A 100-byte payload has bytes 50 to 65 inverted.
      corrupted = data;
      for (size_t i = mid; i < std::min(mid + 16, corrupted.size()); ++i) corrupted[i] ^= 0xFF;
      payload = &corrupted;
    }
    // This and the calls below only arm the writer for its next output, so they must come before
    // writer_.write_frame.
    if (f.stream_drop) writer_.drop_bytes_once(mid, 100);
    if (f.stream_insert) writer_.insert_bytes_once(mid, 100);
    if (f.stream_bad_checksum) writer_.flip_checksum_once();
    if (f.stream_index_jump) {
      // A jump only shows on a packet that continues a frame; a one-packet frame jumps at once.
      if (data.size() > writer_.max_payload()) {
        jump = true;
      } else {
        writer_.skip_packet_index_once();
      }
    }
    if (f.damage_every == 0) {
      f.stream_corrupt = f.stream_drop = f.stream_insert = false;
      f.stream_bad_checksum = f.stream_index_jump = false;
    }
  }
  SentFrame sent;
  // Taken before the frame is written, so that it is the index this frame carries.
  sent.frame_idx = writer_.next_frame_index();
  sent.size = uint32_t(data.size());
  // Rendered frames bring their digest from render_pending, which saves hashing them under the bus
  // lock; recorded and calibration frames are hashed here.
  sent.intended = digest ? *digest : frame_digest(data.data(), data.size());
  // Differs from intended only if stream_corrupt changed the payload. Dropped or inserted bytes
  // and a wrong checksum arise in the writer and show only through the damaged flag.
  sent.digest = payload == &data ? sent.intended : frame_digest(payload->data(), payload->size());
  sent.damaged = damage;
  if (sent_.size() >= 65536) sent_.pop_front();
  sent_.push_back(sent);
  const size_t start = out_.size();
  writer_.write_frame(meta, payload->data(), payload->size(), out_);
  if (jump) {
    // Second packet header: right after the first packet's payload.
    uint8_t* first = out_.data() + start;
    // Bytes 4 to 7 of a packet header hold that packet's payload length, so the second header
    // starts one header and that many bytes after the first.
    const size_t second = start + kPacketHeaderSize + get32(first + 4);
    if (second + kPacketHeaderSize <= out_.size()) {
      uint8_t* h = out_.data() + second;
      // In a two-packet frame numbered 10 and 11, the second becomes 12 and the next frame starts
      // at 13, so the host sees a single gap.
      const uint16_t idx = uint16_t(get16(h + 2) + 1);
      h[2] = uint8_t(idx);
      h[3] = uint8_t(idx >> 8);
      // The checksum covers the first 34 header bytes, including the index, and must be worked out
      // again; otherwise the host would see a damaged header instead of an index jump.
      const uint16_t ck = fletcher16(h, 34);
      h[34] = uint8_t(ck);
      h[35] = uint8_t(ck >> 8);
      writer_.set_next_packet_index(uint16_t(writer_.next_packet_index() + 1));
    }
  }
  ++frames_sent_;
}

// Hands out the rest of the current output in pieces of any size and returns 0 once it is used up.
// It only moves out_pos_; the buffer is cleared when the next frame is made or the capture starts
// or stops.
size_t Camera::read_stream(uint8_t* dst, size_t cap) {
  const size_t n = std::min(cap, out_.size() - out_pos_);
  if (n == 0) return 0;
  std::memcpy(dst, out_.data() + out_pos_, n);
  out_pos_ += n;
  return n;
}

}  // namespace vcam
