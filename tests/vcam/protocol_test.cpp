// The camera's command protocol through raw control transfers: status, parameters, registers,
// resets, malformed requests and the command faults.
#include <cstring>

#include "support/usb.h"

namespace {

using vt::CameraTest;

// Adds nothing to the shared fixture, which supplies the open handle h_ and the camera object
// cam_; tests drive the first and check against the second.
class Protocol : public CameraTest {};

TEST_F(Protocol, StatusNamesTheLastCommandAndItsValue) {
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(12, {25, 0, 0, 0})}));
  const vt::Status s = vt::status(h_);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.code, 0xC0);
  // A parameter set travels as code 0xC0 with value 3, and the status reply echoes both.
  EXPECT_EQ(s.value, 3);
  EXPECT_EQ(s.text, "");
  // The status query itself does not replace the last command.
  EXPECT_EQ(vt::status(h_).code, 0xC0);
}

TEST_F(Protocol, IdentityParametersMatchTheSensorWindow) {
  const auto v = vt::param_get(h_, {2, 3, 7});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(v[0].data()), "VXCAM-V1.2");
  EXPECT_STREQ(reinterpret_cast<const char*>(v[1].data()), "VXTOF-E1-320x240");
  ASSERT_EQ(v[2].size(), 6u);
  const uint16_t chip = vt::get16(&v[2][2]), wafer = vt::get16(&v[2][4]);
  EXPECT_EQ(chip, 17);
  EXPECT_EQ(wafer, 5);
  // The chip shows the same numbers behind its 0x11/0x12 information window.
  auto info = [&](uint8_t addr) {
    // Writing an address to 0x11 selects what 0x12 returns, so the write must come first.
    // Selecting anew for each byte keeps the result independent of earlier reads. A failed read
    // yields 0 instead of indexing an empty vector.
    std::vector<uint32_t> r;
    EXPECT_TRUE(vt::reg_write(h_, 1, 0x11, {addr}));
    EXPECT_TRUE(vt::reg_read(h_, 1, 0x12, 1, &r));
    return r.empty() ? 0u : r[0];
  };
  // The window keeps the high byte at the lower address: wafer 5 is 0 at 0xF6 and 5 at 0xF7.
  EXPECT_EQ((info(0xF6) << 8) | info(0xF7), wafer);
  EXPECT_EQ((info(0xF8) << 8) | info(0xF9), chip);
}

struct ParamCase {
  uint8_t id;
  std::vector<uint8_t> value;
  // Held apart from value so a case can describe a parameter that reads back differently; in the
  // cases below the two are equal.
  std::vector<uint8_t> expect;  // what a get returns afterwards
};

class ParamRoundTrip : public CameraTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(ParamRoundTrip, SetThenGetReturnsTheValue) {
  const ParamCase& c = GetParam();
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(c.id, c.value)}));
  const auto v = vt::param_get(h_, {c.id});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], c.expect);
  // Looks at the camera's own copy as well, so a set and a get that are wrong in the same way
  // cannot hide each other.
  EXPECT_EQ(cam_.parameter(c.id), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Ids, ParamRoundTrip,
                         ::testing::Values(ParamCase{0, {9}, {9}}, ParamCase{10, {0}, {0}},
                                           ParamCase{10, {2}, {2}},
                                           ParamCase{12, {20, 0, 0, 0}, {20, 0, 0, 0}},
                                           ParamCase{13, {0xF4, 0x01}, {0xF4, 0x01}},
                                           ParamCase{17, {1, 0x34, 0x12}, {1, 0x34, 0x12}},
                                           ParamCase{4, {1, 2, 3}, {1, 2, 3}}));

TEST_F(Protocol, SeveralRecordsInOneSetAndGetsOfThree) {
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(10, {2}), vt::param_record(13, {100, 0}),
                                 vt::param_record(12, {10, 0, 0, 0}), vt::param_record(0, {0})}));
  // Three ids are the most one get may carry; four are refused as a bad length, see
  // ParamGetFourRecords. Values come back in the order asked for.
  const auto v = vt::param_get(h_, {10, 13, 12});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (std::vector<uint8_t>{2}));
  EXPECT_EQ(v[1], (std::vector<uint8_t>{100, 0}));
  EXPECT_EQ(v[2], (std::vector<uint8_t>{10, 0, 0, 0}));
}

TEST_F(Protocol, TemperaturesComeFromTheSensor) {
  const auto v = vt::param_get(h_, {15});
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(v[0].size(), 10u);  // four chip sensors, then the illumination
  for (int i = 0; i < 5; ++i) {
    // The words are signed: without the cast, -1 would read as 65535.
    const int16_t t = int16_t(vt::get16(&v[0][2 * i]));
    EXPECT_GT(t, 200);  // tenths of a degree: a camera at room temperature or warmer
    EXPECT_LT(t, 800);
  }
}

TEST_F(Protocol, CalibrationInfoDescribesTheStoredPackage) {
  const auto v = vt::param_get(h_, {8});
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(v[0].size(), 17u);
  EXPECT_EQ(v[0][0], 1);
  // Size and version are compared with the stored image and not with constants, so the test holds
  // for whatever package the camera carries.
  const vcam::FlashImage img = cam_.flash(vcam::kCalibDataType);
  ASSERT_TRUE(img.valid);
  EXPECT_EQ(vt::get32(&v[0][7]), img.data.size());
  EXPECT_EQ(vt::get32(&v[0][3]), img.version);

  vcam::Faults f;
  f.no_calibration = true;
  cam_.set_faults(f);
  // The fault acts on the next get with the handle still open. Only the leading valid byte is
  // checked, and at() throws if the reply is empty.
  EXPECT_EQ(vt::param_get(h_, {8}).at(0).at(0), 0);
}

TEST_F(Protocol, RegisterWriteAndReadInRoundsOfSixteen) {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < 40; ++i) values.push_back(0x1000 + i);
  ASSERT_TRUE(vt::reg_write(h_, 7, 100, values));
  std::vector<uint32_t> back, chunk;
  for (uint32_t base = 100; base < 140; base += 16) {
    // The last round is shorter: 40 registers from 100 are read as 16, 16 and 8, starting at 100,
    // 116 and 132.
    const uint16_t n = uint16_t(std::min<uint32_t>(16, 140 - base));
    ASSERT_TRUE(vt::reg_read(h_, 7, base, n, &chunk));
    back.insert(back.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(back, values);
  EXPECT_EQ(cam_.register_value(7, 139), 0x1000u + 39);
  // More than 16 registers in one read is refused.
  EXPECT_TRUE(vt::run(h_, 0xC2, 1, vt::reg_header(7, 100, 16)));
  // The count is refused at the request stage, before any data is read back.
  EXPECT_FALSE(vt::run(h_, 0xC2, 1, vt::reg_header(7, 100, 17)));
}

TEST_F(Protocol, SensorRegistersAreBytes) {
  // Target 1 is the sensor, which keeps only the low byte, so 0x1234 becomes 0x34. Target 7 in the
  // test above keeps its wider values whole.
  ASSERT_TRUE(vt::reg_write(h_, 1, 0x73, {0x1234}));
  EXPECT_EQ(cam_.sensor_register(0x73), 0x34);
  std::vector<uint32_t> r;
  ASSERT_TRUE(vt::reg_read(h_, 1, 0x73, 1, &r));
  EXPECT_EQ(r, (std::vector<uint32_t>{0x34}));
  // The chip has 256 registers.
  EXPECT_FALSE(vt::reg_write(h_, 1, 0xFF, {1, 2}));
  // Two values starting at 0xFF would put the second at 0x100, one past the last register.
  EXPECT_EQ(vt::status(h_).text, "register out of range");
}

TEST_F(Protocol, ResetTargetsAreCountedAndTheWholeCameraStopsCapture) {
  ASSERT_TRUE(vt::capture_start(h_));
  ASSERT_TRUE(cam_.capturing());
  // The first payload byte is the reset target. Target 1 leaves a running capture alone; target 0,
  // the whole camera, ends it.
  ASSERT_TRUE(vt::run(h_, 0xC0, 0, {1, 0, 0, 0}));
  EXPECT_TRUE(cam_.capturing());
  ASSERT_TRUE(vt::run(h_, 0xC0, 0, {0, 0, 0, 0}));
  EXPECT_FALSE(cam_.capturing());
  EXPECT_EQ(cam_.resets(0), 1u);
  // Still one after the reset of target 0, so a whole-camera reset is not counted for target 1
  // too.
  EXPECT_EQ(cam_.resets(1), 1u);
  EXPECT_FALSE(vt::run(h_, 0xC0, 0, {9, 0, 0, 0}));
}

struct Malformed {
  const char* name;
  uint8_t type;
  uint8_t code;
  uint16_t value;
  std::vector<uint8_t> data;  // OUT data, or for IN requests the length in data.size()
  const char* text;
};

class MalformedRequest : public CameraTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedRequest, FailsWithStatusAndText) {
  const Malformed& m = GetParam();
  // The top bit of a USB request type gives the direction: set means device to host.
  if (m.type & 0x80) {
    const vt::Reply r = vt::in(h_, m.code, m.value, uint16_t(m.data.size()));
    // Even a refused request transfers its full length. The failure shows only in the status, so a
    // host that checks just the transfer result would miss it.
    EXPECT_EQ(r.result, int(m.data.size()));
  } else {
    // libusb takes a non-const buffer, while the test parameter is const.
    std::vector<uint8_t> d = m.data;
    EXPECT_EQ(
        libusb_control_transfer(h_, m.type, m.code, m.value, 0, d.data(), uint16_t(d.size()), 1000),
        int(d.size()));
  }
  // Read before the parameter get below, which would replace the last command and its text.
  const vt::Status s = vt::status(h_);
  EXPECT_EQ(s.status, 0xFF);
  EXPECT_EQ(s.code, m.code);
  EXPECT_EQ(s.text, m.text);
  // The camera still works afterwards.
  EXPECT_EQ(vt::param_get(h_, {0}).size(), 1u);
}

// Lengths are chosen around the 20-byte parameter record: 19 is one byte short of a record, and 80
// is four records where a get takes at most three. Type 0x42 is a vendor request addressed to an
// endpoint. The names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRequest,
    ::testing::Values(
        Malformed{"UnknownCode", vt::kOut, 0xC7, 0, {1}, "unknown command"},
        Malformed{"ParamSetNotRecords", vt::kOut, 0xC0, 3, std::vector<uint8_t>(19),
                  "bad parameter set length"},
        Malformed{"ParamSetReadOnly", vt::kOut, 0xC0, 3, vt::param_record(3, {'x', 0}),
                  "read-only parameter 3"},
        Malformed{"ParamUnknownId", vt::kOut, 0xC0, 3, vt::param_record(40, {1}),
                  "unknown parameter 40"},
        Malformed{"ParamGetFourRecords", vt::kOut, 0xC0, 4, std::vector<uint8_t>(80),
                  "bad parameter get length"},
        Malformed{"ParamGetWithoutRequest", vt::kIn, 0xC0, 4, std::vector<uint8_t>(20),
                  "no parameter get pending"},
        Malformed{"BadImagingMode", vt::kOut, 0xC0, 3, vt::param_record(10, {3}),
                  "bad imaging mode"},
        Malformed{"RegisterShortHeader", vt::kOut, 0xC2, 0, {1, 0, 0}, "bad register header"},
        Malformed{"RegisterCountMismatch",
                  vt::kOut,
                  0xC2,
                  0,
                  {1, 0, 0, 0, 0, 8, 0, 1, 0, 0, 0},
                  "bad register write length"},
        Malformed{"RegisterReadWithoutRequest", vt::kIn, 0xC2, 1, std::vector<uint8_t>(4),
                  "no register read pending"},
        Malformed{"StopWithoutItsByte", vt::kOut, 0xC2, 5, {0x00}, "bad capture stop request"},
        Malformed{"UnknownDataAction", vt::kOut, 0xCC, 9, std::vector<uint8_t>(4),
                  "unknown data image action 9"},
        Malformed{"StandardTypeBitsWrong", 0x42, 0xC0, 3, vt::param_record(12, {1}),
                  "bad request type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Protocol, RandomRequestsNeverUpsetTheCamera) {
  // Seeded garbage aimed at the camera's own codes; under the sanitizers this checks that no
  // request reads or writes outside its buffers. The camera must still answer afterwards.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // A xorshift generator: its state must not start at zero, or it would return zero for ever.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const uint8_t codes[] = {0xB0, 0xC0, 0xC2, 0xCC, 0x00, 0x06, 0xFF};
  std::vector<uint8_t> buf(1100);
  for (int i = 0; i < 3000; ++i) {
    const uint8_t type = (next() & 1) ? vt::kOut : vt::kIn;
    const uint8_t code = codes[next() % sizeof(codes)];
    const uint16_t value = uint16_t(next() % 20);
    // About half the lengths stay below 30, close to real headers and records; the others range up
    // to 1099, within the buffer.
    const uint16_t len = uint16_t(next() % (next() & 1 ? 30 : buf.size()));
    for (auto& b : buf) b = uint8_t(next());
    const int r = libusb_control_transfer(h_, type, code, value, 0, buf.data(), len, 100);
    // A stall is a proper refusal. Any other error, a timeout included, fails the test.
    EXPECT_TRUE(r >= 0 || r == LIBUSB_ERROR_PIPE) << r;
  }
  EXPECT_TRUE(vt::param_set(h_, {vt::param_record(10, {1})}));
  EXPECT_EQ(vt::param_get(h_, {3}).size(), 1u);
}

TEST_F(Protocol, BusyStatusForSomeQueries) {
  vcam::Faults f;
  f.busy_queries = 2;
  cam_.set_faults(f);
  // Sent with out() because param_set() queries the status itself and would use up one of the two
  // busy replies.
  ASSERT_EQ(vt::out(h_, 0xC0, 3, vt::param_record(12, {1, 0, 0, 0})), 20);
  EXPECT_EQ(vt::status(h_).status, 0xFE);
  EXPECT_EQ(vt::status(h_).status, 0xFE);
  const vt::Status s = vt::status(h_);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.code, 0xC0);
}

TEST_F(Protocol, FailedCommandCarriesItsText) {
  vcam::Faults f;
  f.fail_text = "sensor not ready";
  f.fail_request = 0xC2;
  cam_.set_faults(f);
  EXPECT_TRUE(vt::param_set(h_, {vt::param_record(12, {1, 0, 0, 0})}));  // other codes work
  EXPECT_FALSE(vt::capture_start(h_));
  EXPECT_EQ(vt::status(h_).text, "sensor not ready");
  // The failed start must have no effect, not merely report an error.
  EXPECT_FALSE(cam_.capturing());
}

TEST_F(Protocol, WrongEchoNamesAnotherValue) {
  vcam::Faults f;
  f.wrong_echo = true;
  cam_.set_faults(f);
  ASSERT_EQ(vt::out(h_, 0xC0, 3, vt::param_record(12, {1, 0, 0, 0})), 20);
  const vt::Status s = vt::status(h_);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.code, 0xC0);
  // The request carried value 3 and the echo says 4 with status 0, so only comparing the echo
  // reveals the mismatch.
  EXPECT_EQ(s.value, 4);
}

TEST_F(Protocol, ShortReplyDeliversFewerBytes) {
  vcam::Faults f;
  f.short_reply = 5;
  cam_.set_faults(f);
  ASSERT_TRUE(vt::run(h_, 0xC0, 4, vt::param_record(3, {})));
  const vt::Reply r = vt::in(h_, 0xC0, 4, 20);
  // short_reply counts the bytes left out: 20 asked for, 5 missing, 15 delivered.
  EXPECT_EQ(r.result, 15);
  ASSERT_EQ(r.data.size(), 15u);
  EXPECT_EQ(r.data[0], 3);
  EXPECT_EQ(vt::status(h_).status, 0);  // status replies stay whole
}

TEST_F(Protocol, HangingCommandEndsOnItsTimeOut) {
  vcam::set_time_scale(100.0);
  vcam::Faults f;
  f.control_hang = vcam::Hang::UntilTimeout;
  cam_.set_faults(f);
  EXPECT_EQ(vt::out(h_, 0xC0, 3, vt::param_record(12, {1, 0, 0, 0})), LIBUSB_ERROR_TIMEOUT);
  // 0xEE marks a status query that got no reply.
  EXPECT_EQ(vt::status(h_).status, 0xEE);  // the status query hangs as well
  // The fault has to go first, or the parameter set below would hang too.
  cam_.set_faults({});
  EXPECT_EQ(cam_.parameter(12), (std::vector<uint8_t>{30, 0, 0, 0}));  // never executed
  EXPECT_TRUE(vt::param_set(h_, {vt::param_record(12, {1, 0, 0, 0})}));
}

TEST_F(Protocol, UnconfirmedStopStillStops) {
  vcam::Faults f;
  f.stop_unconfirmed = true;
  cam_.set_faults(f);
  ASSERT_TRUE(vt::capture_start(h_));
  // The stop reports failure although the capture has ended, so a false result does not mean the
  // camera is still streaming.
  EXPECT_FALSE(vt::capture_stop(h_));
  EXPECT_FALSE(cam_.capturing());
  EXPECT_EQ(vt::status(h_).text, "capture stop not confirmed");
}

TEST_F(Protocol, CommandLogRecordsTraffic) {
  // Drops whatever was logged earlier, so the count and indexes below cover this one call.
  cam_.clear_commands();
  ASSERT_TRUE(vt::param_set(h_, {vt::param_record(12, {7, 0, 0, 0})}));
  const auto log = cam_.commands();
  // One parameter set makes two transfers: the command, then the status query 0xB0 that confirms
  // it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request_type, vt::kOut);
  EXPECT_EQ(log[0].request, 0xC0);
  EXPECT_EQ(log[0].value, 3);
  EXPECT_EQ(log[0].data, vt::param_record(12, {7, 0, 0, 0}));
  EXPECT_EQ(log[1].request, 0xB0);
  EXPECT_EQ(log[1].data.size(), 63u);
}

TEST_F(Protocol, StandardDescriptorsAnswer) {
  unsigned char text[64];
  // libusb first reads string 0 for the language, so that descriptor must answer as well. String 2
  // is the same product name that parameter 3 returns.
  ASSERT_GT(libusb_get_string_descriptor_ascii(h_, 2, text, sizeof(text)), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "VXTOF-E1-320x240");
  unsigned char bad[4];
  // A string index the camera does not have is stalled, which libusb reports as a pipe error.
  EXPECT_EQ(libusb_get_string_descriptor_ascii(h_, 9, bad, sizeof(bad)), LIBUSB_ERROR_PIPE);
}

}  // namespace
