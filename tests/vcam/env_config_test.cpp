// A bus described by VXTOF_VCAM, read at the first libusb call of the process.
#include <cstdlib>

#include "support/usb.h"
#include "vcam/camera.h"

namespace {

TEST(EnvConfig, VariableDescribesTheCameras) {
  ::setenv("VXTOF_VCAM",
           "cameras=2,scene=flat,fps=max,product=VXTOF-E2-160x120,chip=40,wafer=9,calib=0,"
           "speed=full,timescale=4,faults=busy:2+echo,bogus=1",
           1);
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
  EXPECT_EQ(libusb_get_device_speed(list[1]), LIBUSB_SPEED_FULL);
  EXPECT_NE(libusb_get_port_number(list[0]), libusb_get_port_number(list[1]));
  libusb_free_device_list(list, 1);
  EXPECT_EQ(vcam::time_scale(), 4.0);

  const auto cams = vcam::cameras();
  ASSERT_EQ(cams.size(), 2u);
  for (size_t i = 0; i < cams.size(); ++i) {
    SCOPED_TRACE(i);
    const auto chip = cams[i].parameter(7);
    EXPECT_EQ(vt::get16(&chip[2]), 40 + i);
    EXPECT_EQ(vt::get16(&chip[4]), 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(cams[i].parameter(3).data()), "VXTOF-E2-160x120");
    EXPECT_EQ(cams[i].parameter(8).at(0), 0);
    EXPECT_EQ(cams[i].faults().busy_queries, 2u);
    EXPECT_TRUE(cams[i].faults().wrong_echo);
    EXPECT_EQ(cams[i].get()->sensor().scene().kind, vcam::SceneKind::FlatWall);
  }
  libusb_exit(ctx);
  vcam::clear_bus();
}

}  // namespace
