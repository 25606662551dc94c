// The EPC image sensor inside the virtual camera: its 256 byte registers and the images it gives
// of a scene. The camera's USB protocol (vcam::Camera) sits on top of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vcam/render.h"
#include "vcam/scene.h"

namespace vcam {

class Sensor {
 public:
  Sensor(const ChipId& id, const SceneConfig& scene);
  Sensor(const ChipId& id, const SceneConfig& scene, const ModelParams& model);

  // Register space of target 1 (256 bytes): what a read returns, and a write with its effects
  // (the 0x11/0x12 information window, the clock and divider, delay step, integration time, ROI).
  // A read of 0x12 returns the selected information byte and moves to the next one.
  uint8_t read_register(uint8_t addr) const;
  void write_register(uint8_t addr, uint8_t value);
  // What a read would return, without moving the information window (for observers).
  uint8_t peek_register(uint8_t addr) const {
    return addr == 0x12 ? info_[info_addr_] : regs_[addr];
  }
  void reset();  // chip reset: registers back to their power-up values

  // Camera parameters that reach the sensor.
  void set_imaging_mode(uint8_t mode);  // parameter 10
  uint8_t imaging_mode() const;
  void set_integration_time_us(uint16_t us);  // parameter 13: programs R[0xA0..0xA3]
  uint16_t integration_time_us() const;

  uint32_t modulation_khz() const;  // from the clock and divider registers
  uint32_t system_clock_khz() const;
  // Integration time the registers R[0xA0..0xA3] give at the current modulation clock.
  double effective_integration_us() const;

  // Temperatures in tenths of a degree, at t seconds since power-up (they drift slowly).
  int16_t chip_temperature_dC(double t) const;
  int16_t illumination_temperature_dC(double t) const;
  // Parameter 15 block: the four chip temperature sensors (their mean is the chip temperature)
  // followed by the illumination temperature.
  void temperature_block_dC(double t, int16_t out[5]) const;
  // Updates the chip's temperature sensor registers (0x60..0x67) for time t; render does this too.
  void update_temperature_registers(double t);

  // Renders the frame the current settings give at t seconds since power-up.
  void render(double t, SensorFrame& out);

  // The same in two steps, so that the costly one runs without the bus lock: prepare() takes
  // what the frame needs from the registers (with the lock that guards the sensor), run()
  // renders it, holding only the sensor's own render lock (one frame of a sensor at a time).
  struct Job {
    std::shared_ptr<const Scene> world;
    ReadoutSettings settings;
    uint16_t temp1 = 0, temp2 = 0;
  };
  Job prepare(double t);
  void run(const Job& job, SensorFrame& out);
  uint64_t frames_rendered() const { return frame_number_; }

  // The calibration package frame (format 171) payload the factory stored for this chip, made by
  // simulating the calibration rig with the same model. Empty when the camera has none.
  std::vector<uint8_t> calibration_package() const;
  void set_has_calibration(bool on) { has_calibration_ = on; }
  bool has_calibration() const { return has_calibration_; }

  const ChipId& id() const { return id_; }
  const SceneConfig& scene() const { return scene_; }
  void set_scene(const SceneConfig& scene);
  const ModelParams& model() const { return model_; }
  void set_model(const ModelParams& model);

  // Ground truth of the current readout window, image pixel (col, row) with row 0 at the top:
  // the radial distance in metres and the reflectivity the camera looks at.
  int frame_width() const;
  int frame_height() const;
  double truth_distance_m(int col, int row) const;
  double truth_reflectivity(int col, int row) const;
  bool is_bad_pixel(int col, int row) const;
  // Whole images, row-major, frame_width() x frame_height().
  std::vector<float> truth_distance_image() const;
  std::vector<float> truth_reflectivity_image() const;
  double range_m() const;  // unambiguous range at the current modulation frequency

  // The chip's delay calibration code (R[0xE9]) and the distance step it implies at the
  // calibration temperature (the step the factory calibration used).
  uint8_t delay_code() const { return regs_[0xE9]; }
  double calibration_step_mm() const;

 private:
  struct Window {
    int x0, y0, cols, rows_per_half;
  };
  Window window() const;
  void power_up_registers();
  void encode_integration(uint16_t us);

  ChipId id_;
  SceneConfig scene_;
  ModelParams model_;
  std::shared_ptr<const Scene> world_;
  std::mutex render_lock_;                    // guards the four below
  std::shared_ptr<const Scene> cache_world_;  // the scene the cache was made for
  RenderCache cache_;
  // A noise-free frame is the same as the last one while the readout stays the same.
  bool last_valid_ = false;
  ReadoutSettings last_settings_;
  SensorFrame last_frame_;
  uint8_t regs_[256] = {};
  uint8_t info_[256] = {};
  mutable uint8_t info_addr_ = 0;
  uint8_t imaging_mode_ = 1;
  uint16_t integration_us_ = 1000;
  uint64_t frame_number_ = 0;
  double last_t_ = 0;
  bool has_calibration_ = true;
};

}  // namespace vcam
