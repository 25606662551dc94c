// Fuzz target of the correction files: the grayscale gain/offset file and the bad-pixel file,
// each loaded over a known good load and then applied to an image of the current geometry.
//
// Input: byte 0 picks the file (bit 0: bad pixels), the part type (bit 1: epc635), the column and
// row reductions (bits 2-3, 4-5), dual MGX (bit 6) and leaves the file out (bit 7); bytes 1 and 2
// the columns and rows per half, bytes 3 to 5 the region of interest (left column, width, top
// row). The rest is the file.
#include <fcntl.h>
#include <unistd.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_pru.h>
#include <vxtof/log.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "epc/calculation.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kGuard = 0xA5A5;
constexpr size_t kGuardWords = 64;
constexpr int kRowStep[8] = {0, -1, -1, -1, 0, 1, 1, 1};
constexpr int kColStep[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Small sizes keep inputs short; the rest are the sensor's sizes and one larger than it.
uint32_t dimension(uint8_t code, bool rows) {
  static constexpr uint32_t kCols[] = {320, 160, 328, 400};
  static constexpr uint32_t kRows[] = {120, 60, 126, 300};
  if (code < 0xF0) return code % 17;
  return rows ? kRows[code % 4] : kCols[code % 4];
}

struct Workspace {
  fs::path dir;
  int devnull = -1;
  int out = -1;

  Workspace() {
    vx_log_disable();
    dir = fs::temp_directory_path() / ("vxtof_correction_files_fuzz_" + std::to_string(getpid()));
    fs::create_directories(dir);
    devnull = open("/dev/null", O_WRONLY);
    // Both loaders start from scratch; the large per-pixel state is reset once.
    vxtof::correction_reset();
    vxtof::filter_reset();
    out = dup(STDOUT_FILENO);
  }
  ~Workspace() {
    if (devnull >= 0) close(devnull);
    if (out >= 0) close(out);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void clear() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  }
  fs::path write(const std::string& name, const void* bytes, size_t size) {
    const fs::path p = dir / name;
    if (FILE* f = std::fopen(p.c_str(), "wb")) {
      if (size) std::fwrite(bytes, 1, size, f);
      std::fclose(f);
    }
    return p;
  }
  fs::path write(const std::string& name, const std::string& text) {
    return write(name, text.data(), text.size());
  }
};

// The sensor model talks to standard output (register writes without a camera, acknowledged
// records); keep that out of the fuzzer's console for one input.
class Muted {
 public:
  explicit Muted(const Workspace& ws) : ws_(ws) {
    std::fflush(stdout);
    if (ws_.devnull >= 0) dup2(ws_.devnull, STDOUT_FILENO);
  }
  ~Muted() {
    std::fflush(stdout);
    if (ws_.out >= 0) dup2(ws_.out, STDOUT_FILENO);
  }
  Muted(const Muted&) = delete;
  Muted& operator=(const Muted&) = delete;

 private:
  const Workspace& ws_;
};

// An image of the current geometry between guard words, holding valid values and the codes.
struct GuardedImage {
  std::vector<uint16_t> words;
  size_t n;

  explicit GuardedImage(size_t pixels) : words(pixels + 2 * kGuardWords, kGuard), n(pixels) {
    for (size_t i = 0; i < n; ++i) {
      static constexpr uint16_t kCodes[] = {65300, 65400, 65500};
      pixel(i) = i % 7 == 3 ? kCodes[i % 3] : uint16_t(2048 + 37 * (i % 97));
    }
  }
  uint16_t& pixel(size_t i) { return words[kGuardWords + i]; }
  uint16_t* data() { return words.data() + kGuardWords; }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuardWords; ++i)
      if (words[i] != kGuard || words[kGuardWords + n + i] != kGuard) return false;
    return true;
  }
};

std::string grayscale_name() {
  char name[96];
  std::snprintf(name, sizeof(name), "grayscale%s_gain_offset_W%03i_C%03i.txt",
                configGetPartType() == 4 ? "635" : "660", configGetWaferID(), configGetChipID());
  return name;
}

void fuzz_grayscale(Workspace& ws, uint8_t flags, const uint8_t* data, size_t size) {
  const int cols = pruGetNCols();
  const int pixels = vxtof::epc_image_pixels();
  const int count = pixels < vxtof::kEpcMaxPixels ? pixels : vxtof::kEpcMaxPixels;
  // The file is read from the working directory: step into the workspace for the load only (a
  // finding inside it is written there unless -artifact_prefix is absolute).
  const fs::path home = fs::current_path();
  fs::current_path(ws.dir);
  // A known load first, so that a second one has tables to replace: the first gain line (the
  // missing lines only cost a log message each).
  std::string base;
  for (int c = 0; c < cols; ++c) base += "2 ";
  base += "\n";
  ws.write(grayscale_name(), base);
  const int base_result = calculateLoadGrayscaleGainOffset();
  ws.clear();
  const bool present = !(flags & 0x80);
  if (present) ws.write(grayscale_name(), data, size);
  const int result = calculateLoadGrayscaleGainOffset();
  fs::current_path(home);
  check(base_result == 0 && result == (present ? 0 : -1));
  // The tables hold one image: nothing of the file lands beyond it, and nothing of the earlier
  // load stays anywhere the new one did not write.
  const int filled = present ? count : 0;
  // (Just past the end, then a sample: a full sweep would cost more than the load.)
  auto untouched = [](int j) {
    return vxtof::grayscale_gain(j) == 1.0 && vxtof::grayscale_offset(j) == 0.0;
  };
  for (int j = filled; j < filled + 256 && j < vxtof::kEpcMaxPixels; ++j) check(untouched(j));
  for (int j = filled; j < vxtof::kEpcMaxPixels; j += 509) check(untouched(j));
  check(filled == vxtof::kEpcMaxPixels || untouched(vxtof::kEpcMaxPixels - 1));

  // Whatever the numbers, the correction writes only the image and leaves the codes alone.
  GuardedImage img{static_cast<size_t>(pixels > 0 ? pixels : 0)};
  const GuardedImage before = img;
  setCorrectGrayscaleOffset(1);
  setCorrectGrayscaleGain(1);
  calculateGrayscaleCorrection(img.data());
  check(img.guards_intact());
  for (size_t i = 0; i < img.n; ++i)
    if (before.words[kGuardWords + i] > 65299) check(img.pixel(i) == before.words[kGuardWords + i]);
}

void fuzz_bad_pixels(Workspace& ws, uint8_t flags, const uint8_t* data, size_t size) {
  ws.write("base.txt", "010 010 W\n011 010 E\n012 011 N\n");
  imageCorrectionLoad((ws.dir / "base.txt").c_str());
  check(vxtof::filter_loaded_count() == 3);
  const bool present = !(flags & 0x80);
  const fs::path path =
      present ? ws.write("image_correction.txt", data, size) : ws.dir / "image_correction.txt";
  check(imageCorrectionLoad(path.c_str()) == 0);
  const int loaded = vxtof::filter_loaded_count();
  check(loaded >= 0 && loaded <= 1024 && (present || loaded == 0));

  // Every record kept for this region and geometry can be corrected inside the image.
  const int cols = pruGetNCols();
  const int rows = pruGetNRowsPerHalf() * pruGetNumberOfHalves();
  const int64_t pixels = int64_t{cols} * rows;
  const int kept = imageCorrectionTransform();
  check(kept >= 0 && kept <= loaded);
  for (int i = 0; i < kept; ++i) {
    const vxtof::BadPixelRecord* rec = vxtof::filter_transformed(i);
    check(rec && rec->neighbour < 8);
    const int64_t p = rec->index;
    const int64_t q = p + int64_t{kRowStep[rec->neighbour]} * cols + kColStep[rec->neighbour];
    check(p >= 0 && p < pixels && q >= 0 && q < pixels);
  }
  check(vxtof::filter_transformed(kept) == nullptr);

  GuardedImage img{static_cast<size_t>(pixels)};
  imageCorrectionEnable(1);
  uint16_t* samples = img.data();
  imageCorrect(&samples);
  imageCorrectionEnable(0);
  check(img.guards_intact());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  if (size < 6) return 0;
  ws.clear();
  Muted muted(ws);
  vxtof::config_reset();
  vxtof::pru_reset();
  const uint8_t flags = data[0];
  configSetPartType(flags & 2 ? 4 : 2);
  configSetWaferID(5);
  configSetChipID(17);
  pruInit();
  pruSetSize(dimension(data[1], false), dimension(data[2], true));
  pruSetColReduction((flags >> 2) & 3);
  pruSetRowReduction((flags >> 4) & 3);
  calculationEnableDualMGX((flags >> 6) & 1);
  const uint16_t x0 = data[3];
  readOutSetROI(x0, uint16_t(x0 + data[4]), uint8_t(data[5] & 0x7F), 125, 0x20);
  calibrateSetWidth(pruGetNCols());
  if (flags & 1) {
    fuzz_bad_pixels(ws, flags, data + 6, size - 6);
  } else {
    fuzz_grayscale(ws, flags, data + 6, size - 6);
  }
  ws.clear();
  return 0;
}
