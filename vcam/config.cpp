// Parser of the virtual bus description given in the VXTOF_VCAM variable.
#include "vcam/config.h"

#include "vcam/replay.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vcam {

namespace {

// Turns a comma-separated text of key=value items into a list of camera configurations. The items
// fill one shared base camera and a camera count; after the last item a named recording may adjust
// that base, and the base is then copied once per camera, with port, chip number, phase and view
// varied. Because copying comes last, the order of different keys does not matter, and a repeated
// key keeps its last good value. A bad item adds a message and parsing goes on, so the camera list
// is filled even when the result is false.
constexpr int kMaxCameras = 8;
constexpr double kSystemPhaseStep = 120.0;  // phase units between neighbouring cameras
constexpr double kViewShiftCols = 24.0;     // columns the next camera stands to the side

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece, which is why
// both callers skip empty items. For the last piece pos is npos, so the substr length runs past
// the end and is cut to what remains.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Base 0 lets strtol take hex and octal too: "0x10" is 16 and "010" is 8. Trailing characters fail
// the text, and *out stays untouched on failure, so callers can pass a field that already holds
// its default.
bool to_long(const std::string& s, long lo, long hi, long* out) {
  if (s.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (errno || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool to_double(const std::string& s, double lo, double hi, double* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The finite test is needed because strtod accepts "nan", and a NaN would pass both range
  // comparisons.
  if (errno || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Reads items such as "unplug:5+corrupt". Number and name are tested in one condition, so a known
// name with a bad argument falls through the chain and is reported as an unknown fault. Good items
// around a bad one still take effect.
bool parse_faults(const std::string& text, Faults* f, std::vector<std::string>* errors) {
  bool ok = true;
  for (const std::string& item : split(text, '+')) {
    if (item.empty()) continue;
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : item.substr(colon + 1);
    long n = 0;
    if (name == "stall") {
      f->bulk_stall = true;
    } else if (name == "timeout") {
      f->bulk_timeout = true;
    } else if (name == "unplug" && to_long(arg.empty() ? "1" : arg, 1, 1000000000, &n)) {
      f->unplug_after_frames = uint32_t(n);
    } else if (name == "hang" && (arg.empty() || arg == "forever")) {
      f->control_hang = arg.empty() ? Hang::UntilTimeout : Hang::Forever;
    } else if (name == "busy" && to_long(arg.empty() ? "1" : arg, 0, 1000000, &n)) {
      f->busy_queries = uint32_t(n);
    } else if (name == "fail" && !arg.empty()) {
      // The text may contain colons, since the item is cut at its first one, but not '+' or ',',
      // which have already split it. Anything beyond 59 bytes is dropped.
      f->fail_text = arg.substr(0, 59);
    } else if (name == "echo") {
      f->wrong_echo = true;
    } else if (name == "short" && to_long(arg.empty() ? "1" : arg, 0, 65535, &n)) {
      f->short_reply = uint32_t(n);
    } else if (name == "corrupt") {
      f->stream_corrupt = true;
    } else if (name == "drop") {
      f->stream_drop = true;
    } else if (name == "insert") {
      f->stream_insert = true;
    } else if (name == "checksum") {
      f->stream_bad_checksum = true;
    } else if (name == "jump") {
      f->stream_index_jump = true;
    } else if (name == "every" && to_long(arg, 1, 1000000, &n)) {
      f->damage_every = uint32_t(n);
    } else if (name == "access") {
      f->open_refused = true;
    } else if (name == "claim") {
      f->claim_refused = true;
    } else if (name == "config") {
      f->config_refused = true;
    } else if (name == "nostop") {
      f->stop_unconfirmed = true;
    } else if (name == "nocalib") {
      f->no_calibration = true;
    } else if ((name == "ackrepeat" || name == "ackskip") && to_long(arg, 0, 0x7FFFFFFF, &n)) {
      f->ack_fault = name == "ackrepeat" ? AckFault::Repeat : AckFault::Skip;
      f->ack_fault_chunk = uint32_t(n);
    } else if (name == "erasestuck") {
      f->erase_stuck = true;
    } else if (name == "readfail" && to_long(arg, 0, 0x7FFFFFFF, &n)) {
      f->read_fail_after = uint32_t(n);
    } else {
      errors->push_back("unknown fault '" + item + "'");
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// Phase offsets alternate in sign and grow in pairs: cameras 1 to 4 get +120, -120, +240 and -240,
// so no two share a phase. The view shift just grows, 24 columns per camera.
void vary_camera(int i, CameraConfig* c) {
  if (i <= 0) return;
  // Cameras of one make still differ: each has its own system phase (so its own factory
  // calibration, 5 cm apart at 12 MHz), and each looks at the scene from another place.
  const int k = (i + 1) / 2;
  c->model.system_phase += (i % 2 ? 1 : -1) * kSystemPhaseStep * k;
  c->scene.view_shift_cols += kViewShiftCols * i;
}

bool parse_bus_config(const std::string& text, BusConfig* out, std::vector<std::string>* errors) {
  CameraConfig base;
  long count = 1;
  // The caller's list may already hold messages; comparing against this size makes the result
  // depend on this call's problems alone.
  const size_t before = errors->size();
  for (const std::string& item : split(text, ',')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string val = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    long n = 0;
    double d = 0;
    bool good = true;
    if (key == "cameras") {
      // Zero is accepted and yields a bus without cameras.
      good = to_long(val, 0, kMaxCameras, &count);
    } else if (key == "scene") {
      base.scene.kind = scene_from_name(val, &good);
    } else if (key == "distance") {
      good = to_double(val, 0.05, 100.0, &base.scene.distance_m);
    } else if (key == "noise") {
      good = to_double(val, 0.0, 100.0, &base.scene.noise);
    } else if (key == "seed") {
      good = to_long(val, 0, 0x7FFFFFFF, &n);
      if (good) base.scene.seed = uint64_t(n);
    } else if (key == "fps") {
      if (val == "max") {
        // Zero stands for "max"; the numeric branch starts at 0.1, so a number cannot produce it.
        base.fps = 0;
      } else {
        good = to_double(val, 0.1, 10000.0, &base.fps);
      }
    } else if (key == "product") {
      good = !val.empty() && val.size() <= 17;
      if (good) base.product = val;
    } else if (key == "chip") {
      // The upper bound leaves room for the camera index added below: 65527 + 7 = 65534 still fits
      // in 16 bits.
      good = to_long(val, 0, 65535 - kMaxCameras, &n);
      if (good) base.chip.chip = uint16_t(n);
    } else if (key == "wafer") {
      good = to_long(val, 0, 65535, &n);
      if (good) base.chip.wafer = uint16_t(n);
    } else if (key == "speed") {
      if (val == "full") {
        base.speed = 2;
      } else if (val == "high") {
        base.speed = 3;
      } else {
        good = false;
      }
    } else if (key == "calib") {
      good = to_long(val, 0, 1, &n);
      if (good) base.calibration = n == 1;
    } else if (key == "timescale") {
      good = to_double(val, 0.001, 100000.0, &d);
      // Written straight to the result, as it belongs to the bus and not to a camera; without this
      // key the caller's value stays.
      if (good) out->time_scale = d;
    } else if (key == "replay") {
      good = !val.empty();
      if (good) base.replay = val;
    } else if (key == "loop" && val.empty()) {
      base.replay_loop = true;
    } else if (key == "rate") {
      good = val == "recorded" || val == "max";
      if (good) base.replay_max_rate = val == "max";
    } else if (key == "faults") {
      // parse_faults has already reported its own messages, so continue avoids a second, vaguer
      // one for the same item.
      if (!parse_faults(val, &base.faults, errors)) continue;
    } else {
      errors->push_back("unknown key '" + key + "'");
      continue;
    }
    if (!good) errors->push_back("bad value in '" + item + "'");
  }
  if (!base.replay.empty()) {
    std::string why;
    // Done after the loop so that it sees the complete base whatever the key order, and before the
    // copies so that they inherit what it changes.
    if (!apply_replay_identity(&base, &why)) errors->push_back("replay: " + why);
  }
  out->cameras.clear();
  for (long i = 0; i < count; ++i) {
    CameraConfig c = base;
    c.port = uint8_t(i + 1);
    c.chip.chip = uint16_t(base.chip.chip + i);
    vary_camera(int(i), &c);
    out->cameras.push_back(c);
  }
  return errors->size() == before;
}

}  // namespace vcam
