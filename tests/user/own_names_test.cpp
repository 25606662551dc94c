// An application with functions of its own whose names the sensor model also uses: file_size,
// i2c, atan2_lut and configLoad, some global (the library's calls must not reach them), some
// static (they must compile next to <vxtof/vxtof.h>). The library's distances stay calibrated.
#include <atomic>
#include <cstdint>
#include <vector>

#include "support/app.h"

namespace {
std::atomic<int> g_own_calls{0};
}

// Global, with C linkage and default visibility, as a C program would write them (this build
// hides symbols unless told otherwise); each answers something no library function would, so a
// call from inside the library could not go unnoticed.
#define APP_FUNCTION extern "C" __attribute__((visibility("default")))
APP_FUNCTION int64_t file_size(const char*) {
  ++g_own_calls;
  return -1;
}
APP_FUNCTION int configLoad(int, int) {
  ++g_own_calls;
  return -1;
}

// Static, in this file only: the public header must not declare these names.
static int atan2_lut(int y, int x) { return y * 1000 + x; }
static int i2c(int reg) { return reg + 1; }

namespace {

class OwnNamesTest : public vxuser::AppTest {};

TEST_F(OwnNamesTest, LibraryKeepsItsOwnFunctions) {
  EXPECT_EQ(atan2_lut(1, 2), 1002);
  EXPECT_EQ(i2c(7), 8);
  use_cameras("scene=flat,distance=2,noise=0");
  // Twice: the first open uploads and stores the calibration, the second reads it back.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    vxtof_dev_t* dev = open_first();
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> raw(4 << 20);
    std::vector<float> dist(320 * 240);
    vxtof_frame_info_t info{};
    ASSERT_EQ(vxtof_cap_snapshot(dev, raw.data(), static_cast<uint32_t>(raw.size()), &info), 1);
    ASSERT_EQ(vxtof_frame_get_distance(dev, dist.data(), static_cast<uint32_t>(dist.size()),
                                       raw.data(), info.frame_size, &info),
              dist.size());
    std::vector<float> valid;
    for (float v : dist)
      if (v > 0 && v < 60) valid.push_back(v);
    EXPECT_GT(valid.size(), dist.size() * 9 / 10);
    EXPECT_NEAR(vxuser::median(valid), 2.0, 0.005);
    vxtof_dev_close(dev);
  }
  EXPECT_EQ(g_own_calls.load(), 0) << "the library called the application's functions";
}

}  // namespace
