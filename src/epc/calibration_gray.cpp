// Grayscale calibration in two calls: the averaged gray image of a bright scene (kept in a
// temporary file between the calls), then the dark one, from which the per-pixel offsets and gains
// of the grayscale correction are computed, applied and written to the gain/offset file.
#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "epc/context.h"
#include "epc/correction.h"

namespace {

constexpr int kMaxPixels = 328 * 252;
constexpr int kImages = 100;
constexpr const char* kTempImage = "grayscale_temp_image.txt";

struct GrayState {
  int32_t bright[kMaxPixels] = {};
  int32_t dark[kMaxPixels] = {};
  double gain[kMaxPixels] = {};
  double offset[kMaxPixels] = {};
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_gray (vxtof::epc_state<GrayState, vxtof::EpcSlot::calibration_gray>())

struct Geometry {
  int cols;
  int rows;
  int n;  // limited to the tables
};

Geometry geometry() {
  Geometry g{pruGetNCols(), pruGetNRowsPerHalf() * pruGetNumberOfHalves(), 0};
  if (g.cols <= 0 || g.rows <= 0) {
    g.cols = g.rows = 0;
  } else {
    g.n = static_cast<int>(std::min<int64_t>(int64_t{g.cols} * g.rows, kMaxPixels));
  }
  return g;
}

std::string gain_offset_name() {
  int t = configGetPartType();
  char name[96];
  std::snprintf(name, sizeof(name), "grayscale%s_gain_offset_W%03i_C%03i.txt",
                t == 4 || t == 5 ? "635" : "660", configGetWaferID(), configGetChipID());
  return vxtof::prefixed_path(name);
}

struct File {
  FILE* f;
  explicit File(FILE* file) : f(file) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// Rows of cols values from table, each written with fmt, until the table's n values are out.
template <typename T>
void write_rows(FILE* f, const T* table, const Geometry& g, const char* fmt) {
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 0; c < g.cols; ++c) {
      int64_t i = int64_t{r} * g.cols + c;
      std::fprintf(f, fmt, i < g.n ? table[i] : T{});
    }
    std::fputc('\n', f);
  }
}

}  // namespace

extern "C" {

void calculationGrayscaleMean(int count, int32_t* table) {
  if (!table) return;
  // The mean divides by the count.
  if (count < 1) count = 1;
  const Geometry g = geometry();
  std::vector<int64_t> sums;
  try {
    sums.assign(size_t(g.n), 0);
  } catch (const std::bad_alloc&) {
    VX_ERR("Malloc error\n");
    return;
  }
  print(1, 2, "calculationGrayscaleMean: width= %d  height= %d\n", g.cols, g.rows);
  apiLoadConfig(0, configGetDeviceAddress());
  for (int k = 0; k < count; ++k) {
    uint16_t* img = nullptr;
    int s = calcBWSorted(&img);
    if (!img || s <= 0) continue;
    const int m = std::min(s, g.n);
    for (int i = 0; i < m; ++i) sums[i] += img[i];
  }
  for (int i = 0; i < g.n; ++i) table[i] = static_cast<int32_t>(sums[i] / count);
}

void calculationGrayscaleGainOffset(void) {
  const Geometry g = geometry();
  double d = 0;
  for (int i = 0; i < g.n; ++i) {
    g_gray.offset[i] = g_gray.dark[i] - 2048.0;
    if (i < 10)
      print(1, 2, "grayScaleOffset[%d]= %.4e    %d\n", i, g_gray.offset[i], g_gray.dark[i]);
    d += static_cast<double>(g_gray.bright[i]) - g_gray.dark[i];
  }
  const double avr = g.n > 0 ? d / g.n : 0.0;
  VX_DBG("avr = %f ", avr);
  for (int j = 0; j < g.n; ++j) {
    const double diff = static_cast<double>(g_gray.bright[j]) - g_gray.dark[j];
    g_gray.gain[j] = diff != 0 ? avr / diff : 1.0;
    if (j < 20) print(1, 2, "grayScaleGain[%d]= %.4e\n", j, g_gray.gain[j]);
  }
}

int calculateSaveGrayscaleImage(const int32_t* table) {
  const std::string temp = vxtof::prefixed_path(kTempImage);
  File f(vxtof::fopen_replace(temp));
  if (!f.f) {
    VX_DBG("Could not open %s file.\n", temp.c_str());
    return -1;
  }
  if (table) write_rows(f.f, table, geometry(), " %d");
  const bool ok = std::fclose(f.f) == 0;
  f.f = nullptr;
  return ok ? 0 : -1;
}

int calculateLoadGrayscaleImage(int32_t* table) {
  const std::string temp = vxtof::data_file_path(kTempImage);
  File f(vxtof::open_regular_read(temp));
  if (!f.f) {
    VX_DBG("Could not open %s file.\n", temp.c_str());
    return -1;
  }
  if (!table) return -1;
  const Geometry g = geometry();
  char* line = nullptr;
  size_t cap = 0;
  int pos = 0;
  int result = 0;
  for (int r = 0; r < g.rows; ++r) {
    if (vx_getline(&line, &cap, f.f) < 0) {
      result = -1;
      break;
    }
    int on_line = 0;
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \t\r\n", &save); tok && on_line < g.cols;
         tok = strtok_r(nullptr, " \t\r\n", &save)) {
      // The line's values follow the previous line's directly; the table's end is a hard limit.
      if (pos < g.n) table[pos++] = helperStringToInteger(tok);
      if (on_line < 10) print(1, 2, "%d\t", helperStringToInteger(tok));
      ++on_line;
    }
    print(1, 2, "\n");
  }
  std::free(line);
  return result;
}

int calculateSaveGrayscaleGainOffset(void) {
  const std::string name = gain_offset_name();
  File f(vxtof::fopen_replace(name));
  if (!f.f) {
    VX_DBG("Could not open %s file.\n", name.c_str());
    return -1;
  }
  VX_DBG("%s\n", name.c_str());
  const Geometry g = geometry();
  write_rows(f.f, g_gray.gain, g, " %.4e");
  write_rows(f.f, g_gray.offset, g, " %.4e");
  const bool ok = std::fclose(f.f) == 0;
  f.f = nullptr;
  if (!ok) VX_ERR("%s could not be written\n", name.c_str());
  return ok ? 0 : -1;
}

int calculationCalibrateGrayscale(int phase) {
  if (phase == 1) {
    VX_DBG("save bright averaged %d images\n", kImages);
    calculationGrayscaleMean(kImages, g_gray.bright);
    calculateSaveGrayscaleImage(g_gray.bright);
    return 0;
  }
  VX_DBG("save dark averaged %d images and calculate offset and gain\n", kImages);
  calculateLoadGrayscaleImage(g_gray.bright);
  calculationGrayscaleMean(kImages, g_gray.dark);
  calculationGrayscaleGainOffset();
  // The new tables take effect at once, at full precision; the file keeps them for later runs,
  // and a file that cannot be written leaves them in force for this one.
  vxtof::set_grayscale_tables(g_gray.gain, g_gray.offset, geometry().n);
  calculateSaveGrayscaleGainOffset();
  return 0;
}

int32_t* calculationGetGrayscaleBright(void) { return g_gray.bright; }
int32_t* calculationGetGrayscaleDark(void) { return g_gray.dark; }
const double* calculationGetGrayscaleGains(void) { return g_gray.gain; }
const double* calculationGetGrayscaleOffsets(void) { return g_gray.offset; }

}  // extern "C"
