// The command channel against the virtual camera: chunking of register and parameter traffic,
// the status confirmation, short and missing replies, and device reset.
#include <libusb.h>

#include <cstring>

#include "support/fixture.h"
#include "usb/ll_priv.h"

namespace {

using vxtest::DeviceTest;

class UsbCommandTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    cam_ = attach();
    ASSERT_EQ(vxtof_ll_dev_open(&usb_), &usb_) << log_text();
    // Drops the traffic of the open, so the tests can compare whole request lists.
    cam_.clear_commands();
    clear_log();
  }
  void TearDown() override {
    if (usb_.priv) vxtof_ll_dev_close(&usb_);
    DeviceTest::TearDown();
  }

  // The OUT data stages of the camera's requests with this code and value.
  std::vector<std::vector<uint8_t>> out_data(uint8_t request, uint16_t value) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : cam_.commands()) {
      // Bit 0x80 of the request type marks reads from the camera. A register read uses the same
      // request and value for its header and its data, and this test keeps just the header.
      if (c.request == request && c.value == value && !(c.request_type & 0x80))
        out.push_back(c.data);
    }
    return out;
  }

  vcam::CameraRef cam_;
  vxtof_ll_dev_t usb_{};
};

TEST_F(UsbCommandTest, RegisterReadRunsRoundsOf16) {
  std::vector<uint32_t> written(40);
  // The values differ in each register, and their bytes differ from one another, so a swapped byte
  // or a shifted register is noticed.
  for (uint32_t i = 0; i < 40; ++i) written[i] = 0x01020300u + i;
  ASSERT_EQ(vxtof_ll_reg_write(&usb_, 5, 100, written.data(), 40), 1) << log_text();
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(cam_.register_value(5, 100 + i), written[i]);
  // One write command of header and all values.
  auto writes = out_data(0xC2, 0);
  ASSERT_EQ(writes.size(), 1u);
  // The header takes 7 bytes, one for the 5 passed first, four for the first register and two for
  // the length in bytes; 40 values of 4 bytes follow.
  EXPECT_EQ(writes[0].size(), 7u + 160u);
  cam_.clear_commands();

  std::vector<uint32_t> read(40, 0);
  ASSERT_EQ(vxtof_ll_reg_read(&usb_, 5, 100, read.data(), 40), 1) << log_text();
  EXPECT_EQ(read, written);
  // Each round: header out, check, data in, check.
  std::vector<std::pair<uint8_t, uint16_t>> round = {{0xC2, 1}, {0xB0, 0}, {0xC2, 1}, {0xB0, 0}};
  std::vector<std::pair<uint8_t, uint16_t>> expected;
  // 40 registers are 16 + 16 + 8, which makes three rounds of four requests. Request 0xB0 asks for
  // the status after each half.
  for (int r = 0; r < 3; ++r) expected.insert(expected.end(), round.begin(), round.end());
  EXPECT_EQ(requests(cam_), expected);
  auto headers = out_data(0xC2, 1);
  ASSERT_EQ(headers.size(), 3u);
  // The start moves on in registers while the length counts bytes: 16 registers are 64 bytes and
  // the last 8 are 32.
  const uint32_t bases[] = {100, 116, 132};
  const uint16_t bytes[] = {64, 64, 32};
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(headers[r].size(), 7u);
    EXPECT_EQ(headers[r][0], 5);
    uint32_t base;
    uint16_t n;
    // The two fields start at the odd offsets 1 and 5, so they are copied out instead of being
    // read through a cast pointer.
    std::memcpy(&base, &headers[r][1], 4);
    std::memcpy(&n, &headers[r][5], 2);
    EXPECT_EQ(base, bases[r]);
    EXPECT_EQ(n, bytes[r]);
  }
}

TEST_F(UsbCommandTest, RegisterReadOfZeroSendsNothing) {
  // With a count of 0 the buffer is not needed and may be null; the call still succeeds.
  EXPECT_EQ(vxtof_ll_reg_read(&usb_, 1, 0, nullptr, 0), 1);
  EXPECT_TRUE(cam_.commands().empty());
}

TEST_F(UsbCommandTest, ParameterGetRunsRoundsOfThree) {
  struct Case {
    int count;
    std::vector<size_t> rounds;  // bytes per round
  };
  // A record is 20 bytes and a round holds up to three, so four records go as 60 and 20 bytes.
  const Case cases[] = {{4, {60, 20}}, {3, {60}}, {1, {20}}};
  const uint8_t ids[] = {2, 3, 5, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    cam_.clear_commands();
    vxtof_ll_param_t recs[4];
    std::memset(recs, 0xEE, sizeof recs);  // lengths and values are cleared before the get
    for (int i = 0; i < c.count; ++i) recs[i].id = ids[i];
    ASSERT_EQ(vxtof_ll_param_get(&usb_, recs, c.count), 1) << log_text();
    auto outs = out_data(0xC0, 4);
    ASSERT_EQ(outs.size(), c.rounds.size());
    for (size_t r = 0; r < outs.size(); ++r) EXPECT_EQ(outs[r].size(), c.rounds[r]);
    // Out, check, in, check per round.
    EXPECT_EQ(requests(cam_).size(), 4 * c.rounds.size());
    for (int i = 0; i < c.count; ++i) {
      std::vector<uint8_t> want = cam_.parameter(ids[i]);
      ASSERT_EQ(recs[i].len, want.size());
      EXPECT_EQ(std::vector<uint8_t>(recs[i].val, recs[i].val + recs[i].len), want);
    }
  }
  EXPECT_EQ(vxtof_ll_param_get(&usb_, nullptr, 0), 1);
}

TEST_F(UsbCommandTest, ParameterSetIsOneCommand) {
  vxtof_ll_param_t recs[4] = {};
  const uint8_t ids[4] = {PARAM_INTEG_TIME, PARAM_IMAGING_MODE, PARAM_12, PARAM_SYNC};
  for (int i = 0; i < 4; ++i) {
    recs[i].id = ids[i];
    recs[i].len = 2;
    recs[i].val[0] = static_cast<uint8_t>(i + 1);
  }
  ASSERT_EQ(vxtof_ll_param_set(&usb_, recs, 4), 1) << log_text();
  auto outs = out_data(0xC0, 3);
  ASSERT_EQ(outs.size(), 1u);
  // All four records, 4 * 20 bytes, go out together; the limit of three per round applies to the
  // get, not to the set.
  ASSERT_EQ(outs[0].size(), 80u);
  // The records are sent exactly as they lie in memory, so the layout of the struct is the layout
  // on the wire and must not change.
  EXPECT_EQ(std::memcmp(outs[0].data(), recs, 80), 0);
  EXPECT_EQ(requests(cam_).back(), std::make_pair(uint8_t{0xB0}, uint16_t{0}));
}

// The confirmation of a command by the camera's status of its last command.
TEST_F(UsbCommandTest, ConfirmationOutcomes) {
  struct Case {
    const char* name;
    vcam::Faults faults;
    int result;
    int status_queries;
    const char* message;
    const char* tag;
  };
  vcam::Faults busy;
  busy.busy_queries = 1;
  vcam::Faults echo;
  echo.wrong_echo = true;
  vcam::Faults fail;
  fail.fail_text = "sensor not ready";
  // A busy answer is asked about again, which makes two queries. A wrong echo and a failure end
  // the command at once, after one. In the echo message 194 is 0xC2, the request of the register
  // write, and v is its value: 0 was sent and the camera named 1.
  const Case cases[] = {
      {"done", {}, 1, 1, nullptr, nullptr},
      {"busy then done", busy, 1, 2, nullptr, nullptr},
      {"wrong echo", echo, 0, 1, " last cmd (t=194,v=1) is not as expect(t=194,v=0)", "WRN"},
      {"failed", fail, 0, 1, "[vxtof_ll_check_last_cmd] sensor not ready\n", "ERR"},
  };
  const uint32_t value = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cam_.set_faults(c.faults);
    cam_.clear_commands();
    clear_log();
    EXPECT_EQ(vxtof_ll_reg_write(&usb_, 5, 0, &value, 1), c.result) << log_text();
    int queries = 0;
    for (const auto& r : requests(cam_)) queries += r.first == 0xB0;
    EXPECT_EQ(queries, c.status_queries);
    if (c.message) {
      EXPECT_TRUE(logged(c.message, c.tag)) << log_text();
    }
  }
}

TEST_F(UsbCommandTest, StuckBusyGivesUp) {
  vcam::Faults f;
  // More busy answers than can be fetched in time, so the time limit is what ends the command.
  f.busy_queries = 1000000;
  cam_.set_faults(f);
  set_fast_clock(200);  // the 5 s limit passes in a few real milliseconds
  const uint32_t value = 1;
  EXPECT_EQ(vxtof_ll_reg_write(&usb_, 5, 0, &value, 1), 0);
  EXPECT_TRUE(logged("giving up", "WRN")) << log_text();
  int queries = 0;
  for (const auto& r : requests(cam_)) queries += r.first == 0xB0;
  EXPECT_GT(queries, 1);
}

TEST_F(UsbCommandTest, ShortReplyFailsAfterCopyingWhatArrived) {
  const uint32_t values[4] = {11, 22, 33, 44};
  ASSERT_EQ(vxtof_ll_reg_write(&usb_, 5, 0, values, 4), 1);
  vcam::Faults f;
  // Holds back the last 4 of the 16 bytes: three values arrive and are copied, and the fourth
  // keeps its 0xDEAD. A result of 0 therefore does not mean that the buffer is unchanged.
  f.short_reply = 4;
  cam_.set_faults(f);
  uint32_t read[4] = {0, 0, 0, 0xDEAD};
  EXPECT_EQ(vxtof_ll_reg_read(&usb_, 5, 0, read, 4), 0);
  EXPECT_EQ(read[0], 11u);
  EXPECT_EQ(read[2], 33u);
  EXPECT_EQ(read[3], 0xDEADu);
  EXPECT_TRUE(logged("[vxtof_ll_reg_read] exe usb cmd failed: ", "ERR")) << log_text();
  EXPECT_TRUE(logged("read phase failed", "ERR"));
}

TEST_F(UsbCommandTest, CommandThatNeverCompletesTimesOut) {
  vcam::Faults f;
  f.control_hang = vcam::Hang::Forever;
  cam_.set_faults(f);
  // Ten times the normal speed, so the limit of 1000 ms passes in about 100 real ones.
  set_fast_clock(10);
  uint8_t arg[4] = {};
  EXPECT_EQ(vxtof_ll_exe_cmd(&usb_, 1, 0xC0, 0, arg, 4, 1000), 0);
  EXPECT_TRUE(logged("[vxtof_ll_exe_cmd] contrl trans timeout , cancel it\n", "WRN")) << log_text();
  EXPECT_TRUE(logged("[vxtof_ll_exe_cmd] control transfer timeout !\n", "ERR"));
  EXPECT_TRUE(logged("exe usb cmd failed: LIBUSB_ERROR_TIMEOUT", "ERR"));
  // The camera answers again once the fault is gone.
  cam_.set_faults({});
  EXPECT_EQ(vxtof_ll_param_get(&usb_, nullptr, 0), 1);
  vxtof_ll_param_t rec{};
  // A real get after the time-out proves that the cancelled transfer did not block the channel.
  rec.id = 3;
  EXPECT_EQ(vxtof_ll_param_get(&usb_, &rec, 1), 1) << log_text();
}

// Failures below the confirmation: the transfer's own time-out and a camera that is gone.
TEST_F(UsbCommandTest, TransferFailuresAreReported) {
  struct Case {
    const char* name;
    bool unplug;
    const char* message;
  };
  // The unplugged case has to come last, because the camera is not attached again. There the
  // submission itself fails, whereas the first case submits well and ends on the transfer's own
  // limit.
  const Case cases[] = {
      {"own time-out", false, "[vxtof_ll_exe_cmd] exe usb cmd failed: LIBUSB_ERROR_TIMEOUT\n"},
      {"unplugged", true, "[vxtof_ll_exe_cmd] libusb_submit_transfer failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    vcam::Faults f;
    f.control_hang = vcam::Hang::UntilTimeout;  // ends on the transfer's 100 ms, bus time
    cam_.set_faults(f);
    if (c.unplug) cam_.detach();
    uint8_t reply[20] = {};
    EXPECT_EQ(vxtof_ll_exe_cmd(&usb_, 0, 0xC0, 4, reply, sizeof reply, 100), 0);
    EXPECT_TRUE(logged(c.message, "ERR")) << log_text();
    // Neither failure may come from the library's own wait, which would log this line before
    // cancelling.
    EXPECT_FALSE(logged("contrl trans timeout"));
  }
}

// A transfer given up on while no event thread runs is released by close.
TEST_F(UsbCommandTest, AbandonedTransferIsReleasedAtClose) {
  // The exit flag is set before the interrupt: woken the other way round, the thread could find no
  // reason to leave and go back to waiting. Once it is joined, no event thread delivers the
  // completion of a cancelled transfer, so the command has to put the transfer aside.
  std::atomic_ref<int>(usb_.priv->thread_exit).store(1);
  libusb_interrupt_event_handler(usb_.priv->ctx);
  usb_.priv->evt_thread.join();
  vcam::Faults f;
  f.control_hang = vcam::Hang::Forever;
  cam_.set_faults(f);
  set_fast_clock(10);
  uint8_t arg[4] = {};
  EXPECT_EQ(vxtof_ll_exe_cmd(&usb_, 1, 0xC0, 0, arg, 4, 1000), 0);
  {
    // The list is shared with the library and is read under its mutex. The inner block releases
    // the lock before close runs.
    std::lock_guard<std::mutex> lock(usb_.priv->abandoned_mutex);
    EXPECT_EQ(usb_.priv->abandoned.size(), 1u);
  }
  vxtof_ll_dev_close(&usb_);  // ASan reports the transfer if it were left behind
  EXPECT_EQ(usb_.priv, nullptr);
}

TEST_F(UsbCommandTest, MissingHandleIsRefused) {
  vxtof_ll_dev_t closed{};
  uint8_t b[4] = {};
  // A record that was not opened and a null pointer are both refused with 0, by the command and by
  // the status check alike. Three calls give three error lines and no traffic.
  EXPECT_EQ(vxtof_ll_exe_cmd(&closed, 1, 0xC0, 0, b, 4, 1000), 0);
  EXPECT_EQ(vxtof_ll_exe_cmd(nullptr, 1, 0xC0, 0, b, 4, 1000), 0);
  EXPECT_EQ(vxtof_ll_check_last_cmd(&closed, 0xC0, 0), 0);
  EXPECT_EQ(count_logged(" USB handler Is NULL!\r\n", "ERR"), 3);
  EXPECT_TRUE(cam_.commands().empty());
}

TEST_F(UsbCommandTest, ResetOfCameraAndSensorIsConfirmed) {
  for (uint8_t target : {uint8_t{0}, uint8_t{1}}) {
    EXPECT_EQ(vxtof_ll_dev_reset(&usb_, target), 1) << log_text();
    EXPECT_EQ(cam_.resets(target), 1u);
  }
  auto outs = out_data(0xC0, 0);
  ASSERT_EQ(outs.size(), 2u);
  // The target is the first of four data bytes, so the second reset, that of the sensor, sends 1,
  // 0, 0, 0.
  EXPECT_EQ(outs[1], (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(UsbCommandTest, ResetOfUsbInterfaceReopensAndReturnsZero) {
  // For this target 0 is the expected result even though the reset worked. Whether the device can
  // be used again shows in the reopened handle and in the parameter read below.
  EXPECT_EQ(vxtof_ll_dev_reset(&usb_, 3), 0);
  EXPECT_EQ(cam_.resets(3), 1u);
  EXPECT_TRUE(logged("Reset usb if end.", "TRC"));
  EXPECT_FALSE(logged("reopen device failed!"));
  ASSERT_NE(usb_.priv, nullptr);
  ASSERT_NE(usb_.priv->handle, nullptr);
  vxtof_ll_param_t rec{};
  rec.id = 3;
  EXPECT_EQ(vxtof_ll_param_get(&usb_, &rec, 1), 1) << log_text();
}

}  // namespace
