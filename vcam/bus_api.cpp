// The C++ API of the virtual bus (vcam/vcam.h): every call takes the bus lock, so tests can
// reconfigure and observe cameras while the library's event thread talks to them.
#include <cstdio>

#include "vcam/bus_state.h"
#include "vcam/config.h"
#include "vcam/vcam.h"

namespace vcam {

namespace {

using Guard = std::lock_guard<std::mutex>;

// Moves the clock's base to the present instant, so bus time carries on from where it stands and
// only its rate changes. If the bus clock reads 1000 ms, 1000 becomes the new base_bus_ms and k
// applies from there on. The caller must hold the bus lock.
void set_scale_locked(BusState& b, double k) {
  // Has to come first: the reading depends on the old base and scale, which the next lines
  // overwrite.
  b.base_bus_ms = bus_now_ms(b);
  b.base_real_ms = real_now_ms();
  b.scale = k;
  wake_all_locked(b);
}

}  // namespace

CameraRef attach(const CameraConfig& config) {
  BusState& b = bus();
  Guard g(b.lock);
  b.populated = true;
  return CameraRef(attach_locked(b, config));
}

void clear_bus() {
  BusState& b = bus();
  Guard g(b.lock);
  b.populated = true;
  // Walks a copy, so a detach that removes the camera from b.cameras cannot invalidate the loop.
  // The clock scale stays as it was, unlike in configure().
  const auto cams = b.cameras;
  for (const auto& cam : cams) detach_locked(b, cam);
}

// Returns a snapshot: cameras attached later do not appear in a vector already handed out.
std::vector<CameraRef> cameras() {
  BusState& b = bus();
  Guard g(b.lock);
  populate_locked(b);
  std::vector<CameraRef> out;
  for (const auto& cam : b.cameras) out.emplace_back(cam);
  return out;
}

void set_time_scale(double k) {
  // Written as a negated test so that NaN is refused along with zero and negative values; k <= 0
  // would let NaN through. A refused value leaves the scale unchanged, without any report.
  if (!(k > 0)) return;
  BusState& b = bus();
  Guard g(b.lock);
  set_scale_locked(b, k);
}

double time_scale() {
  BusState& b = bus();
  Guard g(b.lock);
  return b.scale;
}

// Parses before taking the lock, then replaces the whole bus in one hold of it, so no other thread
// sees a half-built set. The result only reports the parse: even when it is false, the old cameras
// go and whatever cfg holds is attached.
bool configure(const std::string& text, std::string* error) {
  BusConfig cfg;
  std::vector<std::string> errors;
  const bool ok = parse_bus_config(text, &cfg, &errors);
  if (error) {
    error->clear();
    // Two messages "a" and "b" become "a; b"; the separator is left out while the string is still
    // empty.
    for (const std::string& e : errors) *error += (error->empty() ? "" : "; ") + e;
  }
  BusState& b = bus();
  Guard g(b.lock);
  b.populated = true;
  const auto cams = b.cameras;
  for (const auto& cam : cams) detach_locked(b, cam);
  // Set between detaching and attaching, so the new cameras join a bus that already runs at their
  // configured scale.
  set_scale_locked(b, cfg.time_scale);
  for (const CameraConfig& c : cfg.cameras) attach_locked(b, c);
  return ok;
}

// ---- CameraRef ------------------------------------------------------------------------------

uint8_t CameraRef::bus() const {
  // The vcam:: qualifier is needed because a plain bus() here would name this member function.
  Guard g(vcam::bus().lock);
  return cam_->bus();
}

uint8_t CameraRef::port() const {
  Guard g(vcam::bus().lock);
  return cam_->port();
}

uint8_t CameraRef::address() const {
  Guard g(vcam::bus().lock);
  return cam_->address();
}

bool CameraRef::attached() const {
  Guard g(vcam::bus().lock);
  return cam_->attached();
}

// Leaves cam_ in place, so this reference can still be queried afterwards, for instance with
// attached().
void CameraRef::detach() {
  BusState& b = vcam::bus();
  Guard g(b.lock);
  detach_locked(b, cam_);
}

Faults CameraRef::faults() const {
  Guard g(vcam::bus().lock);
  return cam_->faults();
}

void CameraRef::set_faults(const Faults& f) {
  BusState& b = vcam::bus();
  Guard g(b.lock);
  cam_->set_faults(f);
  // Wakes waiting threads while the lock is held, so that they look again with the new faults in
  // force.
  wake_all_locked(b);
}

void CameraRef::set_scene(const SceneConfig& scene) {
  Guard g(vcam::bus().lock);
  cam_->set_scene(scene);
}

void CameraRef::set_fps(double fps) {
  BusState& b = vcam::bus();
  Guard g(b.lock);
  cam_->set_fps(fps);
  wake_all_locked(b);
}

void CameraRef::set_calibration(bool valid) {
  Guard g(vcam::bus().lock);
  cam_->set_calibration(valid);
}

uint8_t CameraRef::sensor_register(uint8_t addr) const {
  Guard g(vcam::bus().lock);
  return cam_->sensor_register(addr);
}

std::vector<uint8_t> CameraRef::parameter(uint8_t id) const {
  BusState& b = vcam::bus();
  Guard g(b.lock);
  return cam_->parameter(id, bus_now_ms(b));
}

void CameraRef::set_parameter(uint8_t id, const std::vector<uint8_t>& value) {
  BusState& b = vcam::bus();
  Guard g(b.lock);
  cam_->set_parameter(id, value, bus_now_ms(b));
}

uint32_t CameraRef::register_value(uint8_t target, uint32_t reg) const {
  Guard g(vcam::bus().lock);
  return cam_->register_value(target, reg);
}

FlashImage CameraRef::flash(uint8_t type) const {
  Guard g(vcam::bus().lock);
  return cam_->flash(type);
}

void CameraRef::set_flash(uint8_t type, const FlashImage& image) {
  Guard g(vcam::bus().lock);
  cam_->set_flash(type, image);
}

std::vector<CommandRecord> CameraRef::commands() const {
  Guard g(vcam::bus().lock);
  return cam_->commands();
}

void CameraRef::clear_commands() {
  Guard g(vcam::bus().lock);
  cam_->clear_commands();
}

bool CameraRef::capturing() const {
  Guard g(vcam::bus().lock);
  return cam_->capturing();
}

uint8_t CameraRef::mode() const {
  Guard g(vcam::bus().lock);
  return cam_->mode();
}

uint64_t CameraRef::frames_sent() const {
  Guard g(vcam::bus().lock);
  return cam_->frames_sent();
}

std::vector<SentFrame> CameraRef::sent_frames() const {
  Guard g(vcam::bus().lock);
  return cam_->sent_frames();
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64, so byte
// order matters. With len 0 data is never read and the starting constant is returned. It touches
// no bus state and needs no lock.
uint64_t frame_digest(const uint8_t* data, size_t len) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

uint32_t CameraRef::resets(uint8_t target) const {
  Guard g(vcam::bus().lock);
  return cam_->resets(target);
}

std::vector<float> CameraRef::truth_distance() const {
  Guard g(vcam::bus().lock);
  // The result is built before the guard is released, so the sensor is read entirely under the
  // lock.
  return cam_->sensor().truth_distance_image();
}

int CameraRef::frame_width() const {
  Guard g(vcam::bus().lock);
  return cam_->sensor().frame_width();
}

int CameraRef::frame_height() const {
  Guard g(vcam::bus().lock);
  return cam_->sensor().frame_height();
}

double CameraRef::range_m() const {
  Guard g(vcam::bus().lock);
  return cam_->sensor().range_m();
}

}  // namespace vcam
