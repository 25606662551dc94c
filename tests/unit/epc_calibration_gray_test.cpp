// Grayscale calibration without a camera: offsets and gains from bright and dark images, the
// temporary bright image file, the gain/offset file and which phase each call runs.
#include <gtest/gtest.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/pru.h"
#include "tests/common/epc_fixtures.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class EpcCalibrationGray : public vxtest::EpcScratchTest {
 protected:
  // Four columns and one row per half: eight pixels in two rows.
  static constexpr int kN = 8;

  void prepare() override {
    configSetPartType(2);
    configSetWaferID(5);
    configSetChipID(17);
    pruInit();
    pruSetSize(4, 1);
  }
  static void set_images(const std::vector<int>& bright, const std::vector<int>& dark) {
    for (int i = 0; i < kN; ++i) {
      calculationGetGrayscaleBright()[i] = bright[i];
      calculationGetGrayscaleDark()[i] = dark[i];
    }
  }
};

TEST_F(EpcCalibrationGray, OffsetsAndGainsEvenOutTheResponse) {
  struct Case {
    const char* what;
    std::vector<int> bright, dark;
    std::vector<double> offset, gain;
  } cases[] = {
      {"even", std::vector<int>(kN, 3000), std::vector<int>(kN, 2100), std::vector<double>(kN, 52),
       std::vector<double>(kN, 1.0)},
      // Differences 900 x 5, 0, 450 and 2250: the mean difference is 900.
      {"uneven",
       {3000, 3000, 3000, 3000, 3000, 2100, 2550, 4350},
       std::vector<int>(kN, 2100),
       std::vector<double>(kN, 52),
       {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0, 0.4}},
      {"pixels without response keep gain 1",
       std::vector<int>(kN, 2048),
       {2000, 2048, 2048, 2048, 2048, 2048, 2048, 2048},
       {-48, 0, 0, 0, 0, 0, 0, 0},
       {0.125, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},  // mean difference 6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_images(c.bright, c.dark);
    calculationGrayscaleGainOffset();
    for (int i = 0; i < kN; ++i) {
      EXPECT_DOUBLE_EQ(calculationGetGrayscaleOffsets()[i], c.offset[i]) << i;
      EXPECT_NEAR(calculationGetGrayscaleGains()[i], c.gain[i], 1e-12) << i;
    }
  }
}

TEST_F(EpcCalibrationGray, GainOffsetFileHoldsGainsThenOffsets) {
  set_images({3000, 3000, 3000, 3000, 3000, 2100, 2550, 4350}, std::vector<int>(kN, 2100));
  calculationGrayscaleGainOffset();
  ASSERT_EQ(calculateSaveGrayscaleGainOffset(), 0);
  const std::vector<std::string> lines = read_lines(data("grayscale660_gain_offset_W005_C017.txt"));
  ASSERT_EQ(lines.size(), 4u);  // 2 x rows
  EXPECT_EQ(lines[0], " 1.0000e+00 1.0000e+00 1.0000e+00 1.0000e+00");
  EXPECT_EQ(lines[1], " 1.0000e+00 1.0000e+00 2.0000e+00 4.0000e-01");
  EXPECT_EQ(lines[2], " 5.2000e+01 5.2000e+01 5.2000e+01 5.2000e+01");
  // The correction's loader takes the file back as it was written.
  ASSERT_EQ(calculateLoadGrayscaleGainOffset(), 0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(6), 2.0);
  EXPECT_DOUBLE_EQ(vxtof::grayscale_offset(7), 52.0);

  configSetPartType(4);
  ASSERT_EQ(calculateSaveGrayscaleGainOffset(), 0);
  EXPECT_TRUE(fs::exists(data("grayscale635_gain_offset_W005_C017.txt")));
}

TEST_F(EpcCalibrationGray, BrightImageFileRoundTripsAndShortFilesFail) {
  std::vector<int32_t> table = {1, 2, 3, 4, 5, 6, 7, 8}, back(kN, -1);
  ASSERT_EQ(calculateSaveGrayscaleImage(table.data()), 0);
  EXPECT_EQ(read_lines(data("grayscale_temp_image.txt")),
            (std::vector<std::string>{" 1 2 3 4", " 5 6 7 8"}));
  ASSERT_EQ(calculateLoadGrayscaleImage(back.data()), 0);
  EXPECT_EQ(back, table);

  // A short first line: the second line's values follow directly; a missing line fails.
  std::ofstream(data("grayscale_temp_image.txt")) << " 9 9\n 8 8 8 8 7\n";
  back.assign(kN, -1);
  ASSERT_EQ(calculateLoadGrayscaleImage(back.data()), 0);
  EXPECT_EQ(back, (std::vector<int32_t>{9, 9, 8, 8, 8, 8, -1, -1}));
  std::ofstream(data("grayscale_temp_image.txt")) << " 1 1 1 1\n";
  EXPECT_EQ(calculateLoadGrayscaleImage(back.data()), -1);
  fs::remove(data("grayscale_temp_image.txt"));
  EXPECT_EQ(calculateLoadGrayscaleImage(back.data()), -1);
  EXPECT_NE(log_.find("Could not open " + data("grayscale_temp_image.txt") + " file."),
            std::string::npos);
}

// The dark phase puts the new tables in force from memory, at full precision, also when the
// gain/offset file cannot be written.
TEST_F(EpcCalibrationGray, NewTablesTakeEffectFromMemory) {
  const std::string name = data("grayscale660_gain_offset_W005_C017.txt");
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "file written" : "file cannot be written");
    fs::remove_all(name);
    if (!writable) fs::create_directory(name);
    {
      std::ofstream bright(data("grayscale_temp_image.txt"));
      bright << " 3 3 3 3\n 3 3 3 4\n";
    }
    testing::internal::CaptureStdout();
    // Without a camera every dark frame is zero: offsets -2048, gains 3.125 / bright.
    EXPECT_EQ(calculationCalibrateGrayscale(0), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(0), 3.125 / 3);
    EXPECT_DOUBLE_EQ(vxtof::grayscale_gain(7), 3.125 / 4);
    EXPECT_DOUBLE_EQ(vxtof::grayscale_offset(3), -2048.0);
    EXPECT_EQ(fs::is_regular_file(name), writable);
  }
  fs::remove_all(name);
}

TEST_F(EpcCalibrationGray, PhaseOneIsBrightAndEveryOtherPhaseIsDark) {
  // Without a camera every frame is zero; what matters here is which phase runs.
  testing::internal::CaptureStdout();
  EXPECT_EQ(calculationCalibrateGrayscale(1), 0);
  EXPECT_TRUE(fs::exists(data("grayscale_temp_image.txt")));
  EXPECT_FALSE(fs::exists(data("grayscale660_gain_offset_W005_C017.txt")));
  EXPECT_NE(log_.find("save bright averaged 100 images"), std::string::npos);
  for (int phase : {0, 2, -1}) {
    SCOPED_TRACE(phase);
    fs::remove(data("grayscale660_gain_offset_W005_C017.txt"));
    log_.clear();
    EXPECT_EQ(calculationCalibrateGrayscale(phase), 0);
    EXPECT_NE(log_.find("save dark averaged 100 images and calculate offset and gain"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(data("grayscale660_gain_offset_W005_C017.txt")));
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
