// Replay of a recording on the virtual bus, on the recording reader of the library's sources.
#include "vcam/replay.h"

#include <algorithm>
#include <cstring>

#include "record/reader.h"
#include "vcam/vcam.h"

namespace vcam {

namespace {

// A pause longer than this in the recording (the recorder waited) is replayed as this long.
constexpr double kMaxDelayMs = 2000.0;

}  // namespace

// Playback position: next indexes the frame to read on the following call, and last_time_ns means
// something only while have_last is set.
struct Replay::Impl {
  ReplayOptions options;
  vxtof::record::Reader reader;
  uint32_t next = 0;
  uint64_t last_time_ns = 0;
  bool have_last = false;
};

Replay::Replay() : impl_(std::make_unique<Impl>()) {}
Replay::~Replay() = default;

bool Replay::open(const ReplayOptions& options, std::string* error) {
  impl_->options = options;
  std::string note;
  if (!impl_->reader.open(options.path, error, &note)) return false;
  return true;
}

// Needs a successful open() first. A zero speed, part type or firmware version in the recording
// leaves the value already in the configuration.
void Replay::describe(CameraConfig* c) const {
  const vxtof::record::CameraMeta& m = impl_->reader.meta();
  // strnlen stops at the array's size, so a name that fills its field without a terminating zero
  // is not read past the end.
  c->product.assign(m.product, strnlen(m.product, sizeof m.product));
  c->ident2.assign(m.ident2, strnlen(m.ident2, sizeof m.ident2));
  c->ident5.assign(m.ident5, m.ident5 + m.ident5_len);
  c->ident6.assign(m.ident6, m.ident6 + m.ident6_len);
  if (m.usb_speed) c->speed = m.usb_speed;
  c->chip.chip = m.chip_id;
  c->chip.wafer = m.wafer_id;
  c->chip.part_version = uint8_t(m.part_version);
  if (m.part_type) c->chip.part_type = uint8_t(m.part_type);
  if (m.firmware_version) c->firmware_version = m.firmware_version;
  c->calibration = !impl_->reader.calibration().empty();
}

const std::vector<uint8_t>& Replay::calibration() const { return impl_->reader.calibration(); }

bool Replay::finished() const {
  return !impl_->options.loop && impl_->next >= impl_->reader.count();
}

bool Replay::next(FrameMeta* meta, uint16_t* frame_idx, std::vector<uint8_t>* data) {
  Impl& s = *impl_;
  if (s.reader.count() == 0) return false;
  if (s.next >= s.reader.count()) {
    if (!s.options.loop) return false;
    s.next = 0;
    // If the first frame of the new pass fails to read, gap_ms() then returns 0 instead of
    // measuring from the previous pass.
    s.have_last = false;
  }
  vxtof::record::FrameHeader h{};
  std::string error;
  // The index moves on even when the read fails, so the following call tries the frame after the
  // damaged one.
  const bool ok = s.reader.read(s.next++, &h, data, &error);
  if (!ok) return false;
  meta->format = h.frame_format;
  meta->width = uint16_t(h.width);
  meta->height = uint16_t(h.height);
  meta->temp1 = h.temp_chip;
  meta->temp2 = h.temp_illum;
  meta->extra = h.camera_counter;
  *frame_idx = h.frame_idx;
  // Set only after a good read: with frames at 0, 33 and 66 ms and the middle one damaged, the gap
  // before the third is 66 ms.
  s.last_time_ns = h.host_time_ns;
  s.have_last = true;
  return true;
}

double Replay::gap_ms() const {
  const Impl& s = *impl_;
  if (s.options.max_rate || !s.have_last || s.next >= s.reader.count()) return 0;
  vxtof::record::FrameHeader h{};
  std::string error;
  // Equal or backward timestamps give 0; the unsigned subtraction below would otherwise wrap to a
  // huge pause.
  if (!s.reader.frame_header(s.next, &h, &error) || h.host_time_ns <= s.last_time_ns) return 0;
  return std::min(double(h.host_time_ns - s.last_time_ns) / 1e6, kMaxDelayMs);
}

// Uses a temporary Replay just for the metadata; config stays unchanged if opening fails.
bool apply_replay_identity(CameraConfig* config, std::string* error) {
  Replay r;
  ReplayOptions o;
  o.path = config->replay;
  if (!r.open(o, error)) return false;
  r.describe(config);
  return true;
}

}  // namespace vcam
