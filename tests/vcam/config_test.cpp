// The text form of a virtual bus: what each key sets, and what is refused.
#include "vcam/config.h"

#include <gtest/gtest.h>

namespace {

// Checks how a comma-separated text of key=value items becomes a bus of virtual cameras. The first
// three cases parse into a local BusConfig and look at its fields and the error list; the last
// applies a text to the bus that the free functions share, and so has to put it back afterwards. A
// refused item turns the result to false but does not undo the other items.
TEST(BusConfig, EmptyTextIsOneDefaultCamera) {
  vcam::BusConfig c;
  std::vector<std::string> errors;
  EXPECT_TRUE(vcam::parse_bus_config("", &c, &errors));
  ASSERT_EQ(c.cameras.size(), 1u);
  const vcam::CameraConfig& cam = c.cameras[0];
  EXPECT_EQ(cam.product, "VXTOF-E1-320x240");
  EXPECT_EQ(cam.speed, 3);
  EXPECT_EQ(cam.fps, 30.0);
  EXPECT_TRUE(cam.calibration);
  EXPECT_EQ(cam.scene.kind, vcam::SceneKind::Boxes);
  EXPECT_EQ(c.time_scale, 1.0);
}

TEST(BusConfig, KeysAndFaults) {
  vcam::BusConfig c;
  std::vector<std::string> errors;
  ASSERT_TRUE(vcam::parse_bus_config(
      "cameras=3,scene=dark,distance=1.5,noise=0,fps=max,chip=100,wafer=2,calib=0,"
      "faults=stall+timeout+unplug:5+hang+busy:4+fail:no light+echo+short:3+corrupt+drop+"
      "insert+checksum+jump+every:7+claim+config+nostop+nocalib+access",
      &c, &errors))
      << errors.at(0);
  ASSERT_EQ(c.cameras.size(), 3u);
  // Chip numbers count up from the given one, so the camera at index 2 gets 100 + 2 = 102. Ports
  // start at 1, which makes its port 3.
  EXPECT_EQ(c.cameras[2].chip.chip, 102);
  EXPECT_EQ(c.cameras[2].port, 3);
  const vcam::CameraConfig& cam = c.cameras[0];
  EXPECT_EQ(cam.scene.kind, vcam::SceneKind::Dark);
  EXPECT_EQ(cam.scene.distance_m, 1.5);
  EXPECT_EQ(cam.scene.noise, 0.0);
  // The word max is stored as a rate of 0, although the text fps=0 is refused as a bad item.
  EXPECT_EQ(cam.fps, 0.0);
  EXPECT_EQ(cam.chip.wafer, 2);
  EXPECT_FALSE(cam.calibration);
  const vcam::Faults& f = cam.faults;
  EXPECT_TRUE(f.bulk_stall && f.bulk_timeout && f.wrong_echo && f.stream_corrupt && f.stream_drop &&
              f.stream_insert && f.stream_bad_checksum && f.stream_index_jump && f.claim_refused &&
              f.config_refused && f.stop_unconfirmed && f.no_calibration && f.open_refused);
  EXPECT_EQ(f.unplug_after_frames, 5u);
  EXPECT_EQ(f.control_hang, vcam::Hang::UntilTimeout);
  EXPECT_EQ(f.busy_queries, 4u);
  EXPECT_EQ(f.fail_text, "no light");
  EXPECT_EQ(f.short_reply, 3u);
  EXPECT_EQ(f.damage_every, 7u);

  ASSERT_TRUE(vcam::parse_bus_config("faults=hang:forever", &c, &errors));
  EXPECT_EQ(c.cameras[0].faults.control_hang, vcam::Hang::Forever);
}

TEST(BusConfig, BadItemsAreReportedAndTheRestApplies) {
  const char* bad[] = {"cameras=9",         "cameras=-1",
                       "scene=moon",        "fps=0",
                       "fps=fast",          "chip=x",
                       "speed=super",       "calib=2",
                       "product=",          "product=ABCDEFGHIJKLMNOPQR",
                       "faults=melt",       "faults=busy:x",
                       "faults=hang:later", "timescale=0",
                       "distance=nan",      "nonsense=1"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    vcam::BusConfig c;
    std::vector<std::string> errors;
    // The good item stands after the bad one, so finding wafer 77 shows that parsing went on past
    // the error. Exactly one error means the good item added none.
    EXPECT_FALSE(vcam::parse_bus_config(std::string(text) + ",wafer=77", &c, &errors));
    EXPECT_EQ(errors.size(), 1u);
    ASSERT_FALSE(c.cameras.empty());
    EXPECT_EQ(c.cameras[0].chip.wafer, 77);
  }
}

TEST(BusConfig, ConfigureReplacesTheBus) {
  std::string error;
  EXPECT_TRUE(vcam::configure("cameras=2,timescale=3", &error));
  EXPECT_EQ(vcam::cameras().size(), 2u);
  EXPECT_EQ(vcam::time_scale(), 3.0);
  // The unknown key makes the call fail, yet the bus is still replaced: two cameras before, one
  // after.
  EXPECT_FALSE(vcam::configure("cameras=1,what=ever", &error));
  EXPECT_NE(error.find("what"), std::string::npos);
  EXPECT_EQ(vcam::cameras().size(), 1u);
  // Bus and time scale outlive the test, so both are reset here for whatever runs next in the
  // process.
  vcam::clear_bus();
  EXPECT_TRUE(vcam::cameras().empty());
  vcam::set_time_scale(1.0);
}

}  // namespace
