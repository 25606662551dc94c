// USB discovery and sessions against the virtual bus: listing, opening by location or first
// camera, the interface and configuration rules, unplugged cameras, and clean close.
#include <libusb.h>

#include <cstring>

#include "support/fixture.h"
#include "usb/ll_priv.h"

namespace {

using vxtest::DeviceTest;

// Each case drives the vxtof_ll_* calls on plain records in recs_, which start zeroed, then judges
// the outcome by the record's fields and the log text the fixture captures. A list or open call
// writes a camera's location into a record, and a later open on that record looks for the same
// place again.
class UsbSessionTest : public DeviceTest {
 protected:
  void TearDown() override {
    // Close runs only for records with an open handle, since closing any other logs a warning.
    // Forget runs for all four, so it must accept a null priv as well as one kept by a failed
    // open.
    for (vxtof_ll_dev_t& r : recs_) {
      if (r.priv && r.priv->handle) vxtof_ll_dev_close(&r);
      vxtof::ll_dev_forget(&r);
    }
    DeviceTest::TearDown();
  }
  // Speeds use libusb's numbering: 3 is high speed, 2 is full speed.
  vcam::CameraConfig at(uint8_t port, uint8_t address = 0, uint8_t speed = 3) {
    vcam::CameraConfig c;
    c.port = port;
    c.address = address;
    c.speed = speed;
    return c;
  }
  vxtof_ll_dev_t recs_[4] = {};
};

TEST_F(UsbSessionTest, ListFillsUpToMaxInBusOrder) {
  auto first = attach(at(3, 10));
  auto second = attach(at(1, 11));
  // The filler makes the zero and null checks prove that the call wrote those fields.
  std::memset(recs_, 0x5A, sizeof recs_);
  // The result counts records filled, not cameras present. Port 3 comes first because it was
  // attached first, so the order does not follow port numbers.
  EXPECT_EQ(vxtof_ll_dev_list(recs_, 1), 1);
  EXPECT_EQ(recs_[0].port, 3);
  EXPECT_EQ(recs_[0].address, 10);
  EXPECT_EQ(recs_[0].has_location, 1);
  EXPECT_EQ(recs_[0].priv, nullptr);

  std::memset(recs_, 0x5A, sizeof recs_);
  // With max 4, the two unused records must be cleared too: TearDown follows every non-null priv,
  // and leftover filler would be used as a pointer.
  ASSERT_EQ(vxtof_ll_dev_list(recs_, 4), 2);
  EXPECT_EQ(recs_[0].port, first.port());
  EXPECT_EQ(recs_[1].port, second.port());
  EXPECT_EQ(recs_[1].bus, second.bus());
  EXPECT_EQ(recs_[1].speed, 3);
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(recs_[i].priv, nullptr);
    EXPECT_EQ(recs_[i].has_location, 0);
    EXPECT_EQ(recs_[i].port, 0);
  }
  // One line from the call with max 1 plus two from the call with max 4.
  EXPECT_EQ(count_logged("  VXTOF device (speed=3) found @ ", "DBG"), 3);
  EXPECT_EQ(vxtof_ll_dev_list(nullptr, 4), 0);
  EXPECT_EQ(vxtof_ll_dev_list(recs_, 0), 0);
}

TEST_F(UsbSessionTest, OpenWithoutLocationTakesFirstCameraAndRecordsIt) {
  auto cam = attach(at(2, 7));
  attach(at(4, 8));
  ASSERT_EQ(vxtof_ll_dev_open(&recs_[0]), &recs_[0]) << log_text();
  EXPECT_EQ(recs_[0].has_location, 1);
  EXPECT_EQ(recs_[0].port, 2);
  EXPECT_EQ(recs_[0].address, 7);
  EXPECT_EQ(recs_[0].bus, cam.bus());
  EXPECT_EQ(recs_[0].speed, 3);
  // The location prints as port, bus, address.
  EXPECT_TRUE(logged("found vxtof device (speed=3) @ 002:001:007", "TRC")) << log_text();
  vxtof_ll_dev_close(&recs_[0]);
  EXPECT_EQ(recs_[0].priv, nullptr);
  EXPECT_EQ(recs_[0].port, 2);  // the location stays for a later open
}

TEST_F(UsbSessionTest, FullSpeedCameraOpensAfterWarning) {
  attach(at(1, 0, 2));
  ASSERT_NE(vxtof_ll_dev_open(&recs_[0]), nullptr) << log_text();
  EXPECT_TRUE(logged("[vxtof_ll_dev_open] found vxtof device not in HS mode (speed=2)", "WRN"));
  EXPECT_EQ(recs_[0].speed, 2);
}

TEST_F(UsbSessionTest, InterfaceOneIsClaimedWhenInterfaceZeroIsNot) {
  vcam::CameraConfig c;
  c.faults.claim_refused = true;
  attach(c);
  ASSERT_NE(vxtof_ll_dev_open(&recs_[0]), nullptr) << log_text();
  EXPECT_FALSE(logged("libusb_claim_interface failed"));
  // Reading a parameter shows that the session works, beyond open returning a record.
  vxtof_ll_param_t rec{};
  rec.id = 3;
  EXPECT_EQ(vxtof_ll_param_get(&recs_[0], &rec, 1), 1);
}

TEST_F(UsbSessionTest, RefusedConfigurationFailsTheOpen) {
  vcam::CameraConfig c;
  c.faults.config_refused = true;
  attach(c);
  // The camera is found here, so the failed open ends with priv null; when no camera matches, priv
  // stays set.
  EXPECT_EQ(vxtof_ll_dev_open(&recs_[0]), nullptr);
  EXPECT_TRUE(logged("libusb_set_configuration failed: LIBUSB_ERROR_BUSY", "ERR")) << log_text();
  EXPECT_EQ(recs_[0].priv, nullptr);  // closed again
}

TEST_F(UsbSessionTest, LocationMatchesBusAndPortNotAddress) {
  auto cam = attach(at(2, 5));
  ASSERT_EQ(vxtof_ll_dev_list(recs_, 1), 1);
  cam.detach();
  // Port 1 is attached first, so an open that ignored the stored location would pick it and fail
  // the port check.
  attach(at(1, 6));
  attach(at(2, 9));  // the same camera, re-enumerated
  ASSERT_NE(vxtof_ll_dev_open(&recs_[0]), nullptr) << log_text();
  EXPECT_EQ(recs_[0].port, 2);
  EXPECT_EQ(recs_[0].address, 9);
  // The message shows the stored address 5, while the record ends up with the new address 9.
  EXPECT_TRUE(logged("[vxtof_ll_dev_open] open vxtof device @ 002:001:005", "DBG")) << log_text();
}

TEST_F(UsbSessionTest, UnpluggedCameraKeepsContextForNextOpen) {
  auto cam = attach(at(2, 5));
  ASSERT_EQ(vxtof_ll_dev_list(recs_, 1), 1);
  cam.detach();
  EXPECT_EQ(vxtof_ll_dev_open(&recs_[0]), nullptr);
  ASSERT_NE(recs_[0].priv, nullptr);
  libusb_context* ctx = recs_[0].priv->ctx;
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(recs_[0].priv->handle, nullptr);
  // Clearing here limits the last check to the second open, which must reuse the context.
  clear_log();
  attach(at(2, 6));
  ASSERT_NE(vxtof_ll_dev_open(&recs_[0]), nullptr) << log_text();
  EXPECT_EQ(recs_[0].priv->ctx, ctx);
  EXPECT_FALSE(logged("create usb context"));
}

TEST_F(UsbSessionTest, EmptyBusOpensNothing) {
  EXPECT_EQ(vxtof_ll_dev_list(recs_, 4), 0);
  EXPECT_EQ(vxtof_ll_dev_open(&recs_[0]), nullptr);
  EXPECT_EQ(vxtof_ll_dev_open(nullptr), nullptr);
}

TEST_F(UsbSessionTest, CloseOfRecordNotOpenWarns) {
  vxtof_ll_dev_close(&recs_[0]);
  vxtof_ll_dev_close(nullptr);
  EXPECT_EQ(count_logged("device no need to closed!\n", "WRN"), 2);
}

TEST_F(UsbSessionTest, EventLoopRunsOnceWithoutOrWithASetFlag) {
  attach();
  ASSERT_NE(vxtof_ll_dev_open(&recs_[0]), nullptr);
  // The flag is set before the call, so the loop must return after one pass; each of the two valid
  // calls logs one exit line.
  int done = 1;
  EXPECT_EQ(vxtof_ll_event_loop(&recs_[0], 5, nullptr), 0);
  EXPECT_EQ(vxtof_ll_event_loop(&recs_[0], 5, &done), 0);
  EXPECT_EQ(count_logged("[vxtof_ll_event_loop] Exit ll event loop...\n", "TRC"), 2);
  EXPECT_EQ(vxtof_ll_event_loop(&recs_[1], 5, &done), LIBUSB_ERROR_INVALID_PARAM);
  // The event thread still serves the device.
  vxtof_ll_param_t rec{};
  rec.id = 3;
  EXPECT_EQ(vxtof_ll_param_get(&recs_[0], &rec, 1), 1) << log_text();
}

TEST_F(UsbSessionTest, OpenCloseCyclesLeaveNoThreadBehind) {
  attach();
  // The baseline is taken after attach, so threads the virtual camera may own are already counted.
  const int threads = vxtest::thread_count();
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(vxtof_ll_dev_open(&recs_[0]), nullptr) << "cycle " << i << "\n" << log_text();
    EXPECT_GT(vxtest::thread_count(), threads);
    vxtof_ll_dev_close(&recs_[0]);
    ASSERT_EQ(recs_[0].priv, nullptr);
  }
  // Equality straight after the last close requires close to wait for the event thread to end, not
  // merely signal it.
  EXPECT_EQ(vxtest::thread_count(), threads);
  EXPECT_EQ(count_logged("[_vxtof_ll_evt_thread] exit", "DBG"), 200);
}

}  // namespace
