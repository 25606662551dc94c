// Capture errors against the virtual camera: stalls, time-outs and unplugging as pending codes and
// through the error callback, discarded frames, an error callback that stops the capture, a stop
// the camera does not confirm, and waiting calls that end when the camera goes away.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/session.h"
#include "support/fixture.h"

namespace {

using vxtest::DeviceTest;

constexpr uint32_t kFrameLen = 320 * 240 * 2 * 4;

// What the error callback saw, and what it answers.
struct ErrorLog {
  std::mutex mutex;
  std::vector<std::pair<int32_t, uint32_t>> errors;
  uint8_t answer = 1;
  std::vector<std::pair<int32_t, uint32_t>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
};
ErrorLog* g_errors = nullptr;

uint8_t on_error(vxtof_dev_t*, int32_t code, uint32_t arg) {
  std::lock_guard<std::mutex> lock(g_errors->mutex);
  g_errors->errors.emplace_back(code, arg);
  return g_errors->answer;
}

class CaptureErrorsTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_errors = &errors_;
  }
  void TearDown() override {
    DeviceTest::TearDown();
    g_errors = nullptr;
  }
  vxtof_dev_t* open_camera(const vcam::Faults& faults, double fps = 4) {
    vcam::CameraConfig c;
    c.fps = fps;
    c.faults = faults;
    // No calibration package: its upload at open would meet the stream faults under test first.
    c.calibration = false;
    cam_ = attach(c);
    vxtof_dev_t* dev = open_device();
    EXPECT_NE(dev, nullptr) << log_text();
    clear_log();  // what the open did (the calibration upload included) is not under test
    return dev;
  }
  // Fetches until a call returns a negative code (bounded); returns that code, or 0.
  static int32_t fetch_until_error(vxtof_dev_t* dev) {
    std::vector<uint8_t> buf(kFrameLen);
    for (int i = 0; i < 200; ++i) {
      const int32_t r = vxtof_cap_get_frames(dev, 1, buf.data(), kFrameLen, nullptr);
      if (r < 0) return r;
    }
    return 0;
  }
  // Starts call on another thread and returns once it has logged `entered`.
  template <typename Fn>
  std::future<int> start_waiting(Fn call, const std::string& entered) {
    auto f = std::async(std::launch::async, call);
    for (int i = 0; i < 5000 && !logged(entered); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(logged(entered)) << log_text();
    return f;
  }
  vcam::CameraRef cam_;
  ErrorLog errors_;
};

// A transfer problem stops the capture; without an error callback its code is the result of every
// fetching call until a callback takes it.
TEST_F(CaptureErrorsTest, StoppingErrorsStayPendingUntilTheCallbackTakesThem) {
  struct Case {
    const char* name;
    vcam::Faults faults;
    int32_t code;
    int stop_result;  // an unplugged camera cannot confirm the stop
    uint8_t ongoing;  // a camera that left the bus ends the capture for good
  };
  vcam::Faults stall, timeout, unplug;
  stall.bulk_stall = true;
  timeout.bulk_timeout = true;
  unplug.unplug_after_frames = 2;
  const Case cases[] = {
      {"stall", stall, VXTOF_ERR_CAP_STALL, 1, 1},
      {"timeouts", timeout, VXTOF_ERR_CAP_TIMEOUT, 1, 1},
      {"unplug", unplug, VXTOF_ERR_CAP_UNKNOWN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcam::clear_bus();
    clear_log();
    errors_.errors.clear();
    vxtof_dev_t* dev = open_camera(c.faults);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(vxtof_cap_start(dev), 1) << log_text();
    EXPECT_EQ(fetch_until_error(dev), c.code) << log_text();
    EXPECT_EQ(vxtof_cap_get_frame(dev, nullptr, 0, nullptr), c.code);
    EXPECT_EQ(vxtof_cap_is_ongoing(dev), c.ongoing);  // stopped by the library, not the caller
    EXPECT_FALSE(logged("error cb invoke"));
    if (c.code == VXTOF_ERR_CAP_TIMEOUT) {
      EXPECT_EQ(count_logged("trans timeout -> stop", "WRN"), 1);
    }

    vxtof_cap_set_callback_on_error(dev, on_error);
    EXPECT_EQ(vxtof_cap_wait(dev, 0), c.ongoing);  // 0: not capturing, the callback still hears
    EXPECT_EQ(errors_.seen(), (std::vector<std::pair<int32_t, uint32_t>>{{c.code, 0}}));
    EXPECT_TRUE(logged(std::string("error cb invoke: ") + vxtof_error_name(c.code), "TRC"));
    // The callback took the code: nothing is pending any more.
    if (c.ongoing) {
      EXPECT_GE(vxtof_cap_get_frames(dev, 1, nullptr, 0, nullptr), 0);
    } else {
      EXPECT_EQ(vxtof_cap_get_frames(dev, 1, nullptr, 0, nullptr), -2);
    }
    EXPECT_EQ(vxtof_cap_stop(dev), c.stop_result);
    vxtof_dev_close(dev);
    EXPECT_EQ(dev->session, nullptr);
  }
}

// A camera that goes away ends every waiting call, also one without a deadline, and the device
// still closes.
TEST_F(CaptureErrorsTest, UnplugEndsWaitingCallsAndCloseWorks) {
  struct Case {
    const char* name;
    int (*call)(vxtof_dev_t*);
    const char* entered;
  };
  const Case cases[] = {
      {"wait without deadline", [](vxtof_dev_t* d) { return vxtof_cap_wait(d, 0); },
       "[vxtof_cap_wait] timeout_msec=0"},
      {"get_frames far deadline",
       [](vxtof_dev_t* d) {
         return static_cast<int>(vxtof_cap_get_frames(d, 100000, nullptr, 0, nullptr));
       },
       "frame_num = 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcam::clear_bus();
    clear_log();
    vcam::Faults silent;
    silent.bulk_timeout = true;
    vxtof_dev_t* dev = open_camera(silent);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    auto result = start_waiting([&] { return c.call(dev); }, c.entered);
    cam_.detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    result.get();
    EXPECT_EQ(vxtof_cap_get_frames(dev, 1, nullptr, 0, nullptr), VXTOF_ERR_CAP_UNKNOWN);
    vxtof_dev_close(dev);
    EXPECT_EQ(dev->session, nullptr);
    EXPECT_TRUE(logged("stop capture failed!", "ERR")) << log_text();
  }
}

// Close from another thread stops the capture, which ends a wait without deadline; close then
// waits for that call to leave before it releases the session.
TEST_F(CaptureErrorsTest, CloseEndsAWaitOnAnotherThread) {
  vxtof_dev_t* dev = open_camera({});
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  auto waiting = start_waiting([dev] { return vxtof_cap_wait(dev, 0); }, "timeout_msec=0");
  for (int i = 0; i < 5000 && vxtof::get_busy(dev) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(vxtof::get_busy(dev), 1);
  vxtof_dev_close(dev);
  EXPECT_EQ(dev->session, nullptr);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_FALSE(logged("api wait timeout"));
}

// Discarded frames are reported with code 3 and the running total; the capture goes on.
TEST_F(CaptureErrorsTest, DiscardedFramesAreReportedWithTheirTotal) {
  for (bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "callback" : "no callback");
    vcam::clear_bus();
    clear_log();
    errors_.errors.clear();
    vcam::Faults damage;
    damage.stream_drop = true;
    damage.damage_every = 2;  // every second frame loses 100 bytes
    vxtof_dev_t* dev = open_camera(damage, 20);
    ASSERT_NE(dev, nullptr);
    if (with_callback) vxtof_cap_set_callback_on_error(dev, on_error);
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    std::vector<uint8_t> buf(4 * kFrameLen);
    EXPECT_EQ(vxtof_cap_get_frames(dev, 4, buf.data(), static_cast<uint32_t>(buf.size()), nullptr),
              4)
        << log_text();
    EXPECT_TRUE(logged("trans discard 1 frames", "DBG"));
    if (with_callback) {
      const auto seen = errors_.seen();
      ASSERT_FALSE(seen.empty());
      uint32_t last = 0;
      for (const auto& [code, total] : seen) {
        EXPECT_EQ(code, VXTOF_ERR_CAP_FRAME_DISCARD);
        EXPECT_GT(total, last);  // a running total, not the count since the last report
        last = total;
      }
    }
    EXPECT_EQ(vxtof_cap_is_ongoing(dev), 1);
    EXPECT_EQ(vxtof_cap_stop(dev), 1);
    vxtof_dev_close(dev);
  }
}

// An error callback that answers false ends every later pass at once; the camera still streams
// until the caller stops, and the next start delivers again.
TEST_F(CaptureErrorsTest, ErrorCallbackReturningFalseStopsDelivery) {
  vcam::Faults damage;
  damage.stream_drop = true;  // the first frame is broken
  vxtof_dev_t* dev = open_camera(damage);
  ASSERT_NE(dev, nullptr);
  errors_.answer = 0;
  vxtof_cap_set_callback_on_error(dev, on_error);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  std::vector<uint8_t> buf(kFrameLen);
  EXPECT_EQ(vxtof_cap_get_frames(dev, 3, buf.data(), kFrameLen, nullptr), 0) << log_text();
  EXPECT_EQ(errors_.seen(), (std::vector<std::pair<int32_t, uint32_t>>{{3, 1}}));
  EXPECT_TRUE(logged("error cb return false to stop capture", "DBG"));
  EXPECT_TRUE(logged("error callback force cap to stop", "TRC"));
  const uint64_t sent = cam_.frames_sent();
  for (int i = 0; i < 400 && cam_.frames_sent() < sent + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(cam_.frames_sent(), sent + 2);  // still streaming on the bus
  EXPECT_EQ(vxtof_cap_get_frame(dev, buf.data(), kFrameLen, nullptr), 0);
  EXPECT_EQ(vxtof_cap_wait(dev, 100), 1);
  EXPECT_EQ(vxtof_cap_is_ongoing(dev), 1);
  EXPECT_TRUE(cam_.capturing());

  EXPECT_EQ(vxtof_cap_stop(dev), 1);
  EXPECT_FALSE(cam_.capturing());
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  EXPECT_EQ(vxtof_cap_get_frames(dev, 1, buf.data(), kFrameLen, nullptr), 1) << log_text();
}

// A stop the camera does not confirm returns 0 and leaves the device capturing; the waiting call
// still ends, and close reports the failed stop.
TEST_F(CaptureErrorsTest, UnconfirmedStopStillEndsTheWait) {
  vcam::Faults f;
  f.stop_unconfirmed = true;
  vxtof_dev_t* dev = open_camera(f);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  auto waiting = start_waiting([dev] { return vxtof_cap_wait(dev, 0); }, "timeout_msec=0");
  EXPECT_EQ(vxtof_cap_stop(dev), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_EQ(vxtof_cap_is_ongoing(dev), 1);
  // Ends at once, with a frame that was still in the list or without one.
  const int32_t r = vxtof_cap_get_frames(dev, 1, nullptr, 0, nullptr);
  EXPECT_TRUE(r == 0 || r == 1) << r;
  vxtof_dev_close(dev);
  EXPECT_TRUE(logged("stop capture failed!", "ERR"));
}

}  // namespace
