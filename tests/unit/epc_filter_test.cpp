// Filter stages: bad-pixel records and replacement, neighbourhood means, running average,
// background difference and the Kalman smoothers.
#include <gtest/gtest.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_pru.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "epc/calculation.h"
#include "epc/config.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "tests/common/epc_state.h"

namespace {

constexpr int kPixels = 320 * 240;

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::reset_epc_state(); }
  void TearDown() override { vxtest::reset_epc_state(); }

  // Runs the five stages in pipeline order on img.
  static void run_stages(std::vector<uint16_t>& img) {
    uint16_t* p = img.data();
    imageCorrect(&p);
    imageProcess(&p);
    imageAverage(&p);
    imageDifference(&p);
    calculationFalmanFiltering(&p);
  }

  static std::string load_records(const std::string& text) {
    {
      std::ofstream out("image_correction.txt");
      out << text;
    }
    // What the loader and the transform log.
    std::string log;
    vxtof::set_log_sink([&log](unsigned, const char*, const std::string& text) { log += text; });
    testing::internal::CaptureStdout();  // the console's copy of the warnings
    imageCorrectionLoad("image_correction.txt");
    imageCorrectionTransform();
    testing::internal::GetCapturedStdout();
    vxtof::set_log_sink(nullptr);
    return log;
  }
};

TEST_F(FilterTest, SwitchedOffStagesLeaveTheFrame) {
  std::vector<uint16_t> img(kPixels);
  for (int i = 0; i < kPixels; ++i) img[i] = static_cast<uint16_t>(i % 30000);
  img[5] = 65300;
  img[6] = 65500;
  const std::vector<uint16_t> before = img;
  load_records("010 010 W\n");  // loaded but not enabled
  run_stages(img);
  EXPECT_EQ(img, before);
}

TEST_F(FilterTest, BadPixelRecordsStayInsideTheImage) {
  // ROI 4..323 x 6..125: the image is 320 x 240, sensor row y maps to row y - 6.
  std::string out = load_records(
      "004 020 W\n"   // left border, neighbour to the left
      "323 020 NE\n"  // right border
      "010 006 N\n"   // top row
      "010 245 S\n"   // bottom row: no row below
      "322 245 SE\n"  // bottom and right
      "010 020 NW\n"  // fine
      "012 020 E\n"   // fine
      "002 020 W\n"   // outside the region: skipped silently
      "\n"
      "014 021 XX\n");  // unknown code keeps the slot's code (0, W): fine
  EXPECT_NE(out.find("pixel 4,20 can not be corrected\n"), std::string::npos);
  EXPECT_NE(out.find("pixel 323,20 can not be corrected\n"), std::string::npos);
  EXPECT_NE(out.find("pixel 10,6 can not be corrected\n"), std::string::npos);
  EXPECT_NE(out.find("pixel 10,245 can not be corrected\n"), std::string::npos);
  EXPECT_NE(out.find("pixel 322,245 can not be corrected\n"), std::string::npos);
  EXPECT_NE(out.find("strN == W\n"), std::string::npos);
  EXPECT_NE(out.find("strN == E\n"), std::string::npos);
  EXPECT_EQ(out.find("pixel 2,"), std::string::npos);
  ASSERT_EQ(imageCorrectionTransform(), 3);
  EXPECT_EQ(vxtof::filter_transformed(0)->index, 320 * 14 + 6);

  imageCorrectionEnable(1);
  std::vector<uint16_t> img(kPixels);
  for (int i = 0; i < kPixels; ++i) img[i] = static_cast<uint16_t>(i % 30000);
  std::vector<uint16_t> expected = img;
  expected[320 * 14 + 6] = img[320 * 13 + 5];   // NW
  expected[320 * 14 + 8] = img[320 * 14 + 9];   // E
  expected[320 * 15 + 10] = img[320 * 15 + 9];  // W
  run_stages(img);
  EXPECT_EQ(img, expected);
}

TEST_F(FilterTest, LongLinesAreOneRecordAndTheCountIsLimited) {
  std::string text = "010 020 N" + std::string(600, ' ') + "012 030 W\n";
  for (int i = 0; i < 1100; ++i) text += "020 030 E\n";
  load_records(text);
  EXPECT_EQ(vxtof::filter_loaded_count(), 1024);
  EXPECT_EQ(imageCorrectionTransform(), 1024);
  EXPECT_EQ(vxtof::filter_transformed(0)->neighbour, 2);  // N; the rest of the line is ignored
  EXPECT_EQ(imageCorrectionLoad("no_such_file.txt"), 0);
  EXPECT_EQ(vxtof::filter_loaded_count(), 0);
}

TEST_F(FilterTest, NeighbourhoodMeansOfValidValues) {
  pruSetSize(4, 2);                                       // 4 x 4 image
  std::vector<uint16_t> img = {100,   200,   300,   400,  //
                               100,   65300, 300,   400,  //
                               100,   200,   300,   400,  //
                               65300, 65300, 65300, 400};
  imageSetProcessing(1);
  std::vector<uint16_t> four = img;
  run_stages(four);
  EXPECT_EQ(four[0], (100 + 100 + 200) / 3);  // itself and two valid neighbours
  EXPECT_EQ(four[5], 65300);                  // a code stays
  EXPECT_EQ(four[2], (300 + 200 + 400 + 300) / 4);
  EXPECT_EQ(four[12], 65300);
  EXPECT_EQ(four[15], 65300);  // only two valid values
  EXPECT_EQ(four[11], (400 + 400 + 300 + 400) / 4);
  imageSetProcessing(2);
  std::vector<uint16_t> eight = img;
  run_stages(eight);
  EXPECT_EQ(eight[6], (200 + 300 + 400 + 300 + 400 + 200 + 300 + 400) / 8);
  EXPECT_EQ(eight[0], 65300);  // three valid values of four
  EXPECT_EQ(imageSetProcessing(9), 3);
  EXPECT_EQ(imageSetProcessing(-1), 0);
}

TEST_F(FilterTest, RunningAverageRestartsAfterACode) {
  EXPECT_EQ(imageSetNumberOfPicture(0), 1u);
  EXPECT_EQ(imageSetNumberOfPicture(4), 4u);
  const struct {
    uint16_t in, out;
  } frames[] = {{1000, 250}, {2000, 687}, {65300, 65300}, {3000, 3000}, {3000, 3000}};
  for (const auto& f : frames) {
    std::vector<uint16_t> img(kPixels, f.in);
    run_stages(img);
    EXPECT_EQ(img[0], f.out) << f.in;
    EXPECT_EQ(img[kPixels - 1], f.out);
  }
}

TEST_F(FilterTest, DifferenceAgainstTheFirstFrame) {
  imageDifferenceSetThreshold(50);
  std::vector<uint16_t> ref(kPixels, 1000);
  ref[3] = 65500;
  std::vector<uint16_t> img = ref;
  run_stages(img);
  EXPECT_EQ(img, ref);  // kept as the reference
  for (int round = 0; round < 2; ++round) {
    img.assign(kPixels, 1000);
    img[0] = 1049;
    img[1] = 1050;
    img[2] = 951;
    img[3] = 65500;
    img[4] = 65400;
    run_stages(img);
    EXPECT_EQ(img[0], 65300);
    EXPECT_EQ(img[1], 1050);
    EXPECT_EQ(img[2], 65300);
    EXPECT_EQ(img[3], 65500);  // codes keep their code
    EXPECT_EQ(img[4], 65400);
    EXPECT_EQ(img[5], 65300);
  }
  imageDifferenceInit();
  img.assign(kPixels, 2000);
  run_stages(img);
  EXPECT_EQ(img[0], 2000);  // a new reference
}

TEST_F(FilterTest, SimpleKalmanJumpsThenSmooths) {
  calculationEnableKalman(1);
  calculationSetKalmanK(0.1);
  calculationSetKalmanNumCheck(0);
  const struct {
    uint16_t in, out;
  } frames[] = {{1000, 1000}, {1100, 1010}, {1100, 1019}, {65300, 65300}, {30000, 30000}};
  for (const auto& f : frames) {
    std::vector<uint16_t> img(kPixels, f.in);
    run_stages(img);
    EXPECT_EQ(img[4500], f.out) << f.in;
  }
  EXPECT_EQ(calculationSetKalmanThreshold(1, 50), 50);
  EXPECT_EQ(calculationSetKalmanThreshold(2, 70), 70);
}

TEST_F(FilterTest, KalmanFirstFramePassesAndStaysNearTheSignal) {
  calculationInitKalman();
  calculationEnableKalman(2);
  std::vector<uint16_t> img(kPixels, 1234);
  run_stages(img);
  EXPECT_EQ(img[0], 1234);
  // A steady pixel stays put; a jump beyond the threshold resets to the new value.
  for (int i = 0; i < 5; ++i) {
    img.assign(kPixels, 1234);
    run_stages(img);
    EXPECT_EQ(img[0], 1234);
  }
  img.assign(kPixels, 5000);
  run_stages(img);
  EXPECT_EQ(img[0], 5000);
  // Degenerate parameters give no undefined conversion.
  calculationSetKalmanQ(0);
  for (int i = 0; i < 3; ++i) {
    img.assign(kPixels, 5000);
    run_stages(img);
  }
  EXPECT_LE(img[0], 5000);
}

TEST_F(FilterTest, AdaptiveGainFollowsTheChange) {
  calculationEnableKalman(3);
  calculationSetKalmanK(0.5);  // Kmax
  calculationSetKalmanKdiff(10);
  std::vector<uint16_t> img(kPixels, 1000);
  run_stages(img);
  EXPECT_EQ(img[0], 1000);  // gain 1 on the first frame
  img.assign(kPixels, 1100);
  run_stages(img);
  // d = 0 - 1100 on the second frame (the previous value is taken from here on): gain 10/1100.
  EXPECT_EQ(img[0],
            static_cast<uint16_t>(std::lround(1000 * (1 - 10.0 / 1100) + 1100 * 10.0 / 1100)));
}

}  // namespace
