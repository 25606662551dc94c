// A bus described by VXTOF_VCAM, read at the first libusb call of the process.
#include <cstdlib>
#include <optional>
#include <string>

#include "support/usb.h"
#include "vcam/camera.h"

namespace {

TEST(EnvConfig, VariableDescribesTheCameras) {
  ::setenv("VXTOF_VCAM",
           "cameras=2,scene=flat,fps=max,product=VXTOF-E2-160x120,chip=40,wafer=9,calib=0,"
           "speed=full,timescale=4,faults=busy:2+echo+ackskip:3+erasestuck+readfail:0,bogus=1",
           1);
  libusb_context* ctx = nullptr;
  // The variable must already be set here; set any later, it would not be read and the camera
  // count below would be wrong.
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  // Both cameras appear although the text ends in bogus=1, so that entry does not discard the ones
  // before it.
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
    // The configured chip number is the first camera's and counts up along the bus: chip=40 gives
    // 40 and 41, while wafer 9 is shared.
    EXPECT_EQ(vt::get16(&chip[2]), 40 + i);
    EXPECT_EQ(vt::get16(&chip[4]), 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(cams[i].parameter(3).data()), "VXTOF-E2-160x120");
    EXPECT_EQ(cams[i].parameter(8).at(0), 0);
    EXPECT_EQ(cams[i].faults().busy_queries, 2u);
    EXPECT_TRUE(cams[i].faults().wrong_echo);
    EXPECT_EQ(cams[i].faults().ack_fault, vcam::AckFault::Skip);
    EXPECT_EQ(cams[i].faults().ack_fault_chunk, 3u);
    EXPECT_TRUE(cams[i].faults().erase_stuck);
    // The field is optional, so readfail:0 must give a present zero; an empty field would not
    // compare equal to 0.
    EXPECT_EQ(cams[i].faults().read_fail_after, 0u);
    EXPECT_EQ(cams[i].get()->sensor().scene().kind, vcam::SceneKind::FlatWall);
  }
  libusb_exit(ctx);
  vcam::clear_bus();
}

// The data image faults in the same text, applied later in the process with configure().
TEST(EnvConfig, DataImageFaults) {
  struct Case {
    const char* faults;
    bool ok;
    vcam::AckFault ack;
    uint32_t chunk;
    // Empty means the fault is off, which differs from a present 0.
    std::optional<uint32_t> read_fail;
  };
  // Both ack faults and readfail need a number: a bare name, -1 and x are all refused.
  const Case cases[] = {
      {"ackrepeat:0", true, vcam::AckFault::Repeat, 0, {}},
      {"ackskip:7+readfail:12", true, vcam::AckFault::Skip, 7, 12u},
      {"ackrepeat:2+ackskip:5", true, vcam::AckFault::Skip, 5, {}},  // the last one holds
      {"ackrepeat", false, vcam::AckFault::None, 0, {}},
      {"ackskip:-1", false, vcam::AckFault::None, 0, {}},
      {"readfail", false, vcam::AckFault::None, 0, {}},
      {"readfail:x+echo", false, vcam::AckFault::None, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::string error;
    EXPECT_EQ(vcam::configure(std::string("faults=") + c.faults, &error), c.ok) << error;
    EXPECT_EQ(error.empty(), c.ok);
    const auto cams = vcam::cameras();
    // A refused text still leaves one camera, and without the faults of the case before:
    // "ackrepeat" follows ackskip:5 yet expects None and chunk 0.
    ASSERT_EQ(cams.size(), 1u);
    const vcam::Faults f = cams[0].faults();
    EXPECT_EQ(f.ack_fault, c.ack);
    EXPECT_EQ(f.ack_fault_chunk, c.chunk);
    EXPECT_EQ(f.read_fail_after, c.read_fail);
    EXPECT_FALSE(f.erase_stuck);
  }
  vcam::clear_bus();
}

}  // namespace
