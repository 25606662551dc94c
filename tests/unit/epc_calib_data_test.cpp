// Calibration data: file names, the parameter, lookup table and distance image loaders on files
// written here (short, long, empty and malformed ones), the offsets and the line reader.
#include <gtest/gtest.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/log.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "tests/common/epc_state.h"

namespace {

// These names hold only for part type 2, wafer 5 and chip 17, which SetUp configures, so both
// places change together. The ending _10 belongs to index 1 and _20 to index 0.
const char kImages1[] = "mdl_ex_images_drnu_W005_C017_10.bin";
const char kParam[] = "mdl_ex_drnu_param_W005_C017_10.bin";
const char kLut0[] = "mdl_ex_drnu_W005_C017_20.csv";
const char kLut1[] = "mdl_ex_drnu_W005_C017_10.csv";

// Binary mode keeps "\n" and raw bytes unchanged on each platform. The temporary stream closes at
// the end of the statement, so the file is complete before a loader opens it. An existing file is
// replaced.
void write_file(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}

// Copies the bytes in the host's memory order, so the result is little-endian only on a
// little-endian host. The length is passed explicitly because the values contain zero bytes.
std::string le_bytes(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// Gives each test a reset model, no data files of the four names in the working directory, and the
// log lines collected in lines_. The loaders are checked through both their results and these
// lines.
class EpcCalibData : public testing::Test {
 protected:
  void SetUp() override {
    vxtest::reset_epc_state();
    configSetPartType(2);
    configSetWaferID(5);
    configSetChipID(17);
    // A file left by another test would be loaded where a test expects the open to fail.
    for (const char* f : {kImages1, kParam, kLut0, kLut1}) std::remove(f);
    // The level is dropped. Tag and text are joined by one space and the newline stays, which is
    // why the expected lines below end in "\n".
    vxtof::set_log_sink([this](unsigned, const char* tag, const std::string& text) {
      lines_.push_back(std::string(tag) + " " + text);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to go before the fixture is destroyed.
    vxtof::set_log_sink(nullptr);
    vxtest::reset_epc_state();
  }
  // A line that begins and ends so (the file's directory in between).
  bool logged_part(const std::string& head, const std::string& tail) const {
    for (const std::string& l : lines_) {
      // The length check comes first: it keeps head and tail from overlapping and the subtraction
      // below from wrapping around. rfind from position 0 can match only at the start of the line.
      if (l.size() >= head.size() + tail.size() && l.rfind(head, 0) == 0 &&
          l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    }
    return false;
  }
  bool logged(const std::string& line) const {
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  // Images of 4 x 3 pixels; image k holds 100 * k + pixel at every pixel.
  void write_images(int count, size_t extra_bytes = 0) {
    std::string bytes;
    for (int k = 0; k < count; ++k) {
      for (uint16_t px = 0; px < 12; ++px) {
        // The value names its origin: image 7, pixel 3 holds 703, so a wrong image size or index
        // shows up as a wrong number.
        uint16_t v = static_cast<uint16_t>(100 * k + px);
        bytes += le_bytes(&v, 2);
      }
    }
    bytes += std::string(extra_bytes, '\x7f');
    write_file(kImages1, bytes);
  }
  std::vector<std::string> lines_;
};

TEST_F(EpcCalibData, FileNamesForWafer5Chip17) {
  // The longest name asked for here, with two five-digit numbers, has 38 characters and fits with
  // its terminator. Numbers are padded to three digits but not cut to three.
  char buf[40];
  EXPECT_EQ(calibrationGetDistanceImagesName(buf, 1), 1);
  EXPECT_STREQ(buf, kImages1);
  EXPECT_EQ(calibrationGetDistanceImagesName(buf, 0), 0);
  EXPECT_STREQ(buf, "mdl_ex_images_drnu_W005_C017_20.bin");
  calibrationGetParamName(buf, 1);
  EXPECT_STREQ(buf, kParam);
  calibrationGetParamName(buf, 0);
  EXPECT_STREQ(buf, "mdl_ex_drnu_param_W005_C017_20.bin");
  configSetPartType(4);
  calibrationGetDistanceImagesName(buf, 1);
  EXPECT_STREQ(buf, "epc635_images_drnu_W005_C017_10.bin");
  configSetWaferID(65535);
  configSetChipID(65535);
  calibrationGetParamName(buf, 0);
  EXPECT_STREQ(buf, "epc635_drnu_param_W65535_C65535_20.bin");

  configSetPartType(2);
  configSetWaferID(5);
  configSetChipID(17);
  EXPECT_EQ(calibrationLoadDRNU_LUT(), -1);
  EXPECT_TRUE(
      logged(std::string("DBG [calibrationLoadDRNU_LUT] Can not open ") + kLut0 + " file\n"));
  // With the first table present the failure moves on to the second, which shows that the loader
  // opens index 0 before index 1.
  write_file(kLut0, "1\n2\n3\n4\n");
  calibrationLoadDRNU_LUT();
  EXPECT_TRUE(
      logged(std::string("DBG [calibrationLoadDRNU_LUT] Can not open ") + kLut1 + " file\n"));
}

TEST_F(EpcCalibData, DistanceImageFiles) {
  // An images value of -1 means no file at all. The count after a failure is not the one held
  // before: an empty or absent file gives 30, even right after a count of 2 or 0, while 13 bytes
  // are less than one 24-byte image and give 0.
  struct {
    int images;
    size_t extra;
    int result, distances;
    const char* message;
  } cases[] = {
      {30, 0, 0, 30, nullptr},
      {60, 0, 0, 50, nullptr},  // the last ten are not read
      {2, 13, 0, 2, nullptr},   // a partial image after the whole ones is ignored
      {0, 0, -1, 30, "ERR [calibrationLoadDistanceImages] Loading failed\n"},
      {0, 13, -1, 0, "ERR [calibrationLoadDistanceImages] Loading failed\n"},
      {-1, 0, -1, 30,
       "DBG [calibrationLoadDistanceImages] Can not open mdl_ex_images_drnu_W005_C017_10.bin "
       "file\n"},
  };
  // The size must be set before loading, because the file has no header and is divided by it. It
  // has to match the 4 x 3 pixels of write_images.
  calibrateSetWidth(4);
  calibrateSetHeight(3);
  for (const auto& c : cases) {
    std::remove(kImages1);
    if (c.images >= 0) write_images(c.images, c.extra);
    lines_.clear();
    EXPECT_EQ(calibrationLoadDistanceImages(1), c.result) << c.images;
    EXPECT_EQ(calibrateGetNumDistances(), c.distances) << c.images;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << c.images << ": " << c.message;
    }
    // The check looks only for the file's presence, so it succeeds even for the empty file that
    // the loader has just refused.
    EXPECT_EQ(calibrationDataFileCheck(1), c.images >= 0 ? 0 : -1);
  }

  write_images(60);
  ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
  // Minimum and maximum are kept per pixel over the images. Pixel 5 runs from 5 in image 0 to 100
  // * 49 + 5 = 4905 in image 49. The mx pointer is used again after the failed load below.
  const uint16_t* mn = calibrationGetDistImagesDRNUMin(1);
  const uint16_t* mx = calibrationGetDistImagesDRNUMax(1);
  EXPECT_EQ(mn[5], 5);
  EXPECT_EQ(mx[5], 4905) << "image 49 is the last one folded in";
  // The index runs through the images one after another: 12 pixels times image 7, plus pixel 3.
  EXPECT_EQ(calibrateGetDistImagePixel(12 * 7 + 3), 703);
  EXPECT_EQ(calibrateGetDistImagePixel(12 * 50), 0) << "images beyond the count are not read";
  EXPECT_EQ(calibrateGetDistImagePixel(0xFFFFFFFFu), 0);
  ASSERT_NE(calibrationGetDistImages(), nullptr);
  EXPECT_EQ(calibrationGetDistImages()[12 * 7 + 3], 703);
  EXPECT_EQ(calibrationGetDistImagesDRNUMin(2), nullptr);
  EXPECT_EQ(calibrationLoadDistanceImages(5), -1);

  // A file that turns out short keeps the images loaded before.
  write_file(kImages1, "");
  EXPECT_EQ(calibrationLoadDistanceImages(1), -1);
  EXPECT_EQ(calibrateGetDistImagePixel(12 * 7 + 3), 703);
  EXPECT_EQ(mx[5], 4905);
  EXPECT_EQ(calibrationDataFileCheck(1), 0);
  EXPECT_TRUE(logged("DBG [calibrationDataFileCheck] Find mdl_ex_images_drnu_W005_C017_10.bin\n"));
}

TEST_F(EpcCalibData, DistanceImagesComeFromThePathPrefix) {
  calibrateSetWidth(4);
  calibrateSetHeight(3);
  ASSERT_EQ(vxtof_path_cfg("calib\\w5\\"), 0);  // '\' is a directory separator
  const std::string moved = std::string("calib/w5/") + kImages1;
  // A copy left below the prefix by an earlier run would be found first and give 3 images instead
  // of 2.
  std::remove(moved.c_str());
  // Only in the working directory (where older versions kept it): read from there, and logged.
  write_images(2);
  EXPECT_EQ(calibrationLoadDistanceImages(1), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 2);
  EXPECT_TRUE(logged(std::string("DBG [data_file_path] ") + kImages1 +
                     " is not in calib\\w5\\, reading it from the working directory\n"));
  // Below the prefix it is the one read, whatever the working directory holds.
  write_images(3);
  // The two places now hold different numbers of images, so the count tells which file was read.
  // If the move failed, the count below would be 2.
  std::rename(kImages1, moved.c_str());
  write_images(2);
  EXPECT_EQ(calibrationDataFileCheck(1), 0);
  EXPECT_EQ(calibrationLoadDistanceImages(1), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 3);
  std::remove(kImages1);
  // The other tests write their files to the working directory, so the prefix has to point there
  // again.
  vxtof_path_cfg("./");
}

TEST_F(EpcCalibData, ImagesOutsideTheSlotSizeAreRefused) {
  write_images(2);
  // The file exists, so the refusal comes from the size alone. A width of 0 is refused as well,
  // since an image would then have no bytes.
  calibrateSetWidth(400);
  calibrateSetHeight(300);
  EXPECT_EQ(calibrationLoadDistanceImages(1), -1);
  calibrateSetWidth(0);
  EXPECT_EQ(calibrationLoadDistanceImages(1), -1);
}

TEST_F(EpcCalibData, ParameterFileFields) {
  struct Params {
    int32_t offset, temp;
    double step;
    int32_t temp_ib;
  };
  const Params file{8000, 350, 300.5, 333};
  // The fields are joined one by one, 4 + 4 + 8 + 4 = 20 bytes. Writing the struct as a whole
  // could add padding at its end.
  std::string whole = le_bytes(&file.offset, 4) + le_bytes(&file.temp, 4) +
                      le_bytes(&file.step, 8) + le_bytes(&file.temp_ib, 4);
  // The file is cut after the given number of bytes, and a field that is only partly there counts
  // as absent. With 6 bytes the offset is read, but temp keeps 361 and temp_ib keeps 341. With 8
  // bytes temp is read as 350, so temp_ib follows it as 450 while the step stays at 298.2.
  struct {
    int bytes;  // -1: no file
    Params want;
    bool short_message;
  } cases[] = {
      {20, {8000, 350, 300.5, 333}, false},
      {16, {8000, 350, 300.5, 450}, false},  // tempCalIb = tempCal + 100
      {19, {8000, 350, 300.5, 450}, false},
      {8, {8000, 350, 298.2, 450}, true},
      {6, {8000, 361, 298.2, 341}, true},
      {0, {8364, 361, 298.2, 341}, true},
      {-1, {8364, 361, 298.2, 341}, false},
  };
  for (const auto& c : cases) {
    std::remove(kParam);
    if (c.bytes >= 0) write_file(kParam, whole.substr(0, size_t(c.bytes)));
    lines_.clear();
    // The parameters take effect although the load as a whole fails for want of tables. No reset
    // happens between the cases, so a step of 298.2 after one of 300.5 shows that the loader
    // returns to the built-in values first.
    EXPECT_EQ(calibrationLoadDRNU_LUT(), -1) << "no lookup tables";
    EXPECT_EQ(calibrationGetOffsetDRNU(), c.want.offset) << c.bytes;
    EXPECT_EQ(calibrateGetTempCalib(), c.want.temp) << c.bytes;
    EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), c.want.step) << c.bytes;
    EXPECT_EQ(calibrateGetIbTempCalib(), c.want.temp_ib) << c.bytes;
    EXPECT_EQ(logged(std::string("DBG [calibrationLoadDRNU_LUT] ") + kParam +
                     " is shorter than 16 bytes, missing fields keep their built-in values\n"),
              c.short_message)
        << c.bytes;
    // This line depends on the file being opened, not on its content: it appears for 0 bytes too.
    EXPECT_EQ(
        logged("DBG [calibrationLoadDRNU_LUT] gTempCal0:" + std::to_string(c.want.temp) + "\n"),
        c.bytes >= 0)
        << c.bytes;
  }
}

// A step that is no number is refused with a warning; the built-in parameters (the file) or the
// value held (a table header) stay.
TEST_F(EpcCalibData, NonFiniteStepIsRefused) {
  for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(bad);
    const int32_t offset = 8000, temp = 350;
    // These 16 bytes are long enough to be read in full, so the step is the only reason for
    // refusal. The valid 8000 and 350 are dropped with it.
    write_file(kParam, le_bytes(&offset, 4) + le_bytes(&temp, 4) + le_bytes(&bad, 8));
    lines_.clear();
    calibrationLoadDRNU_LUT();
    EXPECT_EQ(calibrationGetOffsetDRNU(), 8364);
    EXPECT_EQ(calibrateGetTempCalib(), 361);
    EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), 298.2);
    EXPECT_TRUE(logged_part("WRN [calibrationLoadDRNU_LUT] ",
                            ": stepCalMM is not a finite number, built-in parameters kept\n"));
  }
  // Without the parameter file the step held before the table header is read is the built-in
  // 298.2.
  std::remove(kParam);
  calibrateSetWidth(1);
  calibrateSetHeight(1);
  calibrateSetNumDistances(1);
  for (const char* text : {"nan", "inf", "-INF"}) {
    SCOPED_TRACE(text);
    write_file(kLut0, "1\n2\n3.5\n4\n9\n");
    // The third header line is the step. Here a bad one does not stop the load, which still
    // returns 0. The finite 3.5 of the other table is not used either, as slot 1 is the active
    // one.
    write_file(kLut1, std::string("8364\n350\n") + text + "\n360\n5\n");
    lines_.clear();
    EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
    EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), 298.2);
    EXPECT_TRUE(logged_part("WRN [calibrationLoadDRNU_LUT] ",
                            "_10.csv: stepCalMM is not a finite number, 298.2000 kept\n"));
  }
}

TEST_F(EpcCalibData, LookupTableLines) {
  calibrateSetWidth(4);
  calibrateSetHeight(2);
  calibrateSetNumDistances(2);
  write_file(kLut0, "1\n2\n3.5\n4\n9 9 9 9\n");
  // Slot 1 is active at frequency index 1. Line 2 is short by one value, which shifts what follows;
  // line 3 is long (the fifth value is dropped); a word that is no number reads as 0.
  write_file(kLut1,
             "8364\n350\n298.2\n360\n"
             "1 2 3 4\n"
             "5 6 7\n"
             "10 11 x 0x10 99\n"
             "20 21 22 23\n");
  lines_.clear();
  EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
  EXPECT_TRUE(logged("DBG [calibrationLoadDRNU_LUT] FILE LOAD OK\n"));
  // Values fill the table by position, not by line. The 10 takes the free eighth place of the
  // first table, 11, 0, 16 and 20 open the second, and its last cell is left without a value and
  // reads 0. The word 0x10 is read as hexadecimal.
  const int32_t want[2][2][4] = {{{1, 2, 3, 4}, {5, 6, 7, 10}}, {{11, 0, 16, 20}, {21, 22, 23, 0}}};
  for (int d = 0; d < 2; ++d) {
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(calibrateGetDRNULutPixel(d, r, c), want[d][r][c]) << d << r << c;
      }
    }
  }
  EXPECT_EQ(calibrateGetTempCalib(), 350);
  EXPECT_EQ(calibrateGetIbTempCalib(), 360) << "the table's header replaces the parameters";
  // Derived from the header's offset: 708.57 - 8364 = -7655.43, cut to -7655.
  EXPECT_EQ(calibrationGetDefaultOffsetPhase(), -7655);
  // The first distance and the first column beyond the storage read as 0.
  EXPECT_EQ(calibrateGetDRNULutPixel(50, 0, 0), 0);
  EXPECT_EQ(calibrateGetDRNULutPixel(0, 0, 328), 0);

  // Missing lines count as lines.
  write_file(kLut1, "1\n2\n3\n4\n5 5 5 5\n");
  calibrateSetNumDistances(3);
  lines_.clear();
  EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
  // Three distances of two rows need six lines per table. Each file has one after its header, so
  // five are reported for each.
  int missing = 0;
  for (const std::string& l : lines_) {
    missing += l == "DBG [calibrationLoadDRNU_LUT] error calibrationLoadDRNU_LUT\n";
  }
  EXPECT_EQ(missing, 10) << "five lines short in each table";
}

TEST_F(EpcCalibData, LookupTableNeverWritesPastItsSlot) {
  // 51 tables of the largest image where a slot holds 50.
  calibrateSetWidth(328);
  calibrateSetHeight(252);
  calibrateSetNumDistances(VX_CALIB_MAX_DISTANCES + 1);
  std::string row;
  for (int i = 0; i < 328; ++i) row += "7 ";
  row += "\n";
  std::string table = "1\n2\n3\n4\n";
  // The text grows to about 8.4 MB, so the space is reserved once instead of being copied
  // repeatedly.
  table.reserve(table.size() + row.size() * 252 * 51);
  for (int i = 0; i < 252 * 51; ++i) table += row;
  write_file(kLut0, table);
  write_file(kLut1, table);
  EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
  // The very last cell of the slot is filled, so the limit cuts off exactly the table that is too
  // many.
  EXPECT_EQ(calibrateGetDRNULutPixel(49, 251, 327), 7);
  EXPECT_EQ(calibrateGetDRNULutPixel(50, 0, 0), 0);
}

TEST_F(EpcCalibData, FrequencyChangeSelectsTheSlot) {
  calibrateSetWidth(1);
  calibrateSetHeight(1);
  calibrateSetNumDistances(1);
  write_file(kLut0, "8000\n300\n3.0\n310\n20\n");
  write_file(kLut1, "8364\n350\n4.0\n360\n10\n");
  ASSERT_EQ(calibrationLoadDRNU_LUT(), 0);
  // A marker value: it must survive the first update, which changes nothing while the correction
  // is off.
  calibrationSetOffsetPhase(123);

  // With the DRNU correction off nothing changes.
  ASSERT_EQ(calculationGetEnableDRNU(), 0);
  configSetModulationFrequencyValue(20000);
  EXPECT_EQ(calibrationUpdateFrequency(), 0);
  EXPECT_EQ(calibrationGetOffsetPhase(), 123);
  EXPECT_EQ(calibrationGetOffsetDRNU(), 8364);

  testing::internal::CaptureStdout();  // the correction switch writes registers; no camera
  calculationSetEnableDRNU(2);
  configSetModulationFrequency(0, 32);  // slot 0
  configSetModulationFrequencyValue(20000);
  configSetPrint(1);
  std::string printed = testing::internal::GetCapturedStdout();
  // The second capture shows that the trace goes to the log and not to stdout.
  testing::internal::CaptureStdout();
  lines_.clear();
  int n = calibrationUpdateFrequency();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The values come from the header of slot 0: the offset 8000 and step 3.0 replace 8364 and 4.0.
  // The new offset is 1181.58 - 8000 = -6818.42, cut to -6818. The update returns the length of
  // this text, without the log prefix.
  const std::string trace =
      "offsetDRNU= 8000  maxDistanceCM= 749  boxLSB= 1181.5754 newOffsetLSB= -6818 "
      "gStepCalMM = 3.0000\n";
  EXPECT_TRUE(logged("DBG [print] " + trace));
  EXPECT_EQ(n, static_cast<int>(trace.size()));
  EXPECT_EQ(calibrationGetOffsetDRNU(), 8000);
  EXPECT_EQ(calibrateGetTempCalib(), 300);
  EXPECT_EQ(calibrateGetDRNULutPixel(0, 0, 0), 20);
  EXPECT_EQ(calibrationGetOffsetPhase(), -6818);
  EXPECT_EQ(calibrationGetDefaultOffsetPhase(), -6818);
  vxtof::correction_reset();
}

TEST_F(EpcCalibData, LookupTableLineOfAnyLength) {
  calibrateSetWidth(3);
  calibrateSetHeight(1);
  calibrateSetNumDistances(1);
  write_file(kLut0, "1\n2\n3\n4\n");
  // A single number of 100000 digits: the line must be read whole, and the value stops at the
  // largest 32-bit integer instead of wrapping.
  write_file(kLut1, "1\n2\n3\n4\n7 8 " + std::string(100000, '9') + "\n");
  EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
  EXPECT_EQ(calibrateGetDRNULutPixel(0, 0, 0), 7);
  EXPECT_EQ(calibrateGetDRNULutPixel(0, 0, 2), 2147483647);
}

TEST(EpcCalibOffsets, RangeAndOffsetPhase) {
  // For 12000 kHz the range is 149896229 / 12000 / 10 = 1249.1, cut to 1249 cm. The box value
  // shrinks as the range grows, 885000 / 1249 = 708.5669, and the offset is that minus 8364
  // without its fraction.
  struct {
    int khz;
    uint16_t max_cm;
    double box;
    int32_t offset;
  } cases[] = {{12000, 1249, 708.5669, -7655}, {20000, 749, 1181.5754, -7182}};
  for (const auto& c : cases) {
    uint16_t cm = vxtof::max_distance_cm(149896229.0, c.khz);
    EXPECT_EQ(cm, c.max_cm);
    EXPECT_NEAR(vxtof::box_lsb(cm), c.box, 1e-4);
    EXPECT_EQ(vxtof::new_offset_lsb(cm, 8364), c.offset);
  }
  EXPECT_EQ(vxtof::max_distance_cm(149896229.0, 0), 0);
  EXPECT_EQ(vxtof::max_distance_cm(149896229.0, 40000), 0) << "negative as a 16-bit number";
}

TEST_F(EpcCalibData, OffsetsInCentimetres) {
  // Centimetres become phase units of 30000 per range: 10 * 30000 / 1249 = 240.2, cut to 240. The
  // way back cuts toward zero too: -6600 * 1249 / 30000 = -274.8 gives -274.
  EXPECT_EQ(calibrationSetOffset(10), 240);
  EXPECT_EQ(calibrationGetOffsetPhase(), 240);
  EXPECT_EQ(calibrationSetDefaultOffsetPhase(-6600), -6600);
  EXPECT_EQ(calibrationGetOffset(), -274) << "the default phase, not the current one";
  // The switch only selects which of two stored phases is returned. The 240 set above is kept
  // while the default is in use.
  EXPECT_EQ(calibrationEnableDefaultOffset(0), 0);
  EXPECT_EQ(calibrationGetOffsetPhase(), 240);
  EXPECT_EQ(calibrationEnableDefaultOffset(1), 1);
  EXPECT_EQ(calibrationGetOffsetPhase(), -6600);
  EXPECT_EQ(calibrationIsDefaultEnabled(), 1);
  EXPECT_EQ(calibrateGetoffsetPhaseDefaultFPN(), 0);
  // A frequency of 0 gives a range of 0, which leaves nothing to convert by, so the offset becomes
  // 0.
  configSetModulationFrequencyValue(0);
  EXPECT_EQ(calibrationSetOffset(10), 0);
}

TEST_F(EpcCalibData, ConstantsAndSettings) {
  EXPECT_DOUBLE_EQ(calibrateGetSpeedOfLightDiv2(), 149896229.0);
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(2), 1.4);
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(5), 1.56131);
  EXPECT_DOUBLE_EQ(calibrateGetIbTempCoef(3), 1.29);
  // The value comes first and the index second. Neighbouring indices share a coefficient: what is
  // set through 2 is read back at 3, while 4 keeps its own value.
  calibrateSetTempCoef(1.7, 2);
  calibrateSetIbTempCoef(1.6674, 0);
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(3), 1.7);
  EXPECT_DOUBLE_EQ(calibrateGetTempCoef(4), 1.56131);
  EXPECT_DOUBLE_EQ(calibrateGetIbTempCoef(2), 1.6674);
  EXPECT_EQ(calibrateGetDRNUAverage(), 25);
  EXPECT_EQ(calibrateGetDRNUCalibrateDelay(), 200000);
  EXPECT_EQ(calibrateGetDRNUDiffTemp(), 7);
  EXPECT_EQ(calibrationGetNumberOfColumnsMax(), 320);
  EXPECT_EQ(calibrationGetNumberOfRowsMax(), 240);
  // The getters return 8 columns and 12 rows fewer than was set: 168 gives 160 and 72 gives 60.
  calibrationSetNumberOfColumnsMax(168);
  calibrationSetNumberOfRowsMax(72);
  EXPECT_EQ(calibrationGetNumberOfColumnsMax(), 160);
  EXPECT_EQ(calibrationGetNumberOfRowsMax(), 60);
  EXPECT_EQ(calibrationGetActiveSlot(), 1);
}

TEST(EpcLineReader, Lines) {
  const std::string long_line(1000, 'a');
  {
    // The enclosing block closes the stream, so the text is on disk before the file is opened for
    // reading.
    std::ofstream out("lines.txt", std::ios::binary);
    out << "one\n" << long_line << "\nlast";
  }
  FILE* f = std::fopen("lines.txt", "rb");
  ASSERT_NE(f, nullptr);
  // A null line with capacity 0 makes the reader allocate the buffer. It is reused and enlarged by
  // the later calls, and the caller releases it with free.
  char* line = nullptr;
  size_t cap = 0;
  EXPECT_EQ(vx_getline(&line, &cap, f), 4);
  EXPECT_STREQ(line, "one\n");
  EXPECT_EQ(cap, 128u);
  EXPECT_EQ(vx_getline(&line, &cap, f), 1001);
  EXPECT_EQ(std::string(line), long_line + "\n");
  // Room for 1000 characters, the newline and the terminator. The returned length leaves out the
  // terminator.
  EXPECT_GE(cap, 1002u);
  // The last line has no newline and is still returned with its length. Only the call after it
  // reports the end with -1.
  EXPECT_EQ(vx_getline(&line, &cap, f), 4);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(vx_getline(&line, &cap, f), -1);
  std::rewind(f);
  // The delimiter is kept in the result, as the newline is for lines, so "one" comes back with its
  // e.
  EXPECT_EQ(vx_getdelim(&line, &cap, 'e', f), 3);
  EXPECT_STREQ(line, "one");
  std::free(line);

  // A buffer handed in with no capacity grows instead of being overrun.
  char* small = static_cast<char*>(std::malloc(1));
  size_t zero = 0;
  std::rewind(f);
  EXPECT_EQ(vx_getline(&small, &zero, f), 4);
  EXPECT_STREQ(small, "one\n");
  std::free(small);

  // Cleared before each call, since errno keeps an older value and could otherwise hide that the
  // call did not set it.
  errno = 0;
  EXPECT_EQ(vx_getline(nullptr, &cap, f), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(vx_getline(&line, &cap, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  std::fclose(f);

  EXPECT_EQ(file_size("lines.txt"), 4 + 1001 + 4);
  EXPECT_EQ(file_size("no-such-file"), -1);
  EXPECT_EQ(file_size(nullptr), -1);
}

}  // namespace
