// Per-frame host facts as an application reads them: the arrival time on the monotonic clock, the
// camera's own frame counter and the session's delivery sequence, from the frame-ready callback
// and from a batch fetch.
#include <time.h>

#include <mutex>
#include <vector>

#include "support/app.h"

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Seen {
  int rc;
  int rc_copy;  // the same frame through another descriptor
  vxtof_frame_meta_t meta;
  uint16_t frame_idx;
  uint64_t upper;  // the clock read inside the callback
};

std::mutex g_mutex;
std::vector<Seen> g_seen;

void on_frame(vxtof_dev_t* dev, vxtof_frame_t* frame) {
  Seen s{};
  s.rc = vxtof_frame_get_meta(dev, frame, &s.meta);
  vxtof_frame_t copy = *frame;
  vxtof_frame_meta_t ignored{};
  s.rc_copy = vxtof_frame_get_meta(dev, &copy, &ignored);
  s.frame_idx = frame->frame_info.frame_idx;
  s.upper = now_ns();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(s);
}

class FrameMetaTest : public vxuser::AppTest {};

TEST_F(FrameMetaTest, CallbackAndBatchFetchSeeArrivalTimeCounterAndSequence) {
  use_cameras("fps=60");
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  g_seen.clear();
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  const uint64_t before = now_ns();
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  for (int i = 0; i < 50; ++i) {
    vxtof_cap_wait(dev, 50);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_seen.size() >= 4) break;
  }
  vxtof_cap_set_callback_on_frame_ready(dev, nullptr);
  std::vector<Seen> seen;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    seen = g_seen;
  }
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].rc, 0);
    EXPECT_EQ(seen[i].rc_copy, -2);
    EXPECT_GE(seen[i].meta.host_time_ns, before);
    EXPECT_LE(seen[i].meta.host_time_ns, seen[i].upper);
    EXPECT_EQ(seen[i].meta.camera_counter, seen[i].frame_idx);
    if (i > 0) {
      EXPECT_EQ(seen[i].meta.sequence, seen[i - 1].meta.sequence + 1);
      EXPECT_GE(seen[i].meta.host_time_ns, seen[i - 1].meta.host_time_ns);
    }
  }

  // The batch fetch continues the same sequence; its frames arrive in camera order.
  constexpr uint32_t kFrames = 4;
  std::vector<uint8_t> buf(kFrames * 320 * 240 * 8);
  vxtof_frame_info_t info{};
  vxtof_frame_meta_t meta[kFrames] = {};
  ASSERT_EQ(vxtof_cap_get_frames_meta(dev, kFrames, buf.data(), uint32_t(buf.size()), &info, meta),
            int32_t(kFrames));
  const uint64_t after = now_ns();
  EXPECT_GT(meta[0].sequence, seen.back().meta.sequence);
  EXPECT_EQ(meta[0].camera_counter, info.frame_idx);
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(meta[i].host_time_ns, seen.back().meta.host_time_ns);
    EXPECT_LE(meta[i].host_time_ns, after);
    if (i > 0) {
      EXPECT_EQ(meta[i].sequence, meta[i - 1].sequence + 1);
      EXPECT_GE(meta[i].host_time_ns, meta[i - 1].host_time_ns);
      // The camera's counter moves on (by more than one when the camera skipped frames).
      const uint16_t step = uint16_t(meta[i].camera_counter - meta[i - 1].camera_counter);
      EXPECT_GE(step, 1);
      EXPECT_LT(step, 1000);
    }
  }
  EXPECT_EQ(vxtof_cap_stop(dev), 1);

  // Outside a callback there is no frame to describe.
  vxtof_frame_t frame{};
  vxtof_frame_meta_t m{};
  EXPECT_EQ(vxtof_frame_get_meta(dev, &frame, &m), -2);
  EXPECT_EQ(vxtof_frame_get_meta(dev, &frame, nullptr), -1);
  EXPECT_EQ(vxtof_frame_get_meta(nullptr, &frame, &m), -1);
}

}  // namespace
