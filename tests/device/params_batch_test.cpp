// Parameter and register batch calls at the public interface, against the virtual camera.
#include <cstring>

#include "base/session.h"
#include "support/fixture.h"

namespace {

using vxtest::DeviceTest;

// Runs the batch calls for parameters and registers and compares what the caller gets back with
// the commands the virtual camera recorded. SetUp attaches a camera, opens a device and then
// empties the command record and the log, so counts and log checks cover the test's own calls. The
// tests look at both ends: the caller's items and return value, and the bytes or stored values on
// the camera side.
class ParamsBatchTest : public DeviceTest {
 protected:
  void SetUp() override {
    // Has to run before attach(), because the base set-up clears the bus and would drop a camera
    // plugged in earlier.
    DeviceTest::SetUp();
    cam_ = attach();
    dev_ = open_device();
    ASSERT_NE(dev_, nullptr) << log_text();
    cam_.clear_commands();
    clear_log();
  }
  // Returns copies in the order the camera received them. The direction is not checked, so a round
  // made of an out and an in command gives two entries.
  std::vector<vcam::CommandRecord> with(uint8_t request, uint16_t value) const {
    std::vector<vcam::CommandRecord> out;
    for (auto& c : cam_.commands())
      if (c.request == request && c.value == value) out.push_back(c);
    return out;
  }
  static vxtof_param_item_t item(uint32_t id) {
    vxtof_param_item_t it{};
    it.param_id = id;
    return it;
  }
  vcam::CameraRef cam_;
  vxtof_dev_t* dev_ = nullptr;
};

TEST_F(ParamsBatchTest, GetOfFourItemsRunsTwoRounds) {
  vxtof_param_item_t items[4] = {item(2), item(3), item(5), item(6)};
  ASSERT_EQ(vxtof_param_batch_get(dev_, items, 4), 1) << log_text();
  auto gets = with(0xC0, 4);
  // A record takes 20 bytes on the wire, so three give 60 and the remaining one gives 20.
  ASSERT_EQ(gets.size(), 4u);  // out and in of 3 records, then of 1
  EXPECT_EQ(gets[0].length, 60);
  EXPECT_EQ(gets[1].length, 60);
  EXPECT_EQ(gets[2].length, 20);
  EXPECT_EQ(gets[3].length, 20);
  EXPECT_EQ(items[1].param_id, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(items[1].param_val)), "VXTOF-E1-320x240");
  std::vector<uint8_t> want6 = cam_.parameter(6);
  ASSERT_EQ(items[3].param_val_len, want6.size());
  EXPECT_EQ(std::memcmp(items[3].param_val, want6.data(), want6.size()), 0);
  EXPECT_TRUE(logged("get 4 param", "DBG"));
  EXPECT_EQ(vxtof::get_busy(dev_), 0);
}

TEST_F(ParamsBatchTest, OnlyTheLowByteOfTheIdIsSent) {
  vxtof_param_item_t it = item(0x103);
  ASSERT_EQ(vxtof_param_batch_get(dev_, &it, 1), 1) << log_text();
  auto gets = with(0xC0, 4);
  ASSERT_FALSE(gets.empty());
  // 0x103 & 0xFF is 3, so the camera answers with parameter 3, while the caller's item keeps the
  // full 0x103.
  EXPECT_EQ(gets[0].data[0], 3);
  EXPECT_EQ(it.param_id, 0x103u);
  EXPECT_STREQ(reinterpret_cast<char*>(it.param_val), "VXTOF-E1-320x240");
}

TEST_F(ParamsBatchTest, SetOfFourItemsIsOneCommand) {
  vxtof_param_item_t items[4] = {item(13), item(0x10A), item(12), item(17)};
  items[0].param_val_len = 2;
  items[0].param_val[0] = 0xE8;
  items[0].param_val[1] = 0x03;
  items[1].param_val_len = 1;
  items[1].param_val[0] = 2;
  items[2].param_val_len = 4;
  items[2].param_val[0] = 20;
  items[3].param_val_len = 3;
  items[3].param_val[0] = 1;
  ASSERT_EQ(vxtof_param_batch_set(dev_, items, 4), 1) << log_text();
  auto sets = with(0xC0, 3);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].data.size(), 80u);
  const uint8_t* rec = sets[0].data.data();
  // A record holds the id at byte 0, the length at byte 1 and the value from byte 2. Item n starts
  // at 20 * n, so the fourth one's length is at 60 + 1.
  EXPECT_EQ(rec[0], 13);
  EXPECT_EQ(rec[1], 2);
  EXPECT_EQ(rec[2], 0xE8);
  EXPECT_EQ(rec[20], 10);  // 0x10A sent as 10
  EXPECT_EQ(rec[60 + 1], 3);
  EXPECT_EQ(cam_.parameter(13), (std::vector<uint8_t>{0xE8, 0x03}));
  EXPECT_TRUE(logged("set 4 param", "DBG"));
}

TEST_F(ParamsBatchTest, FailedGetLeavesItemsUnchanged) {
  vcam::Faults f;
  f.fail_text = "busy elsewhere";
  cam_.set_faults(f);
  vxtof_param_item_t it = item(3);
  // Marker values that a failed call must not overwrite. Index 17 is checked because it is the
  // last of the 18 value bytes that fit in a 20-byte record.
  it.param_val_len = 5;
  std::memset(it.param_val, 0x42, sizeof it.param_val);
  EXPECT_EQ(vxtof_param_batch_get(dev_, &it, 1), 0);
  EXPECT_EQ(it.param_val_len, 5);
  EXPECT_EQ(it.param_val[17], 0x42);
  EXPECT_TRUE(logged("busy elsewhere", "ERR"));
  EXPECT_EQ(vxtof::get_busy(dev_), 0);
}

TEST_F(ParamsBatchTest, RegistersRoundTrip) {
  std::vector<uint32_t> values(40);
  // The low bits carry the index, so swapped or shifted registers show up in the comparison; the
  // last value is 0xA5000027.
  for (uint32_t i = 0; i < 40; ++i) values[i] = 0xA5000000u | i;
  ASSERT_EQ(vxtof_reg_batch_write(dev_, 6, 0x200, values.data(), 40), 1) << log_text();
  EXPECT_EQ(cam_.register_value(6, 0x200 + 39), values[39]);
  std::vector<uint32_t> back(40, 0);
  ASSERT_EQ(vxtof_reg_batch_read(dev_, 6, 0x200, back.data(), 40), 1) << log_text();
  EXPECT_EQ(back, values);
  EXPECT_EQ(with(0xC2, 1).size(), 6u);  // three rounds of header and data
  EXPECT_TRUE(logged("target=6,reg_base=512,reg_cnt=40,val_buf=", "TRC"));
  EXPECT_EQ(vxtof::get_busy(dev_), 0);
}

TEST_F(ParamsBatchTest, ZeroCountsSendNothing) {
  // A null buffer is accepted when the count is 0, and the call reports success.
  EXPECT_EQ(vxtof_reg_batch_read(dev_, 1, 0, nullptr, 0), 1);
  EXPECT_EQ(vxtof_param_batch_get(dev_, nullptr, 0), 1);
  EXPECT_TRUE(cam_.commands().empty());
}

TEST_F(ParamsBatchTest, ClosedDeviceIsRefusedWithoutTraffic) {
  vxtof_dev_t closed{};
  vxtof_param_item_t it = item(3);
  uint32_t v = 0;
  EXPECT_EQ(vxtof_param_batch_get(&closed, &it, 1), 0);
  EXPECT_EQ(vxtof_param_batch_set(&closed, &it, 1), 0);
  EXPECT_EQ(vxtof_reg_batch_read(&closed, 1, 0, &v, 1), 0);
  EXPECT_EQ(vxtof_reg_batch_write(&closed, 1, 0, &v, 1), 0);
  EXPECT_EQ(vxtof_reg_batch_write(nullptr, 1, 0, &v, 1), 0);
  EXPECT_EQ(vxtof_param_batch_get(nullptr, &it, 1), 0);
  // Six calls are refused above, yet this text is expected in five messages. The count is exact,
  // not a lower bound.
  EXPECT_EQ(count_logged(" Device handler Is NULL!\r\n", "ERR"), 5);
  EXPECT_EQ(closed.busy, 0);
  EXPECT_TRUE(cam_.commands().empty());
}

}  // namespace
