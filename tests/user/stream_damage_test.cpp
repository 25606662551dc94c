// A camera whose stream is damaged, at full rate: every frame the application gets is the frame
// the camera sent, and every frame it does not get shows in the stream counters.
//
// VXTOF_DAMAGE_FRAMES sets how many frames the camera sends per damage kind (default 200, 30 in
// sanitizer builds).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "vcam/vcam.h"

namespace {

// Every frame is rendered and checked: sanitizer runs stay short.
uint64_t frames_per_kind() { return uint64_t(vxuser::run_count("VXTOF_DAMAGE_FRAMES", 200, 30)); }

enum class Outcome {
  Intact,     // every frame delivered as the camera meant it
  AsSent,     // delivered as sent: flipped payload bytes leave the framing intact
  Discarded,  // damaged frames never delivered; each one counted
};

struct DamageCase {
  const char* name;
  void (*apply)(vcam::Faults&);
  Outcome outcome;
  bool checksum_counted;  // the lost frames show as header checksum failures
  bool one_packet;        // each frame in one packet: the damaged packet is the frame's last
};

const DamageCase kCases[] = {
    {"none", [](vcam::Faults&) {}, Outcome::Intact, false, false},
    {"corrupt", [](vcam::Faults& f) { f.stream_corrupt = true; }, Outcome::AsSent, false, false},
    {"drop", [](vcam::Faults& f) { f.stream_drop = true; }, Outcome::Discarded, false, false},
    {"insert", [](vcam::Faults& f) { f.stream_insert = true; }, Outcome::Discarded, false, false},
    {"checksum", [](vcam::Faults& f) { f.stream_bad_checksum = true; }, Outcome::Discarded, true,
     false},
    {"jump", [](vcam::Faults& f) { f.stream_index_jump = true; }, Outcome::Discarded, false, false},
    {"drop1", [](vcam::Faults& f) { f.stream_drop = true; }, Outcome::Discarded, false, true},
    {"insert1", [](vcam::Faults& f) { f.stream_insert = true; }, Outcome::Discarded, false, true},
    {"checksum1", [](vcam::Faults& f) { f.stream_bad_checksum = true; }, Outcome::Discarded, true,
     true},
};

// What the application's callbacks saw.
std::map<uint16_t, uint64_t> g_got;  // frame index -> digest; written by the waiting thread
std::atomic<uint64_t> g_frames{0};
std::atomic<uint32_t> g_reports{0};
std::atomic<uint32_t> g_twice{0};

void on_frame(vxtof_dev_t*, vxtof_frame_t* frame) {
  const uint16_t idx = frame->frame_info.frame_idx;
  if (g_got.count(idx)) ++g_twice;
  g_got[idx] = vcam::frame_digest(frame->frame_data, frame->frame_info.frame_size);
  ++g_frames;
}

uint8_t on_error(vxtof_dev_t*, int32_t code, uint32_t) {
  if (code == VXTOF_ERR_CAP_FRAME_DISCARD) ++g_reports;
  return 1;  // go on capturing
}

class StreamDamageTest : public vxuser::AppTest,
                         public ::testing::WithParamInterface<DamageCase> {};

TEST_P(StreamDamageTest, DeliveredFramesAreWhatTheCameraSentAndLossesAreCounted) {
  const DamageCase& c = GetParam();
  const uint64_t n = frames_per_kind();
  // No calibration package: the open has nothing to upload, and the stream is all there is.
  use_cameras("fps=max,noise=0,calib=0");
  if (c.one_packet) {
    vcam::clear_bus();
    vcam::CameraConfig cfg;
    cfg.calibration = false;
    cfg.fps = 0;
    cfg.max_payload = 0xFFFFF;
    vcam::attach(cfg);
  }
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  vcam::CameraRef cam = vcam::cameras().at(0);
  vcam::Faults f = cam.faults();
  c.apply(f);
  f.damage_every = 3;
  const uint64_t before = cam.frames_sent();
  f.send_limit = before + n;
  cam.set_faults(f);
  ASSERT_EQ(vxtof_cap_set_frame_buffer(dev, nullptr, 64 * VXTOF_CAP_FRAME_UNIT), 1);

  // The application: a frame-ready callback keeps the digest of each frame, a discard report is
  // noted and capture goes on, and a thread of its own waits for frames.
  g_got.clear();
  g_reports = 0;
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  vxtof_cap_set_callback_on_error(dev, on_error);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  std::thread waiter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int quiet = 0;
    uint64_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      vxtof_cap_wait(dev, 20);
      const uint64_t now = g_frames.load();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
      if (cam.frames_sent() >= before + n && quiet > 10) break;
    }
  });
  waiter.join();
  vxtof_cap_stats_t st{};
  ASSERT_EQ(vxtof_cap_get_stats(dev, &st), 0);
  vxtof_cap_stop(dev);
  const std::map<uint16_t, uint64_t>& got = g_got;

  std::vector<vcam::SentFrame> sent = cam.sent_frames();
  ASSERT_GE(sent.size(), n);
  sent.erase(sent.begin(), sent.end() - static_cast<long>(n));
  uint64_t damaged = 0, delivered = 0, not_delivered = 0;
  for (const auto& s : sent) {
    damaged += s.damaged;
    const auto it = got.find(s.frame_idx);
    if (it == got.end()) {
      ++not_delivered;
      continue;
    }
    ++delivered;
    EXPECT_EQ(it->second, s.digest) << "frame " << s.frame_idx << " is not what was sent";
    switch (c.outcome) {
      case Outcome::Intact:
      case Outcome::Discarded:
        EXPECT_FALSE(s.damaged) << "damaged frame " << s.frame_idx << " delivered";
        EXPECT_EQ(it->second, s.intended);
        break;
      case Outcome::AsSent:
        EXPECT_EQ(s.digest != s.intended, s.damaged);
        break;
    }
  }
  EXPECT_EQ(got.size(), delivered) << "frames delivered that the camera never sent";
  EXPECT_EQ(g_twice.load(), 0u) << "a frame delivered twice";
  EXPECT_EQ(st.frames_delivered, delivered);
  if (c.outcome == Outcome::Intact) {
    EXPECT_EQ(damaged, 0u);
  }
  if (c.outcome != Outcome::Intact) {
    EXPECT_GE(damaged, n / 3 - 1);
  }
  if (c.outcome != Outcome::Discarded) {
    EXPECT_EQ(st.frames_discarded + st.index_gaps, 0u);
  }
  if (c.outcome == Outcome::Discarded) {
    EXPECT_GE(st.frames_discarded + st.index_gaps, damaged - 1);
  }
  // Every frame not delivered is counted. The end of the stream may leave one frame unjudged: a
  // damaged last frame still waits for bytes that never come, and a frame swallowed by the one
  // before it shows only when a later frame starts.
  const uint64_t counted = st.frames_discarded + st.frames_dropped + st.index_gaps;
  const bool last_open = (sent.back().damaged || sent[sent.size() - 2].damaged) &&
                         got.count(sent.back().frame_idx) == 0;
  EXPECT_TRUE(counted == not_delivered || (last_open && counted + 1 == not_delivered))
      << "not delivered " << not_delivered << ", counted " << counted;
  if (c.checksum_counted) {
    EXPECT_GE(st.checksum_failures, damaged - 1);
  }
  EXPECT_EQ(st.bytes_delivered, delivered * sent.front().size);
  std::printf(
      "[ figures ] %-8s sent %llu damaged %llu delivered %llu discarded %llu dropped %llu "
      "gaps %llu checksum %llu skipped-bytes %llu\n",
      c.name, static_cast<unsigned long long>(n), static_cast<unsigned long long>(damaged),
      static_cast<unsigned long long>(delivered),
      static_cast<unsigned long long>(st.frames_discarded),
      static_cast<unsigned long long>(st.frames_dropped),
      static_cast<unsigned long long>(st.index_gaps),
      static_cast<unsigned long long>(st.checksum_failures),
      static_cast<unsigned long long>(st.bytes_skipped));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamDamageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(StreamDamageTest, StatsRefuseBadArguments) {
  vxtof_cap_stats_t st{};
  EXPECT_LT(vxtof_cap_get_stats(nullptr, &st), 0);
  vxtof_dev_t closed{};
  EXPECT_LT(vxtof_cap_get_stats(&closed, &st), 0);
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  EXPECT_LT(vxtof_cap_get_stats(dev, nullptr), 0);
  EXPECT_EQ(vxtof_cap_get_stats(dev, &st), 0);
  vxtof_dev_close(dev);
  EXPECT_LT(vxtof_cap_get_stats(dev, &st), 0);
}

}  // namespace
