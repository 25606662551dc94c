// Raw image layout: geometry and reductions, the pixel order of both iterators, the frame
// hand-over (exact, short, long and missing frames) and the readout mode flags.
#include <gtest/gtest.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "epc/config.h"
#include "epc/pru.h"
#include "tests/common/epc_state.h"

namespace {

// Exercises the raw image layer through its plain C functions, whose geometry, reductions, flags
// and pushed frame live outside the fixture and persist between calls. A test therefore sets a
// part type or size first, lets pruInit or pruSetSize fix the geometry, and only then walks an
// iterator or asks for an image. The fixture resets that shared state on both sides of each test
// and gathers the library's log in log_, which take_log hands over and clears. Two helpers walk an
// iterator to a given sample, so that tables of expected positions can be checked one by one.
class EpcPru : public testing::Test {
 protected:
  void SetUp() override {
    vxtest::reset_epc_state();
    vxtof::set_log_sink([this](unsigned, const char* tag, const std::string& text) {
      log_ += std::string(tag) + " " + text;
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to be removed before the fixture is destroyed; otherwise a
    // later log line would write into a dead object.
    vxtof::set_log_sink(nullptr);
    vxtest::reset_epc_state();
  }
  // What the library logged since the last call, cleared.
  std::string take_log() {
    std::string out;
    // The swap leaves log_ empty, so the next call returns only what was logged in between.
    out.swap(log_);
    return out;
  }
  std::string log_;
};

// Walks the default iterator up to sample n and returns its position.
vx_epc_pixel_pos_t default_at(uint32_t total, uint32_t cols, uint32_t rows, uint32_t n) {
  // Starting the iterator afresh makes each call independent of how far an earlier walk got.
  iteratorDefaultInit(total, cols, rows);
  vx_epc_pixel_pos_t p{};
  // Runs n + 1 times because the first call to Next yields sample 0.
  for (uint32_t i = 0; i <= n; ++i) iteratorDefaultNext(&p);
  return p;
}

// The counterpart for the dual MGX iterator. Here total counts raw samples while n counts the
// positions handed out, and there are only half as many of those.
vx_epc_pixel_pos_t mgx_at(uint32_t total, uint32_t cols, uint32_t rows, uint32_t n) {
  iteratorMGXInit(total, cols, rows);
  vx_epc_pixel_pos_t p{};
  for (uint32_t i = 0; i <= n; ++i) iteratorMGXNext(&p);
  return p;
}

// Both ROI corners are inclusive: 323 - 4 + 1 = 320 columns and 125 - 6 + 1 = 120 rows, which
// matches the size of one half.
TEST_F(EpcPru, InitialGeometry) {
  EXPECT_EQ(pruGetNCols(), 320);
  EXPECT_EQ(pruGetNRowsPerHalf(), 120);
  EXPECT_EQ(pruGetNumberOfHalves(), 2);
  EXPECT_EQ(pruGetNDCS(), 4);
  EXPECT_EQ(pruGetColReduction(), 1u);
  EXPECT_EQ(readOutGetTopLeftX(), 4);
  EXPECT_EQ(readOutGetBottomRightX(), 323);
  EXPECT_EQ(readOutGetTopLeftY(), 6);
  EXPECT_EQ(readOutGetBottomRightY(), 125);
  EXPECT_EQ(calculationIsPiDelay(), 1);
  // The OR is 0 only if the three flags are all 0.
  EXPECT_EQ(calculationIsDualMGX() | calculationIsPN() | calculationIsHDR(), 0);
}

// Part types 2 and 3 give two halves of 320 x 120, types 4 and 5 one half of 160 x 60. The FLIM
// setting lowers the DCS count from 4 to 2.
TEST_F(EpcPru, InitFollowsPartTypeAndKeepsReductions) {
  struct {
    int part_type, flim, cols, rows, halves, dcs;
  } cases[] = {
      {2, 0, 320, 120, 2, 4}, {4, 0, 160, 60, 1, 4}, {5, 1, 160, 60, 1, 2}, {3, 1, 320, 120, 2, 2}};
  for (const auto& c : cases) {
    configSetPartType(c.part_type);
    configSetFLIM(c.flim);
    // pruInit keeps the reductions, so the factor is put back to 1 here for the expected sizes to
    // be the undivided ones.
    pruSetColReduction(0);
    EXPECT_EQ(pruInit(), 0);
    EXPECT_EQ(pruGetNCols(), c.cols);
    EXPECT_EQ(pruGetNRowsPerHalf(), c.rows);
    EXPECT_EQ(pruGetNumberOfHalves(), c.halves);
    EXPECT_EQ(pruGetNDCS(), c.dcs);
  }
  pruSetColReduction(1);
  pruInit();
  EXPECT_EQ(pruGetColReduction(), 2u) << "pruInit keeps the reductions";
}

// The setters take an exponent, not a factor: 1 divides by 2 and 2 divides by 4, so 320 columns
// become 160 and 120 rows become 30.
TEST_F(EpcPru, ReductionsDivideTheSensorSize) {
  pruSetColReduction(1);
  pruSetSize(320, 120);
  EXPECT_EQ(pruGetNCols(), 160);
  pruSetRowReduction(2);
  EXPECT_EQ(pruGetNRowsPerHalf(), 30);
  EXPECT_EQ(pruGetRowReduction(), 4u);
  pruSetRowReduction(-1);  // no factor below 1: the size is never divided by zero
  EXPECT_EQ(pruGetRowReduction(), 1u);
  // Getting 120 back from 30 shows that the division starts from the full size and not from the
  // already reduced one.
  EXPECT_EQ(pruGetNRowsPerHalf(), 120);
  EXPECT_EQ(pruSetDCS(2), 2);
  EXPECT_EQ(pruSetMinAmplitude(30), 30);
  EXPECT_EQ(pruGetMinAmplitude(), 30);
  EXPECT_EQ(pruRelease(), 0);
}

// With two halves the lines alternate around the middle: 119, 120, 118, 121 and so on. With one
// half they run from the last row up to row 0. sortedIndex is row * cols + col, so row 119 of 320
// columns starts at 38080.
TEST_F(EpcPru, DefaultOrderReadsFromTheMiddleOutwards) {
  struct {
    int halves;
    uint32_t cols, rows, n;
    int col, row;
    uint32_t sorted;
  } cases[] = {
      {2, 320, 240, 0, 0, 119, 38080},       {2, 320, 240, 319, 319, 119, 38399},
      {2, 320, 240, 320, 0, 120, 38400},     {2, 320, 240, 640, 0, 118, 37760},
      {2, 320, 240, 76799, 319, 239, 76799}, {1, 160, 60, 0, 0, 59, 9440},
      {1, 160, 60, 160, 0, 58, 9280},        {1, 160, 60, 9599, 159, 0, 159},
  };
  for (const auto& c : cases) {
    // The iterator's init takes no number of halves, so the part type and pruInit must set it
    // before the walk starts.
    configSetPartType(c.halves == 1 ? 4 : 2);
    pruInit();
    vx_epc_pixel_pos_t p = default_at(c.cols * c.rows, c.cols, c.rows, c.n);
    EXPECT_EQ(p.col, c.col) << c.n;
    EXPECT_EQ(p.row, c.row) << c.n;
    EXPECT_EQ(p.sortedIndex, c.sorted) << c.n;
    EXPECT_EQ(p.rawIndex, c.n);
  }
}

// 8 x 6 pixels in two planes give 96 visits, and the first 48 must touch each pixel exactly once.
TEST_F(EpcPru, DefaultOrderVisitsEveryPixelOncePerPlane) {
  const uint32_t cols = 8, rows = 6;
  iteratorDefaultInit(cols * rows * 2, cols, rows);  // two planes
  std::vector<int> seen(cols * rows, 0);
  uint32_t visits = 0;
  while (iteratorDefaultHasNext()) {
    vx_epc_pixel_pos_t p{};
    iteratorDefaultNext(&p);
    // Only the first plane is counted, which also keeps the index within seen whatever sortedIndex
    // does in the second plane.
    if (visits < cols * rows) ++seen[p.sortedIndex];
    ++visits;
  }
  EXPECT_EQ(visits, cols * rows * 2);
  for (int s : seen) EXPECT_EQ(s, 1);
}

// The 8 raw rows carry two DCS lines per image row, so the image has 4 rows. After the 8 samples
// of one line pair the next 8 raw samples are skipped: position 8 has raw index 16 and position 15
// has 23.
TEST_F(EpcPru, DualMgxOrderSkipsTheSecondDcsLine) {
  // Two halves of 4 columns and 8 rows: line pair m gives rows 1 - m (top) and 2 + m (bottom).
  struct {
    uint32_t n;
    int col, row, top;
    uint32_t raw;
  } cases[] = {{0, 0, 1, 1, 0}, {3, 3, 1, 1, 3},  {4, 0, 2, 0, 4},
               {7, 3, 2, 0, 7}, {8, 0, 0, 1, 16}, {15, 3, 3, 0, 23}};
  for (const auto& c : cases) {
    vx_epc_pixel_pos_t p = mgx_at(64, 4, 8, c.n);
    EXPECT_EQ(p.col, c.col) << c.n;
    EXPECT_EQ(p.row, c.row) << c.n;
    EXPECT_EQ(p.topHalf, c.top) << c.n;
    EXPECT_EQ(p.rawIndex, c.raw) << c.n;
    EXPECT_EQ(p.seq, c.n);
    EXPECT_EQ(p.sortedIndex, p.col + p.row * 4u);
  }
  iteratorMGXInit(64, 4, 8);
  int visits = 0;
  while (iteratorMGXHasNext()) {
    vx_epc_pixel_pos_t p{};
    iteratorMGXNext(&p);
    ++visits;
  }
  EXPECT_EQ(visits, 32) << "half of the raw samples are second DCS values";

  configSetPartType(4);
  pruInit();
  // Position 160 is the first sample of the second line. Its raw index is 320, because the 160
  // samples of the skipped DCS line lie between it and the first line.
  vx_epc_pixel_pos_t one = mgx_at(2 * 160 * 60, 160, 60, 160);
  EXPECT_EQ(one.row, 28);  // one half: line pair 1 of 60 rows gives row 30 - 1 - 1
  EXPECT_EQ(one.rawIndex, 320u);
  EXPECT_EQ(one.topHalf, 1);
}

TEST_F(EpcPru, PushedFrameIsHandedOutOnce) {
  // 320 columns x 4 DCS x 120 rows x 2 halves = 307200 samples; frame_size below counts bytes,
  // hence twice that.
  const int s = 320 * 4 * 120 * 2;
  std::vector<uint16_t> samples(s, 7);
  vx_epc_raw_image_t img{};
  img.frame_info.frame_size = 2 * s;
  img.data = samples.data();
  // The library keeps hold of img itself and clears its data pointer on delivery, so img has to
  // outlive the pruGetImage call.
  EXPECT_EQ(pruSetImage(&img), &img);
  uint16_t* got = nullptr;
  EXPECT_EQ(pruGetImage(&got), 307200);
  EXPECT_EQ(got, samples.data());
  EXPECT_EQ(img.data, nullptr) << "consumed";

  // No new push: a capture on the bound camera, which fails without one and gives zeros.
  take_log();
  testing::internal::CaptureStdout();
  // A failed capture still returns the full sample count and a readable buffer, so the return
  // value alone does not tell a caller that the frame is missing.
  EXPECT_EQ(pruGetImage(&got), 307200);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(take_log(), "ERR [capture_frame]  get frame failed\n");
  ASSERT_NE(got, samples.data());
  // The stride of 997 spreads the checks over the buffer instead of testing each of the 307200
  // samples.
  for (int i = 0; i < s; i += 997) EXPECT_EQ(got[i], 0);
}

// The return value stays at 64 samples whatever was pushed. A short frame comes back in another
// buffer padded with zeros, while a long one is used in place, since its first 64 samples are
// present.
TEST_F(EpcPru, WrongSizedFramesKeepTheGeometry) {
  pruSetSize(4, 2);  // 4 x 2 x 2 halves x 4 DCS = 64 samples
  struct {
    uint32_t pushed;
    bool copied;
  } cases[] = {{40, true}, {64, false}, {100, false}, {0, true}};
  for (const auto& c : cases) {
    // The extra element keeps data() non-null for the empty frame. It also holds 9, so reading one
    // sample too far would show up where a 0 is expected.
    std::vector<uint16_t> samples(c.pushed + 1, 9);
    vx_epc_raw_image_t img{};
    img.frame_info.frame_size = 2 * c.pushed;
    img.data = samples.data();
    pruSetImage(&img);
    uint16_t* got = nullptr;
    // Drops earlier log lines so that the comparison below sees only what this pruGetImage call
    // reports.
    take_log();
    testing::internal::CaptureStdout();
    EXPECT_EQ(pruGetImage(&got), 64);
    testing::internal::GetCapturedStdout();
    const std::string out = take_log();
    if (c.pushed != 64) {
      // Sizes in the message are bytes: 64 samples of 2 bytes make the 128, and a push of 40
      // samples reports 80.
      EXPECT_EQ(out, "ERR [pruGetImage]  wrong frame size: expect 128, get " +
                         std::to_string(2 * c.pushed) + "\n");
    }
    EXPECT_EQ(got == samples.data(), !c.copied) << c.pushed;
    // A short frame is read as zeros beyond its end, never past the pushed samples.
    for (uint32_t i = 0; i < 64; ++i) {
      EXPECT_EQ(got[i], i < c.pushed ? 9 : 0) << c.pushed << " at " << i;
    }
  }
}

TEST_F(EpcPru, ReadoutFlagsStoreTheirArgument) {
  EXPECT_EQ(calculationEnablePiDelay(0), 0);
  EXPECT_EQ(calculationIsPiDelay(), 0);
  // The value 3 shows that the argument is kept as it is and not reduced to 0 or 1.
  EXPECT_EQ(calculationEnableDualMGX(3), 3);
  EXPECT_EQ(calculationIsDualMGX(), 3);
  EXPECT_EQ(calculationEnablePN(1), 1);
  EXPECT_EQ(calculationIsPN(), 1);
  EXPECT_EQ(calculationEnableHDR(1), 1);
  EXPECT_EQ(calculationIsHDR(), 1);
  // Nothing is checked after this call; it only has to return.
  calculationEnableLinear(1);
}

TEST_F(EpcPru, RoiFieldsAreStoredEvenWithoutCamera) {
  testing::internal::CaptureStdout();
  // Both x bounds come before the y bounds: left 8, right 100, top 10, bottom 50.
  readOutSetROI(8, 100, 10, 50, 32);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readOutGetTopLeftX(), 8);
  EXPECT_EQ(readOutGetBottomRightX(), 100);
  EXPECT_EQ(readOutGetTopLeftY(), 10);
  EXPECT_EQ(readOutGetBottomRightY(), 50);
}

}  // namespace
