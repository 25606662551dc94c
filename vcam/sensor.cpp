// The virtual EPC sensor: register file with its power-up contents and the frames it renders.
#include "vcam/sensor.h"

#include <cmath>
#include <cstring>

namespace vcam {

namespace {

constexpr const char* kSceneNames[] = {"flat", "tilted", "boxes", "bright", "dark"};

}  // namespace

SceneKind scene_from_name(const std::string& name, bool* ok) {
  for (int i = 0; i < 5; ++i) {
    if (name == kSceneNames[i]) {
      if (ok) *ok = true;
      return static_cast<SceneKind>(i);
    }
  }
  if (ok) *ok = false;
  return SceneKind::Boxes;
}

const char* scene_name(SceneKind kind) {
  int i = static_cast<int>(kind);
  return (i >= 0 && i < 5) ? kSceneNames[i] : "boxes";
}

Sensor::Sensor(const ChipId& id, const SceneConfig& scene) : id_(id), scene_(scene) { reset(); }

void Sensor::reset() {
  std::memset(regs_, 0, sizeof(regs_));
  regs_[0x85] = 0x01;  // modulation divider index 1
}

uint8_t Sensor::read_register(uint8_t addr) const { return regs_[addr]; }

void Sensor::write_register(uint8_t addr, uint8_t value) { regs_[addr] = value; }

void Sensor::set_imaging_mode(uint8_t mode) { imaging_mode_ = mode; }
uint8_t Sensor::imaging_mode() const { return imaging_mode_; }
void Sensor::set_integration_time_us(uint16_t us) { integration_us_ = us; }
uint16_t Sensor::integration_time_us() const { return integration_us_; }

uint32_t Sensor::modulation_khz() const { return 12000; }

int16_t Sensor::chip_temperature_dC(double) const { return 300; }
int16_t Sensor::illumination_temperature_dC(double) const { return 320; }

void Sensor::render(double, SensorFrame& out) {
  out.format = 2;
  out.width = 320;
  out.height = 240;
  out.data.assign(size_t{320} * 240 * 4 * 2, 0);
  for (size_t i = 0; i + 1 < out.data.size(); i += 2) {
    out.data[i] = 0x00;
    out.data[i + 1] = 0x08;  // 2048: no signal
  }
}

std::vector<uint8_t> Sensor::calibration_package() const { return {}; }

void Sensor::set_scene(const SceneConfig& scene) { scene_ = scene; }

}  // namespace vcam
