// The camera a preloaded program meets when nothing configured the bus: one complete EPC camera.
// Nothing in this file may configure the bus before the first libusb call.
#include "support/usb.h"
#include "vcam/camera.h"

namespace {

TEST(DefaultCamera, IsACompleteHighSpeedEpcCamera) {
  ::unsetenv("VXTOF_VCAM");
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_HIGH);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  libusb_free_device_list(list, 1);

  const auto v = vt::param_get(h, {3, 7, 8});
  ASSERT_EQ(v.size(), 3u);
  const std::string product(reinterpret_cast<const char*>(v[0].data()));
  EXPECT_NE(product.find("-E1-"), std::string::npos) << product;
  const uint16_t chip = vt::get16(&v[1][2]), wafer = vt::get16(&v[1][4]);
  EXPECT_EQ(v[2][0], 1);  // a valid calibration package

  const auto cams = vcam::cameras();
  ASSERT_EQ(cams.size(), 1u);
  vcam::Sensor& s = cams[0].get()->sensor();
  EXPECT_EQ(s.id().chip, chip);
  EXPECT_EQ(s.id().wafer, wafer);
  EXPECT_EQ(s.system_clock_khz(), 96000u);
  EXPECT_EQ(s.modulation_khz(), 12000u);
  EXPECT_EQ(s.scene().kind, vcam::SceneKind::Boxes);

  libusb_close(h);
  libusb_exit(ctx);
}

}  // namespace
