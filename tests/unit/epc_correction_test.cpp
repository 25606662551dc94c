// Per-pixel corrections: DRNU switch and offset, DRNU by calibration images and lookup tables,
// temperature compensation, phase offset, ambient light and the grayscale gain/offset file.
#include <gtest/gtest.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "tests/common/epc_state.h"

namespace {

// A fresh model with its arctangent table built, as every distance calculation needs it.
void reset_all() {
  vxtest::reset_epc_state();
  atan2lut_Init();
}

void write_param_file(int32_t offset_drnu, int32_t temp_cal, double step_mm, int32_t temp_ib) {
  char name[64];
  calibrationGetParamName(name, 1);
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&offset_drnu), 4);
  out.write(reinterpret_cast<const char*>(&temp_cal), 4);
  out.write(reinterpret_cast<const char*>(&step_mm), 8);
  out.write(reinterpret_cast<const char*>(&temp_ib), 4);
}

class CorrectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch directory outlives a run: start every test without calibration files.
    vxtest::remove_calibration_files();
    reset_all();
    vxtof::set_log_sink([this](unsigned, const char*, const std::string& text) { log_ += text; });
  }
  void TearDown() override {
    vxtof::set_log_sink(nullptr);
    reset_all();
  }

  // A small image: 8 columns, one row per half, two halves; the calibration is as large.
  static void small_geometry() {
    pruSetSize(8, 1);
    calibrateSetWidth(8);
    calibrateSetHeight(2);
  }

  std::string log_;
};

TEST_F(CorrectionTest, DrnuSwitchSetsTheCalibrationOffset) {
  write_param_file(100, 361, 298.2, 341);
  calibrationLoadDRNU_LUT();
  EXPECT_EQ(vxtof::max_distance_mm(), 12491);
  EXPECT_EQ(vxtof::max_distance_cm(), 1249);
  EXPECT_EQ(calculationSetEnableDRNU(2), 608);
  EXPECT_EQ(calibrationGetOffsetPhase(), 608);
  EXPECT_EQ(calibrationGetDefaultOffsetPhase(), 608);
  EXPECT_EQ(calculationSetEnableDRNU(0), 0);
  EXPECT_EQ(calibrationGetDefaultOffsetPhase(), 0);
  EXPECT_EQ(calculationGetEnableDRNU(), 0);
}

TEST_F(CorrectionTest, PhaseOffsetWrapsAndLeavesCodes) {
  struct Case {
    int drnu_mode;
    int default_enabled;
    int offset_phase;
    uint16_t in, out;
  };
  // offsetDRNU 100 from the parameter file; trunc(885000 / 1249) = 708.
  const Case cases[] = {
      {0, 1, -6600, 1000, 24400},  {0, 1, -6600, 29999, 23399}, {0, 1, -6600, 0, 23400},
      {0, 1, 100, 29950, 50},      {2, 1, -6600, 1000, 1708},   {2, 0, -6600, 1000, 24500},
      {0, 1, -6600, 65300, 65300}, {0, 1, -6600, 65400, 65400}, {0, 1, -6600, 65500, 65500},
  };
  write_param_file(100, 361, 298.2, 341);
  calibrationLoadDRNU_LUT();
  for (const Case& c : cases) {
    calculationSetEnableDRNU(c.drnu_mode);
    calibrationEnableDefaultOffset(c.default_enabled);
    calibrationSetOffsetPhase(c.offset_phase);
    std::vector<uint16_t> img(76800, c.in);
    uint16_t* p = img.data();
    calculationAddOffset(&p);
    EXPECT_EQ(img[0], c.out) << c.drnu_mode << " " << c.in;
    EXPECT_EQ(img[76799], c.out);
  }
}

// Calibration images: pixel k of image l. Pixel 0 rises 1000 per image from 1000, pixel 1 stays
// at 1500 (no range), pixel 2 starts high so that a value below image 0 is not found.
TEST_F(CorrectionTest, DrnuByCalibrationImages) {
  small_geometry();
  write_param_file(0, 300, 298.2, 300);
  calibrationLoadDRNU_LUT();
  const int images = 4, pixels = 16;
  std::vector<uint16_t> store(images * pixels);
  const uint16_t pixel2[] = {3000, 1000, 2000, 4000};
  for (int l = 0; l < images; ++l) {
    for (int k = 0; k < pixels; ++k) store[l * pixels + k] = static_cast<uint16_t>(1000 + 1000 * l);
    store[l * pixels + 1] = 1500;
    store[l * pixels + 2] = pixel2[l];
  }
  char name[64];
  calibrationGetDistanceImagesName(name, 1);
  {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(store.data()),
              static_cast<std::streamsize>(store.size() * 2));
  }
  ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
  ASSERT_EQ(calibrateGetNumDistances(), 4);
  calculationSetEnableDRNU(2);
  const double step = 298.2 * 30000 / 12491;

  struct Case {
    int pixel;
    uint16_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {0, 1000, 65300},                                           // r = min
      {0, 4000, 65500},                                           // r = max
      {0, 2000, static_cast<uint16_t>(std::lround(step))},        // on image 1
      {0, 2500, static_cast<uint16_t>(std::lround(1.5 * step))},  // between images 1 and 2
      {0, 3999, static_cast<uint16_t>(std::lround(2 * step + step * 999 / 1000))},
      {1, 1234, 1234},    // min = max
      {2, 1500, 1500},    // not found
      {0, 65400, 65400},  // a code stays
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> img(pixels, 2000);
    img[c.pixel] = c.in;
    log_.clear();
    calculationCorrectDRNU2_opt(img.data(), img.data());
    EXPECT_EQ(img[c.pixel], c.out) << "pixel " << c.pixel << " r " << c.in;
    if (c.pixel == 2) {
      EXPECT_NE(log_.find("[calculationCorrectDRNU2_opt]  cannot find proper dist in calibration: "
                          "1500.00 (min=1000, max=4000)"),
                std::string::npos);
    }
  }

  // With the temperature correction the chip's drift is taken off first: 10 tenths above the
  // calibration temperature.
  calculationSetEnableTemperature(1);
  const uint16_t header[2] = {310, 300};
  temperatureSetTemperatureByFrameHeader(header);
  std::vector<uint16_t> img(pixels, 2000);
  img[1] = 1234;
  calculationCorrectDRNU2_opt(img.data(), img.data());
  const double shift = 10 * calibrateGetTempCoef(configGetPartType()) * 30000 / 12491;
  EXPECT_EQ(img[1], static_cast<uint16_t>(std::lround(1234 - shift)));
}

// The correction by calibration images as documented, one pixel after the other through the
// accessors; the search starts at the last step when the estimate falls on the top image. Counts
// the pixels whose step is not found.
std::vector<uint16_t> plain_drnu2(const std::vector<uint16_t>& in, int cols, int rows, double shift,
                                  int* not_found) {
  const double mm = static_cast<uint16_t>(
      std::trunc(calibrateGetSpeedOfLightDiv2() / configGetModulationFrequency()));
  const double step = calibrateGetStepCalMM() * 30000 / mm;
  const int w = calibrateGetWidth(), h = calibrateGetHeight(), nd = calibrateGetNumDistances();
  const uint16_t* mins = calibrationGetDistImagesDRNUMin(1);
  const uint16_t* maxs = calibrationGetDistImagesDRNUMax(1);
  auto round16 = [](double v) {
    return static_cast<uint16_t>(static_cast<int64_t>(std::round(v)));
  };
  std::vector<uint16_t> out = in;
  *not_found = 0;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      const int k = row * cols + col;
      if (in[k] >= 65300) continue;
      const double r = in[k] - shift;
      const int64_t j = (col + readOutGetTopLeftX() - 4) +
                        static_cast<int64_t>(row + readOutGetTopLeftY() - 6) * w;
      const bool inside = j >= 0 && j < VX_CALIB_MAX_PIXELS;
      const int lo = inside ? mins[j] : 0, hi = inside ? maxs[j] : 0;
      if (lo >= hi) {
        out[k] = round16(r);
        continue;
      }
      if (r <= lo || r >= hi) {
        out[k] = r <= lo ? 65300 : 65500;
        continue;
      }
      const int64_t u = static_cast<int64_t>((r - lo) * nd / (hi - lo));
      int64_t l = std::min<int64_t>(u, nd - 2);
      bool found = false;
      double e = 0, f = 0;
      while (l >= u - 29 && l <= u + 29 && l >= 0 && l + 1 < nd) {
        e = calibrateGetDistImagePixel(static_cast<uint32_t>(l * h * w + j));
        f = calibrateGetDistImagePixel(static_cast<uint32_t>((l + 1) * h * w + j));
        if (e <= r && r < f) {
          found = true;
          break;
        }
        l += r < e ? -1 : 1;
      }
      if (!found) {
        ++*not_found;
        out[k] = round16(r);
      } else {
        out[k] = e == f ? round16(step * l) : round16(step * l + step * (r - e) / (f - e));
      }
    }
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Random calibration stacks and frames against the plain computation above. Pixel kinds: rising
// stacks (some with flat runs), constant stacks (min = max), random stacks (steps not found),
// stacks packed below their last image (the estimate lands far from the step, beyond the search
// window with 40 images). Values: codes, min, max, image values, the top step, wrapping ones.
TEST_F(CorrectionTest, DrnuByCalibrationImagesMatchesThePlainComputation) {
  struct Case {
    const char* what;
    int images;
    double step_mm;
    uint16_t chip_temp;  // frame header, against tempCal 300; 0: temperature correction off
    int roi_dx, roi_dy;
  };
  const Case cases[] = {
      {"no temperature", 40, 298.2, 0, 0, 0},   {"warmer chip", 40, 298.2, 371, 0, 0},
      {"cooler chip", 12, 298.2, 250, 0, 0},    {"large step wraps", 40, 5000, 320, 0, 0},
      {"shifted region", 12, 298.2, 310, 2, 1}, {"region before the tables", 12, 298.2, 0, -3, 0},
      {"two images", 2, 298.2, 305, 0, 0},      {"one image", 1, 298.2, 305, 0, 0},
  };
  const int cols = 300, rows = 4;  // more than one chunk per row, not a multiple of it
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    reset_all();
    pruSetSize(cols, rows / 2);
    calibrateSetWidth(cols);
    calibrateSetHeight(rows);
    readOutSetROI(static_cast<uint16_t>(4 + c.roi_dx), static_cast<uint16_t>(323 + c.roi_dx),
                  static_cast<uint8_t>(6 + c.roi_dy), static_cast<uint8_t>(125 + c.roi_dy),
                  configGetDeviceAddress());
    write_param_file(0, 300, c.step_mm, 300);
    calibrationLoadDRNU_LUT();
    const int pixels = cols * rows;
    std::vector<uint16_t> store(static_cast<size_t>(c.images) * pixels);
    std::uniform_int_distribution<int> kind(0, 9), rise(0, 400), any(0, 20000), base(200, 3000);
    for (int j = 0; j < pixels; ++j) {
      const int k = kind(rng);
      int v = base(rng);
      for (int l = 0; l < c.images; ++l) {
        if (k <= 4) {
          v += k == 4 && rise(rng) < 100 ? 0 : rise(rng);  // rising, some with flat runs
        } else if (k == 6) {
          v = any(rng);  // no order
        } else if (k == 7) {
          v = l + 1 < c.images ? v + 1 : v + 10000;  // packed below the last image
        }                                            // 5, 8, 9: constant
        store[static_cast<size_t>(l) * pixels + j] = static_cast<uint16_t>(v);
      }
    }
    char name[64];
    calibrationGetDistanceImagesName(name, 1);
    {
      std::ofstream out(name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(store.data()),
                static_cast<std::streamsize>(store.size() * 2));
    }
    ASSERT_EQ(calibrationLoadDistanceImages(1), 0) << c.what;
    calculationSetEnableDRNU(2);
    double shift = 0;
    if (c.chip_temp) {
      calculationSetEnableTemperature(1);
      const uint16_t header[2] = {c.chip_temp, 300};
      temperatureSetTemperatureByFrameHeader(header);
      shift = (c.chip_temp - 300) * calibrateGetTempCoef(configGetPartType()) * 30000 / 12491;
    }
    const uint16_t* mins = calibrationGetDistImagesDRNUMin(1);
    const uint16_t* maxs = calibrationGetDistImagesDRNUMax(1);
    std::uniform_int_distribution<int> value_kind(0, 9), anywhere(0, 65299), small(0, 60);
    std::uniform_int_distribution<int> image(0, c.images - 1), coin(0, 3);
    const uint16_t codes[] = {65300, 65400, 65500, 65535, 65299};
    std::vector<uint16_t> frame(pixels);
    for (int k = 0; k < pixels; ++k) {
      const int j = std::clamp(k + c.roi_dx + c.roi_dy * cols, 0, pixels - 1);
      const int top = (c.images - 2 >= 0 ? c.images - 2 : 0) * pixels + j;
      switch (value_kind(rng)) {
        case 0:
          frame[k] = codes[coin(rng)];
          break;
        case 1:
          frame[k] = mins[j];
          break;
        case 2:
          frame[k] = maxs[j];
          break;
        case 3:
          frame[k] = store[static_cast<size_t>(image(rng)) * pixels + j];
          break;
        case 4:
          frame[k] = static_cast<uint16_t>(store[top] + coin(rng));
          break;  // the top step
        case 5:
          frame[k] = static_cast<uint16_t>(maxs[j] - 1);
          break;
        case 6:
          frame[k] = static_cast<uint16_t>(small(rng));
          break;
        default:
          frame[k] = static_cast<uint16_t>(anywhere(rng) % 12000);
      }
    }
    int not_found = 0;
    const std::vector<uint16_t> expected = plain_drnu2(frame, cols, rows, shift, &not_found);
    log_.clear();
    std::vector<uint16_t> in_place = frame;
    calculationCorrectDRNU2_opt(in_place.data(), in_place.data());
    EXPECT_EQ(in_place, expected) << c.what;
    EXPECT_EQ(count_of(log_, "cannot find proper dist in calibration"),
              static_cast<size_t>(not_found))
        << c.what;
    // Into another image: codes leave what it held.
    std::vector<uint16_t> other(pixels, 7);
    calculationCorrectDRNU2_opt(other.data(), frame.data());
    for (int k = 0; k < pixels; ++k) {
      ASSERT_EQ(other[k], frame[k] >= 65300 ? 7 : expected[k]) << c.what << " pixel " << k;
    }
  }
}

TEST_F(CorrectionTest, TemperatureCompensationWithoutDriftLowersByTwo) {
  calculationSetEnableTemperature(1);
  const struct {
    uint16_t in, out;
  } cases[] = {{1000, 998}, {2, 0}, {1, 0}, {0, 65535}, {65300, 65300}};
  for (const auto& c : cases) {
    std::vector<uint16_t> img(76800, c.in);
    uint16_t* p = img.data();
    calculationTemperatureCompensation(&p);
    EXPECT_EQ(img[0], c.out) << c.in;
  }
  EXPECT_NE(log_.find("[calculationTemperatureCompensation] tempDiff = 0.00\n"), std::string::npos);
  // Switched off, nothing changes.
  calculationSetEnableTemperature(0);
  std::vector<uint16_t> img(76800, 1000);
  uint16_t* p = img.data();
  calculationTemperatureCompensation(&p);
  EXPECT_EQ(img[0], 1000);
}

// Calibration files come from outside: temperatures and offsets at the ends of the 32-bit range
// must give defined results (the sanitizer build checks the arithmetic), and codes stay codes.
TEST_F(CorrectionTest, CorrectionsStayDefinedForExtremeCalibrationValues) {
  small_geometry();
  for (int32_t v : {INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(v);
    write_param_file(v, v, 298.2, v);
    calibrationLoadDRNU_LUT();
    ASSERT_EQ(calibrateGetTempCalib(), v);
    calculationSetEnableTemperature(1);
    for (int mode : {0, 1}) {
      calculationSetEnableDRNU(mode);
      std::vector<uint16_t> img(16, 1000);
      img[3] = 65300;
      uint16_t* p = img.data();
      calculationCorrectDRNU(&p);
      calculationTemperatureCompensation(&p);
      EXPECT_EQ(img[3], 65300);
    }
    calculationSetEnableTemperature(0);
    calculationSetEnableDRNU(0);
  }
}

TEST_F(CorrectionTest, DrnuByLookupTableClampsTheDistanceIndex) {
  small_geometry();
  calibrateSetNumDistances(50);
  write_param_file(0, 300, 298.2, 300);
  // Both slots' tables: entry of distance d is d for every pixel.
  for (const char* suffix : {"_20.csv", "_10.csv"}) {
    std::ofstream out(std::string("mdl_ex_drnu_W000_C000") + suffix);
    out << "0\n300\n298.2\n300\n";
    for (int d = 0; d < 50; ++d)
      for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 8; ++c) out << (c ? " " : "") << d;
        out << "\n";
      }
  }
  ASSERT_EQ(calibrationLoadDRNU_LUT(), 0);
  calculationSetEnableDRNU(1);
  const double step = 298.2 * 30000 / 12491;
  const struct {
    uint16_t in, out;
  } cases[] = {
      {static_cast<uint16_t>(std::lround(3 * step)),
       static_cast<uint16_t>(std::lround(3 * step) - 3)},
      {40000, 40000 - 49},  // beyond 49 steps
      {65300, 65300},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> img(16, c.in);
    uint16_t* p = img.data();
    calculationCorrectDRNU(&p);
    EXPECT_EQ(img[0], c.out) << c.in;
    EXPECT_EQ(img[15], c.out);
  }
}

TEST_F(CorrectionTest, AmbientLightPixelCorrection) {
  EXPECT_EQ(calculationAmbientDCSCorrectionPixel(1000, 2048), 1000);
  EXPECT_EQ(calculationAmbientDCSCorrectionPixel(1000, 2548), 998);
  EXPECT_EQ(calculationAmbientDCSCorrectionPixel(1000, 1548), 1002);
  calculationSetAmbientLightFactor(0);  // degenerate factor: no share, no undefined conversion
  EXPECT_EQ(calculationAmbientDCSCorrectionPixel(1000, 2548), 1000);
  calculationSetAmbientLightFactor(250);
  configSetPartType(4);  // epc635: gray in 16ths, share scaled back
  EXPECT_EQ(calculationAmbientDCSCorrectionPixel(1000, 2548 * 16), 1000 - 32);
}

TEST_F(CorrectionTest, GrayscaleFileLoadsWithinItsTables) {
  small_geometry();
  EXPECT_EQ(calculateLoadGrayscaleGainOffset(), -1);
  EXPECT_NE(log_.find("Could not open grayscale660_gain_offset_W000_C000.txt file.\n"),
            std::string::npos);
  {
    std::ofstream out("grayscale660_gain_offset_W000_C000.txt");
    // Gains: a short first line continues on the next; a very long line is cut at the columns.
    out << "2 2 2\n";
    for (int i = 0; i < 2000; ++i) out << "3 ";
    out << "\n";
    out << "5 5 5 5 5 5 5 5\n";  // first offset line
    // The second offset line is missing.
  }
  log_.clear();
  ASSERT_EQ(calculateLoadGrayscaleGainOffset(), 0);
  EXPECT_NE(log_.find("error offset: 1\n"), std::string::npos);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(0), 2.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(3), 3.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(10), 3.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(11), 1.0);  // the long line stops at 8 numbers
  EXPECT_DOUBLE_EQ(vxtof::grayscale_offset(7), 5.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_offset(8), 0.0);

  std::vector<uint16_t> img = {2148, 2148, 2148, 2148, 2148,  2148, 2148, 2148,
                               2148, 2148, 2148, 2148, 65300, 2148, 2148, 2148};
  setCorrectGrayscaleOffset(1);
  setCorrectGrayscaleGain(1);
  calculateGrayscaleCorrection(img.data());
  EXPECT_EQ(img[0], 2048 + 2 * 95);  // (2148 - 5 - 2048) * 2 + 2048
  EXPECT_EQ(img[8], 2048 + 3 * 100);
  EXPECT_EQ(img[12], 65300);
  EXPECT_EQ(img[15], 2148);  // gain 1, offset 0
}

// A geometry larger than the sensor image fills the tables only as far as they reach.
TEST_F(CorrectionTest, GrayscaleFileBeyondTheSensorStaysInItsTables) {
  pruSetSize(328, 128);  // 83968 pixels, more than one sensor image
  {
    std::ofstream out("grayscale660_gain_offset_W000_C000.txt");
    std::string gains, offsets;
    for (int c = 0; c < 328; ++c) {
      gains += "4 ";
      offsets += "5 ";
    }
    for (int r = 0; r < 256; ++r) out << gains << "\n";
    for (int r = 0; r < 256; ++r) out << offsets << "\n";
  }
  ASSERT_EQ(calculateLoadGrayscaleGainOffset(), 0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(0), 4.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(82655), 4.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_offset(0), 5.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_offset(82655), 5.0);
}

}  // namespace
