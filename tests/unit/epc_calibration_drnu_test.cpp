// DRNU calibration without a camera: file names per frequency, the files the savers write and
// the record built from them, tables from stored images, the step length search and the reports.
#include <gtest/gtest.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_calibration.h>
#include <vxtof/epc_config.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "epc/calib_data.h"
#include "epc/calibration_drnu.h"
#include "epc/config.h"
#include "tests/common/epc_fixtures.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class EpcCalibrationDrnu : public vxtest::EpcScratchTest {
 protected:
  static constexpr int kW = 8, kH = 4, kN = kW * kH, kSteps = 10;

  void prepare() override {
    configSetPartType(2);
    configSetWaferID(5);
    configSetChipID(17);
    configSetModulationFrequencyValue(12000);
    calibrateSetWidth(kW);
    calibrateSetHeight(kH);
    calibrateSetNumDistances(kSteps);
  }
  // kSteps images of a flat target whose phase moves by `tenth_mm` per step, with a per-pixel
  // offset pattern, as the store of the active slot.
  static void store_steps(double tenth_mm) {
    const double lsb = tenth_mm / 10.0 * 30000 / vxtof::drnu_range16();
    std::vector<uint16_t> img(size_t{kSteps} * kN);
    for (int l = 0; l < kSteps; ++l)
      for (int i = 0; i < kN; ++i)
        img[size_t(l) * kN + i] = static_cast<uint16_t>(std::lround(5000 + (i * 5) % 11 + l * lsb));
    vxtof::drnu_set_images(calibrationGetActiveSlot(), img.data(), kSteps);
  }
};

TEST_F(EpcCalibrationDrnu, FilesAreNamedAfterTheFrequencyButTheParameterFileIsAlways10) {
  struct Case {
    int khz;
    const char* suffix;
  } cases[] = {{20000, "_20."}, {12000, "_10."}, {10000, "_10."}, {9999, "_5."}, {5000, "_5."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.khz);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    configSetModulationFrequencyValue(c.khz);
    store_steps(2800);
    ASSERT_EQ(calibrationSaveDistanceImages(), 0);
    ASSERT_EQ(calibrationSaveTemperatureDRNU(), 0);
    ASSERT_EQ(calibrationSaveDRNU_LUT(), 0);
    const std::string s = c.suffix;
    for (const std::string& f :
         {"mdl_ex_images_drnu_W005_C017" + s + "bin", "mdl_ex_images_drnu_W005_C017" + s + "csv",
          "mdl_ex_temperature_drnu_W005_C017" + s + "csv",
          "mdl_ex_ibtemperature_drnu_W005_C017" + s + "csv", "mdl_ex_drnu_W005_C017" + s + "csv",
          std::string("mdl_ex_drnu_param_W005_C017_10.bin")}) {
      EXPECT_TRUE(fs::exists(data(f))) << f;
    }
    char name[64] = "base";
    EXPECT_STREQ(configAddEndFileName(name, "bin"), ("base" + s + "bin").c_str());
  }
}

TEST_F(EpcCalibrationDrnu, SaversWriteTheDocumentedFormats) {
  store_steps(2800);
  vxtof::drnu_set_params(8364, 361, 279.5, 341);
  ASSERT_EQ(calibrationSaveDRNU_LUT(), 0);
  EXPECT_EQ(read_lines(data("mdl_ex_drnu_W005_C017_10.csv")),
            (std::vector<std::string>{"8364", "361", "279.5000", "341"}));
  std::vector<uint8_t> p = read_file(data("mdl_ex_drnu_param_W005_C017_10.bin"));
  ASSERT_EQ(p.size(), 20u);
  int32_t off, temp, ib;
  double step;
  std::memcpy(&off, &p[0], 4);
  std::memcpy(&temp, &p[4], 4);
  std::memcpy(&step, &p[8], 8);
  std::memcpy(&ib, &p[16], 4);
  EXPECT_EQ(off, 8364);
  EXPECT_EQ(temp, 361);
  EXPECT_EQ(step, 279.5);
  EXPECT_EQ(ib, 341);

  ASSERT_EQ(calibrationSaveDistanceImages(), 0);
  std::vector<uint8_t> bin = read_file(data("mdl_ex_images_drnu_W005_C017_10.bin"));
  ASSERT_EQ(bin.size(), size_t{kSteps} * kN * 2);
  const uint16_t* img = vxtof::drnu_images(calibrationGetActiveSlot());
  EXPECT_EQ(bin[2 * kN], img[kN] & 0xFF);  // first pixel of the second image, little-endian
  EXPECT_EQ(bin[2 * kN + 1], img[kN] >> 8);
  // Text form: one line per image row with "%d " values, and an empty line after each image.
  std::vector<std::string> txt = read_lines(data("mdl_ex_images_drnu_W005_C017_10.csv"));
  ASSERT_EQ(txt.size(), size_t{kSteps} * (kH + 1));
  EXPECT_EQ(txt[kH], "");
  EXPECT_EQ(txt[0].substr(0, std::to_string(img[0]).size() + 1), std::to_string(img[0]) + " ");

  // The record: the parameter block and the "_10.bin" images behind it.
  _construct_calib_param_pk();
  std::vector<uint8_t> rec = read_file(data("calib_and_param_017.bin"));
  std::vector<uint8_t> want = p;
  want.insert(want.end(), bin.begin(), bin.end());
  EXPECT_EQ(rec, want);
}

TEST_F(EpcCalibrationDrnu, Epc635NamesAndTableDumps) {
  configSetPartType(4);
  store_steps(2800);
  ASSERT_EQ(calibrationDRNU_FromFile(2800), 0);
  EXPECT_TRUE(fs::exists(data("epc635_drnu_param_W005_C017_10.bin")));
  EXPECT_TRUE(fs::exists(data("epc635_drnu_W005_C017_10.csv")));
  // One line per pixel with the values of every step; xy runs along the rows, yx down the
  // columns.
  const std::vector<std::string> xy = read_lines(data("epc635_drnu_W005_C017_test_xy_10.csv"));
  const std::vector<std::string> yx = read_lines(data("epc635_drnu_W005_C017_test_yx_10.csv"));
  ASSERT_EQ(xy.size(), size_t{kN});
  ASSERT_EQ(yx.size(), size_t{kN});
  auto line_of = [](int row, int col) {
    std::string l;
    for (int s = 0; s < kSteps; ++s)
      l += std::to_string(vxtof::drnu_lut(s, row, col)) + (s + 1 < kSteps ? " " : "");
    return l;
  };
  EXPECT_EQ(xy[1], line_of(0, 1));
  EXPECT_EQ(yx[1], line_of(1, 0));
  EXPECT_EQ(xy[kN - 1], line_of(kH - 1, kW - 1));
}

TEST_F(EpcCalibrationDrnu, RecordNeedsTheParameterFileAndCopiesThe10Images) {
  _construct_calib_param_pk();
  EXPECT_NE(log_.find("[_construct_calib_param_pk] open param failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(data("calib_and_param_017.bin")));

  // At 20 MHz the record still takes the slot 1 ("_10.bin") images.
  configSetModulationFrequencyValue(20000);
  store_steps(2800);
  calibrationSaveDRNU_LUT();
  calibrationSaveDistanceImages();  // "_20.bin": not the record's
  std::ofstream(data("mdl_ex_images_drnu_W005_C017_10.bin"), std::ios::binary) << "slot1";
  _construct_calib_param_pk();
  std::vector<uint8_t> rec = read_file(data("calib_and_param_017.bin"));
  ASSERT_EQ(rec.size(), 25u);
  EXPECT_EQ(std::string(rec.begin() + 20, rec.end()), "slot1");
}

TEST_F(EpcCalibrationDrnu, TemperatureListSetsTheCalibrationTemperature) {
  EXPECT_EQ(calibrationLoadTemperatureDRNU(), nullptr);
  EXPECT_NE(log_.find("Can not open " + data("mdl_ex_temperature_drnu_W005_C017_10.csv") + " file"),
            std::string::npos);
  {
    std::ofstream out(data("mdl_ex_temperature_drnu_W005_C017_10.csv"));
    for (int i = 0; i < kSteps; ++i) out << 360 + i << "\n";
  }
  int16_t* t = calibrationLoadTemperatureDRNU();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0], 360);
  EXPECT_EQ(t[9], 369);
  EXPECT_EQ(vxtof::drnu_temp_cal(), 364);  // 3645 / 10, truncated
  EXPECT_EQ(calibrateShowDRNU()->temperature[9], 369);
}

TEST_F(EpcCalibrationDrnu, TablesFromStoredImages) {
  store_steps(2800);
  ASSERT_EQ(calibrationDRNU_FromFile(2800), 0);
  EXPECT_EQ(vxtof::drnu_step_mm(), 280.0);
  // offsetDRNU is the first image's mean; each step's table is what the step length leaves.
  const uint16_t* img = vxtof::drnu_images(calibrationGetActiveSlot());
  long sum = 0;
  for (int i = 0; i < kN; ++i) sum += img[i];
  EXPECT_EQ(vxtof::drnu_offset(), sum / kN);
  const double lsb = 280.0 * 30000 / 12491;
  for (int l : {0, 5, 9}) {
    for (int i : {0, 9, kN - 1}) {
      int row = i / kW, col = i % kW;
      long want = std::lround(img[l * kN + i] - vxtof::drnu_offset() - l * lsb);
      EXPECT_EQ(vxtof::drnu_lut(l, row, col), want) << l << " " << i;
    }
  }
  // The true step gives tables that stay put from step to step.
  vx_drnu_report_t* r = calibrateShowDRNU();
  for (int l = 0; l < kSteps; ++l) EXPECT_LE(std::abs(r->drnu_mean[l] - r->drnu_mean[0]), 1) << l;
  EXPECT_NE(log_.find("drnu_avr: avg = "), std::string::npos);
}

TEST_F(EpcCalibrationDrnu, StepSearchFindsTheStepOrStopsAtTheBorder) {
  struct Case {
    double true_tenth_mm;
    int result;
    double step_mm;  // what the calibration holds afterwards
  } cases[] = {{3000, 1, 300.0}, {2853, 1, 285.3}, {2500, 0, 250.0}, {3600, 0, 360.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.true_tenth_mm);
    log_.clear();
    store_steps(c.true_tenth_mm);
    calibrationDRNU_FromFile(static_cast<int>(c.true_tenth_mm));
    EXPECT_EQ(calibrationAutoRenew(), c.result);
    EXPECT_NEAR(vxtof::drnu_step_mm(), c.step_mm, 0.11);
    const bool fine = log_.find("best step (fine search)") != std::string::npos;
    EXPECT_EQ(fine, c.result == 1);
    EXPECT_EQ(log_.find("cannot find best step between 2700 ~ 3400") != std::string::npos,
              c.result == 0);
    // Whatever the search tried last, the tables belong to the step in force.
    const double lsb = vxtof::drnu_step_mm() * 30000 / 12491;
    const uint16_t* img = vxtof::drnu_images(calibrationGetActiveSlot());
    EXPECT_EQ(vxtof::drnu_lut(9, 0, 0), std::lround(img[9 * kN] - vxtof::drnu_offset() - 9 * lsb));
  }
}

}  // namespace
