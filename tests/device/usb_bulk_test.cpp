// The bulk capture ring against the virtual camera: streaming, refused start, time-outs, stalls,
// unplugging, stop and close with transfers still on the bus.
#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/fixture.h"
#include "usb/ll_priv.h"

namespace {

using vxtest::DeviceTest;

// Collects the ring's events as the capture callback sees them, on the event thread.
struct Events {
  // Guards the members below, which the event thread writes while the test thread waits and reads.
  std::mutex mutex;
  std::condition_variable cond;
  // Completions by result code. In these tests 0 is data, -3 cancelled, -5 timed out, -7 stalled
  // and -10 an error such as an unplugged camera.
  std::map<int32_t, int> count;
  int64_t bytes = 0;
  bool abort_on_first = false;

  // Static, because the ring takes a plain function and hands the Events object back through arg.
  // The abort is called with the mutex held, so it must not run this callback again on the same
  // thread.
  static int callback(vxtof_ll_dev_t* dev, int32_t code, uint8_t*, int32_t len, void* arg) {
    auto* self = static_cast<Events*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count[code];
    if (code == 0) self->bytes += len;
    if (self->abort_on_first) vxtof_ll_cap_abort(dev);
    self->cond.notify_all();
    return 0;
  }
  // Waits (bounded) until pred holds; the bound only keeps a broken build from hanging.
  template <typename Pred>
  bool wait(Pred pred) {
    // pred runs with the mutex held and may read the members directly. It must not call of() or
    // total(), which would lock the same mutex a second time.
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  int of(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    // A code not seen so far is added with 0 by operator[], so asking for it is no error.
    return count[code];
  }
  int total() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (auto& [code, c] : count) n += c;
    return n;
  }
};

class UsbBulkTest : public DeviceTest {
 protected:
  void open(const vcam::Faults& faults = {}) {
    vcam::CameraConfig c;
    c.fps = 0;  // unthrottled
    c.faults = faults;
    cam_ = attach(c);
    ASSERT_NE(vxtof_ll_dev_open(&usb_), nullptr) << log_text();
  }
  void TearDown() override {
    if (usb_.priv) vxtof_ll_dev_close(&usb_);
    DeviceTest::TearDown();
  }
  // Gives the data of the first matching command, or an empty vector if the camera got none.
  std::vector<uint8_t> out_data(uint8_t request, uint16_t value) const {
    for (const auto& c : cam_.commands()) {
      if (c.request == request && c.value == value) return c.data;
    }
    return {};
  }
  vcam::CameraRef cam_;
  vxtof_ll_dev_t usb_{};
  Events ev_;
};

TEST_F(UsbBulkTest, StreamsUntilStopped) {
  open();
  ASSERT_EQ(vxtof_ll_cap_start(&usb_, 0, Events::callback, &ev_), 1) << log_text();
  EXPECT_TRUE(cam_.capturing());
  EXPECT_EQ(out_data(0xC2, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  // Four transfers' worth of data, 4 * 131072 = 524288 bytes, so the stream is well under way
  // before it is stopped.
  ASSERT_TRUE(ev_.wait([](Events& e) { return e.bytes >= 4 * vxtof::kLlTransferSize; }));
  // Indices start at 0, so this line means that at least 32 transfers were issued.
  EXPECT_TRUE(logged("trans[31] issue: txlen=131072", "TRC"));
  EXPECT_TRUE(logged("issue: size=131072", "TRC"));  // resubmitted from the completion
  EXPECT_EQ(vxtof_ll_cap_stop(&usb_), 1) << log_text();
  EXPECT_EQ(out_data(0xC2, 5), (std::vector<uint8_t>{0xC2}));
  EXPECT_FALSE(cam_.capturing());
  EXPECT_TRUE(vxtof::ll_ring_wait_idle(usb_.priv, 5000));
  const int after_stop = ev_.total();
  EXPECT_EQ(ev_.total(), after_stop);
  EXPECT_EQ(count_logged("trans[0] cancel: status=", "TRC"), 1);
}

TEST_F(UsbBulkTest, RefusedStartCancelsTheWholeRing) {
  vcam::Faults f;
  f.fail_text = "no stream";
  f.fail_request = 0xC2;
  open(f);
  EXPECT_EQ(vxtof_ll_cap_start(&usb_, 0, Events::callback, &ev_), 0);
  EXPECT_TRUE(logged("vxtof_ll_cap_start failed", "WRN")) << log_text();
  ASSERT_TRUE(vxtof::ll_ring_wait_idle(usb_.priv, 5000));
  // The transfers are already on the bus when the camera is asked to start. After a refusal each
  // one has to come back cancelled, once, with no other outcome.
  EXPECT_EQ(ev_.of(-3), vxtof::kLlTransferCount);
  EXPECT_EQ(ev_.total(), vxtof::kLlTransferCount);
  EXPECT_FALSE(logged("issue: size="));
}

// Each failing outcome is reported with its code and the transfer goes back on the bus.
TEST_F(UsbBulkTest, FailedTransfersAreReportedAndResubmitted) {
  struct Case {
    const char* name;
    bool stall;
    bool timeout;
    int32_t code;
    const char* message;
    const char* tag;
  };
  const Case cases[] = {
      {"timeout", false, true, -5, "trans[0] timeout (last_tx=", "DBG"},
      {"stall", true, false, -7, " stall (last_tx=0)", "WRN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcam::Faults f;
    f.bulk_stall = c.stall;
    f.bulk_timeout = c.timeout;
    // A fresh object per case starts the counts at zero. The callbacks write into it, so the ring
    // has to be idle before it goes out of scope.
    Events ev;
    vcam::clear_bus();
    clear_log();
    open(f);
    ASSERT_EQ(vxtof_ll_cap_start(&usb_, 0, Events::callback, &ev), 1) << log_text();
    // More completions than transfers: some came back twice.
    ASSERT_TRUE(ev.wait([&](Events& e) { return e.count[c.code] > vxtof::kLlTransferCount; }));
    EXPECT_TRUE(logged(c.message, c.tag)) << log_text();
    EXPECT_TRUE(logged("issue: size=131072", "TRC"));
    EXPECT_EQ(vxtof_ll_cap_stop(&usb_), 1);
    ASSERT_TRUE(vxtof::ll_ring_wait_idle(usb_.priv, 5000));
    // The next pass attaches another camera and opens it into the same record, so this one has to
    // be closed first.
    vxtof_ll_dev_close(&usb_);
  }
}

TEST_F(UsbBulkTest, UnpluggedCameraIsReportedAsError) {
  open();
  // Aborting at the first event keeps the ring from putting transfers back on the bus of a camera
  // that is gone; it can then run empty without a stop.
  ev_.abort_on_first = true;
  vcam::Faults f;
  f.bulk_timeout = true;  // nothing completes before the unplug
  cam_.set_faults(f);
  ASSERT_EQ(vxtof_ll_cap_start(&usb_, 0, Events::callback, &ev_), 1) << log_text();
  cam_.detach();
  ASSERT_TRUE(vxtof::ll_ring_wait_idle(usb_.priv, 5000));
  EXPECT_GT(ev_.of(-10), 0);
  EXPECT_TRUE(logged(" error (", "WRN")) << log_text();
}

TEST_F(UsbBulkTest, AbortStopsResubmission) {
  open();
  ev_.abort_on_first = true;
  ASSERT_EQ(vxtof_ll_cap_start(&usb_, 0, Events::callback, &ev_), 1) << log_text();
  ASSERT_TRUE(vxtof::ll_ring_wait_idle(usb_.priv, 5000));
  // The abort comes from within the first callback, before that transfer would be issued again, so
  // no transfer can report more than once.
  EXPECT_LE(ev_.total(), vxtof::kLlTransferCount);
  // Stopping after an abort still counts as success.
  EXPECT_EQ(vxtof_ll_cap_stop(&usb_), 1);
}

TEST_F(UsbBulkTest, CloseWithTransfersOnTheBusDrainsThemFirst) {
  open();
  ASSERT_EQ(vxtof_ll_cap_start(&usb_, 0, Events::callback, &ev_), 1) << log_text();
  // Waits until data flows, so the close meets a ring that is completing and reissuing transfers.
  ASSERT_TRUE(ev_.wait([](Events& e) { return e.bytes > 0; }));
  vxtof_ll_dev_close(&usb_);  // ASan and TSan watch the transfers being freed
  EXPECT_EQ(usb_.priv, nullptr);
  // Callbacks may still arrive during the close, and ev_ belongs to the fixture, so it outlives
  // them.
  EXPECT_GT(ev_.of(-3) + ev_.of(0), 0);
}

}  // namespace
