// The EPC image sensor inside the virtual camera: its 256 byte registers and the images it gives
// of a scene. The camera's USB protocol (vcam::Camera) sits on top of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcam {

struct ChipId {
  uint16_t chip = 17;
  uint16_t wafer = 5;
  uint8_t part_type = 2;     // 4 and 5 are epc635
  uint8_t part_version = 3;
};

enum class SceneKind { FlatWall, TiltedPlane, Boxes, Bright, Dark };

struct SceneConfig {
  SceneKind kind = SceneKind::Boxes;
  double distance_m = 2.0;  // flat wall distance, or the reference distance of the other scenes
  double noise = 1.0;       // scale of the seeded noise; 0 renders noise-free frames
  uint64_t seed = 1;
  bool bad_pixels = true;   // a few stuck pixels for the bad-pixel search
};

SceneKind scene_from_name(const std::string& name, bool* ok);
const char* scene_name(SceneKind kind);

// One rendered frame, ready for the stream writer.
struct SensorFrame {
  uint16_t format = 2;  // 2: four DCS planes; 0: one gray plane
  uint16_t width = 320;
  uint16_t height = 240;
  uint16_t temp1 = 0;  // chip temperature word of the header
  uint16_t temp2 = 0;  // illumination temperature word of the header
  std::vector<uint8_t> data;
};

class Sensor {
 public:
  Sensor(const ChipId& id, const SceneConfig& scene);

  // Register space of target 1 (256 bytes): what a read returns, and a write with its effects
  // (the 0x11/0x12 information window, the clock and divider, delay step, integration time, ROI).
  uint8_t read_register(uint8_t addr) const;
  void write_register(uint8_t addr, uint8_t value);
  void reset();  // chip reset: registers back to their power-up values

  // Camera parameters that reach the sensor.
  void set_imaging_mode(uint8_t mode);           // parameter 10
  uint8_t imaging_mode() const;
  void set_integration_time_us(uint16_t us);     // parameter 13
  uint16_t integration_time_us() const;

  uint32_t modulation_khz() const;  // from the clock and divider registers

  // Temperatures in tenths of a degree, at t seconds since power-up (they drift slowly).
  int16_t chip_temperature_dC(double t) const;
  int16_t illumination_temperature_dC(double t) const;

  // Renders the frame the current settings give at t seconds since power-up.
  void render(double t, SensorFrame& out);

  // The calibration package frame (format 171) payload the factory stored for this chip, made by
  // simulating the calibration rig with the same model. Empty when the camera has none.
  std::vector<uint8_t> calibration_package() const;

  const ChipId& id() const { return id_; }
  const SceneConfig& scene() const { return scene_; }
  void set_scene(const SceneConfig& scene);

 private:
  ChipId id_;
  SceneConfig scene_;
  uint8_t regs_[256] = {};
  uint8_t imaging_mode_ = 1;
  uint16_t integration_us_ = 1000;
};

}  // namespace vcam
