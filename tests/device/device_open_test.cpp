// Device enumeration, open, close and reset at the public interface, against the virtual camera.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/registry.h"
#include "base/session.h"
#include "support/fixture.h"

namespace {

using vxtest::DeviceTest;

// Opens, lists, resets and closes device records against cameras on a virtual bus. A test
// describes a camera, attaches it, opens a record and then compares three views of the result: the
// fields of the record, the library state behind it (driver row, current device, busy count) and
// the captured log. A null session marks a record as closed, so it is checked after closes and
// failed opens alike. Tests that loop over cases clear the bus and the log first, because a camera
// or log line from an earlier case could satisfy the next one's checks.
class DeviceOpenTest : public DeviceTest {};

TEST_F(DeviceOpenTest, OpenReadsIdentityAndBindsDriver) {
  vcam::CameraConfig c;
  c.port = 4;
  c.address = 12;
  auto cam = attach(c);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr) << log_text();
  ASSERT_TRUE(vxtof::is_open(dev));
  EXPECT_STREQ(dev->product, "VXTOF-E1-320x240");
  EXPECT_STREQ(dev->ident2, "VXCAM-V1.2");
  // The identity values are compared as raw bytes over the configured length, not as C strings.
  EXPECT_EQ(std::memcmp(dev->ident5, c.ident5.data(), c.ident5.size()), 0);
  EXPECT_EQ(std::memcmp(dev->ident6, "SN000001", 8), 0);
  // This compares pointers: the record must refer to the library's own prefix buffer, not to a
  // copy with equal text.
  EXPECT_EQ(dev->path_prefix, vxtof::path_prefix_buffer());
  EXPECT_EQ(dev->port, 4);
  EXPECT_EQ(dev->address, 12);
  EXPECT_EQ(dev->bus, cam.bus());
  EXPECT_EQ(dev->speed, 3);
  EXPECT_EQ(dev->has_location, 1);
  for (const auto& n : dev->calib_names) {
    EXPECT_NE(n.dist_img_name, nullptr);
    EXPECT_NE(n.param_name, nullptr);
  }
  vxtof_driver_t* row = vxtof_dev_get_drv(dev);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->code, "E1");
  // The link must hold both ways: the record leads to its driver row and the row points back to
  // the record.
  EXPECT_EQ(row->dev, dev);
  EXPECT_EQ(vxtof::current_device(), dev);
  // An open session that is not capturing has stop at 1 and capturing at 0.
  EXPECT_EQ(dev->session->stop.load(), 1u);
  EXPECT_EQ(dev->session->capturing.load(), 0);
  EXPECT_TRUE(logged("get 4 param", "DBG"));
  EXPECT_TRUE(logged(" find driver for device VXTOF-E1-320x240 : EPC chip driver", "DBG"));
  EXPECT_FALSE(logged("", "ERR")) << log_text();

  vxtof_dev_close(dev);
  EXPECT_EQ(dev->session, nullptr);
  EXPECT_EQ(dev->calib_names[0].dist_img_name, nullptr);
  EXPECT_EQ(vxtof::current_device(), nullptr);
  EXPECT_TRUE(logged("close vxtof device @ ", "DBG"));
}

struct ProductCase {
  const char* product;
  const char* code;  // row chosen, or nullptr when the open fails
};

// Adds the gtest parameter to the shared device fixture, so each product text runs as its own test
// with a fresh fixture.
class DeviceProductTest : public DeviceTest, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(DeviceProductTest, ProductTextSelectsDriverRow) {
  vcam::CameraConfig c;
  c.product = GetParam().product;
  attach(c);
  // The record is kept in its own variable because a failed open returns null, and the checks
  // below still need to look at the record.
  vxtof_dev_t* rec = new_record();
  vxtof_dev_t* dev = open_device(rec);
  if (!GetParam().code) {
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(logged(
        std::string("cannot find driver for device: product=") + GetParam().product + "\n", "ERR"))
        << log_text();
    EXPECT_EQ(rec->session, nullptr);
    EXPECT_EQ(rec->calib_names[0].param_name, nullptr);
    EXPECT_EQ(vxtof::current_device(), nullptr);
    return;
  }
  ASSERT_NE(dev, nullptr) << log_text();
  EXPECT_STREQ(vxtof_dev_get_drv(dev)->code, GetParam().code);
}

// A known code alone is not enough: E1, E2 and T0 open in the full form, E7 matches no row, and E1
// fails both without the size part and without the hyphens.
INSTANTIATE_TEST_SUITE_P(Products, DeviceProductTest,
                         ::testing::Values(ProductCase{"VXTOF-E1-320x240", "E1"},
                                           ProductCase{"VXTOF-E2-320x240", "E2"},
                                           ProductCase{"VXTOF-T0-320x240", "T0"},
                                           ProductCase{"VXTOF-E7-320x240", nullptr},
                                           ProductCase{"VXTOF-E1", nullptr},
                                           ProductCase{"VXTOFE1320x240", nullptr}));

TEST_F(DeviceOpenTest, DefaultRecordMustBeClosedBeforeReuse) {
  attach();
  vxtof_dev_t* dev = vxtof_dev_open(nullptr);
  ASSERT_NE(dev, nullptr) << log_text();
  // A null argument selects one shared default record, so a second open must fail while the first
  // is still in use. The reopen after the close yields the same pointer.
  EXPECT_EQ(vxtof_dev_open(nullptr), nullptr);
  EXPECT_TRUE(logged("[vxtof_dev_open] default device may not close properly!", "ERR"));
  EXPECT_TRUE(vxtof::is_open(dev));  // the first open is untouched
  vxtof_dev_close(dev);
  vxtof_dev_t* again = vxtof_dev_open(nullptr);
  EXPECT_EQ(again, dev);
  vxtof_dev_close(again);
}

TEST_F(DeviceOpenTest, OpenOfOpenRecordClosesItAndFails) {
  attach();
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // The failing call also closes the record, which is why the same call succeeds a few lines below
  // without a close in between.
  EXPECT_EQ(vxtof_dev_open(dev), nullptr);
  EXPECT_TRUE(logged("[vxtof_dev_open] device not close correctly. close it..\n", "WRN"));
  EXPECT_TRUE(logged("[vxtof_dev_open] open device failed!\n", "ERR"));
  EXPECT_EQ(dev->session, nullptr);
  EXPECT_EQ(vxtof_dev_open(dev), dev) << log_text();  // a plain retry works
}

TEST_F(DeviceOpenTest, RecordWithoutLocationNamesTheOpenedCamera) {
  vcam::CameraConfig a;
  a.port = 2;
  vcam::CameraConfig b;
  b.port = 5;
  b.product = "VXTOF-T0-320x240";
  attach(a);
  attach(b);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // The record named no location, and the open filled in that of the camera attached first, port
  // 2.
  EXPECT_EQ(dev->port, 2);
  EXPECT_EQ(dev->has_location, 1);
  vxtof_dev_close(dev);
  // The listed second camera opens by its location.
  vxtof_dev_t* list = new_record(3);
  // There is room for three entries but only two cameras, so the result is the number found, not
  // the capacity.
  ASSERT_EQ(vxtof_dev_list(list, 3), 2);
  EXPECT_EQ(list[1].port, 5);
  EXPECT_EQ(list[1].session, nullptr);
  ASSERT_EQ(open_device(&list[1]), &list[1]) << log_text();
  EXPECT_STREQ(list[1].product, "VXTOF-T0-320x240");
  // And the first record again opens the same first camera.
  ASSERT_EQ(open_device(dev), dev);
  EXPECT_STREQ(dev->product, "VXTOF-E1-320x240");
}

TEST_F(DeviceOpenTest, LongIdentityValuesStayInsideTheirFields) {
  vcam::CameraConfig c;
  // Twelve bytes are supplied and only the first eight are expected in the record. The path_prefix
  // check then shows that the surplus did not overwrite that pointer.
  c.ident6 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  c.ident5 = std::vector<uint8_t>(18, 0x55);
  c.ident2 = "ABCDEFGHIJKLMNOPQ";  // 17 characters
  attach(c);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr) << log_text();
  EXPECT_EQ(std::memcmp(dev->ident6, c.ident6.data(), 8), 0);
  EXPECT_EQ(dev->path_prefix, vxtof::path_prefix_buffer());
  EXPECT_EQ(dev->ident5[17], 0x55);
  // The 18 bytes fill indexes 0 to 17, so index 18 must still be zero.
  EXPECT_EQ(dev->ident5[18], 0);
  EXPECT_STREQ(dev->ident2, "ABCDEFGHIJKLMNOPQ");
}

TEST_F(DeviceOpenTest, FailedOpensLeaveRecordClosed) {
  struct Case {
    const char* name;
    bool attach_camera;
    vcam::Faults faults;
    const char* message;
    const char* tag;
  };
  vcam::Faults ident;
  ident.fail_text = "no identity";
  ident.fail_request = 0xC0;
  const Case cases[] = {
      {"no camera", false, {}, "[vxtof_dev_open] open device failed!\n", "ERR"},
      {"identity refused", true, ident, " cannot get info of device\n", "WRN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcam::clear_bus();
    clear_log();
    if (c.attach_camera) {
      vcam::CameraConfig cfg;
      cfg.faults = c.faults;
      attach(cfg);
    }
    vxtof_dev_t* rec = new_record();
    EXPECT_EQ(vxtof_dev_open(rec), nullptr);
    EXPECT_TRUE(logged(c.message, c.tag)) << log_text();
    EXPECT_EQ(rec->session, nullptr);
    EXPECT_EQ(rec->calib_names[1].dist_img_name, nullptr);
    EXPECT_EQ(vxtof::current_device(), nullptr);
  }
}

// Records the library owns are released by close and by a failed open (ASan sees a leak).
TEST_F(DeviceOpenTest, LibraryOwnedRecordIsReleased) {
  auto* failing = static_cast<vxtof_dev_t*>(std::calloc(1, sizeof(vxtof_dev_t)));
  failing->lib_owned = 1;
  // The failed open releases this record, so the test must neither read nor free it afterwards.
  // The same holds for the second record once it is closed.
  EXPECT_EQ(vxtof_dev_open(failing), nullptr);  // empty bus
  attach();
  auto* owned = static_cast<vxtof_dev_t*>(std::calloc(1, sizeof(vxtof_dev_t)));
  owned->lib_owned = 1;
  ASSERT_EQ(vxtof_dev_open(owned), owned);
  vxtof_dev_close(owned);
}

TEST_F(DeviceOpenTest, CloseOfNeverOpenedRecordOnlyLogs) {
  vxtof_dev_t rec{};
  vxtof_dev_close(&rec);
  vxtof_dev_close(nullptr);
  auto lines = log();
  // One line per close call and nothing else. The rfind with position 0 is a starts-with test.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind("[vxtof_dev_close] close vxtof device @ ", 0), 0u);
}

// A frame-ready callback that keeps its thread inside a call: close gives up waiting after its
// bound, returns with the record free, and the call releases the session when it leaves.
std::atomic<int> g_callback_phase{0};
// Phase 1 tells the test that the callback has been entered; the callback then blocks until the
// test sets phase 2.
void hold_in_callback(vxtof_dev_t*, vxtof_frame_t*) {
  g_callback_phase.store(1);
  while (g_callback_phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(DeviceOpenTest, CloseGivesUpOnACallThatStaysInsideAndTheCallReleasesTheSession) {
  attach();
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  g_callback_phase.store(0);
  vxtof_cap_set_callback_on_frame_ready(dev, hold_in_callback);
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  // The wait has no deadline and runs the callback on this thread, so the call stays inside the
  // library for as long as the callback is held.
  std::thread app([dev] { vxtof_cap_wait(dev, 0); });
  for (int i = 0; i < 10000 && g_callback_phase.load() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(g_callback_phase.load(), 1);
  EXPECT_EQ(vxtof::get_busy(dev), 1);
  vxtof_dev_close(dev);
  EXPECT_TRUE(logged("[vxtof_dev_close]  api wait timeout\n", "WRN"));
  EXPECT_TRUE(logged("it releases the session when it returns", "WRN"));
  EXPECT_EQ(dev->session, nullptr);
  // The record already reads as closed and idle although the other thread is still inside the
  // callback, which is released only on the next line.
  EXPECT_EQ(vxtof::get_busy(dev), 0);
  // This must come before the join, since the thread cannot finish until the callback sees phase
  // 2.
  g_callback_phase.store(2);
  app.join();
  // The camera is free again once the call has left.
  EXPECT_NE(open_device(), nullptr) << log_text();
}

TEST_F(DeviceOpenTest, CloseStopsCaptureFirst) {
  vcam::CameraConfig c;
  c.fps = 0;
  auto cam = attach(c);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(vxtof_cap_start(dev), 1) << log_text();
  EXPECT_TRUE(cam.capturing());
  // The capture is left running on purpose, with no stop call. The camera's own state then shows
  // that close stopped it.
  vxtof_dev_close(dev);
  EXPECT_FALSE(cam.capturing());
  EXPECT_FALSE(logged("stop capture failed!"));
}

TEST_F(DeviceOpenTest, ResetChecksTargetAndDevice) {
  auto cam = attach();
  vxtof_dev_t closed{};
  EXPECT_EQ(vxtof_dev_reset(&closed, 0), 0);
  EXPECT_TRUE(logged(" Device handler Is NULL!\r\n", "ERR"));
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  // Drops the commands sent by the open, so the emptiness check below covers just the two rejected
  // resets.
  cam.clear_commands();
  for (int32_t bad : {9, -1}) {
    EXPECT_EQ(vxtof_dev_reset(dev, bad), 0);
    EXPECT_TRUE(logged("wrong reset target: " + std::to_string(bad) + "\n", "ERR"));
  }
  EXPECT_TRUE(cam.commands().empty());
  EXPECT_EQ(vxtof_dev_reset(dev, 1), 1) << log_text();
  EXPECT_EQ(cam.resets(1), 1u);
  // The busy count must be back at zero, because close waits for calls that are still counted as
  // inside.
  EXPECT_EQ(vxtof::get_busy(dev), 0);
  EXPECT_TRUE(logged("rest device (target=1)", "DBG"));
}

TEST_F(DeviceOpenTest, ListChecksArguments) {
  attach();
  vxtof_dev_t list[2];
  EXPECT_EQ(vxtof_dev_list(nullptr, 2), 0);
  EXPECT_EQ(vxtof_dev_list(list, 0), 0);
  EXPECT_EQ(count_logged("  wrong params: dev_list=", "ERR"), 2);
  // The junk pattern proves that the zeros checked below were written by the list call. With one
  // camera found, entry 1 must be cleared too, not left as it was.
  std::memset(list, 0x77, sizeof list);
  ASSERT_EQ(vxtof_dev_list(list, 2), 1);
  EXPECT_EQ(list[0].session, nullptr);
  EXPECT_EQ(list[0].has_location, 1);
  EXPECT_EQ(list[0].product[0], 0);
  EXPECT_EQ(list[1].has_location, 0);
  EXPECT_EQ(list[1].session, nullptr);
}

TEST_F(DeviceOpenTest, OpenByFdIsNotSupported) {
  attach();
  EXPECT_EQ(vxtof_dev_open_by_fd(3), nullptr);
  EXPECT_TRUE(logged("vxtof_dev_open_by_fd currently only support in android!\n", "ERR"));
}

TEST_F(DeviceOpenTest, OpenCloseCyclesLeaveNothingBehind) {
  vcam::CameraConfig c;
  c.product = "VXTOF-T0-320x240";  // the stub driver keeps the cycles about the session itself
  attach(c);
  // Counted after the attach and before the first open, so a thread left behind by any of the 200
  // cycles shows up as a difference at the end.
  const int threads = vxtest::thread_count();
  vxtof_dev_t* rec = new_record();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(vxtof_dev_open(rec), rec) << "cycle " << i << "\n" << log_text();
    vxtof_dev_close(rec);
  }
  EXPECT_EQ(vxtest::thread_count(), threads);
  EXPECT_EQ(rec->session, nullptr);
}

}  // namespace
