// Calibration data of the bound chip: the DRNU parameter file, the lookup tables and distance
// images in two slots (frequency index 1 and the rest), the phase offsets and the constants of the
// corrections, and the line reader of the file loaders.
#include "epc/calib_data.h"

#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_i2c.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/fileio.h"
#include "base/log.h"
#include "epc/context.h"

namespace {

// Upper bound for one slot's table and one slot's images. Every load checks against it, because
// width, height and distance count come from setters and file sizes.
constexpr size_t kSlotValues = size_t{VX_CALIB_MAX_DISTANCES} * VX_CALIB_MAX_PIXELS;
constexpr int kLutRows = 252;
constexpr int kLutPitch = 328;

// The blocks come from calloc, so they must go back through free; the default deleter would call
// delete[] on them.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Block = std::unique_ptr<T[], FreeDeleter>;

// calloc leaves untouched pages unmapped, so the large tables cost memory only once loaded.
template <typename T>
Block<T> zero_block(size_t n) {
  return Block<T>(static_cast<T*>(std::calloc(n, sizeof(T))));
}

// One set of parameters belongs to each slot's table. The file loaders let only finite values into
// stepCalMM.
struct SlotParams {
  int32_t offsetDRNU = 0;
  int32_t tempCal = 0;
  double stepCalMM = 0;
  int32_t tempCalIb = 0;
};

// Used whole when the parameter file is missing, and field by field when it is short. 341 is not
// tempCal + 100 (461); that rule applies only when the file itself supplied a tempCal.
constexpr SlotParams kBuiltInParams{8364, 361, 298.2, 341};

// The slots hold what the files gave; working_lut and current are the copies for one frequency,
// refreshed by apply_slot. Width, height and numDistances describe how the packed blocks are laid
// out, so they must be set before a load and not changed while its data is in use.
struct CalibState {
  int32_t width = 0, height = 0;
  int32_t numDistances = 0;
  Block<int32_t> lut[2];       // per slot: numDistances tables of height x width, packed
  Block<int32_t> working_lut;  // [50][252][328]
  SlotParams slot[2];
  SlotParams current;
  Block<uint16_t> images[2];  // per slot: numDistances images of height x width, packed
  // Packed like the images: only the first width x height entries are written by a load.
  uint16_t imagesMin[2][VX_CALIB_MAX_PIXELS] = {};
  uint16_t imagesMax[2][VX_CALIB_MAX_PIXELS] = {};
  // Phases count 30000 steps per unambiguous range. apply_slot recomputes the default; offsetPhase
  // follows it only on a frequency update or through calibrationEnableDefaultOffset.
  int32_t defaultOffsetPhase = 0;
  int32_t offsetPhase = 0;
  int32_t defaultOffsetEnabled = 1;
  double speedOfLightDiv2 = 149896229.0;
  double tempCoef635 = 1.56131, tempCoef = 1.4;
  double ibTempCoef635 = 1.56131, ibTempCoef = 1.29;
  int32_t drnuAverage = 25, drnuDelay = 200000, drnuDiffTemp = 7;
  // The usable area: 328 - 8 columns and 252 - 12 rows, the same margins the two setters subtract.
  uint16_t colsMax = 320, rowsMax = 240;
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_cal (vxtof::epc_state<CalibState, vxtof::EpcSlot::calib_data>())

bool is_epc635(int part_type) { return part_type == 4 || part_type == 5; }

// Evaluated on every call, so the image getters switch slot as soon as the frequency mode changes,
// while the working table and current parameters wait for apply_slot.
int active_slot() { return configGetModFreqMode() == 1 ? 1 : 0; }

// Saturating double to int conversion (the C conversion is undefined out of range).
int32_t trunc_i32(double v) {
  // NaN fails both range comparisons below, so it has to be caught first.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Same signed 16-bit view as in max_distance_cm: 24000 stays, 40000 becomes -25536.
int16_t freq_i16() { return static_cast<int16_t>(configGetModulationFrequency()); }

// Wafer 12, chip 34 and the kind "drnu_" give for instance epc635_drnu_W012_C034_20.csv. Longer
// IDs widen the name, and snprintf cuts it at size.
void base_name(char* buf, size_t size, const char* kind, const char* suffix) {
  const char* chip = is_epc635(configGetPartType()) ? "epc635" : "mdl_ex";
  std::snprintf(buf, size, "%s_%sW%03i_C%03i%s", chip, kind, configGetWaferID(), configGetChipID(),
                suffix);
}

std::string image_path(int slot) {
  char name[64];
  calibrationGetDistanceImagesName(name, slot);
  return vxtof::data_file_path(name);
}

// Copies the slot into the working table and the current parameters; returns the print result.
int apply_slot(const char* fn, int slot, bool print_it, int level, bool set_current_offset) {
  int w = g_cal.width, h = g_cal.height;
  // Without a loaded table or with a geometry that does not fit, the working table keeps its
  // content, but the parameters and offset below still switch.
  if (g_cal.lut[slot] && w > 0 && h > 0 && size_t(w) * size_t(h) <= VX_CALIB_MAX_PIXELS) {
    if (!g_cal.working_lut) g_cal.working_lut = zero_block<int32_t>(kSlotValues);
    int d_count = std::clamp(g_cal.numDistances, 0, int{VX_CALIB_MAX_DISTANCES});
    // The product test alone does not bound each side: 400 x 200 has fewer pixels than 328 x 252,
    // yet its rows are longer than the pitch.
    int rows = std::min(h, kLutRows);
    int cols = std::min(w, kLutPitch);
    for (int d = 0; d < d_count; ++d) {
      for (int r = 0; r < rows; ++r) {
        // The slot is packed with its own width, the working table has a fixed pitch. At width
        // 320, row 1 is read from index 320 and written to index 328.
        const int32_t* src = &g_cal.lut[slot][(size_t(d) * h + r) * w];
        int32_t* dst = &g_cal.working_lut[size_t(d) * VX_CALIB_MAX_PIXELS + size_t(r) * kLutPitch];
        std::memcpy(dst, src, size_t(cols) * sizeof(int32_t));
      }
    }
  }
  g_cal.current = g_cal.slot[slot];
  uint16_t max_cm = vxtof::max_distance_cm(g_cal.speedOfLightDiv2, configGetModulationFrequency());
  int result = 0;
  // Leaving here keeps box_lsb from dividing by zero. The current parameters have already changed;
  // only the two offsets stay.
  if (max_cm == 0) {
    vx_log(VX_LOG_DBG, "DBG", "[%s] no distance range at %d kHz, offset kept\n", fn,
           configGetModulationFrequency());
    return 0;
  }
  double box = vxtof::box_lsb(max_cm);
  int32_t offset = vxtof::new_offset_lsb(max_cm, g_cal.current.offsetDRNU);
  if (print_it) {
    result = print(1, level,
                   "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = "
                   "%2.4f\n",
                   g_cal.current.offsetDRNU, max_cm, box, offset, g_cal.current.stepCalMM);
  }
  // At 24000 kHz the range is 624 cm, so the box is 885000 / 624 = 1418.27; with offsetDRNU 8364
  // the offset becomes trunc(-6945.73) = -6945.
  g_cal.defaultOffsetPhase = offset;
  if (set_current_offset) g_cal.offsetPhase = offset;
  return result;
}

// The files are little-endian whatever the host is.
template <typename T>
bool read_field(FILE* f, T* out) {
  unsigned char b[sizeof(T)];
  // A short read leaves *out untouched, which is how load_param_file keeps built-in values for
  // missing fields.
  if (std::fread(b, 1, sizeof(T), f) != sizeof(T)) return false;
  if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
  std::memcpy(out, b, sizeof(T));
  return true;
}

// The parameter file: offsetDRNU, tempCal, stepCalMM, tempCalIb (optional, tempCal + 100).
void load_param_file(const char* fn) {
  char name[64];
  // There is one parameter file for both slots, and it carries the slot 1 name. The table files
  // may then override the values per slot.
  calibrationGetParamName(name, 1);
  const std::string path = vxtof::data_file_path(name);
  FILE* f = vxtof::open_regular_read(path.c_str());
  if (!f) {
    vx_log(VX_LOG_DBG, "DBG", "[%s] %s not found, built-in DRNU parameters\n", fn, path.c_str());
    g_cal.slot[0] = g_cal.slot[1] = kBuiltInParams;
    return;
  }
  SlotParams p = kBuiltInParams;
  bool have_temp = false;
  // Reading stops at the first missing field. have_temp records whether tempCal came from the
  // file, which decides the fallback for tempCalIb. A 12-byte file with tempCal 300 keeps
  // stepCalMM 298.2 and ends up with tempCalIb 400.
  bool whole = read_field(f, &p.offsetDRNU) && (have_temp = read_field(f, &p.tempCal)) &&
               read_field(f, &p.stepCalMM);
  if (!whole) {
    vx_log(VX_LOG_DBG, "DBG",
           "[%s] %s is shorter than 16 bytes, missing fields keep their built-in values\n", fn,
           name);
  }
  if (!read_field(f, &p.tempCalIb)) {
    // A garbage tempCal at the top of the range must not overflow the derived value.
    const int64_t derived = int64_t{p.tempCal} + 100;
    p.tempCalIb = have_temp ? static_cast<int32_t>(std::min<int64_t>(derived, INT32_MAX))
                            : kBuiltInParams.tempCalIb;
  }
  std::fclose(f);
  if (!std::isfinite(p.stepCalMM)) {
    // A step that is no number would make every corrected pixel invalid.
    vx_log(VX_LOG_WRN, "WRN",
           "[%s] %s: stepCalMM is not a finite number, built-in parameters kept\n", fn, name);
    // The whole set is dropped, not just the step, so file values and built-in ones are not mixed
    // here.
    p = kBuiltInParams;
  }
  g_cal.slot[0] = g_cal.slot[1] = p;
  vx_log(VX_LOG_DBG, "DBG", "[%s] gOffsetDRNU_Temp0:%d\n", fn, p.offsetDRNU);
  vx_log(VX_LOG_DBG, "DBG", "[%s] gTempCal0:%d\n", fn, p.tempCal);
  vx_log(VX_LOG_DBG, "DBG", "[%s] gTempCalIb0:%d\n", fn, p.tempCalIb);
  vx_log(VX_LOG_DBG, "DBG", "[%s] gStepCalMM0:%2.4f\n", fn, p.stepCalMM);
}

// Owns the buffer that vx_getline allocates and may move while growing; data and cap must stay a
// pair.
struct LineBuffer {
  char* data = nullptr;
  size_t cap = 0;
  ~LineBuffer() { std::free(data); }
};

// Closes the stream on every return path. Copying is disabled because two owners would close the
// same stream twice.
struct File {
  FILE* f;
  explicit File(FILE* file) : f(file) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// One lookup table file into a slot; false when it cannot be opened.
bool load_lut_file(const char* fn, int slot, const char* name) {
  File file(vxtof::open_regular_read(name));
  if (!file.f) {
    vx_log(VX_LOG_DBG, "DBG", "[%s] Can not open %s file\n", fn, name);
    return false;
  }
  vx_log(VX_LOG_DBG, "DBG", "[%s] %s\n", fn, name);
  SlotParams& p = g_cal.slot[slot];
  LineBuffer line;
  // The first four lines hold one parameter each, ahead of the table rows. If the file ends early,
  // the remaining fields keep what load_param_file put into the slot.
  for (int i = 0; i < 4; ++i) {
    if (vx_getline(&line.data, &line.cap, file.f) < 0) break;
    switch (i) {
      case 0:
        p.offsetDRNU = helperStringToInteger(line.data);
        break;
      case 1:
        p.tempCal = helperStringToInteger(line.data);
        break;
      case 2: {
        // Unlike in the parameter file, a bad step here falls back alone; the other header values
        // are still taken.
        const double step = helperStringToDouble(line.data);
        if (std::isfinite(step)) {
          p.stepCalMM = step;
        } else {
          vx_log(VX_LOG_WRN, "WRN", "[%s] %s: stepCalMM is not a finite number, %.4f kept\n", fn,
                 name, p.stepCalMM);
        }
        break;
      }
      default:
        p.tempCalIb = helperStringToInteger(line.data);
        break;
    }
  }
  if (!g_cal.lut[slot]) g_cal.lut[slot] = zero_block<int32_t>(kSlotValues);
  int32_t* out = g_cal.lut[slot].get();
  size_t pos = 0;
  // The expected size comes from the state, not from the file: 30 distances of 240 rows make 7200
  // lines. With a zero count or height only the header is read.
  long lines = long{std::max(g_cal.numDistances, 0)} * std::max(g_cal.height, 0);
  int width = std::max(g_cal.width, 0);
  for (long l = 0; l < lines; ++l) {
    // A missing line is only logged and the function still returns true; the table entries not
    // reached keep their previous content.
    if (vx_getline(&line.data, &line.cap, file.f) < 0) {
      vx_log(VX_LOG_DBG, "DBG", "[%s] error calibrationLoadDRNU_LUT\n", fn);
      continue;
    }
    // A short line shifts the following values forward; the slot's end is a hard limit.
    int on_line = 0;
    char* save = nullptr;
    // Values are separated by blanks or tabs, and runs of them count as one separator. Tokens
    // beyond the width are ignored.
    for (char* tok = strtok_r(line.data, " \t\r\n", &save); tok && on_line < width;
         tok = strtok_r(nullptr, " \t\r\n", &save)) {
      if (pos < kSlotValues) out[pos++] = helperStringToInteger(tok);
      ++on_line;
    }
  }
  return true;
}

}  // namespace

namespace vxtof {

uint16_t max_distance_cm(double speed_div2, int freq_khz) {
  // m/s divided by kHz x 1000 gives metres, times 100 gives cm, hence the factor 10: 149896229 /
  // 240000 = 624.57, returned as 624.
  double v = speed_div2 / (static_cast<int16_t>(freq_khz) * 10.0);
  // The negated test also catches NaN and negative frequencies; a frequency of 0 gives infinity,
  // which the upper limit catches.
  if (!(v >= 0) || v >= 65536.0) return 0;
  return static_cast<uint16_t>(v);
}

// 29.5 cm x 30000 steps per range = 885000. max_cm must not be 0.
double box_lsb(uint16_t max_cm) { return 885000.0 / max_cm; }

int32_t new_offset_lsb(uint16_t max_cm, int32_t offset_drnu) {
  return trunc_i32(box_lsb(max_cm) - offset_drnu);
}

// Also frees the tables and images, so pointers obtained from the getters and store functions must
// not be used afterwards.
void calib_data_reset() { g_cal = CalibState{}; }

}  // namespace vxtof

extern "C" {

// buf needs room for 40 bytes, or may be null to skip the name. Any slot other than 1 gets the _20
// name.
int calibrationGetDistanceImagesName(char* buf, int slot) {
  if (buf) base_name(buf, 40, "images_drnu_", slot == 1 ? "_10.bin" : "_20.bin");
  return slot;
}

int calibrationGetParamName(char* buf, int slot) {
  if (buf) base_name(buf, 40, "drnu_param_", slot == 1 ? "_10.bin" : "_20.bin");
  return slot;
}

// The parameter file goes first because the table headers overwrite its values slot by slot. The
// first apply_slot makes those parameters current even if a table is missing; the second publishes
// the loaded tables. A failure on slot 0 returns before slot 1 is tried. Only the default offset
// changes, not offsetPhase.
int calibrationLoadDRNU_LUT(void) {
  load_param_file(__func__);
  apply_slot(__func__, active_slot(), false, 0, false);
  for (int slot = 0; slot < 2; ++slot) {
    char name[64];
    base_name(name, sizeof(name), "drnu_", slot == 1 ? "_10.csv" : "_20.csv");
    if (!load_lut_file(__func__, slot, vxtof::data_file_path(name).c_str())) return -1;
  }
  VX_DBG("FILE LOAD OK\n");
  apply_slot(__func__, active_slot(), true, 2, false);
  return 0;
}

int calibrationLoadDistanceImages(int slot) {
  if (slot != 0 && slot != 1) return -1;
  std::string path = image_path(slot);
  int64_t size = file_size(path.c_str());
  size_t pixels = size_t(std::max(g_cal.width, 0)) * size_t(std::max(g_cal.height, 0));
  // The count is set even though the load fails afterwards, so a following calibrationLoadDRNU_LUT
  // reads tables for 30 distances.
  if (size <= 0) {
    g_cal.numDistances = 30;
  } else if (pixels > 0) {
    // Two bytes per pixel: at 320 x 240 an image takes 153600 bytes, so a file of 4608000 bytes
    // holds 30. A trailing partial image is ignored.
    g_cal.numDistances =
        static_cast<int32_t>(std::min<int64_t>(size / int64_t(pixels * 2), VX_CALIB_MAX_DISTANCES));
  }
  File file(vxtof::open_regular_read(path.c_str()));
  if (!file.f) {
    VX_DBG("Can not open %s file\n", path.c_str());
    return -1;
  }
  VX_DBG("%s\n", path.c_str());
  // An image size that does not fit a slot, or a file without one whole image, loads nothing.
  size_t count = size_t(std::max(g_cal.numDistances, 0)) * pixels;
  if (pixels == 0 || pixels > VX_CALIB_MAX_PIXELS || count == 0 || count > kSlotValues) {
    VX_ERR("Loading failed\n");
    return -1;
  }
  // Read into a fresh block so that a short file leaves the loaded images as they were.
  Block<uint16_t> fresh = zero_block<uint16_t>(kSlotValues);
  if (!fresh || std::fread(fresh.get(), sizeof(uint16_t), count, file.f) != count) {
    VX_ERR("Loading failed\n");
    return -1;
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i)
      fresh[i] = static_cast<uint16_t>(fresh[i] >> 8 | fresh[i] << 8);
  }
  // Replaces and frees the slot's previous block, which ends pointers handed out earlier by
  // calibrationGetDistImages.
  g_cal.images[slot] = std::move(fresh);
  uint16_t* mn = g_cal.imagesMin[slot];
  uint16_t* mx = g_cal.imagesMax[slot];
  // Opposite extremes as start values, so the first image sets both.
  std::fill(mn, mn + pixels, uint16_t{0xFFFF});
  std::fill(mx, mx + pixels, uint16_t{0});
  const uint16_t* img = g_cal.images[slot].get();
  for (int d = 0; d < g_cal.numDistances; ++d, img += pixels) {
    for (size_t i = 0; i < pixels; ++i) {
      mn[i] = std::min(mn[i], img[i]);
      mx[i] = std::max(mx[i], img[i]);
    }
  }
  return 0;
}

int calibrationDataFileCheck(int slot) {
  std::string path = image_path(slot);
  File file(vxtof::open_regular_read(path.c_str()));
  if (!file.f) {
    VX_DBG("Can not open %s file\n", path.c_str());
    return -1;
  }
  VX_DBG("Find %s\n", path.c_str());
  return 0;
}

// With DRNU disabled nothing changes. Otherwise the slot's values replace those from the
// current-parameter setters, and offsetPhase is overwritten too unless the frequency gives no
// range. The return value is that of print, not a status.
int calibrationUpdateFrequency(void) {
  if (calculationGetEnableDRNU() == 0) return 0;
  return apply_slot(__func__, active_slot(), true, 1, true);
}

int calibrationGetActiveSlot(void) { return active_slot(); }

int32_t calibrateGetDRNULutPixel(int distance, int row, int col) {
  if (!g_cal.working_lut || distance < 0 || distance >= VX_CALIB_MAX_DISTANCES || row < 0 ||
      row >= kLutRows || col < 0 || col >= kLutPitch) {
    return 0;
  }
  // Rows are 328 apart whatever width was loaded, so col and row need no knowledge of the
  // calibration's geometry.
  return g_cal.working_lut[size_t(distance) * VX_CALIB_MAX_PIXELS + size_t(row) * kLutPitch + col];
}

// The index runs through the packed images: (distance x height + row) x width + col.
uint16_t calibrateGetDistImagePixel(uint32_t index) {
  const Block<uint16_t>& img = g_cal.images[active_slot()];
  if (!img || index >= kSlotValues) return 0;
  return img[index];
}

const uint16_t* calibrationGetDistImages(void) { return g_cal.images[active_slot()].get(); }

const uint16_t* calibrationGetDistImagesDRNUMin(int slot) {
  return slot == 0 || slot == 1 ? g_cal.imagesMin[slot] : nullptr;
}

const uint16_t* calibrationGetDistImagesDRNUMax(int slot) {
  return slot == 0 || slot == 1 ? g_cal.imagesMax[slot] : nullptr;
}

int calibrationGetOffsetDRNU(void) { return g_cal.current.offsetDRNU; }
int calibrateGetTempCalib(void) { return g_cal.current.tempCal; }
int calibrateGetIbTempCalib(void) { return g_cal.current.tempCalIb; }
double calibrateGetStepCalMM(void) { return g_cal.current.stepCalMM; }

// Only the current copy changes: the slots keep what the files held, so a later frequency change
// or start-up brings the stored calibration back.
void calibrationSetOffsetDRNU(int offset) { g_cal.current.offsetDRNU = offset; }
void calibrateSetTempCalib(int tenths) { g_cal.current.tempCal = tenths; }
void calibrateSetIbTempCalib(int tenths) { g_cal.current.tempCalIb = tenths; }
void calibrateSetStepCalMM(double mm) { g_cal.current.stepCalMM = mm; }

// Allocates a zeroed block for the active slot on first use. Writing through the pointer does not
// update the minimum and maximum images.
uint16_t* calibrationGetDistImagesStore(void) {
  Block<uint16_t>& img = g_cal.images[active_slot()];
  if (!img) img = zero_block<uint16_t>(kSlotValues);
  return img.get();
}

// This is the working table, not a slot: the next apply_slot with a loaded table overwrites what
// the caller stored.
int32_t* calibrationGetDRNULutStore(void) {
  if (!g_cal.working_lut) g_cal.working_lut = zero_block<int32_t>(kSlotValues);
  return g_cal.working_lut.get();
}

int calibrationSetOffset(int offset_cm) {
  double range_cm = g_cal.speedOfLightDiv2 / freq_i16() / 10.0;
  // At 24000 kHz the range is 624.57 cm, not cut to whole cm here, so 10 cm gives trunc(300000 /
  // 624.57) = 480.
  g_cal.offsetPhase = trunc_i32(offset_cm * 30000.0 / range_cm);
  return g_cal.offsetPhase;
}

int calibrationGetOffset(void) {
  // Works from the default phase, not the current one, and truncates: a default of 480 at 24000
  // kHz is 9.99 cm and returns 9.
  return trunc_i32(g_cal.defaultOffsetPhase / 30000.0 * g_cal.speedOfLightDiv2 / freq_i16() / 10.0);
}

int calibrationSetOffsetPhase(int phase) { return g_cal.offsetPhase = phase; }
int calibrationGetOffsetPhase(void) { return g_cal.offsetPhase; }
int calibrationSetDefaultOffsetPhase(int phase) { return g_cal.defaultOffsetPhase = phase; }
int calibrationGetDefaultOffsetPhase(void) { return g_cal.defaultOffsetPhase; }

// Switching on overwrites the current phase with the default; switching off clears only the flag
// and leaves the phase in effect.
int calibrationEnableDefaultOffset(int on) {
  if (on) {
    g_cal.offsetPhase = g_cal.defaultOffsetPhase;
    g_cal.defaultOffsetEnabled = 1;
  } else {
    g_cal.defaultOffsetEnabled = 0;
  }
  return g_cal.defaultOffsetEnabled;
}

int calibrationIsDefaultEnabled(void) { return g_cal.defaultOffsetEnabled; }
int calibrateGetoffsetPhaseDefaultFPN(void) { return 0; }

void calibrateSetTempCoef(double coef, int part_type) {
  (is_epc635(part_type) ? g_cal.tempCoef635 : g_cal.tempCoef) = coef;
}
double calibrateGetTempCoef(int part_type) {
  return is_epc635(part_type) ? g_cal.tempCoef635 : g_cal.tempCoef;
}
void calibrateSetIbTempCoef(double coef, int part_type) {
  (is_epc635(part_type) ? g_cal.ibTempCoef635 : g_cal.ibTempCoef) = coef;
}
double calibrateGetIbTempCoef(int part_type) {
  return is_epc635(part_type) ? g_cal.ibTempCoef635 : g_cal.ibTempCoef;
}
void calibrateSetSpeedOfLightDiv2(double metres_per_second) {
  g_cal.speedOfLightDiv2 = metres_per_second;
}
double calibrateGetSpeedOfLightDiv2(void) { return g_cal.speedOfLightDiv2; }

void calibrateSetNumDistances(int n) { g_cal.numDistances = n; }
int calibrateGetNumDistances(void) { return g_cal.numDistances; }
void calibrateSetWidth(int width) { g_cal.width = width; }
int calibrateGetWidth(void) { return g_cal.width; }
void calibrateSetHeight(int height) { g_cal.height = height; }
int calibrateGetHeight(void) { return g_cal.height; }

void calibrateSetDRNUAverage(int frames) { g_cal.drnuAverage = frames; }
int calibrateGetDRNUAverage(void) { return g_cal.drnuAverage; }
void calibrateSetDRNUCalibrateDelay(int us) { g_cal.drnuDelay = us; }
int calibrateGetDRNUCalibrateDelay(void) { return g_cal.drnuDelay; }
void calibrateSetDRNUDiffTemp(int tenths) { g_cal.drnuDiffTemp = tenths; }
int calibrateGetDRNUDiffTemp(void) { return g_cal.drnuDiffTemp; }
// count must be at least 8 (12 for the rows below), since a smaller one wraps in 16 bits.
void calibrationSetNumberOfColumnsMax(int count) {
  g_cal.colsMax = static_cast<uint16_t>(count - 8);
}
void calibrationSetNumberOfRowsMax(int count) { g_cal.rowsMax = static_cast<uint16_t>(count - 12); }
uint16_t calibrationGetNumberOfColumnsMax(void) { return g_cal.colsMax; }
uint16_t calibrationGetNumberOfRowsMax(void) { return g_cal.rowsMax; }

// Returns the length including the delimiter, or -1 at the end of the file or on an error. The
// buffer belongs to the caller, who reuses it between calls and releases it with free.
int64_t vx_getdelim(char** line, size_t* capacity, int delim, FILE* file) {
  if (!line || !capacity || !file) {
    errno = EINVAL;
    return -1;
  }
  if (!*line) {
    *line = static_cast<char*>(std::malloc(128));
    if (!*line) {
      errno = ENOMEM;
      return -1;
    }
    *capacity = 128;
  }
  size_t len = 0;
  for (;;) {
    // Room for the next character and the terminator: with 128 bytes, length 126 still fits,
    // length 127 doubles the buffer to 256.
    if (*capacity < len + 2) {
      if (*capacity > 0x3FFFFFFF) {
        errno = EOVERFLOW;
        return -1;
      }
      size_t grown = *capacity ? *capacity * 2 : 128;
      // Kept in a separate pointer, since a failed realloc leaves the old block valid and the
      // caller still has to free it.
      char* p = static_cast<char*>(std::realloc(*line, grown));
      if (!p) {
        errno = ENOMEM;
        return -1;
      }
      *line = p;
      *capacity = grown;
    }
    int c = std::getc(file);
    if (c == EOF) {
      // A read error discards the partial line, while a last line without a delimiter is returned
      // as usual.
      if (std::ferror(file)) return -1;
      break;
    }
    (*line)[len++] = static_cast<char>(c);
    if (c == delim) break;
  }
  (*line)[len] = '\0';
  if (len == 0) return -1;
  return static_cast<int64_t>(len);
}

int64_t vx_getline(char** line, size_t* capacity, FILE* file) {
  return vx_getdelim(line, capacity, '\n', file);
}

// -1 stands for a file that cannot be opened or measured, which differs from 0 for an empty one.
int64_t file_size(const char* path) {
  if (!path) return -1;
  FILE* f = vxtof::open_regular_read(path);
  if (!f) return -1;
  int64_t size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  return size;
}

}  // extern "C"
