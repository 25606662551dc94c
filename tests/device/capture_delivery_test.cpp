// Frame delivery against the virtual camera: frames into the caller's buffer and to the
// frame-ready callback, snapshot, get_frame without waiting, the frame buffer capacity, frames
// longer than the callback's scratch buffer, and the deadlines of the waiting calls.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/session.h"
#include "support/fixture.h"

namespace {

using vxtest::DeviceTest;

constexpr uint32_t kFrameLen = 320 * 240 * 2 * 4;  // four 16-bit DCS planes

// What the frame-ready callback saw; callbacks run in the thread that makes the fetching call.
struct FrameLog {
  struct Seen {
    vxtof_frame_info_t info;
    const uint8_t* data;
    std::vector<uint8_t> head;  // the first bytes of the frame
    std::vector<uint8_t> tail;  // the last bytes, as far as frame_size says
  };
  std::mutex mutex;
  std::vector<Seen> frames;
};
FrameLog* g_frames = nullptr;

void on_frame(vxtof_dev_t*, vxtof_frame_t* f) {
  std::lock_guard<std::mutex> lock(g_frames->mutex);
  const uint32_t n = f->frame_info.frame_size;
  const uint32_t k = std::min<uint32_t>(n, 64);
  g_frames->frames.push_back({f->frame_info, f->frame_data,
                              std::vector<uint8_t>(f->frame_data, f->frame_data + k),
                              std::vector<uint8_t>(f->frame_data + n - k, f->frame_data + n)});
}

class CaptureDeliveryTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_frames = &frames_;
  }
  void TearDown() override {
    DeviceTest::TearDown();
    g_frames = nullptr;
  }
  // A camera with a modest frame rate on the fast bus clock, opened.
  vxtof_dev_t* open_camera(vcam::CameraConfig c = {}) {
    // No calibration package: its upload at open would meet the stream faults under test first.
    c.calibration = false;
    cam_ = attach(c);
    vxtof_dev_t* dev = open_device();
    EXPECT_NE(dev, nullptr) << log_text();
    clear_log();  // what the open did (the calibration upload included) is not under test
    return dev;
  }
  static uint32_t frames_in_list(vxtof_dev_t* dev) {
    vx_stream_state_t st{};
    vx_stream_get_state(dev->session->stream, &st);
    return st.frames_in_list;
  }
  // Waits (bounded) until the parser holds n complete frames.
  static bool wait_frames_in_list(vxtof_dev_t* dev, uint32_t n) {
    for (int i = 0; i < 4000 && frames_in_list(dev) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return frames_in_list(dev) >= n;
  }
  vcam::CameraRef cam_;
  FrameLog frames_;
};

TEST_F(CaptureDeliveryTest, TwoReadyFramesGoIntoTheBufferInOnePass) {
  vcam::CameraConfig c;
  c.fps = 1;
  vxtof_dev_t* dev = open_camera(c);
  ASSERT_NE(dev, nullptr);
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  EXPECT_TRUE(logged("set on_cap_frdy to 0x", "DBG"));
  ASSERT_EQ(vxtof_cap_start(dev), 1) << log_text();
  EXPECT_EQ(vxtof_cap_is_ongoing(dev), 1);
  ASSERT_TRUE(wait_frames_in_list(dev, 2));

  std::vector<uint8_t> buf(2 * kFrameLen + 16, 0xA5);
  vxtof_frame_info_t first{};
  EXPECT_EQ(vxtof_cap_get_frames(dev, 2, buf.data(), static_cast<uint32_t>(buf.size()), &first), 2);
  // The first pass found both frames (and perhaps one more that came meanwhile).
  int handled = 0;
  for (const vxtest::LogLine& l : log()) {
    if (l.text.find("ready frames (reqmax: 2,") != std::string::npos) {
      std::sscanf(l.text.c_str(), "[_cap_handle_rdy_data] handle %d", &handled);
      break;
    }
  }
  EXPECT_GE(handled, 2) << log_text();
  EXPECT_TRUE(logged("frame_num = 2, timeout_msec=2200", "TRC"));

  EXPECT_EQ(first.frame_size, kFrameLen);
  EXPECT_EQ(first.frame_format, 2);
  EXPECT_EQ(first.width, 320u);
  EXPECT_EQ(first.height, 240u);
  EXPECT_EQ(first.bytes_per_pixel, 8);

  // The callback saw each frame where it was copied: one after the other in the caller's buffer.
  ASSERT_GE(frames_.frames.size(), 2u);
  EXPECT_EQ(frames_.frames[0].data, buf.data());
  EXPECT_EQ(frames_.frames[1].data, buf.data() + kFrameLen);
  EXPECT_EQ(frames_.frames[0].info.frame_idx, first.frame_idx);
  EXPECT_NE(frames_.frames[1].info.frame_idx, first.frame_idx);
  EXPECT_TRUE(logged("frdy cb invoke: ", "TRC"));
  EXPECT_TRUE(logged(" ms\n", "DBG"));
  // Both frames were written; the bytes behind them were not touched.
  EXPECT_EQ(std::memcmp(buf.data() + kFrameLen, frames_.frames[1].head.data(), 64), 0);
  EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + 64), std::vector<uint8_t>(64, 0xA5));
  EXPECT_EQ(std::vector<uint8_t>(buf.end() - 16, buf.end()), std::vector<uint8_t>(16, 0xA5));
  EXPECT_EQ(vxtof_cap_stop(dev), 1);
  EXPECT_EQ(vxtof_cap_is_ongoing(dev), 0);
}

// A pass takes every frame in the list: frames beyond the request go to the frame-ready callback,
// or are dropped when there is none, so the next call waits for frames that come later.
TEST_F(CaptureDeliveryTest, FramesBeyondTheRequestGoToTheCallbackOrAreDropped) {
  for (bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "callback" : "no callback");
    vcam::clear_bus();
    frames_.frames.clear();
    vcam::CameraConfig c;
    c.fps = 1;
    vxtof_dev_t* dev = open_camera(c);
    ASSERT_NE(dev, nullptr);
    if (with_callback) vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    ASSERT_TRUE(wait_frames_in_list(dev, 3));
    vx_stream_state_t before{}, after{};
    vx_stream_get_state(dev->session->stream, &before);
    std::vector<uint8_t> buf(kFrameLen);
    EXPECT_EQ(vxtof_cap_get_frames(dev, 1, buf.data(), kFrameLen, nullptr), 1);
    vx_stream_get_state(dev->session->stream, &after);
    EXPECT_EQ(after.frames_dropped, 0u);
    // Every frame that was in the list has left it; only newcomers may remain.
    EXPECT_LE(after.frames_in_list, after.frames_moved - before.frames_moved);
    if (with_callback) {
      ASSERT_GE(frames_.frames.size(), before.frames_in_list);
      EXPECT_EQ(frames_.frames[0].data, buf.data());
      EXPECT_NE(frames_.frames[1].data, buf.data());
      EXPECT_EQ(frames_.frames[1].info.frame_size, kFrameLen);
    } else {
      // Nothing was delivered beyond the request, yet the list was emptied.
      EXPECT_TRUE(logged("ready frames (reqmax: 1, rem: 0)", "TRC")) << log_text();
      EXPECT_FALSE(logged("handle 1 ready frames (reqmax: 1, rem: 0)", "TRC")) << log_text();
    }
    EXPECT_EQ(vxtof_cap_stop(dev), 1);
    vxtof_dev_close(dev);
  }
}

TEST_F(CaptureDeliveryTest, StartAndStopOnRecordsThatCannotCapture) {
  vxtof_dev_t closed{};
  for (vxtof_dev_t* d : {static_cast<vxtof_dev_t*>(nullptr), &closed}) {
    EXPECT_EQ(vxtof_cap_start(d), 0);
    EXPECT_EQ(vxtof_cap_stop(d), 0);
    EXPECT_EQ(vxtof_cap_is_ongoing(d), 0);
    EXPECT_EQ(vxtof_cap_wait(d, 10), 0);
    EXPECT_EQ(vxtof_cap_get_frames(d, 1, nullptr, 0, nullptr), -1);
  }
  EXPECT_EQ(count_logged("Device handler Is NULL!", "ERR"), 4);
  vxtof_dev_t* dev = open_camera();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(vxtof_cap_stop(dev), 1);  // nothing to stop
  EXPECT_EQ(vxtof_cap_wait(dev, 10), 0);
  EXPECT_TRUE(logged("[vxtof_cap_wait] device is not capturing", "DBG"));
  EXPECT_EQ(vxtof_cap_get_frames(dev, 0, nullptr, 0, nullptr), -1);
  EXPECT_TRUE(logged("[vxtof_cap_get_frames] Wrong params", "DBG"));
  EXPECT_EQ(vxtof_cap_get_frames(dev, 1, nullptr, 0, nullptr), -2);
}

// A start while capturing begins afresh: the running ring is taken down before the parser is
// reset, and frames flow again.
TEST_F(CaptureDeliveryTest, StartWhileCapturingStartsAfresh) {
  vcam::CameraConfig c;
  c.fps = 4;
  vxtof_dev_t* dev = open_camera(c);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(kFrameLen);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(vxtof_cap_get_frames(dev, 1, buf.data(), kFrameLen, nullptr), 1) << log_text();
    EXPECT_EQ(vxtof_cap_start(dev), 1);
    EXPECT_EQ(vxtof_cap_is_ongoing(dev), 1);
  }
  EXPECT_EQ(vxtof_cap_get_frames(dev, 2, nullptr, 0, nullptr), 2);
  EXPECT_EQ(vxtof_cap_stop(dev), 1);
}

TEST_F(CaptureDeliveryTest, SnapshotOnAnIdleDeviceStartsAndStopsCapture) {
  vcam::CameraConfig c;
  c.fps = 10;
  vxtof_dev_t* dev = open_camera(c);
  ASSERT_NE(dev, nullptr);
  cam_.clear_commands();
  std::vector<uint8_t> buf(kFrameLen);
  vxtof_frame_info_t info{};
  EXPECT_EQ(vxtof_cap_snapshot(dev, buf.data(), kFrameLen, &info), 1) << log_text();
  EXPECT_EQ(info.frame_size, kFrameLen);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(vxtof_cap_is_ongoing(dev), 0);
  EXPECT_FALSE(cam_.capturing());
  const auto reqs = requests(cam_, false);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (std::pair<uint8_t, uint16_t>{0xC2, 4}));
  EXPECT_EQ(reqs[1], (std::pair<uint8_t, uint16_t>{0xC2, 5}));
  EXPECT_EQ(vxtof::get_busy(dev), 0);

  // While capturing, a snapshot leaves the capture running.
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  EXPECT_EQ(vxtof_cap_snapshot(dev, buf.data(), kFrameLen, &info), 1);
  EXPECT_EQ(vxtof_cap_is_ongoing(dev), 1);
  EXPECT_TRUE(cam_.capturing());
}

TEST_F(CaptureDeliveryTest, SnapshotWithoutAFrameFails) {
  vcam::CameraConfig c;
  c.faults.fail_text = "no stream";
  c.faults.fail_request = 0xC2;  // the camera refuses to start
  vxtof_dev_t* dev = open_camera(c);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(kFrameLen);
  EXPECT_EQ(vxtof_cap_snapshot(dev, buf.data(), kFrameLen, nullptr), 0);
  EXPECT_TRUE(logged("[vxtof_cap_snapshot] device is not capturing", "TRC")) << log_text();
  EXPECT_EQ(vxtof_cap_snapshot(nullptr, buf.data(), kFrameLen, nullptr), 0);
  EXPECT_TRUE(logged("[vxtof_cap_snapshot] wrong parameters", "ERR"));
}

TEST_F(CaptureDeliveryTest, GetFrameDoesNotWait) {
  vcam::CameraConfig c;
  c.fps = 4;
  c.faults.bulk_timeout = true;  // silent until the test lets frames through
  vxtof_dev_t* dev = open_camera(c);
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buf(kFrameLen);
  vxtof_frame_info_t info{};

  EXPECT_EQ(vxtof_cap_get_frame(dev, buf.data(), kFrameLen, &info), -2);
  EXPECT_TRUE(logged("[vxtof_cap_get_frame] device is not capturing", "TRC"));
  vxtof_dev_t closed{};
  EXPECT_EQ(vxtof_cap_get_frame(&closed, buf.data(), kFrameLen, &info), -1);
  EXPECT_EQ(vxtof_cap_get_frame(nullptr, buf.data(), kFrameLen, &info), -1);
  EXPECT_TRUE(logged("[vxtof_cap_get_frame] Wrong params", "DBG"));

  ASSERT_EQ(vxtof_cap_start(dev), 1);
  EXPECT_EQ(vxtof_cap_get_frame(dev, buf.data(), kFrameLen, &info), 0);  // nothing yet
  EXPECT_TRUE(logged("[vxtof_cap_get_frame] frame_num = 1, timeout_msec=0", "TRC"));
  cam_.set_faults({});
  ASSERT_TRUE(wait_frames_in_list(dev, 1));
  EXPECT_EQ(vxtof_cap_get_frame(dev, buf.data(), kFrameLen, &info), 1);
  EXPECT_EQ(info.frame_size, kFrameLen);
}

TEST_F(CaptureDeliveryTest, FrameBufferCapacityRules) {
  struct Case {
    uint32_t size;
    uint32_t reported;
    int start;
  };
  const Case cases[] = {
      {2 * VXTOF_CAP_FRAME_UNIT - 1, VXTOF_CAP_FRAME_UNIT, 0},
      {2 * VXTOF_CAP_FRAME_UNIT, 2 * VXTOF_CAP_FRAME_UNIT, 1},
      {5 * VXTOF_CAP_FRAME_UNIT + 7, 5 * VXTOF_CAP_FRAME_UNIT, 1},
      {0, 0, 0},
  };
  vxtof_dev_t* dev = open_camera();
  ASSERT_NE(dev, nullptr);
  uint32_t size = 0;
  uint8_t* where = reinterpret_cast<uint8_t*>(&size);
  EXPECT_EQ(vxtof_cap_get_frame_buffer(dev, &where, &size), 1);
  EXPECT_EQ(where, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    clear_log();
    EXPECT_EQ(vxtof_cap_set_frame_buffer(dev, nullptr, c.size), 1);
    EXPECT_EQ(vxtof_cap_get_frame_buffer(dev, nullptr, &size), 1);
    EXPECT_EQ(size, c.reported);
    EXPECT_EQ(vxtof_cap_start(dev), c.start);
    EXPECT_EQ(logged("capture buffer not set or size is not correct", "ERR"), c.start == 0);
    EXPECT_EQ(vxtof_cap_stop(dev), 1);
  }
  // Refused while capturing, and on a record that is not open.
  ASSERT_EQ(vxtof_cap_set_frame_buffer(dev, nullptr, 4 * VXTOF_CAP_FRAME_UNIT), 1);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  clear_log();
  EXPECT_EQ(vxtof_cap_set_frame_buffer(dev, nullptr, 8 * VXTOF_CAP_FRAME_UNIT), 0);
  EXPECT_TRUE(logged("Set frame buffer is not allowed", "ERR"));
  EXPECT_EQ(vxtof_cap_get_frame_buffer(dev, nullptr, &size), 1);
  EXPECT_EQ(size, 4 * VXTOF_CAP_FRAME_UNIT);
  EXPECT_EQ(vxtof_cap_set_frame_buffer(nullptr, nullptr, size), 0);
  vxtof_dev_t closed{};
  EXPECT_EQ(vxtof_cap_set_frame_buffer(&closed, nullptr, size), 0);
}

// The calibration upload frame can be far larger than a depth frame; without a request buffer it
// reaches the callback cut to the scratch buffer, and the callback is told so.
TEST_F(CaptureDeliveryTest, FrameLongerThanTheScratchBufferIsCutForTheCallback) {
  vxtof_dev_t* dev = open_camera();
  ASSERT_NE(dev, nullptr);
  constexpr uint32_t kLong = VXTOF_CAP_SCRATCH_SIZE + 4321;
  vcam::FlashImage img;
  img.valid = true;
  img.version = 1;
  img.data.resize(kLong);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  cam_.set_flash(vcam::kCalibDataType, img);
  cam_.set_parameter(PARAM_MODE, {9});  // the camera streams its data image once
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  ASSERT_EQ(vxtof_cap_start(dev), 1);

  vxtof_frame_info_t info{};
  EXPECT_EQ(vxtof_cap_get_frames(dev, 1, nullptr, 0, &info), 1) << log_text();
  EXPECT_EQ(info.frame_size, kLong);  // the frame's own length
  ASSERT_EQ(frames_.frames.size(), 1u);
  const FrameLog::Seen& seen = frames_.frames[0];
  EXPECT_EQ(seen.info.frame_size, VXTOF_CAP_SCRATCH_SIZE);
  EXPECT_EQ(seen.head, std::vector<uint8_t>(img.data.begin(), img.data.begin() + 64));
  EXPECT_EQ(seen.tail, std::vector<uint8_t>(img.data.begin() + VXTOF_CAP_SCRATCH_SIZE - 64,
                                            img.data.begin() + VXTOF_CAP_SCRATCH_SIZE));
}

TEST_F(CaptureDeliveryTest, ErrorNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {-10, "VXTOF_ERR_CAP_UNKNOWN"},
      {-9, "**UNKNOWN**"},
      {-8, "VXTOF_ERR_CAP_ERROR"},
      {-7, "VXTOF_ERR_CAP_STALL"},
      {-6, "**UNKNOWN**"},
      {-5, "VXTOF_ERR_CAP_TIMEOUT"},
      {0, "OK"},
      {1, "**UNKNOWN**"},
      {3, "VXTOF_ERR_CAP_FRAME_DISCARD"},
      {100, "**UNKNOWN**"},
      {-11, "**UNKNOWN**"},
  };
  for (const auto& [code, name] : cases) EXPECT_STREQ(vxtof_error_name(code), name) << code;
}

// Deadlines run on the library clock; here the test sets that clock by hand.
std::atomic<uint64_t> g_now_ms{0};
void manual_clock(vx_timeval_t* tv) {
  const uint64_t t = g_now_ms.load();
  tv->tv_sec = static_cast<uint32_t>(t / 1000);
  tv->tv_usec = static_cast<uint32_t>(t % 1000 * 1000);
}

class CaptureDeadlineTest : public CaptureDeliveryTest {
 protected:
  void TearDown() override {
    vxtof::set_clock(nullptr);
    CaptureDeliveryTest::TearDown();
  }
};

// Each waiting call ends when the library clock reaches its deadline, not a millisecond before,
// measured from a start 800 ms past a full second.
TEST_F(CaptureDeadlineTest, WaitingCallsEndAtTheirDeadline) {
  struct Case {
    const char* name;
    uint64_t deadline_ms;
    const char* entered;  // logged once the call has taken its deadline
    bool start_first;
    int (*call)(vxtof_dev_t*);
  };
  const Case cases[] = {
      {"wait 1500", 1500, "[vxtof_cap_wait] timeout_msec=1500", true,
       [](vxtof_dev_t* d) { return vxtof_cap_wait(d, 1500); }},
      {"get_frames 10", 3000, "frame_num = 10, timeout_msec=3000", true,
       [](vxtof_dev_t* d) {
         return static_cast<int>(vxtof_cap_get_frames(d, 10, nullptr, 0, nullptr));
       }},
      {"snapshot", 2100, "frame_num = 1, timeout_msec=2100", false,
       [](vxtof_dev_t* d) { return vxtof_cap_snapshot(d, nullptr, 0, nullptr); }},
  };
  vcam::set_time_scale(1.0);  // the silent camera's transfer time-outs stay far away
  vcam::CameraConfig c;
  c.faults.bulk_timeout = true;  // no frames: only the deadline ends the calls
  vxtof_dev_t* dev = open_camera(c);
  ASSERT_NE(dev, nullptr);
  constexpr uint64_t kStart = 1000800;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.start_first) {
      ASSERT_EQ(vxtof_cap_start(dev), 1);
    }
    clear_log();
    g_now_ms.store(kStart);
    vxtof::set_clock(manual_clock);
    auto result = std::async(std::launch::async, k.call, dev);
    for (int i = 0; i < 5000 && !logged(k.entered); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(logged(k.entered)) << log_text();
    g_now_ms.store(kStart + k.deadline_ms - 1);
    // Several clock re-reads of the waiting call: it must still be waiting.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(80)), std::future_status::timeout);
    g_now_ms.store(kStart + k.deadline_ms);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(logged(" timeout ...", "INF")) << log_text();
    vxtof::set_clock(nullptr);
    EXPECT_EQ(vxtof_cap_stop(dev), 1);
  }
  EXPECT_TRUE(logged("timeout ... (Connection timed out)", "INF"));
}

}  // namespace
