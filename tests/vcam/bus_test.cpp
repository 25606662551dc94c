// The virtual bus's libusb semantics: device lists and references, opening and claiming,
// asynchronous completion inside event handling, time-outs, cancellation, unplugging, wake-ups.
#include <chrono>
#include <cstring>
#include <mutex>

#include "support/usb.h"

namespace {

using vt::CameraTest;

// Records every completion the bus delivers, with the thread it ran on.
struct Seen {
  // Guards both vectors. Entry i of events and entry i of threads describe the same completion,
  // because on_done appends to both under one lock.
  std::mutex m;
  std::vector<std::pair<int, int>> events;  // (tag, status)
  std::vector<std::thread::id> threads;
};

// Reaches on_done as the transfer's user_data, so it must stay at its address until the transfer
// has completed or been freed.
struct Tagged {
  Seen* seen;
  int tag;
};

void LIBUSB_CALL on_done(libusb_transfer* t) {
  auto* tg = static_cast<Tagged*>(t->user_data);
  std::lock_guard<std::mutex> g(tg->seen->m);
  tg->seen->events.emplace_back(tg->tag, t->status);
  tg->seen->threads.push_back(std::this_thread::get_id());
}

// A control transfer of the status query, owned by the test.
struct StatusXfer {
  // The transfer keeps raw pointers to buf and tag, so the object must not move or be copied while
  // in use; tests that need many hold them through unique_ptr.
  libusb_transfer* t = libusb_alloc_transfer(0);
  // A control buffer starts with the 8-byte setup packet; the 63 data bytes asked for in wLength
  // follow it, 71 in all.
  std::vector<uint8_t> buf = std::vector<uint8_t>(8 + 63);
  Tagged tag;
  StatusXfer(libusb_device_handle* h, Seen* s, int id, unsigned timeout = 1000) : tag{s, id} {
    libusb_fill_control_setup(buf.data(), vt::kIn, 0xB0, 0, 0, 63);
    libusb_fill_control_transfer(t, h, buf.data(), on_done, &tag, timeout);
  }
  ~StatusXfer() { libusb_free_transfer(t); }
};

// A read from bulk endpoint 0x81 with the same lifetime rules as StatusXfer. A bulk buffer has no
// setup packet, so len is all data.
struct BulkXfer {
  libusb_transfer* t = libusb_alloc_transfer(0);
  std::vector<uint8_t> buf;
  Tagged tag;
  BulkXfer(libusb_device_handle* h, Seen* s, int id, int len, unsigned timeout)
      : buf(len), tag{s, id} {
    libusb_fill_bulk_transfer(t, h, 0x81, buf.data(), len, on_done, &tag, timeout);
  }
  ~BulkXfer() { libusb_free_transfer(t); }
};

// Makes one call into event handling. With the default of 0 it delivers what is ready and returns
// without waiting; otherwise usec is the longest wait, and the call may return with nothing
// completed.
void handle_once(libusb_context* ctx, long usec = 0) {
  timeval tv{0, usec};
  libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

class Bus : public CameraTest {};

TEST_F(Bus, ListsCamerasInAttachOrderWithTheirLocation) {
  // A port and speed unlike the first camera's make a mix-up of the two list entries visible.
  vcam::CameraConfig c;
  c.port = 5;
  c.speed = LIBUSB_SPEED_FULL;
  const vcam::CameraRef second = vcam::attach(c);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
  EXPECT_EQ(list[2], nullptr);
  libusb_device_descriptor d;
  ASSERT_EQ(libusb_get_device_descriptor(list[1], &d), 0);
  EXPECT_EQ(d.idVendor, 0x111B);
  EXPECT_EQ(d.idProduct, 0x1238);
  EXPECT_EQ(libusb_get_port_number(list[0]), cam_.port());
  EXPECT_EQ(libusb_get_port_number(list[1]), 5);
  EXPECT_EQ(libusb_get_bus_number(list[1]), 1);
  EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_HIGH);
  EXPECT_EQ(libusb_get_device_speed(list[1]), LIBUSB_SPEED_FULL);
  EXPECT_NE(libusb_get_device_address(list[0]), libusb_get_device_address(list[1]));
  // A device kept by reference outlives its list; the handle holds one as well.
  libusb_device* kept = libusb_ref_device(list[1]);
  // The 1 also drops the list's reference on each device, so from here on list[1] lives through
  // kept.
  libusb_free_device_list(list, 1);
  EXPECT_EQ(libusb_get_port_number(kept), 5);
  // The second list is freed before its first entry is returned, which is fine here: h_ holds a
  // reference to that device, and the pointer is merely compared.
  EXPECT_EQ(libusb_get_device(h_), [&] {
    libusb_device** l2 = nullptr;
    libusb_get_device_list(ctx_, &l2);
    libusb_device* first = l2[0];
    libusb_free_device_list(l2, 1);
    return first;
  }());
  libusb_unref_device(kept);
}

TEST_F(Bus, UnpluggedCameraIsGoneForEveryCall) {
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
  // Takes a reference before the list goes, so that the device can still be passed to libusb_open
  // after the unplug.
  libusb_device* dev = libusb_ref_device(list[0]);
  libusb_free_device_list(list, 1);

  cam_.detach();
  EXPECT_FALSE(cam_.attached());
  ASSERT_EQ(libusb_get_device_list(ctx_, &list), 0);
  // An empty list is still an allocated array with its terminating null, so it has to be freed as
  // well.
  libusb_free_device_list(list, 1);
  libusb_device_handle* h2 = nullptr;
  EXPECT_EQ(libusb_open(dev, &h2), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(h_, 1), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(vt::out(h_, 0xC0, 3, vt::param_record(12, {1})), LIBUSB_ERROR_NO_DEVICE);
  libusb_unref_device(dev);

  // Plugged in again on the same port it comes back with a new address.
  vcam::CameraConfig c;
  c.port = cam_.port();
  const vcam::CameraRef again = vcam::attach(c);
  // The port says where a camera is plugged in and the address names one particular plugging-in,
  // so the first repeats and the second does not.
  EXPECT_NE(again.address(), cam_.address());
  libusb_device_handle* h3 = open(again);
  ASSERT_NE(h3, nullptr);
  EXPECT_EQ(vt::param_get(h3, {0}).size(), 1u);
  libusb_close(h3);
}

TEST_F(Bus, InterfacesAndConfiguration) {
  libusb_device_handle* other = open(cam_);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);  // held by h_
  EXPECT_EQ(libusb_claim_interface(other, 1), 0);
  // The camera has two interfaces, 0 and 1, so 2 does not exist. The release below gives the same
  // error for another reason: interface 0 exists, but this handle has not claimed it.
  EXPECT_EQ(libusb_claim_interface(other, 2), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_release_interface(other, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_release_interface(other, 1), 0);
  libusb_close(other);

  // With other closed and h_ giving up interface 0, nobody holds it, so the BUSY below comes from
  // the fault and not from an earlier claim.
  ASSERT_EQ(libusb_release_interface(h_, 0), 0);
  vcam::Faults f;
  f.claim_refused = true;
  f.config_refused = true;
  cam_.set_faults(f);
  EXPECT_EQ(libusb_claim_interface(h_, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(h_, 1), 0);
  EXPECT_EQ(libusb_set_configuration(h_, 1), LIBUSB_ERROR_BUSY);
  int config = -1;
  EXPECT_EQ(libusb_get_configuration(h_, &config), 0);
  // The refused set_configuration leaves the active configuration readable and unchanged.
  EXPECT_EQ(config, 1);
  EXPECT_EQ(libusb_set_auto_detach_kernel_driver(h_, 1), 0);
  EXPECT_EQ(libusb_kernel_driver_active(h_, 0), 0);
  EXPECT_EQ(libusb_clear_halt(h_, 0x81), 0);
}

TEST_F(Bus, ConfigurationDescriptorShowsTheBulkEndpoint) {
  libusb_config_descriptor* c = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h_), &c), 0);
  EXPECT_EQ(c->bConfigurationValue, 1);
  ASSERT_EQ(c->bNumInterfaces, 2);
  const libusb_interface_descriptor& i0 = c->interface[0].altsetting[0];
  ASSERT_EQ(i0.bNumEndpoints, 1);
  EXPECT_EQ(i0.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(i0.endpoint[0].wMaxPacketSize, 512);
  libusb_free_config_descriptor(c);
  // This call takes an index, not a configuration value: the configuration with value 1 sits at
  // index 0, and index 1 is past the end.
  EXPECT_EQ(libusb_get_config_descriptor(libusb_get_device(h_), 1, &c), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(Bus, CompletionsRunOnlyInsideEventHandlingInSubmissionOrder) {
  Seen seen;
  StatusXfer a(h_, &seen, 1), b(h_, &seen, 2), c(h_, &seen, 3);
  ASSERT_EQ(libusb_submit_transfer(a.t), 0);
  ASSERT_EQ(libusb_submit_transfer(b.t), 0);
  ASSERT_EQ(libusb_submit_transfer(c.t), 0);
  // A transfer in flight cannot be submitted again; it is free for reuse once its callback has
  // run.
  EXPECT_EQ(libusb_submit_transfer(a.t), LIBUSB_ERROR_BUSY);
  EXPECT_TRUE(seen.events.empty());
  // A single call with no waiting time delivers all three completions.
  handle_once(ctx_);
  ASSERT_EQ(seen.events.size(), 3u);
  EXPECT_EQ(seen.events[0], std::make_pair(1, int(LIBUSB_TRANSFER_COMPLETED)));
  EXPECT_EQ(seen.events[1].first, 2);
  EXPECT_EQ(seen.events[2].first, 3);
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  // actual_length counts the data stage alone, without the 8 setup bytes in front of it.
  EXPECT_EQ(a.t->actual_length, 63);
  EXPECT_EQ(libusb_cancel_transfer(a.t), LIBUSB_ERROR_NOT_FOUND);  // already done
}

TEST_F(Bus, CancelCompletesAsCancelled) {
  vcam::Faults f;
  f.control_hang = vcam::Hang::Forever;
  cam_.set_faults(f);
  Seen seen;
  // Time-out 0 means no limit. With the camera hanging forever, nothing but the cancel can end
  // this transfer.
  StatusXfer a(h_, &seen, 1, 0);
  ASSERT_EQ(libusb_submit_transfer(a.t), 0);
  handle_once(ctx_, 20000);
  EXPECT_TRUE(seen.events.empty());
  // The cancel is just a request: the callback runs in the next event handling, and the transfer
  // must stay alive until then.
  ASSERT_EQ(libusb_cancel_transfer(a.t), 0);
  handle_once(ctx_);
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].second, LIBUSB_TRANSFER_CANCELLED);
}

TEST_F(Bus, TimeOutsFollowTheTimeScale) {
  // 65 bulk time-outs of 500 ms in bus time pass quickly at a high scale.
  vcam::set_time_scale(1000.0);
  Seen seen;
  BulkXfer x(h_, &seen, 1, 131072, 500);
  // The same transfer goes round 65 times, 32.5 s of bus time, each submission following the
  // previous completion. One call to handle_once may return early, so the inner loop waits for the
  // count: round i = 0 needs one event, round 64 needs 65.
  for (int i = 0; i < 65; ++i) {
    ASSERT_EQ(libusb_submit_transfer(x.t), 0);
    while (seen.events.size() < size_t(i + 1)) handle_once(ctx_, 100000);
    EXPECT_EQ(seen.events.back().second, LIBUSB_TRANSFER_TIMED_OUT);
    EXPECT_EQ(x.t->actual_length, 0);
  }
}

TEST_F(Bus, UnplugCompletesPendingTransfersAsNoDevice) {
  vcam::Faults f;
  f.control_hang = vcam::Hang::Forever;
  cam_.set_faults(f);
  Seen seen;
  // Neither transfer has a time-out, so both are still pending when the camera goes.
  StatusXfer a(h_, &seen, 1, 0);
  BulkXfer b(h_, &seen, 2, 1024, 0);
  ASSERT_EQ(libusb_submit_transfer(a.t), 0);
  ASSERT_EQ(libusb_submit_transfer(b.t), 0);
  cam_.detach();
  handle_once(ctx_);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].second, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(seen.events[1].second, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(libusb_submit_transfer(a.t), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(Bus, SubmissionFromAnotherThreadWakesTheEventHandler) {
  Seen seen;
  vt::EventThread events(ctx_);
  std::vector<std::unique_ptr<StatusXfer>> xs;
  for (int i = 0; i < 50; ++i) {
    // The vector moves its pointers as it grows, while the objects, and the tags the callbacks
    // read, stay where they are.
    xs.push_back(std::make_unique<StatusXfer>(h_, &seen, i));
    ASSERT_EQ(libusb_submit_transfer(xs.back()->t), 0);
  }
  // Polls for at least 2 s (1000 rounds of 2 ms) before giving up. The lock is released before
  // each sleep, or on_done could not record anything in the meantime.
  for (int spin = 0; spin < 1000; ++spin) {
    {
      std::lock_guard<std::mutex> g(seen.m);
      if (seen.events.size() == xs.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_EQ(seen.events.size(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i) {
      // Tags were handed out in submission order, so tag i at place i shows that the order
      // survives the change of thread.
      EXPECT_EQ(seen.events[i].first, int(i));
      EXPECT_NE(seen.threads[i], std::this_thread::get_id());
    }
  }
  // Synchronous calls work while another thread handles the events.
  EXPECT_TRUE(vt::param_set(h_, {vt::param_record(12, {9, 0, 0, 0})}));
  events.stop();
}

TEST_F(Bus, CancelFromAnotherThreadWhileEventsRun) {
  vcam::Faults f;
  f.control_hang = vcam::Hang::Forever;
  cam_.set_faults(f);
  Seen seen;
  vt::EventThread events(ctx_);
  std::vector<std::unique_ptr<StatusXfer>> xs;
  for (int i = 0; i < 20; ++i) {
    xs.push_back(std::make_unique<StatusXfer>(h_, &seen, i, 0));
    ASSERT_EQ(libusb_submit_transfer(xs.back()->t), 0);
  }
  // The hang and the missing time-out keep all 20 pending, so each cancel finds its transfer; one
  // already completed would give NOT_FOUND.
  for (auto& x : xs) EXPECT_EQ(libusb_cancel_transfer(x->t), 0);
  for (int spin = 0; spin < 1000; ++spin) {
    {
      std::lock_guard<std::mutex> g(seen.m);
      if (seen.events.size() == xs.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stopped before the results are read; the checks below cover count and status, not the order in
  // which the cancels completed.
  events.stop();
  std::lock_guard<std::mutex> g(seen.m);
  ASSERT_EQ(seen.events.size(), xs.size());
  for (const auto& e : seen.events) EXPECT_EQ(e.second, LIBUSB_TRANSFER_CANCELLED);
}

TEST_F(Bus, InterruptReturnsAWaitingHandlerAtOnce) {
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    timeval tv{60, 0};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    returned = true;
  });
  // Gives the waiter time to enter its wait. No transfer is pending, so no completion can end that
  // wait in place of the interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  libusb_interrupt_event_handler(ctx_);
  waiter.join();  // a 60 s wait would hold the test up: the interrupt ended it
  EXPECT_TRUE(returned);
}

TEST_F(Bus, FreeFlagsReleaseTransferAndBuffer) {
  // Under AddressSanitizer a leak or double free here fails the run.
  libusb_transfer* t = libusb_alloc_transfer(0);
  // Has to come from malloc, because LIBUSB_TRANSFER_FREE_BUFFER releases the buffer with free().
  auto* buf = static_cast<unsigned char*>(std::malloc(8 + 63));
  libusb_fill_control_setup(buf, vt::kIn, 0xB0, 0, 0, 63);
  int done = 0;
  libusb_fill_control_transfer(
      t, h_, buf, [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &done, 1000);
  // Both are released after the callback returns, so neither t nor buf may be touched once events
  // have been handled; the result travels through done instead.
  t->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER;
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  handle_once(ctx_);
  EXPECT_EQ(done, 1);
  // Freeing a transfer still in flight forgets it instead of completing into freed memory.
  vcam::Faults f;
  f.control_hang = vcam::Hang::Forever;
  cam_.set_faults(f);
  Seen seen;
  auto* a = new StatusXfer(h_, &seen, 7, 0);
  ASSERT_EQ(libusb_submit_transfer(a->t), 0);
  delete a;
  // Unplugging completes pending transfers as NO_DEVICE, so a transfer the bus still remembered
  // would call on_done here with a freed tag.
  cam_.detach();
  handle_once(ctx_);
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(Bus, SubmitChecksTheTransfer) {
  Seen seen;
  BulkXfer wrong_ep(h_, &seen, 1, 64, 100);
  // The configuration has one endpoint, 0x81; the address 0x02 names an OUT endpoint that is not
  // there.
  wrong_ep.t->endpoint = 0x02;
  EXPECT_EQ(libusb_submit_transfer(wrong_ep.t), LIBUSB_ERROR_NOT_FOUND);
  StatusXfer short_buf(h_, &seen, 2);
  // The setup packet asks for 63 bytes, which needs a length of 71, but 18 is given. The mismatch
  // is caught at submission, before anything could be written past the stated length.
  short_buf.t->length = 8 + 10;  // wLength 63 does not fit
  EXPECT_EQ(libusb_submit_transfer(short_buf.t), LIBUSB_ERROR_INVALID_PARAM);
}

TEST_F(Bus, ErrorNamesAndVersion) {
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_PIPE), "LIBUSB_ERROR_PIPE");
  // Error codes are negative and transfer statuses are not, so one function can name both; 40 is
  // neither.
  EXPECT_STREQ(libusb_error_name(LIBUSB_TRANSFER_STALL), "LIBUSB_TRANSFER_STALL");
  EXPECT_STREQ(libusb_error_name(40), "**UNKNOWN**");
  EXPECT_NE(std::strlen(libusb_strerror(LIBUSB_ERROR_NO_DEVICE)), 0u);
  EXPECT_EQ(libusb_get_version()->major, 1);
  EXPECT_EQ(libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, 0), 0);
}

// Uses no fixture, so it sets up the bus itself and clears it at the end, leaving no camera for
// the next test.
TEST(BusContexts, EachContextHasItsOwnDevices) {
  vcam::clear_bus();
  vcam::attach();
  libusb_context *a = nullptr, *b = nullptr;
  ASSERT_EQ(libusb_init(&a), 0);
  ASSERT_EQ(libusb_init(&b), 0);
  libusb_device **la = nullptr, **lb = nullptr;
  ASSERT_EQ(libusb_get_device_list(a, &la), 1);
  ASSERT_EQ(libusb_get_device_list(b, &lb), 1);
  // Both contexts list the same camera, but through separate device objects, so a pointer from one
  // must not be used with the other.
  EXPECT_NE(la[0], lb[0]);
  libusb_free_device_list(la, 1);
  libusb_free_device_list(lb, 1);
  // The default context is counted: two inits, two exits.
  ASSERT_EQ(libusb_init(nullptr), 0);
  ASSERT_EQ(libusb_init(nullptr), 0);
  // The first of two exits just lowers the count: the default context must still list the camera
  // below, and the second exit ends it.
  libusb_exit(nullptr);
  libusb_device** ld = nullptr;
  EXPECT_EQ(libusb_get_device_list(nullptr, &ld), 1);
  libusb_free_device_list(ld, 1);
  libusb_exit(nullptr);
  libusb_exit(a);
  libusb_exit(b);
  vcam::clear_bus();
}

}  // namespace
