// Bad-pixel search: one gray image in a short test readout without illumination, every pixel
// outside a narrow window around the dark level listed in the chip's list file, and the reader
// of that list.
#include <sys/stat.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_i2c.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "epc/i2c.h"

namespace {

constexpr const char* kDirectory = "calibration";
constexpr uint16_t kWindowLow = 2000;
constexpr uint16_t kWindowWidth = 96;

bool is_epc635() {
  int t = configGetPartType();
  return t == 4 || t == 5;
}

// The list's name below its directory; the directory sits below the path prefix.
std::string list_name() {
  char name[96];
  std::snprintf(name, sizeof(name), "%s/PT%02i_W%03i_C%03i_bad_pixels.txt", kDirectory,
                configGetPartType(), configGetWaferID(), configGetChipID());
  return name;
}

bool is_bad(uint16_t v) { return static_cast<uint16_t>(v - kWindowLow) > kWindowWidth; }

// The chip's registers as the search found them.
struct Saved {
  int mode = 0;
  uint8_t r22 = 0;
  uint8_t window[6] = {};
  uint8_t timing[4] = {};
  uint8_t r24 = 0;
};

void restore(int dev, const Saved& s) {
  vxtof::reg_write(dev, 0x24, s.r24);
  vxtof::reg_write_block(dev, 0xA0, 4, s.timing);
  if (is_epc635()) vxtof::reg_write(dev, 0x22, s.r22);
  if (s.mode == 1) apiLoadConfig(1, dev);
  apiSetROI(s.window[0] << 8 | s.window[1], s.window[2] << 8 | s.window[3], s.window[4],
            s.window[5], dev);
}

}  // namespace

extern "C" {

int calibrationSearchBadPixelsWithMin(void) {
  const int dev = configGetDeviceAddress();
  apiEnableVerticalBinning(0, dev);
  apiEnableHorizontalBinning(0, dev);
  apiSetRowReduction(0, dev);
  apiSetModulationFrequency(1, dev);
  apiEnableABS(1, dev);
  apiEnablePiDelay(1, dev);
  apiEnableDualMGX(0, dev);

  Saved saved;
  saved.mode = configGetCurrentMode();
  if (saved.mode == 1) apiLoadConfig(0, dev);
  if (is_epc635()) {
    saved.r22 = vxtof::reg_read(dev, 0x22);
    vxtof::reg_write(dev, 0x22, static_cast<uint8_t>(saved.r22 & ~0x30));
  }
  vxtof::reg_read_block(dev, 0x96, 6, saved.window);
  if (is_epc635()) {
    apiSetROI(4, 163, 6, 65, dev);
  } else {
    apiSetROI(4, 323, 6, 125, dev);
  }
  // Integration time multiplier 1, code 4, and the illumination off (R[0x24] bits 0 and 1).
  vxtof::reg_read_block(dev, 0xA0, 4, saved.timing);
  const uint8_t test_timing[4] = {0x00, 0x01, 0x00, 0x04};
  vxtof::reg_write_block(dev, 0xA0, 4, test_timing);
  saved.r24 = vxtof::reg_read(dev, 0x24);
  vxtof::reg_write(dev, 0x24, static_cast<uint8_t>(saved.r24 | 0x03));

  uint16_t* img = nullptr;
  int count_values = calcBWSorted(&img);

  // The list lives in a directory of its own, which a fresh working directory lacks.
  std::error_code ec;
  std::filesystem::create_directories(vxtof::prefixed_path(kDirectory), ec);
  const std::string name = vxtof::prefixed_path(list_name().c_str());
  FILE* f = vxtof::fopen_replace(name);
  if (!f) {
    VX_DBG("Could not open %s file.\n", name.c_str());
    restore(dev, saved);
    return -1;
  }
  const int cols = calibrationGetNumberOfColumnsMax();
  const int rows = calibrationGetNumberOfRowsMax();
  int count = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int64_t i = int64_t{r} * cols + c;
      // Pixels the image does not cover read as 0, which is bad.
      const uint16_t v = img && i < count_values ? img[i] : 0;
      if (is_bad(v)) {
        std::fprintf(f, "%i %i\n", c + 4, r + 6);
        ++count;
      }
    }
  }
  std::fclose(f);
  restore(dev, saved);

  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || (st.st_size == 0 && static_cast<uint16_t>(count) != 0)) {
    std::remove(name.c_str());
    return -1;
  }
  return count;
}

int calibrationGetBadPixelsN(int16_t* values, int capacity) {
  const std::string name = vxtof::data_file_path(list_name().c_str());
  FILE* f = vxtof::open_regular_read(name);
  if (!f) {
    VX_DBG("Could not open %s file.\n", name.c_str());
    return -1;
  }
  char* line = nullptr;
  size_t cap = 0;
  int stored = 0;
  int result = 0;
  while (result == 0 && vx_getline(&line, &cap, f) >= 0) {
    int on_line = 0;
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \t\r\n", &save); tok;
         tok = strtok_r(nullptr, " \t\r\n", &save)) {
      if (++on_line > 2) {
        VX_DBG("File does not contain a proper calibration.\n");
        result = -1;
        break;
      }
      if (!values || stored >= capacity) {
        VX_DBG("%s holds more than %d values\n", name.c_str(), capacity);
        result = -1;
        break;
      }
      values[stored++] = static_cast<int16_t>(helperStringToInteger(tok));
    }
  }
  std::free(line);
  std::fclose(f);
  return result < 0 ? -1 : stored;
}

int calibrationGetBadPixels(int16_t* values) {
  // Room for every pixel of the search area, as the caller's array must have.
  return calibrationGetBadPixelsN(
      values, 2 * int{calibrationGetNumberOfColumnsMax()} * calibrationGetNumberOfRowsMax());
}

}  // extern "C"
