// What the virtual sensor looks at and how it answers: the ground truth of a named scene and the
// parameters of the camera model that turns it into DCS samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcam {

struct ChipId {
  uint16_t chip = 17;
  uint16_t wafer = 5;
  uint8_t part_type = 2;  // 4 and 5 are epc635
  uint8_t part_version = 3;
};

enum class SceneKind { FlatWall, TiltedPlane, Boxes, Bright, Dark };

struct SceneConfig {
  SceneKind kind = SceneKind::Boxes;
  double distance_m = 2.0;  // flat wall distance, or the reference distance of the other scenes
  double noise = 1.0;       // scale of the seeded noise; 0 renders noise-free frames
  uint64_t seed = 1;
  bool bad_pixels = true;  // a few stuck pixels for the bad-pixel search
  // Where the camera stands: it sees the scene moved by this many calibration columns (a flat
  // wall looks the same from everywhere, the boxes do not).
  double view_shift_cols = 0;
};

// Names as the environment and the tool spell them: "flat", "tilted", "boxes", "bright", "dark".
SceneKind scene_from_name(const std::string& name, bool* ok);
const char* scene_name(SceneKind kind);

// Calibration grid: the 320 x 240 pixels the host's calibration images cover. The scene is
// defined on a slightly larger grid so that any readout window of the 328 x 252 sensor sees it.
constexpr int kCalibCols = 320;
constexpr int kCalibRows = 240;
constexpr int kGridCols = 328;
constexpr int kGridRows = 252;
constexpr int kGridOffsetX = 4;  // grid column of calibration column 0
constexpr int kGridOffsetY = 6;  // grid row of calibration row 0

// The camera model. Phases are in units of 30000 per unambiguous range; temperatures in tenths of
// a degree Celsius.
struct ModelParams {
  double c_div2 = 149896229.0;  // speed of light / 2, m/s
  // The camera's system phase: the arctangent sees p - system_phase. With the host's default
  // offset of -6600 and its half-turn, 8400 would be exact; 8300 leaves about +4 cm at 12 MHz.
  double system_phase = 8300.0;
  // Per-pixel non-uniformity: a fixed offset (gradient plus a random part) and a cyclic term.
  double nu_gradient_x = 30.0;  // phase units from the left to the right edge, half each side
  double nu_bowl = 20.0;        // phase units added at the top and bottom edges
  double nu_sigma = 25.0;       // random per-pixel offset, phase units (standard deviation)
  double nu_cyclic = 30.0;      // amplitude of the cyclic term, phase units
  int nu_harmonic = 4;          // cycles of the cyclic term per unambiguous range
  // Temperature drift of the distance: millimetres per tenth of a degree of chip temperature.
  double temp_coef_mm = 1.7;
  int16_t temp_cal = 361;     // chip temperature at which the camera was calibrated
  int16_t ib_temp_cal = 341;  // illumination temperature during calibration
  // Chip temperature rises from chip_t0 towards chip_t1 with time constant chip_tau (seconds).
  double chip_t0 = 370.0, chip_t1 = 420.0, chip_tau = 600.0;
  double ib_t0 = 340.0, ib_t1 = 420.0, ib_tau = 400.0;
  // Amplitude (DCS LSB) of a reflectivity 1 target at 1 m with 1000 us integration.
  double amp_gain = 1500.0;
  // Gray value above 2048 of a reflectivity 1 target at 1 m with 1000 us in imaging mode 0.
  double gray_gain = 1200.0;
  double prnu_sigma = 0.02;  // per-pixel gain spread of the gray image
  double dsnu_sigma = 5.0;   // per-pixel dark offset spread, LSB (common to all DCS)
  // Noise per sample, LSB: sqrt(read^2 + shot * signal), scaled by SceneConfig::noise.
  double read_noise = 2.0;
  double shot_noise = 0.05;
};

// One pixel of the grid as the scene and the chip's fixed pattern make it.
struct GridPixel {
  float distance_m = 0;    // radial distance seen by the pixel
  float reflectivity = 0;  // 0..1
  float nu_offset = 0;     // fixed non-uniformity, phase units
  float dsnu = 0;          // dark offset, LSB
  float prnu = 1;          // gray gain factor
  int16_t stuck = -1;      // stuck output value of a bad pixel, -1 for a good one
};

// A bad pixel on the calibration grid and the value it is stuck at.
struct BadPixel {
  int col;
  int row;
  int16_t value;
};

const std::vector<BadPixel>& bad_pixel_list();

class Scene {
 public:
  Scene(const SceneConfig& config, const ChipId& id, const ModelParams& model);

  const SceneConfig& config() const { return config_; }
  const ModelParams& model() const { return model_; }

  // Grid pixel at calibration coordinates (col, row); coordinates outside the grid are clamped.
  const GridPixel& at(int col, int row) const;

  // Ground truth of the scene alone (no chip fixed pattern) at calibration coordinates.
  static double distance_of(const SceneConfig& config, double col, double row);
  static double reflectivity_of(const SceneConfig& config, double col, double row);

  // Non-uniformity of a pixel at true phase p: its fixed offset plus the cyclic term.
  double nonuniformity(const GridPixel& px, double p) const { return px.nu_offset + cyclic(p); }
  double cyclic(double p) const;

 private:
  SceneConfig config_;
  ModelParams model_;
  std::vector<GridPixel> grid_;
};

// Deterministic hash used for the chip's fixed pattern and the seeded noise.
uint64_t mix64(uint64_t x);
// Standard normal value from a hash; the fast form is a sum of uniforms (for per-sample noise).
double hash_normal(uint64_t h);
double hash_normal_fast(uint64_t h);

}  // namespace vcam
