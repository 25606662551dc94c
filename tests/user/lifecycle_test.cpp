// Closing and unplugging a camera while another thread of the application works on it, several
// threads on one camera, opening a camera twice, and many open/close cycles: as an application
// does it, with real threads and callbacks on the virtual camera.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app.h"
#include "vcam/vcam.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Close returns within 1 s, plus one command that was already on the wire when it began; the
// sanitizer builds get the same again on top. A call interrupted by close or unplug returns
// within the same bound.
constexpr int64_t kReturnBoundMs = 4000;
constexpr uint32_t kFrameBytes = 4 << 20;

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::atomic<int> g_frames{0};

void on_frame(vxtof_dev_t* dev, vxtof_frame_t* frame) {
  vxtof_frame_meta_t meta{};
  vxtof_frame_get_meta(dev, frame, &meta);
  g_frames.fetch_add(1);
  // A callback that does some work keeps its thread inside the call for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

// What one worker thread needs besides the device.
struct Ctx {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kFrameBytes);
  fs::path image;     // a firmware image to write
  fs::path readback;  // where read-back data goes
  int32_t last = 0;   // result of the last call
};

struct Worker {
  const char* name;
  std::function<void(vxtof_dev_t*, vcam::CameraRef&, Ctx&)> prepare;
  // One public call; false once it failed (the loop ends).
  std::function<bool(vxtof_dev_t*, Ctx&)> step;
  bool fetches;  // after an unplug the last result is a capture error or "not capturing"
};

void start_capture(vxtof_dev_t* dev, vcam::CameraRef&, Ctx&) { ASSERT_EQ(vxtof_cap_start(dev), 1); }
void with_callback(vxtof_dev_t* dev, vcam::CameraRef& cam, Ctx& ctx) {
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  start_capture(dev, cam, ctx);
}
void nothing(vxtof_dev_t*, vcam::CameraRef&, Ctx&) {}
void write_image(vxtof_dev_t*, vcam::CameraRef&, Ctx& ctx) {
  // Large enough that the write is still under way when the thread is interrupted.
  std::ofstream out(ctx.image, std::ios::binary);
  std::vector<char> block(1 << 20, 0x5A);
  for (int i = 0; i < 12; ++i) out.write(block.data(), std::streamsize(block.size()));
}
void stuck_busy(vxtof_dev_t*, vcam::CameraRef& cam, Ctx&) {
  vcam::Faults f = cam.faults();
  f.busy_queries = 1000000;
  cam.set_faults(f);
}

bool get_frames(vxtof_dev_t* dev, Ctx& c) {
  c.last = vxtof_cap_get_frames(dev, 30, c.buf.data(), uint32_t(c.buf.size()), nullptr);
  return c.last >= 0;
}
bool param_get(vxtof_dev_t* dev, Ctx& c) {
  vxtof_param_item_t item{};
  item.param_id = PARAM_PRODUCT;
  c.last = vxtof_param_batch_get(dev, &item, 1);
  return c.last == 1;
}

const std::vector<Worker>& workers() {
  static const std::vector<Worker> w = {
      {"callback in cap_wait", with_callback,
       [](vxtof_dev_t* d, Ctx& c) { return (c.last = vxtof_cap_wait(d, 0)) == 1; }, false},
      {"callback in get_frames", with_callback, get_frames, true},
      {"plain get_frames wait", start_capture, get_frames, true},
      {"snapshot", nothing,
       [](vxtof_dev_t* d, Ctx& c) {
         return (c.last = vxtof_cap_snapshot(d, c.buf.data(), uint32_t(c.buf.size()), nullptr)) ==
                1;
       },
       false},
      {"data read-back", nothing,
       [](vxtof_dev_t* d, Ctx& c) {
         return (c.last = vxtof_data_upload(d, vcam::kCalibDataType, c.readback.c_str())) == 1;
       },
       false},
      {"firmware write", write_image,
       [](vxtof_dev_t* d, Ctx& c) {
         return (c.last = vxtof_firmware_upgrade(d, 0, 0x7FFF, c.image.c_str())) == 1;
       },
       false},
      {"param get loop", nothing, param_get, false},
      {"register read loop", nothing,
       [](vxtof_dev_t* d, Ctx& c) {
         uint32_t v[16] = {};
         return (c.last = vxtof_reg_batch_read(d, 1, 0, v, 16)) == 1;
       },
       false},
      {"param get on a camera stuck busy", stuck_busy, param_get, false},
  };
  return w;
}

class LifecycleTest : public vxuser::AppTest {
 protected:
  std::string log_text() const {
    std::ifstream in(root_dir() / "vxtof.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Every worker of the table, interrupted by a close from another thread and by an unplug: the
// worker's call returns within its bound, close returns within its bound, nothing is used after
// it was released (the sanitizer builds check that), and the camera opens again afterwards.
TEST_F(LifecycleTest, CloseOrUnplugWhileAnotherThreadWorks) {
  int64_t worst_close = 0, worst_return = 0;
  for (const Worker& w : workers()) {
    for (const bool unplug : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (unplug ? " / unplug" : " / close"));
      use_cameras("fps=60");
      vcam::CameraRef cam = vcam::cameras().at(0);
      vxtof_dev_t* dev = open_first();
      ASSERT_NE(dev, nullptr);
      Ctx ctx;
      ctx.image = root_dir() / "image.bin";
      ctx.readback = root_dir() / "readback.bin";
      w.prepare(dev, cam, ctx);
      g_frames.store(0);
      std::atomic<int> steps{0};
      std::atomic<bool> stop{false}, started{false}, finished{false};
      Clock::time_point ended;
      std::thread worker([&] {
        started.store(true);
        while (!stop.load() && w.step(dev, ctx)) steps.fetch_add(1);
        ended = Clock::now();
        finished.store(true);
      });
      // Let the worker get inside a call (a long one may not have finished any yet).
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(60));

      const Clock::time_point t0 = Clock::now();
      if (unplug) {
        cam.detach();
        for (int i = 0; i < 2000 && !finished.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(finished.load()) << "the call did not return after the unplug";
        const int64_t ret =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - t0).count();
        worst_return = std::max(worst_return, ret);
        EXPECT_LE(ret, kReturnBoundMs);
        std::printf("%-34s unplug: call returned after %lld ms\n", w.name,
                    static_cast<long long>(ret));
        if (w.fetches) {
          EXPECT_TRUE(ctx.last == VXTOF_ERR_CAP_UNKNOWN || ctx.last == -2) << ctx.last;
        }
        EXPECT_EQ(vxtof_cap_is_ongoing(dev), 0);
        // A later start fails cleanly, and fetching does not wait for frames that cannot come.
        const Clock::time_point s0 = Clock::now();
        EXPECT_EQ(vxtof_cap_start(dev), 0);
        EXPECT_LT(vxtof_cap_get_frames(dev, 30, nullptr, 0, nullptr), 0);
        EXPECT_LE(ms_since(s0), kReturnBoundMs);
      }
      const Clock::time_point c0 = Clock::now();
      vxtof_dev_close(dev);
      const int64_t close_ms = ms_since(c0);
      worst_close = std::max(worst_close, close_ms);
      std::printf("%-34s %s: close took %lld ms (%d calls done)\n", w.name,
                  unplug ? "unplug" : "close", static_cast<long long>(close_ms), steps.load());
      EXPECT_LE(close_ms, kReturnBoundMs);
      EXPECT_EQ(dev->session, nullptr);
      EXPECT_EQ(dev->busy, 0);
      stop.store(true);
      worker.join();
      if (!unplug) {
        const int64_t ret =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - t0).count();
        worst_return = std::max(worst_return, ret);
        EXPECT_LE(ret, kReturnBoundMs);
      }

      // The camera opens again: the same one after a close (healed, for the busy one), a fresh
      // one after an unplug.
      if (unplug) {
        use_cameras("fps=60");
      } else {
        cam.set_faults(vcam::Faults{});
      }
      vxtof_dev_t* again = open_first();
      ASSERT_NE(again, nullptr);
      EXPECT_TRUE(param_get(again, ctx));
      vxtof_dev_close(again);
    }
  }
  std::printf("worst close %lld ms, worst interrupted call %lld ms\n",
              static_cast<long long>(worst_close), static_cast<long long>(worst_return));
}

// A frame-ready callback that closes its own device: close does not wait for the call it is made
// from, the fetching call ends, and the session is released when that call returns.
vxtof_dev_t* g_close_me = nullptr;
std::atomic<int64_t> g_close_ms{-1};
void close_from_callback(vxtof_dev_t* dev, vxtof_frame_t*) {
  if (dev != g_close_me) return;
  g_close_me = nullptr;
  const Clock::time_point t0 = Clock::now();
  vxtof_dev_close(dev);
  g_close_ms.store(ms_since(t0));
}

TEST_F(LifecycleTest, CloseFromInsideTheFrameCallback) {
  for (const bool in_wait : {true, false}) {
    SCOPED_TRACE(in_wait ? "cap_wait" : "get_frames");
    vxtof_dev_t* dev = open_first();
    ASSERT_NE(dev, nullptr);
    g_close_ms.store(-1);
    g_close_me = dev;
    vxtof_cap_set_callback_on_frame_ready(dev, close_from_callback);
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    std::vector<uint8_t> buf(kFrameBytes);
    const Clock::time_point t0 = Clock::now();
    if (in_wait) {
      EXPECT_EQ(vxtof_cap_wait(dev, 0), 1);
    } else {
      EXPECT_EQ(vxtof_cap_get_frames(dev, 5, buf.data(), uint32_t(buf.size()), nullptr), -2);
    }
    EXPECT_LE(ms_since(t0), kReturnBoundMs);
    ASSERT_GE(g_close_ms.load(), 0);
    EXPECT_LE(g_close_ms.load(), kReturnBoundMs);
    EXPECT_EQ(dev->session, nullptr);
    EXPECT_EQ(log_text().find("api wait timeout"), std::string::npos);
    vxtof_dev_t* again = open_first();
    ASSERT_NE(again, nullptr);
    vxtof_dev_close(again);
  }
}

// Three threads on one camera: parameter gets, register reads and capture start/stop. Commands do
// not get between another command and its confirmation, so every call succeeds.
TEST_F(LifecycleTest, ThreeThreadsShareOneCamera) {
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  constexpr int kRounds = 300;
  std::atomic<int> param_fail{0}, reg_fail{0}, cap_fail{0};
  std::thread params([&] {
    Ctx c;
    for (int i = 0; i < kRounds; ++i) param_fail += !param_get(dev, c);
  });
  std::thread regs([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint32_t v[20] = {};
      reg_fail += vxtof_reg_batch_read(dev, 1, 0, v, 20) != 1;
    }
  });
  std::thread capture([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      cap_fail += vxtof_cap_start(dev) != 1;
      cap_fail += vxtof_cap_stop(dev) != 1;
    }
  });
  params.join();
  regs.join();
  capture.join();
  EXPECT_EQ(param_fail.load(), 0);
  EXPECT_EQ(reg_fail.load(), 0);
  EXPECT_EQ(cap_fail.load(), 0);
  EXPECT_EQ(log_text().find("is not as expect"), std::string::npos);
}

// A camera this process has open cannot be opened a second time, by location or as "the first
// camera"; with a second camera attached, "the first camera" is the free one.
TEST_F(LifecycleTest, ACameraOpenInThisProcessIsNotOpenedAgain) {
  use_cameras("cameras=2");
  vxtof_dev_t list[2] = {};
  ASSERT_EQ(vxtof_dev_list(list, 2), 2);
  vxtof_dev_t* a = open_listed(list[0]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(open_listed(list[0]), nullptr);
  char where[32];
  std::snprintf(where, sizeof where, "@ %03d:%03d:%03d", list[0].port, list[0].bus,
                list[0].address);
  EXPECT_NE(log_text().find(std::string("camera ") + where + " is already open in this process"),
            std::string::npos)
      << log_text();
  vxtof_dev_t* b = open_first();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->port, list[1].port);
  EXPECT_EQ(open_first(), nullptr);
  vxtof_dev_close(a);
  EXPECT_NE(open_listed(list[0]), nullptr);
}

// A camera that leaves during the calibration upload is not opened; one that simply has no
// calibration still is.
TEST_F(LifecycleTest, OpenFailsOnlyWhenTheCameraLeftDuringTheCalibrationUpload) {
  struct Case {
    const char* camera;
    bool opens;
  };
  for (const Case& c : {Case{"faults=unplug:1", false}, Case{"calib=0", true}}) {
    SCOPED_TRACE(c.camera);
    use_cameras(c.camera);
    vxtof_dev_t* dev = open_first();
    EXPECT_EQ(dev != nullptr, c.opens);
    if (dev) {
      vxtof_param_item_t item{};
      item.param_id = PARAM_PRODUCT;
      EXPECT_EQ(vxtof_param_batch_get(dev, &item, 1), 1);
      vxtof_dev_close(dev);
    }
  }
}

// Many open/start/frame/stop/close cycles leave no thread, file descriptor or memory behind
// (the address sanitizer build checks the memory). VXTOF_CYCLES sets the count.
TEST_F(LifecycleTest, OpenCaptureCloseCyclesLeaveNothingBehind) {
  const int cycles = vxuser::run_count("VXTOF_CYCLES", 100, 5);
  use_cameras("fps=60");
  std::vector<uint8_t> buf(kFrameBytes);
  const int fds = vxuser::fd_count(), threads = vxuser::thread_count();
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE(i);
    vxtof_dev_t* dev = open_first();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    ASSERT_EQ(vxtof_cap_get_frames(dev, 1, buf.data(), uint32_t(buf.size()), nullptr), 1);
    ASSERT_EQ(vxtof_cap_stop(dev), 1);
    vxtof_dev_close(dev);
  }
  EXPECT_EQ(vxuser::fd_count(), fds);
  EXPECT_EQ(vxuser::thread_count(), threads);
  std::printf("%d cycles in %lld ms; fds %d -> %d, threads %d -> %d\n", cycles,
              static_cast<long long>(ms_since(t0)), fds, vxuser::fd_count(), threads,
              vxuser::thread_count());
}

}  // namespace
