// DRNU calibration of the bound camera: the measurement pass over the chip's delay steps, the
// per-pixel lookup tables, the step length search and the files (distance images, temperature
// lists, table header, parameter file and the per-chip record the calibration package carries).
#include "epc/calibration_drnu.h"

#include <vxtof/device.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "epc/calculation.h"
#include "epc/context.h"
#include "epc/i2c.h"
#include "epc/temperature.h"

namespace {

// Measures how far each pixel's distance departs from the ideal at every delay step and keeps the
// difference as a table entry. calibrationDRNU() drives the chip through the steps, and
// calibrationCreateDRNU_LUT() averages each one into the active slot's image store.
// calibrationDRNU_FromFile() and calibrationAutoRenew() then recompute the tables from those
// images for a given or searched step length, without measuring. Images, tables and parameters
// live in the shared calibration data; temperatures, per-step means and the last averages live in
// the calling context's DrnuState. Step 0 has to be measured first, since it fixes the offset the
// later steps subtract.
constexpr int kMaxSteps = VX_CALIB_MAX_DISTANCES;
constexpr int kMaxPixels = VX_CALIB_MAX_PIXELS;
constexpr int kLutRows = 252;
constexpr int kLutPitch = 328;
// Step length search in tenths of a millimetre: 2700 to 3400 is 270.0 to 340.0 mm, which makes 36
// coarse candidates. The fine half width is one less than the coarse step because the neighbours
// 20 away have been tried already.
constexpr int kCoarseFirst = 2700, kCoarseLast = 3400, kCoarseStep = 20, kFineHalf = 19;

struct DrnuState {
  int16_t temperature[kMaxSteps] = {};
  int16_t ibTemperature[kMaxSteps] = {};
  // Delay of one step in ns at temperature reading 270, derived from a chip register by
  // calibrationDRNU(). It stays 0 until that has run in this context.
  double delayCal = 0;
  int16_t mean[kMaxSteps] = {};
  // Averages of the last measured step with any added range included, so the next step can detect
  // a wrap against them.
  int32_t previous[kMaxPixels] = {};
  vx_drnu_report_t report = {};
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_drnu (vxtof::epc_state<DrnuState, vxtof::EpcSlot::calibration_drnu>())

bool is_epc635() {
  int t = configGetPartType();
  return t == 4 || t == 5;
}

int active_slot() { return configGetModFreqMode() == 1 ? 1 : 0; }

int16_t freq_i16() { return static_cast<int16_t>(configGetModulationFrequency()); }

double c2() { return calibrateGetSpeedOfLightDiv2(); }

int num_distances() { return std::clamp(calibrateGetNumDistances(), 0, kMaxSteps); }

// Calibration pixels; 0 when the size does not fit a slot.
int pixels() {
  // Formed in 64 bits so that two large dimensions cannot overflow before the comparison with the
  // slot size.
  int64_t n = int64_t{calibrateGetWidth()} * calibrateGetHeight();
  if (calibrateGetWidth() <= 0 || calibrateGetHeight() <= 0 || n > kMaxPixels) return 0;
  return static_cast<int>(n);
}

// The procedure works in the calibration data's stores, so that what it measures and computes
// is the calibration in force at the next decoded frame. Only the active slot is reachable.
const uint16_t* images_of(int slot) {
  return slot == active_slot() ? calibrationGetDistImages() : nullptr;
}

uint16_t* writable_images(int slot) {
  return slot == active_slot() ? calibrationGetDistImagesStore() : nullptr;
}

int32_t* writable_lut() { return calibrationGetDRNULutStore(); }

int32_t lut_at(int step, int row, int col) { return calibrateGetDRNULutPixel(step, row, col); }

int64_t image_sum(const uint16_t* img, int n) {
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += img[i];
  return s;
}

// Phase units per delay step for the delay of one step in ns: ns * 450000 / (c2 / (10 f)).
double step_lsb_of_delay(double ns) { return ns * 450000.0 / (c2() / (10.0 * freq_i16())); }

double delay_of_temperature(int temp) { return (temp - 270) * 0.00395 / 10 + g_drnu.delayCal; }

// Lookup tables of every step from the slot's images, and the per-step means. False when there
// is nothing to compute from.
bool build_tables(int slot, double step_lsb) {
  const uint16_t* img = images_of(slot);
  int n = pixels();
  int32_t* lut = writable_lut();
  if (!img || !lut || n == 0) return false;
  int w = calibrateGetWidth(), h = std::min(calibrateGetHeight(), kLutRows);
  int cols = std::min(w, kLutPitch);
  const int32_t off = calibrationGetOffsetDRNU();
  for (int l = 0; l < num_distances(); ++l) {
    const uint16_t* src = img + size_t(l) * n;
    int64_t sum = 0;
    for (int r = 0; r < h; ++r) {
      // Tables are spaced by kMaxPixels per step and kLutPitch per row whatever the image width,
      // while the images are packed at width w. The two indices must not be mixed.
      int32_t* dst = lut + size_t(l) * kMaxPixels + size_t(r) * kLutPitch;
      for (int c = 0; c < cols; ++c) {
        // What remains after removing the common offset and the ideal advance of l steps. A pixel
        // of 6630 at step 3 with offset 5000 and 540 units per step leaves 6630 - 5000 - 1620 =
        // 10.
        int32_t v = static_cast<int32_t>(vxtof::round_i64(src[r * w + c] - off - l * step_lsb));
        dst[c] = v;
        sum += v;
      }
    }
    g_drnu.mean[l] = static_cast<int16_t>(sum / n);
  }
  return true;
}

// Mean and variance of the per-step means, as the search compares them.
void mean_stats(float* avg, float* var) {
  // A wrong step length makes the means drift from step to step, and the variance shows it: means
  // of 0, -10 and -20 average -10 and give (100 + 0 + 100) / 3 = 66.7, while equal means give 0.
  // Both results are 0 when there are no steps.
  int d = num_distances();
  float a = 0, v = 0;
  if (d > 0) {
    for (int i = 0; i < d; ++i) a += g_drnu.mean[i];
    a /= static_cast<float>(d);
    for (int i = 0; i < d; ++i) v += (g_drnu.mean[i] - a) * (g_drnu.mean[i] - a);
    v /= static_cast<float>(d);
  }
  *avg = a;
  *var = v;
}

// Sole owner of a stdio handle. Copying is deleted because two owners would close the same handle
// twice, and close() clears the pointer so that the destructor does nothing after an early close.
struct File {
  FILE* f;
  explicit File(FILE* file) : f(file) {}
  ~File() { close(); }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// Writes the value's bytes in little-endian order on any host. Fields go out one by one, so no
// structure padding reaches the file.
template <typename T>
void put_le(FILE* f, T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
  std::fwrite(b, 1, sizeof(T), f);
}

// Copies the whole arrays, including entries beyond the current number of steps, so the report's
// arrays must hold at least kMaxSteps 16-bit values each.
void fill_report() {
  std::memcpy(g_drnu.report.drnu_mean, g_drnu.mean, sizeof(g_drnu.mean));
  std::memcpy(g_drnu.report.temperature, g_drnu.temperature, sizeof(g_drnu.temperature));
}

// Writes the per-pixel dump of every step's table, rows outer (xy) or columns outer (yx).
int save_dump(const char* path, bool rows_outer) {
  File file(vxtof::fopen_replace(path));
  if (!file.f) return -1;
  int w = std::min(calibrateGetWidth(), kLutPitch), h = std::min(calibrateGetHeight(), kLutRows);
  int d = num_distances();
  // One text line per pixel with its value at each step, separated by blanks. The last step's
  // format carries the newline instead.
  auto line = [&](int r, int c) {
    for (int l = 0; l < d; ++l) std::fprintf(file.f, l + 1 < d ? "%d " : "%d\n", lut_at(l, r, c));
  };
  if (rows_outer) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) line(r, c);
  } else {
    for (int c = 0; c < w; ++c)
      for (int r = 0; r < h; ++r) line(r, c);
  }
  return 0;
}

std::string dump_name(const char* order) {
  char name[96];
  std::snprintf(name, sizeof(name), "epc635_drnu_W%03i_C%03i_test_%s", configGetWaferID(),
                configGetChipID(), order);
  return std::string(name) +
         vxtof::drnu_frequency_suffix(static_cast<int16_t>(configGetModulationFrequency())) + "csv";
}

// The camera's own imaging mode (parameter 10); -1 when it cannot be read. The sensor model's
// mode need not match it: the camera path streams distance frames with the model still at 0.
int camera_imaging_mode() {
  if (!vxtof::epc_device()) return -1;
  vxtof_param_item_t item{};
  item.param_id = PARAM_IMAGING_MODE;
  if (vxtof_param_batch_get(vxtof::epc_device(), &item, 1) != 1 || item.param_val_len < 1)
    return -1;
  return item.param_val[0];
}

// Undoes the register writes of the measurement pass: 0xAE goes from 4 back to 1, and 0x73, which
// selects the delay step, returns to 0.
void restore_chip_registers(int dev) {
  vxtof::reg_write(dev, 0xAE, 1);
  vxtof::reg_write(dev, 0x71, 0);
  vxtof::reg_write(dev, 0x72, 0);
  vxtof::reg_write(dev, 0x73, 0);
}

}  // namespace

namespace vxtof {

// The frequency limits are inclusive at the round value: 20000 gives "_20.", 19999 gives "_10.".
// The dot is part of the suffix, so callers pass the extension without one.
const char* drnu_frequency_suffix(int khz) {
  if (khz > 19999) return "_20.";
  if (khz > 9999) return "_10.";
  return "_5.";
}

// For an epc635 with wafer 1 and chip 2 at 10000 kHz, "images_drnu_" and "bin" give
// "epc635_images_drnu_W001_C002_10.bin".
std::string drnu_file_name(const char* base, const char* ext) {
  char name[96];
  std::snprintf(name, sizeof(name), "%s_%sW%03i_C%03i", is_epc635() ? "epc635" : "mdl_ex", base,
                configGetWaferID(), configGetChipID());
  return std::string(name) +
         drnu_frequency_suffix(static_cast<int16_t>(configGetModulationFrequency())) + ext;
}

std::string drnu_param_file_name() {
  char name[96];
  std::snprintf(name, sizeof(name), "%s_drnu_param_W%03i_C%03i_10.bin",
                is_epc635() ? "epc635" : "mdl_ex", configGetWaferID(), configGetChipID());
  return name;
}

std::string drnu_record_file_name() {
  char name[64];
  std::snprintf(name, sizeof(name), "calib_and_param_%03i.bin", configGetChipID());
  return name;
}

const uint16_t* drnu_images(int slot) { return images_of(slot); }

// The caller's array must hold count images of the current calibration size. A count outside 0 to
// kMaxSteps is clamped, and the call does nothing for the inactive slot, for null images or when
// the size does not fit.
void drnu_set_images(int slot, const uint16_t* images, int count) {
  if (slot != 0 && slot != 1) return;
  uint16_t* dst = writable_images(slot);
  size_t n = size_t(std::clamp(count, 0, kMaxSteps)) * size_t(pixels());
  if (dst && images) std::memcpy(dst, images, n * sizeof(uint16_t));
}

int32_t drnu_lut(int step, int row, int col) {
  if (step < 0 || step >= kMaxSteps || row < 0 || row >= kLutRows || col < 0 || col >= kLutPitch)
    return 0;
  return lut_at(step, row, col);
}

int32_t drnu_offset() { return calibrationGetOffsetDRNU(); }
int32_t drnu_temp_cal() { return calibrateGetTempCalib(); }
int32_t drnu_ib_temp_cal() { return calibrateGetIbTempCalib(); }
double drnu_step_mm() { return calibrateGetStepCalMM(); }
void drnu_set_params(int32_t offset, int32_t temp_cal, double step_mm, int32_t ib_temp_cal) {
  calibrationSetOffsetDRNU(offset);
  calibrateSetTempCalib(temp_cal);
  calibrateSetStepCalMM(step_mm);
  calibrateSetIbTempCalib(ib_temp_cal);
}

uint16_t drnu_range16() {
  int16_t f = freq_i16();
  if (f <= 0) return 0;
  double v = c2() / f;
  // The negated comparison also catches NaN. A range that does not fit 16 bits becomes 0 instead
  // of being cut to a misleading smaller value.
  if (!(v >= 0) || v >= 65536.0) return 0;
  return static_cast<uint16_t>(v);
}

void calibration_drnu_reset() {
  // Rebuilds the object in place, which brings back the member initialisers while the address
  // stays the same. The images, tables and parameters in the calibration data are not touched.
  g_drnu.~DrnuState();
  new (&g_drnu) DrnuState();
}

}  // namespace vxtof

extern "C" {

// Appends in place, so the buffer must already hold a terminated string and have room for four
// more characters, the extension and the terminator. The same pointer is returned, null included.
char* configAddEndFileName(char* name, const char* ext) {
  if (!name) return name;
  std::strcat(name, vxtof::drnu_frequency_suffix(freq_i16()));
  if (ext) std::strcat(name, ext);
  return name;
}

// Measures one delay step: averages the frames, stores the image, records the temperatures and
// computes the step's table. It relies on the previous step's averages and on the offset set at
// step 0, so the steps must be run in ascending order from 0. The chip must already be set to the
// step's delay, which the caller does.
void calibrationCreateDRNU_LUT(int step, int frames) {
  VX_INF("calibrationCreateDRNU_LUT: %d  numAvrFrames= %d\n", step, frames);
  // The means divide by the count.
  if (frames < 1) frames = 1;
  const int n = pixels();
  if (step < 0 || step >= kMaxSteps || n == 0) {
    VX_ERR("step %d or calibration size %dx%d out of range\n", step, calibrateGetWidth(),
           calibrateGetHeight());
    return;
  }
  std::vector<int64_t> sums;
  uint16_t* store = writable_images(active_slot());
  int32_t* lut = writable_lut();
  try {
    sums.assign(size_t(n), 0);
  } catch (const std::bad_alloc&) {
    // A failed allocation is turned into a missing store so that one check below covers both
    // cases.
    store = nullptr;
  }
  if (!store || !lut) {
    VX_ERR("Malloc failed\n");
    return;
  }
  const int delay_ms = calibrateGetDRNUCalibrateDelay() / 1000;
  int32_t chip_sum = 0, ib_sum = 0;
  bool said_ib = false;
  uint16_t* out = nullptr;
  int out_count = 0;
  for (int k = 0; k < frames; ++k) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    uint16_t* img = nullptr;
    int count = calculationDistanceSorted(&img);
    int16_t t[9] = {};
    int got = vxtof::temperature_param15(t, 9);  // the illumination is the fifth value
    int16_t chip = static_cast<int16_t>(static_cast<int16_t>(t[0] + t[1] + t[2] + t[3]) / 4);
    int16_t ib = t[4];
    if (got < 5) {
      // The camera reports the chip sensors only: the chip temperature stands in.
      ib = chip;
      if (!said_ib) {
        VX_DBG("parameter 15 carries %d temperatures, illumination taken as chip %d\n", got, chip);
        said_ib = true;
      }
    }
    chip_sum += chip;
    ib_sum += ib;
    VX_INF("TEMP:%d,%d\n", ib, 4);
    if (!img || count <= 0) continue;
    out = img;
    out_count = count;
    const int m = std::min(count, n);
    for (int i = 0; i < m; ++i) {
      int32_t u = img[i];
      // The comparison value already includes earlier wraps. After an average of 29500 a reading
      // of 40 becomes 30040, and at the next step 580 is below 30040 and becomes 30580. A value
      // under 30000 plus one range stays below 60000 and still fits the 16-bit image.
      if (step > 0 && u < g_drnu.previous[i]) u += 30000;  // wrapped past the end of the range
      sums[i] += u;
    }
  }
  const int16_t chip_mean = static_cast<int16_t>(chip_sum / frames);
  const int16_t ib_mean = static_cast<int16_t>(ib_sum / frames);
  uint16_t* image = store + size_t(step) * n;
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    int32_t a = static_cast<int32_t>(sums[i] / frames);
    image[i] = static_cast<uint16_t>(a);
    g_drnu.previous[i] = a;
    // The average also replaces the contents of the last frame's readout buffer, up to the size
    // that frame reported.
    if (out && i < out_count) out[i] = static_cast<uint16_t>(a);
    total += a;
  }
  // The mean of the first image becomes the common offset, so the table of step 0 holds each
  // pixel's deviation from that mean.
  if (step == 0) calibrationSetOffsetDRNU(static_cast<int32_t>(total / n));
  const int32_t offset = calibrationGetOffsetDRNU();
  g_drnu.temperature[step] = chip_mean;
  g_drnu.ibTemperature[step] = ib_mean;
  // Uses the delay at this step's own chip temperature. calibrationDRNU_FromFile() later replaces
  // these entries with ones computed from a single step length for all steps.
  const double step_lsb = step_lsb_of_delay(delay_of_temperature(chip_mean));
  const int w = calibrateGetWidth(), h = std::min(calibrateGetHeight(), kLutRows);
  const int cols = std::min(w, kLutPitch);
  int32_t* table = lut + size_t(step) * kMaxPixels;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int i = r * w + c;
      const int32_t a = g_drnu.previous[i];
      const int32_t v = static_cast<int32_t>(vxtof::round_i64(a - offset - step * step_lsb));
      table[size_t(r) * kLutPitch + c] = v;
      if (r < 2 && c >= 10 && c < 15) {
        print(1, 2,
              "value= %d  pMem[%d]= %d  drnuLut[%d]= %d  offset= %d stepLSB= %2.2f  temp= %d\n",
              a - offset, i, a, step, v, offset, step_lsb, chip_mean);
      }
    }
  }
}

// Saves the settings it changes, measures all steps, computes and writes the results, and puts the
// settings back. The order matters: the temperature list has to be written before
// calibrationDRNU_FromFile() reads it, and the parameter file before the record is built from it.
int calibrationDRNU(void) {
  const int dev = configGetDeviceAddress();
  const int mode = configGetCurrentMode();
  const int camera_mode = mode == 0 ? camera_imaging_mode() : -1;
  const int dcs_count = pruGetNDCS();
  if (mode == 0) apiLoadConfig(1, dev);
  if (is_epc635()) {
    apiSetROI(4, 163, 6, 65, dev);
  } else {
    apiSetROI(4, 323, 6, 125, dev);
  }
  // The limit, the phase offset and the corrections are set to 0 for the pass and restored at the
  // end. With the DRNU correction left on, the new tables would be computed from distances the old
  // ones had already altered.
  const int min_amplitude = apiGetMinAmplitude();
  apiSetMinAmplitude(0);
  const int offset_phase = calibrationGetOffsetPhase();
  calibrationSetOffsetPhase(0);
  const int ambient = calculationGetEnableAmbientLight();
  calculationSetEnableAmbientLight(0);
  const int drnu = calculationGetEnableDRNU();
  calculationSetEnableDRNU(0);
  const int temperature = calculationGetEnableTemperature();
  calculationSetEnableTemperature(0);

  vxtof::reg_write(dev, 0xAE, 4);
  vxtof::reg_write(dev, 0x71, 0);
  vxtof::reg_write(dev, 0x72, 0);
  const uint8_t code = vxtof::reg_read(dev, 0xE9);
  // The register counts 0.003 ns steps around 128: a code of 148 gives 20 * 0.003 + 1.8 = 1.86 ns.
  // The code 0xFF is taken as the plain 1.8 ns instead of the 2.181 the formula would give.
  g_drnu.delayCal = code == 0xFF ? 1.8 : (code - 128) * 0.003 + 1.8;
  VX_INF("gDelayCal: %3.2f \n", g_drnu.delayCal);

  const int d = num_distances();
  // A temperature limit above 999 skips the measurement, and the tables are then computed from the
  // images already in the store.
  if (calibrateGetDRNUDiffTemp() <= 999 && d > 0) {
    int32_t chip_sum = 0, ib_sum = 0;
    for (int l = 0; l < d; ++l) {
      vxtof::reg_write(dev, 0x73, static_cast<uint8_t>(l));
      calibrationCreateDRNU_LUT(l, calibrateGetDRNUAverage());
      VX_INF("gTemperatureDRNU[i]= %d\n", g_drnu.temperature[l]);
      VX_INF("gIbTemperatureDRNU[i]= %d\n", g_drnu.ibTemperature[l]);
      chip_sum += g_drnu.temperature[l];
      ib_sum += g_drnu.ibTemperature[l];
      if (std::abs(g_drnu.temperature[l] - g_drnu.temperature[0]) > calibrateGetDRNUDiffTemp()) {
        // The chip drifted during the pass: measure every step again.
        chip_sum = ib_sum = 0;
        // The loop's increment turns this into step 0, where the offset is set anew and no wrap is
        // tested, so nothing of the abandoned pass is carried over. Passes repeat until one stays
        // within the limit.
        l = -1;
      }
    }
    const int32_t temp_cal = chip_sum / d;
    calibrateSetTempCalib(temp_cal);
    calibrateSetIbTempCalib(ib_sum / d);
    // Light covers 150 mm out and back per ns, so 1.8395 ns is a step of 275.925 mm.
    calibrateSetStepCalMM(150.0 * delay_of_temperature(temp_cal));
    VX_INF("tempDiff= %d  gTempCal= %d  count= %d, gIbTemp:%d\n",
           g_drnu.temperature[d - 1] - g_drnu.temperature[0], temp_cal, 0,
           calibrateGetIbTempCalib());
    calibrationSaveDistanceImages();
    calibrationTestStep();
  }
  calibrationSaveTemperatureDRNU();
  // Passes the length in whole tenths of a millimetre, and the callee stores it back in that
  // resolution: 275.925 mm becomes 2759 and then 275.9.
  calibrationDRNU_FromFile(static_cast<int>(vxtof::to_i64(10 * calibrateGetStepCalMM())));
  if (calibrationAutoRenew() == 1) VX_INF("Find best step value : OK\n");

  restore_chip_registers(dev);
  if (mode == 0) {
    apiLoadConfig(0, dev);
    // Back to what the camera streamed and the readout expected before: the camera path runs
    // four-DCS distance frames with the model's mode at 0, and these would turn into gray ones.
    pruSetDCS(dcs_count);
    if (camera_mode > 0) vxtof::send_param(PARAM_IMAGING_MODE, 1, uint32_t(camera_mode));
  }
  apiSetMinAmplitude(min_amplitude);
  calibrationSetOffsetPhase(offset_phase);
  calculationSetEnableAmbientLight(ambient);
  calculationSetEnableDRNU(drnu);
  calculationSetEnableTemperature(temperature);
  // The new images, tables and parameters are now the calibration in force; the per-pixel range
  // of the images comes with the next load of the written files.
  _construct_calib_param_pk();
  return 0;
}

// Recomputes offset, tables and means from the images in the store for the given step length, then
// writes the result files. Loading the temperature list also replaces the calibration temperature.
// The return value is 0 even when there were no images to compute from.
int calibrationDRNU_FromFile(int step_tenth_mm) {
  calibrateSetStepCalMM(step_tenth_mm / 10.0);
  calibrationLoadTemperatureDRNU();
  const uint16_t range16 = vxtof::drnu_range16();
  // The same unit as in the measurement, reached through the length: 270 mm in a range of 15000 mm
  // is 270 * 30000 / 15000 = 540.
  const double step_lsb = calibrateGetStepCalMM() * 30000 / range16;
  const int n = pixels();
  const uint16_t* img = images_of(active_slot());
  // The first n values of the store are the image of step 0, so this repeats the offset rule of
  // the measurement.
  if (img && n > 0) calibrationSetOffsetDRNU(static_cast<int32_t>(image_sum(img, n) / n));
  if (configPrint() > 1) {
    VX_INF("gStepCalMM= %2.4f, stepLSB= %2.2f offsetDRNU= %d\n", calibrateGetStepCalMM(), step_lsb,
           calibrationGetOffsetDRNU());
  }
  if (!build_tables(active_slot(), step_lsb)) {
    VX_DBG("no distance images to compute the tables from\n");
  }
  calibrationSaveDRNU_LUT();
  float avg = 0, var = 0;
  mean_stats(&avg, &var);
  VX_INF("drnu_avr: avg = %.2f, std^2=%.2f\n", avg, var);
  return 0;
}

// Returns the variance of the per-step means, not its root. Each call overwrites the active tables
// and the means with those of the candidate, so a caller trying several must rebuild the tables
// afterwards. A candidate of 3000 in a range of 15000 mm is 600 units per step.
float _calibrationCalcDRNUStd(int candidate_tenth_mm, int slot) {
  const float step_lsb =
      static_cast<float>(candidate_tenth_mm * 30000.0 / 10 / vxtof::drnu_range16());
  build_tables(slot, step_lsb);
  float avg = 0, var = 0;
  mean_stats(&avg, &var);
  VX_DBG("drnu_avr: avg = %.2f, std^2=%.2f\n", avg, var);
  return var;
}

// Finds the step length whose per-step means vary least, first coarsely and then in tenths of a
// millimetre around the best. Returns 1 after storing the length and writing the files, or 0 with
// the step length left as it was.
int calibrationAutoRenew(void) {
  calibrationLoadTemperatureDRNU();
  const int slot = active_slot();
  const int n = pixels();
  const uint16_t* img = images_of(slot);
  if (img && n > 0) calibrationSetOffsetDRNU(static_cast<int32_t>(image_sum(img, n) / n));
  float min = 1e9f;
  int best = -1;
  for (int c = kCoarseFirst; c <= kCoarseLast; c += kCoarseStep) {
    float v = _calibrationCalcDRNUStd(c, slot);
    if (v < min) {
      min = v;
      best = c;
    }
  }
  // The tables follow the step length in force, not the last candidate the search tried.
  const auto settle = [&] {
    build_tables(slot, calibrateGetStepCalMM() * 30000 / vxtof::drnu_range16());
  };
  // A minimum at either end may really lie outside the range, so it is rejected. This also covers
  // a missing image store: every candidate then yields the same variance, the strict comparison
  // keeps the first one, and that is the lower end.
  if (best < 0 || best == kCoarseFirst || best == kCoarseLast) {
    VX_WRN(" cannot find best step between %d ~ %d\n", kCoarseFirst, kCoarseLast);
    settle();
    return 0;
  }
  VX_INF("best step (coarse search) : %d, std = %.2f\n", best, min);
  const int center = best;
  // The coarse minimum carries over, so the center stays the best unless a neighbour is strictly
  // lower. A center of 2760 tries 2741 to 2779.
  for (int c = center - kFineHalf; c <= center + kFineHalf; ++c) {
    float v = _calibrationCalcDRNUStd(c, slot);
    if (v < min) {
      min = v;
      best = c;
    }
  }
  VX_INF("best step (fine search) : %d, std = %.2f\n", best, min);
  calibrateSetStepCalMM(best / 10.0);
  settle();
  calibrationSaveDRNU_LUT();
  return 1;
}

// Returns -1 only when the text header cannot be created. A parameter file that cannot be opened
// is logged, and the result is still 0.
int calibrationSaveDRNU_LUT(void) {
  const int32_t offset = calibrationGetOffsetDRNU(), temp_cal = calibrateGetTempCalib();
  const int32_t ib_temp_cal = calibrateGetIbTempCalib();
  const double step_mm = calibrateGetStepCalMM();
  const std::string header = vxtof::prefixed_path(vxtof::drnu_file_name("drnu_", "csv"));
  File h(vxtof::fopen_replace(header.c_str()));
  if (!h.f) return -1;
  VX_INF("%s\n", header.c_str());
  std::fprintf(h.f, "%d\n%d\n%2.4f\n%d\n", offset, temp_cal, step_mm, ib_temp_cal);
  const std::string param = vxtof::prefixed_path(vxtof::drnu_param_file_name());
  File bin(vxtof::fopen_replace(param.c_str()));
  if (!bin.f) {
    VX_ERR("%s open failed\n", param.c_str());
    return 0;
  }
  // The field order and widths are the file format: 4 + 4 + 8 + 4 = 20 bytes, the length
  // _construct_calib_param_pk() copies into the record.
  put_le<int32_t>(bin.f, offset);
  put_le<int32_t>(bin.f, temp_cal);
  put_le<double>(bin.f, step_mm);
  VX_INF("save ib temperature:%d\n", ib_temp_cal);
  put_le<int32_t>(bin.f, ib_temp_cal);
  bin.close();
  h.close();
  if (is_epc635()) {
    // A dump that cannot be created is skipped.
    calibrationSaveDRNU_LUT_TestXY(vxtof::prefixed_path(dump_name("xy")).c_str());
    calibrationSaveDRNU_LUT_TestYX(vxtof::prefixed_path(dump_name("yx")).c_str());
  }
  return 0;
}

int calibrationSaveDRNU_LUT_TestXY(const char* path) { return path ? save_dump(path, true) : -1; }
int calibrationSaveDRNU_LUT_TestYX(const char* path) { return path ? save_dump(path, false) : -1; }

int calibrationSaveDistanceImages(void) {
  const std::string name = vxtof::prefixed_path(vxtof::drnu_file_name("images_drnu_", "bin"));
  File f(vxtof::fopen_replace(name.c_str()));
  if (!f.f) return -1;
  VX_DBG("%s\n", name.c_str());
  const uint16_t* img = images_of(active_slot());
  // The images of all steps lie back to back in the store, so one write of this many values covers
  // them.
  const size_t count = size_t(pixels()) * num_distances();
  if (img) {
    if constexpr (std::endian::native == std::endian::little) {
      std::fwrite(img, sizeof(uint16_t), count, f.f);
    } else {
      for (size_t i = 0; i < count; ++i) put_le<uint16_t>(f.f, img[i]);
    }
  }
  f.close();
  calibrationSaveDistanceImagesTXT();
  return 0;
}

int calibrationSaveDistanceImagesTXT(void) {
  const std::string name = vxtof::prefixed_path(vxtof::drnu_file_name("images_drnu_", "csv"));
  File f(vxtof::fopen_replace(name.c_str()));
  if (!f.f) return -1;
  VX_DBG("%s\n", name.c_str());
  const uint16_t* img = images_of(active_slot());
  const int w = calibrateGetWidth(), h = calibrateGetHeight(), n = pixels();
  if (img && n > 0) {
    // Each step is a block of h text lines, followed by an empty line.
    for (int l = 0; l < num_distances(); ++l) {
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) std::fprintf(f.f, "%d ", img[size_t(l) * n + r * w + c]);
        std::fputc('\n', f.f);
      }
      std::fputc('\n', f.f);
    }
  }
  return 0;
}

int calibrationSaveTemperatureDRNU(void) {
  const std::string chip = vxtof::prefixed_path(vxtof::drnu_file_name("temperature_drnu_", "csv"));
  const std::string ib = vxtof::prefixed_path(vxtof::drnu_file_name("ibtemperature_drnu_", "csv"));
  VX_INF("%s\n", chip.c_str());
  VX_INF("%s\n", ib.c_str());
  File fc(vxtof::fopen_replace(chip.c_str()));
  File fi(vxtof::fopen_replace(ib.c_str()));
  // Both files must be open before anything is written, so neither list is filled without the
  // other.
  if (!fc.f || !fi.f) return -1;
  for (int i = 0; i < num_distances(); ++i) {
    std::fprintf(fc.f, "%d\n", g_drnu.temperature[i]);
    std::fprintf(fi.f, "%d\n", g_drnu.ibTemperature[i]);
  }
  return 0;
}

// Reads one temperature per line into the context's array and sets the calibration temperature to
// their mean. Without the file it returns null and changes nothing. The returned array belongs to
// the context and must not be freed.
int16_t* calibrationLoadTemperatureDRNU(void) {
  const std::string name = vxtof::data_file_path(vxtof::drnu_file_name("temperature_drnu_", "csv"));
  File f(vxtof::open_regular_read(name.c_str()));
  if (!f.f) {
    VX_DBG("Can not open %s file\n", name.c_str());
    return nullptr;
  }
  VX_DBG("%s\n", name.c_str());
  int32_t temp_sum = 0;
  char* line = nullptr;
  size_t cap = 0;
  const int d = num_distances();
  for (int i = 0; i < d; ++i) {
    // A list shorter than the number of steps leaves the remaining entries at their earlier
    // values.
    if (vx_getline(&line, &cap, f.f) < 0) continue;
    line[std::strcspn(line, "\n")] = '\0';
    g_drnu.temperature[i] = static_cast<int16_t>(helperStringToInteger(line));
    temp_sum += g_drnu.temperature[i];
  }
  // The line buffer is reused by every read and released once here, also when no line could be
  // read.
  std::free(line);
  calibrateSetTempCalib(d > 0 ? temp_sum / d : temp_sum);
  VX_DBG("gTempCal= %d\n", calibrateGetTempCalib());
  return g_drnu.temperature;
}

// Only logs a comparison and sets nothing. It converts the step length back to a delay, removes
// the temperature part and expresses the rest as a register code: 275.925 mm at a reading of 370
// gives 1.8395 - 0.0395 = 1.8 ns, code 128.
void calibrationTestStep(void) {
  const int dev = configGetDeviceAddress();
  const uint8_t code = vxtof::reg_read(dev, 0xE9);
  const double step_mm = calibrateGetStepCalMM();
  const double f = freq_i16();
  const double step_lsb = 30000 * step_mm * f / c2();
  const double delay =
      step_lsb / (450000 / (c2() / (10 * f))) - (calibrateGetTempCalib() - 270) * 0.00395 / 10;
  VX_INF(
      "orgDelCal= %d  newDelCal= %d  delayCalOrg= %2.4f  delayCalNew= %2.4f  gStepCalMM= %2.4f  "
      "stepLSB= %2.4f\n",
      code, static_cast<int>(vxtof::to_i64((delay - 1.8) / 0.003 + 128)),
      (code - 128) * 0.003 + 1.8, delay, step_mm, step_lsb);
}

void _construct_calib_param_pk(void) {
  const std::string record = vxtof::prefixed_path(vxtof::drnu_record_file_name());
  VX_INF("Fname:%s\n", record.c_str());
  const std::string param = vxtof::data_file_path(vxtof::drnu_param_file_name());
  File fp(vxtof::open_regular_read(param.c_str()));
  if (!fp.f) {
    VX_ERR("open param failed\n");
    return;
  }
  // Opened after the parameter file, so a missing parameter file leaves an existing record alone.
  File out(vxtof::fopen_replace(record.c_str()));
  if (!out.f) return;
  // The slot 1 images: the "_10." name whatever the frequency is now.
  char images[96];
  std::snprintf(images, sizeof(images), "%s_images_drnu_W%03i_C%03i_10.bin",
                is_epc635() ? "epc635" : "mdl_ex", configGetWaferID(), configGetChipID());
  File fi(vxtof::open_regular_read(vxtof::data_file_path(images).c_str()));
  unsigned char buf[4096];
  size_t n = std::fread(buf, 1, 20, fp.f);
  if (n == 0) return;
  std::fwrite(buf, 1, n, out.f);
  // Without the image file the record ends after the parameters.
  if (!fi.f) return;
  while ((n = std::fread(buf, 1, sizeof(buf), fi.f)) > 0) std::fwrite(buf, 1, n, out.f);
}

// A positive argument is the step length in tenths of a millimetre, 0 keeps the length in force,
// and a negative one runs the search first and then takes the length in force. The returned report
// lies in the context's state and is overwritten by the next call.
vx_drnu_report_t* calibrateRenewDRNU(int step_tenth_mm) {
  int s = step_tenth_mm;
  if (s < 0) calibrationAutoRenew();
  if (s <= 0) s = static_cast<int>(vxtof::to_i64(10 * calibrateGetStepCalMM()));
  calibrationLoadDistanceImages(active_slot());
  calibrationDRNU_FromFile(s);
  calibrationLoadTemperatureDRNU();
  fill_report();
  calibrationTestStep();
  _construct_calib_param_pk();
  return &g_drnu.report;
}

// Derives the means from the tables in force instead of recomputing the tables from images. The
// temperature list is read again, which also sets the calibration temperature when the file
// exists.
vx_drnu_report_t* calibrateShowDRNU(void) {
  const int n = pixels();
  const int w = std::min(calibrateGetWidth(), kLutPitch),
            h = std::min(calibrateGetHeight(), kLutRows);
  for (int l = 0; l < num_distances() && n > 0; ++l) {
    int64_t sum = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) sum += lut_at(l, r, c);
    g_drnu.mean[l] = static_cast<int16_t>(sum / n);
  }
  calibrationLoadTemperatureDRNU();
  fill_report();
  return &g_drnu.report;
}

double calibrationGetDelayCal(void) { return g_drnu.delayCal; }
int16_t* calibrationGetIbTemperatureDRNU(void) { return g_drnu.ibTemperature; }

}  // extern "C"
