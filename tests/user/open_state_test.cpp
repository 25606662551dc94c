// What an application finds right after open: a fault that the calibration upload met inside
// open belongs to the upload, not to the application's first capture call.
#include <vector>

#include "support/app.h"

namespace {

class OpenStateTest : public vxuser::AppTest {};

TEST_F(OpenStateTest, AFaultOfTheUploadIsNotReportedToTheFirstCaptureCall) {
  // Without every:N the damage hits the camera's first frame only: the package frame that open
  // fetches. The camera still opens (without its calibration).
  for (const char* fault : {"drop", "insert", "checksum"}) {
    SCOPED_TRACE(fault);
    use_cameras(std::string("faults=") + fault);
    vxtof_dev_t* dev = open_first();
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> raw(1 << 20);
    vxtof_frame_info_t info{};
    // Not capturing yet: "not capturing", not a stale stream error.
    EXPECT_EQ(vxtof_cap_get_frame(dev, raw.data(), uint32_t(raw.size()), &info), -2);
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    EXPECT_EQ(vxtof_cap_get_frames(dev, 2, raw.data(), uint32_t(raw.size()), &info), 2);
    EXPECT_EQ(vxtof_cap_stop(dev), 1);
    vxtof_dev_close(dev);
  }
}

}  // namespace
