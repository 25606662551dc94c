// The first thing an application does: find the camera, open it, take a frame, get distances.
#include <vector>

#include "support/app.h"

namespace {

class FirstFrameTest : public vxuser::AppTest {};

TEST_F(FirstFrameTest, OpensTakesAFrameAndDecodesIt) {
  vxtof_dev_t list[4] = {};
  ASSERT_EQ(vxtof_dev_list(list, 4), 1);
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> raw(4 << 20);
  vxtof_frame_info_t info{};
  ASSERT_EQ(vxtof_cap_snapshot(dev, raw.data(), static_cast<uint32_t>(raw.size()), &info), 1);
  std::vector<float> dist(320 * 240);
  EXPECT_EQ(vxtof_frame_get_distance(dev, dist.data(), static_cast<uint32_t>(dist.size()),
                                     raw.data(), static_cast<uint32_t>(raw.size()), &info),
            dist.size());
  EXPECT_GT(vxuser::median(dist), 1.0);
}

}  // namespace
