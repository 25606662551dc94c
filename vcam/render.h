// The sensor's answer to a scene: DCS samples in the chip's raw readout order, gray frames, and
// the distance images the calibration rig would measure with the same model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vcam/scene.h"

namespace vcam {

// One rendered frame, ready for the stream writer.
struct SensorFrame {
  uint16_t format = 2;  // 2: four DCS planes; 0: one gray plane; 8: two DCS planes
  uint16_t width = 320;
  uint16_t height = 240;
  uint16_t temp1 = 0;  // chip temperature word of the header
  uint16_t temp2 = 0;  // illumination temperature word of the header
  std::vector<uint8_t> data;
};

// Everything the registers and camera parameters decide about one readout.
struct ReadoutSettings {
  double modulation_khz = 12000.0;
  double integration_us = 1000.0;
  int delay_steps = 0;          // R[0x73]
  double delay_step_phase = 0;  // phase units added per delay step
  int x0 = 4;                   // first sensor column
  int y0 = 6;                   // first sensor row of a half
  int cols = 320;
  int rows_per_half = 120;
  int dcs_count = 4;
  uint8_t imaging_mode = 1;  // 0: gray frames
  bool illumination_off = false;
  int16_t chip_temp = 361;    // tenths of a degree
  uint64_t frame_number = 0;  // with the scene seed, selects the noise of this frame
};

// Raw readout order of one plane with two halves read from the middle outwards: raw line y holds
// the top-half row rows_per_half - 1 - y, then the bottom-half row rows_per_half + y.
size_t raw_index_of(int col, int row, int cols, int rows_per_half);
void pixel_of_raw_index(size_t n, int cols, int rows_per_half, int* col, int* row);

// Unambiguous range in metres, and the true phase (0..30000) of a distance.
double range_m(const ModelParams& m, double modulation_khz);
double true_phase(const ModelParams& m, double modulation_khz, double distance_m);

// The phase the arctangent of a pixel reveals (0..30000) for a pixel at true phase p: the delay
// setting shifts the phase the sensor measures, and the cyclic error is that of the shifted phase.
double revealed_phase(const Scene& scene, const GridPixel& px, double p, const ReadoutSettings& s);

// DCS amplitude of a pixel before clipping.
double amplitude_of(const ModelParams& m, const GridPixel& px, double integration_us);

// What stays the same from frame to frame while the scene, window, frequency, integration time
// and delay setting stay: per pixel in raw order, the DCS vector at the delayed phase without
// temperature drift (its cyclic error taken at that phase), the dark level and the noise level.
// Only the phase shift of temperature and the noise change per frame.
struct RenderCache {
  bool valid = false;
  double modulation_khz = 0, integration_us = 0;
  int x0 = 0, y0 = 0, cols = 0, rows_per_half = 0;
  bool illumination_off = false;
  double delay_shift = 0;           // phase units of the delay setting the vectors include
  std::vector<float> a_cos, a_sin;  // A cos(theta0), A sin(theta0)
  std::vector<float> base;          // 2048 + dark offset
  std::vector<float> sigma;         // DCS noise
  std::vector<float> gray, gray_sigma;
  std::vector<int16_t> stuck;
};

// Renders one frame: format 2 (four planes) in imaging modes 1 and 2 with four DCS, format 8 with
// two, format 0 (one gray plane) in imaging mode 0 or with one DCS; samples are 12-bit values in
// 16-bit little-endian words. The cache is rebuilt when the settings it holds change; a caller
// that changes the scene or model clears its valid flag.
void render_frame(const Scene& scene, const ReadoutSettings& s, RenderCache& cache,
                  SensorFrame& out);

// What the calibration rig measures: a flat target at the host's box distance plus l steps of
// step_mm, at the calibration temperature, as the host's pipeline computes it with offset 0 and
// the phase unwrapped across steps. Images are 320 x 240 row-major, one after the other.
struct RigResult {
  int32_t offset_drnu = 0;  // mean phase of the first image
  int32_t temp_cal = 0;
  double step_mm = 0;
  int32_t temp_cal_ib = 0;
  std::vector<uint16_t> images;
};
RigResult simulate_rig(const Scene& chip, double modulation_khz, double step_mm, int count);

// The distance step of the chip's delay setting in millimetres, for a delay calibration code
// (R[0xE9]) and a chip temperature.
double delay_step_ns(uint8_t delay_code, double chip_temp);
double delay_step_mm(uint8_t delay_code, double chip_temp);

}  // namespace vcam
