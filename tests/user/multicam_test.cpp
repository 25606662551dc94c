// A rig of several cameras in one program: each camera streams and decodes on its own thread with
// its own calibration, cameras come and go independently, and the flat sensor-model calls act on
// the camera the program chose.
#include <vxtof/epc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"

namespace {

constexpr uint32_t kRawSize = 1u << 20;
constexpr uint32_t kPixels = 320 * 240;
constexpr double kWall = 2.0;
constexpr double kTolerance = 0.005;

// Frames each camera decodes; longer runs come from the environment.
int frames_per_camera() { return vxuser::run_count("VXTOF_MULTICAM_FRAMES", 6, 6); }

struct Frame {
  std::vector<uint8_t> raw = std::vector<uint8_t>(kRawSize);
  vxtof_frame_info_t info{};
};

// The next frame of a capturing camera; false when none came.
bool grab(vxtof_dev_t* dev, Frame* f) {
  return vxtof_cap_get_frames(dev, 1, f->raw.data(), kRawSize, &f->info) == 1;
}

// Median distance of a frame decoded by dev (with dev's calibration); NaN when it fails.
double decode_median(vxtof_dev_t* dev, const Frame& f) {
  std::vector<float> dist(kPixels);
  if (vxtof_frame_get_distance(dev, dist.data(), kPixels, f.raw.data(), kRawSize, &f.info) !=
      kPixels) {
    return NAN;
  }
  return vxuser::median(dist);
}

int chip_of(vxtof_dev_t* dev) {
  vxtof_param_item_t item{};
  item.param_id = PARAM_CHIP_INFO;
  if (!vxtof_param_batch_get(dev, &item, 1)) return -1;
  return item.param_val[2] | item.param_val[3] << 8;
}

// Streams n frames of one camera and decodes each; returns the medians.
std::vector<double> stream_and_decode(vxtof_dev_t* dev, int n) {
  std::vector<double> medians;
  if (!vxtof_cap_start(dev)) return medians;
  Frame f;
  for (int i = 0; i < n; ++i) {
    if (!grab(dev, &f)) break;
    medians.push_back(decode_median(dev, f));
  }
  vxtof_cap_stop(dev);
  return medians;
}

void expect_wall(const std::vector<double>& medians, int n, const char* who) {
  EXPECT_EQ(static_cast<int>(medians.size()), n) << who;
  for (double m : medians) EXPECT_NEAR(m, kWall, kTolerance) << who;
}

class MultiCameraTest : public vxuser::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    use_cameras("cameras=2,scene=flat,distance=2,noise=0,fps=max");
    ASSERT_EQ(vxtof_dev_list(listed_, 4), 2);
  }

  vxtof_dev_t* open_camera(int i) { return open_listed(listed_[i]); }

  vxtof_dev_t listed_[4] = {};
};

TEST_F(MultiCameraTest, TwoCamerasStreamAtOnceEachWithItsOwnCalibration) {
  vxtof_dev_t* a = open_camera(0);
  vxtof_dev_t* b = open_camera(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two chips, two calibration packages (the file names carry the chip).
  EXPECT_NE(chip_of(a), chip_of(b));
  EXPECT_STRNE(a->calib_names[1].param_name, b->calib_names[1].param_name);

  const int n = frames_per_camera();
  std::vector<double> ma, mb;
  std::thread ta([&] { ma = stream_and_decode(a, n); });
  std::thread tb([&] { mb = stream_and_decode(b, n); });
  ta.join();
  tb.join();
  expect_wall(ma, n, "camera A");
  expect_wall(mb, n, "camera B");

  // The two calibrations differ enough to tell: B's frame decoded with A's calibration (and the
  // other way round) misses the wall by centimetres.
  Frame fa, fb;
  ASSERT_EQ(vxtof_cap_start(a), 1);
  ASSERT_EQ(vxtof_cap_start(b), 1);
  ASSERT_TRUE(grab(a, &fa));
  ASSERT_TRUE(grab(b, &fb));
  EXPECT_NEAR(decode_median(b, fb), kWall, kTolerance);
  EXPECT_GT(std::fabs(decode_median(a, fb) - kWall), 0.03);
  EXPECT_GT(std::fabs(decode_median(b, fa) - kWall), 0.03);
  EXPECT_NEAR(decode_median(a, fa), kWall, kTolerance);
}

TEST_F(MultiCameraTest, ClosingOneMidStreamLeavesTheOtherDecoding) {
  vxtof_dev_t* a = open_camera(0);
  vxtof_dev_t* b = open_camera(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(vxtof_cap_start(a), 1);
  ASSERT_EQ(vxtof_cap_start(b), 1);

  const int n = frames_per_camera();
  std::atomic<int> b_frames{0};
  std::atomic<bool> a_closed{false};
  std::vector<double> before, after;
  std::thread tb([&] {
    Frame f;
    // Keeps going until n frames were decoded after A's close (or the stream ends).
    for (int after_close = 0; after_close < n;) {
      const bool closed = a_closed.load();
      if (!grab(b, &f)) break;
      (closed ? after : before).push_back(decode_median(b, f));
      if (closed) ++after_close;
      b_frames.fetch_add(1);
    }
  });
  // A streams on this thread while B streams on its own; A is closed while capturing.
  Frame f;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(grab(a, &f));
    EXPECT_NEAR(decode_median(a, f), kWall, kTolerance);
  }
  while (b_frames.load() < 2) std::this_thread::yield();
  vxtof_dev_close(a);
  a_closed.store(true);
  tb.join();
  vxtof_cap_stop(b);
  EXPECT_FALSE(before.empty());
  expect_wall(after, n, "camera B after A was closed");
}

TEST_F(MultiCameraTest, FlatFacadeActsOnTheBoundCamera) {
  vxtof_dev_t* a = open_camera(0);
  vxtof_dev_t* b = open_camera(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The camera opened last is the current one.
  EXPECT_EQ(configGetChipID(), chip_of(b));
  EXPECT_EQ(g_vx_dev, b);

  ASSERT_EQ(vxtof_epc_bind(a), 0);
  EXPECT_EQ(g_vx_dev, a);
  EXPECT_EQ(configGetChipID(), chip_of(a));
  // Register traffic of the facade goes to the bound camera only.
  constexpr int kReg = 0x30;
  uint32_t before_b = 0;
  ASSERT_TRUE(vxtof_reg_batch_read(b, 1, kReg, &before_b, 1));
  uint8_t value = static_cast<uint8_t>(before_b ^ 0x5A);
  ASSERT_EQ(apiWriteRegister(kReg, 1, &value, 32), 1);
  uint32_t on_a = 0, on_b = 0;
  ASSERT_TRUE(vxtof_reg_batch_read(a, 1, kReg, &on_a, 1));
  ASSERT_TRUE(vxtof_reg_batch_read(b, 1, kReg, &on_b, 1));
  EXPECT_EQ(on_a & 0xFF, value);
  EXPECT_EQ(on_b, before_b);

  ASSERT_EQ(vxtof_epc_bind(b), 0);
  EXPECT_EQ(configGetChipID(), chip_of(b));
  // Decoding does not depend on which camera is bound: A still decodes with its own model.
  Frame f;
  ASSERT_EQ(vxtof_cap_start(a), 1);
  ASSERT_TRUE(grab(a, &f));
  EXPECT_NEAR(decode_median(a, f), kWall, kTolerance);
  vxtof_cap_stop(a);

  // Only open EPC cameras can be bound; closing the bound one leaves none bound.
  EXPECT_LT(vxtof_epc_bind(nullptr), 0);
  vxtof_dev_t never_opened = listed_[0];
  EXPECT_LT(vxtof_epc_bind(&never_opened), 0);
  vxtof_dev_close(b);
  EXPECT_EQ(g_vx_dev, nullptr);
  EXPECT_LT(vxtof_epc_bind(b), 0);
  EXPECT_EQ(vxtof_epc_bind(a), 0);
  EXPECT_EQ(configGetChipID(), chip_of(a));
}

// The application's own records, closed when the test ends.
struct Records {
  vxtof_dev_t rec[2] = {};
  ~Records() {
    for (vxtof_dev_t& r : rec) {
      if (r.session) vxtof_dev_close(&r);
    }
  }
};

TEST_F(MultiCameraTest, TwoCamerasOpenedAtTheSameMoment) {
  Records r;
  vxtof_dev_t* devs[2] = {};
  std::latch go(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    r.rec[i] = listed_[i];
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      devs[i] = vxtof_dev_open(&r.rec[i]);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(devs[0], nullptr);
  ASSERT_NE(devs[1], nullptr);
  // Both uploaded and loaded their own calibration.
  const int n = frames_per_camera();
  expect_wall(stream_and_decode(devs[0], n), n, "camera A");
  expect_wall(stream_and_decode(devs[1], n), n, "camera B");
}

}  // namespace
