// Fuzz target of the chip's calibration files: the DRNU parameter file with both lookup tables,
// or the distance image file, each loaded over a known good load of the same geometry.
//
// Input: byte 0 picks the loader (bit 0: distance images), leaves a file out (bit 1: the slot 0
// table or the image file) and the modulation frequency (bits 2-3); bytes 1 and 2 the calibration
// width and height, byte 3 the number of distances. For the tables byte 4 is the length of the
// parameter file that follows (more than 20: no such file), then the slot 0 table up to the first
// NUL byte and the slot 1 table after it (no NUL: no slot 1 file). For the images the rest is the
// file.
#include <fcntl.h>
#include <unistd.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "epc/calib_data.h"
#include "epc/config.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLutRows = 252;
constexpr int kLutPitch = 328;
constexpr size_t kStoreValues = size_t{VX_CALIB_MAX_DISTANCES} * VX_CALIB_MAX_PIXELS;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Small sizes reach the end of a table with short inputs; the rest are the chips' own sizes and
// sizes too large for a slot.
int dimension(uint8_t code, bool height) {
  static constexpr int kWidths[] = {320, 160, 328, 329, 400};
  static constexpr int kHeights[] = {240, 60, 252, 253, 300};
  if (code < 0xF0) return code % 17;
  return height ? kHeights[code % 5] : kWidths[code % 5];
}

struct Workspace {
  fs::path dir;
  int home = -1;

  Workspace() {
    vx_log_disable();
    dir = fs::temp_directory_path() / ("vxtof_calib_files_fuzz_" + std::to_string(getpid()));
    fs::create_directories(dir);
    vxtof_path_cfg((dir.string() + "/").c_str());
    home = open(".", O_RDONLY | O_DIRECTORY);
  }
  ~Workspace() {
    if (home >= 0) close(home);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void clear() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  }
  void write(const std::string& name, const void* bytes, size_t size) {
    FILE* f = std::fopen((dir / name).c_str(), "wb");
    if (!f) return;
    if (size) std::fwrite(bytes, 1, size, f);
    std::fclose(f);
  }
  void write(const std::string& name, const std::string& text) {
    write(name, text.data(), text.size());
  }
};

// The parameter file and lookup tables are read from the working directory: step into the
// workspace for the load only, so that libFuzzer's own relative paths keep their meaning. A
// finding inside the load is written there too unless -artifact_prefix is absolute (as
// scripts/run-fuzz passes it).
class InWorkspace {
 public:
  explicit InWorkspace(const Workspace& ws) : home_(ws.home) {
    if (chdir(ws.dir.c_str()) != 0) __builtin_trap();
  }
  ~InWorkspace() {
    if (home_ >= 0 && fchdir(home_) != 0) __builtin_trap();
  }
  InWorkspace(const InWorkspace&) = delete;
  InWorkspace& operator=(const InWorkspace&) = delete;

 private:
  int home_;
};

std::string lut_name(int slot) {
  char name[64];
  std::snprintf(name, sizeof(name), "mdl_ex_drnu_W%03i_C%03i%s", configGetWaferID(),
                configGetChipID(), slot == 1 ? "_10.csv" : "_20.csv");
  return name;
}

std::string param_name() {
  char name[64];
  calibrationGetParamName(name, 1);
  return name;
}

std::string images_name() {
  char name[64];
  calibrationGetDistanceImagesName(name, 1);
  return name;
}

template <typename T>
T le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // the fuzz hosts are little-endian, like the files
  return v;
}

// Entries of the working table around what a load of this geometry may copy into: all of it
// when small, otherwise the first, last and next distance, row and column and every column of
// those rows (a full sweep of the chips' sizes would cost more than the load).
struct LutProbe {
  struct Entry {
    int d, r, c;
    int32_t value;
  };
  std::vector<Entry> entries;

  static std::vector<int> edges(int n, int limit, bool all) {
    std::vector<int> v;
    for (int i = 0; i < limit; ++i)
      if (all || i < 2 || (i >= n - 1 && i <= n + 1)) v.push_back(i);
    return v;
  }

  LutProbe(int distances, int height, int width) {
    const int d = std::min(std::max(distances, 0) + 2, int{VX_CALIB_MAX_DISTANCES});
    const int r = std::min(height + 2, kLutRows);
    const int c = std::min(width + 2, kLutPitch);
    const bool all = int64_t{d} * r * c <= 20000;
    for (int i : edges(distances, d, all))
      for (int j : edges(height, r, all))
        for (int k : edges(width, c, true))
          entries.push_back({i, j, k, calibrateGetDRNULutPixel(i, j, k)});
  }
};

void fuzz_lookup_tables(Workspace& ws, uint8_t flags, int width, int height, int distances,
                        const uint8_t* data, size_t size) {
  calibrateSetNumDistances(distances);
  // A known load first: four header lines and the first two table lines of each slot.
  std::string base = "7\n350\n250.5\n450\n";
  for (int line = 0; line < 2; ++line) {
    for (int c = 0; c < width; ++c) base += std::to_string(100 * line + c + 1) + " ";
    base += "\n";
  }
  ws.write(lut_name(0), base);
  ws.write(lut_name(1), base);
  {
    InWorkspace in(ws);
    check(calibrationLoadDRNU_LUT() == 0);
  }
  const LutProbe before(distances, height, width);
  ws.clear();

  size_t param_len = size ? data[0] : 0xFF;
  if (size) ++data, --size;
  const bool have_param = param_len <= 20;
  param_len = std::min(param_len, size);
  if (have_param) ws.write(param_name(), data, param_len);
  const uint8_t* param = data;
  data += have_param ? param_len : 0;
  size -= have_param ? param_len : 0;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t len0 = nul ? size_t(nul - data) : size;
  const bool have0 = !(flags & 2);
  const bool have1 = nul != nullptr;
  if (have0) ws.write(lut_name(0), data, len0);
  if (have1) ws.write(lut_name(1), nul + 1, size - len0 - 1);

  int result;
  {
    InWorkspace in(ws);
    result = calibrationLoadDRNU_LUT();
  }
  check(result == (have0 && have1 ? 0 : -1));

  // The parameters the parameter file holds (whole from 16 bytes), or the built-in ones.
  struct {
    int32_t offset, temp, temp_ib;
    double step;
  } expect{8364, 361, 341, 298.2};
  const bool known = !have_param || param_len >= 16;
  if (have_param && param_len >= 16) {
    expect.offset = le<int32_t>(param);
    expect.temp = le<int32_t>(param + 4);
    std::memcpy(&expect.step, param + 8, 8);
    expect.temp_ib = param_len >= 20
                         ? le<int32_t>(param + 16)
                         : int32_t(std::min<int64_t>(int64_t{expect.temp} + 100, INT32_MAX));
    // A step that is no finite number is refused: the built-in parameters stay.
    if (!std::isfinite(expect.step)) expect = {8364, 361, 341, 298.2};
  }
  // Header lines the active slot's table holds replace them one by one, in file order.
  int header_lines = 0;
  if (result == 0) {
    const uint8_t* t = nul + 1;
    const size_t n = size - len0 - 1;
    size_t i = 0;
    while (header_lines < 4 && i < n) {
      const void* eol = std::memchr(t + i, '\n', n - i);
      i = eol ? size_t(static_cast<const uint8_t*>(eol) - t) + 1 : n;
      ++header_lines;
    }
  }
  if (known) {
    if (header_lines < 1) check(calibrationGetOffsetDRNU() == expect.offset);
    if (header_lines < 2) check(calibrateGetTempCalib() == expect.temp);
    if (header_lines < 3) {
      const double step = calibrateGetStepCalMM();
      check(std::memcmp(&step, &expect.step, sizeof step) == 0);
    }
    if (header_lines < 4) check(calibrateGetIbTempCalib() == expect.temp_ib);
  }

  // A failed load leaves the working table as it was; a good one copies only the slot's
  // geometry into it. Geometries larger than a slot copy nothing.
  const bool fits = width > 0 && height > 0 && width * height <= VX_CALIB_MAX_PIXELS;
  for (const LutProbe::Entry& e : before.entries) {
    const bool copied = result == 0 && fits && e.d < distances && e.r < height && e.c < width;
    if (!copied) check(calibrateGetDRNULutPixel(e.d, e.r, e.c) == e.value);
  }
}

void fuzz_distance_images(Workspace& ws, uint8_t flags, int width, int height, const uint8_t* data,
                          size_t size) {
  const size_t pixels = size_t(width) * size_t(height);
  const bool fits = pixels > 0 && pixels <= VX_CALIB_MAX_PIXELS;
  // A known load first: two images, the second one above the first.
  std::vector<uint16_t> base(2 * pixels);
  for (size_t i = 0; i < base.size(); ++i) base[i] = uint16_t(i < pixels ? 1000 + i : 2000 + i);
  ws.write(images_name(), base.data(), base.size() * 2);
  check(calibrationLoadDistanceImages(1) == (fits ? 0 : -1));
  const int distances_before = calibrateGetNumDistances();
  const size_t kept = fits ? base.size() : 0;
  std::vector<uint16_t> images_before(kept);
  for (size_t i = 0; i < kept; ++i) images_before[i] = calibrateGetDistImagePixel(uint32_t(i));
  const std::vector<uint16_t> min_before(calibrationGetDistImagesDRNUMin(1),
                                         calibrationGetDistImagesDRNUMin(1) + VX_CALIB_MAX_PIXELS);
  const std::vector<uint16_t> max_before(calibrationGetDistImagesDRNUMax(1),
                                         calibrationGetDistImagesDRNUMax(1) + VX_CALIB_MAX_PIXELS);
  ws.clear();

  const bool present = !(flags & 2);
  if (present) ws.write(images_name(), data, size);
  const int result = calibrationLoadDistanceImages(1);
  const size_t whole = fits ? size / (pixels * 2) : 0;
  check(result == (present && whole > 0 ? 0 : -1));
  const int distances = calibrateGetNumDistances();
  if (!present) check(distances == distances_before || distances == 30);
  if (present && size == 0) check(distances == 30);
  if (present && size > 0 && pixels > 0)
    check(distances == int(std::min<size_t>(size / (pixels * 2), VX_CALIB_MAX_DISTANCES)));

  const uint16_t* mn = calibrationGetDistImagesDRNUMin(1);
  const uint16_t* mx = calibrationGetDistImagesDRNUMax(1);
  if (result != 0) {
    // Nothing already loaded is lost.
    for (size_t i = 0; i < kept; ++i)
      check(calibrateGetDistImagePixel(uint32_t(i)) == images_before[i]);
    check(std::equal(min_before.begin(), min_before.end(), mn));
    check(std::equal(max_before.begin(), max_before.end(), mx));
    return;
  }
  // The images are the file's values, and the range per pixel spans exactly them.
  const size_t count = size_t(distances) * pixels;
  check(count * 2 <= size && count <= kStoreValues);
  for (size_t i = 0; i < count; ++i)
    check(calibrateGetDistImagePixel(uint32_t(i)) == le<uint16_t>(data + 2 * i));
  for (size_t p = 0; p < pixels; ++p) {
    uint16_t lo = 0xFFFF, hi = 0;
    for (int d = 0; d < distances; ++d) {
      const uint16_t v = le<uint16_t>(data + 2 * (size_t(d) * pixels + p));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    check(mn[p] == lo && mx[p] == hi);
  }
  // Pixels beyond the geometry keep the range they had.
  check(std::equal(min_before.begin() + pixels, min_before.end(), mn + pixels));
  check(std::equal(max_before.begin() + pixels, max_before.end(), mx + pixels));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  if (size < 4) return 0;
  ws.clear();
  vxtof::config_reset();
  configSetPartType(2);
  configSetWaferID(5);
  configSetChipID(17);
  static constexpr int kFrequencies[] = {12000, 20000, 0, -5000};
  configSetModulationFrequencyValue(kFrequencies[(data[0] >> 2) & 3]);
  const int width = dimension(data[1], false);
  const int height = dimension(data[2], true);
  calibrateSetWidth(width);
  calibrateSetHeight(height);
  if (data[0] & 1) {
    fuzz_distance_images(ws, data[0], width, height, data + 4, size - 4);
  } else {
    fuzz_lookup_tables(ws, data[0], width, height, data[3] % 64, data + 4, size - 4);
  }
  ws.clear();
  return 0;
}
