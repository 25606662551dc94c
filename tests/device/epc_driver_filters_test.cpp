// The EPC driver's filters that talk back to the camera: the temperature monitor, the sync check
// and the automatic exposure, timed by a library clock the test sets.
#include <vector>

#include "epc_driver_support.h"

namespace {

using epctest::EpcTest;
using epctest::frame_info;
using epctest::kN;

class EpcFilterTest : public EpcTest {
 protected:
  void SetUp() override {
    EpcTest::SetUp();
    cam_ = attach(quiet_camera(false));
    dev_ = open_device();
    ASSERT_NE(dev_, nullptr);
    row_ = row_of(dev_);
    use_fixed_clock(kStart);
  }

  // Hands a frame header with this illumination temperature word to the driver.
  void frame_with_ib(uint16_t ib_word) {
    vx_frame_hdr_t hdr{};
    hdr.frame_len = kN * 8;
    hdr.frame_format = 2;
    hdr.temp1 = 400;
    hdr.temp2 = ib_word;
    vxtof_frame_info_t fi{};
    ASSERT_EQ(row_->ops->frame_get_info(row_, &fi, &hdr), 1);
  }
  uint32_t param12() const { return epctest::le32(cam_.parameter(12)); }

  uint32_t decode(const std::vector<uint8_t>& raw) {
    const vxtof_frame_info_t fi = frame_info(2);
    out_.resize(kN);
    return vxtof_frame_get_distance(dev_, out_.data(), kN, raw.data(),
                                    static_cast<uint32_t>(raw.size()), &fi);
  }

  static constexpr uint32_t kStart = 1000000;
  vcam::CameraRef cam_;
  vxtof_dev_t* dev_ = nullptr;
  vxtof_driver_t* row_ = nullptr;
  std::vector<float> out_;
};

TEST_F(EpcFilterTest, TemperatureMonitorStepsParameter12AtMostEvery90Seconds) {
  ASSERT_EQ(param12(), 30u);
  struct Step {
    uint32_t at;  // seconds after the start
    uint16_t ib;
    uint32_t expect;
  } steps[] = {{0, 649, 30},  {0, 655, 20},   {1, 700, 20},   {89, 655, 20},
               {90, 655, 15}, {180, 655, 10}, {270, 655, 10}, {400, 100, 10}};
  for (const Step& s : steps) {
    epctest::g_now_s.store(kStart + s.at);
    frame_with_ib(s.ib);
    EXPECT_EQ(param12(), s.expect) << "at " << s.at << " s, word " << s.ib;
  }
}

TEST_F(EpcFilterTest, TemperatureMonitorThresholdSwitchAndFailedRead) {
  const int16_t threshold = 60;
  ASSERT_EQ(
      vxtof_filter_enable(dev_, VXTOF_FILTER_TEMP_MONITOR, const_cast<int16_t*>(&threshold), 2), 1);
  ASSERT_EQ(vxtof_filter_disable(dev_, VXTOF_FILTER_TEMP_MONITOR), 1);
  frame_with_ib(610);
  EXPECT_EQ(param12(), 30u);
  EXPECT_TRUE(logged("[epc_frame_get_info] Temp monitor not enable", "TRC"));

  ASSERT_EQ(
      vxtof_filter_enable(dev_, VXTOF_FILTER_TEMP_MONITOR, const_cast<int16_t*>(&threshold), 2), 1);
  // The parameter cannot be read: nothing is written, and the next frame tries again at once.
  vcam::Faults f;
  f.fail_text = "busy";
  f.fail_request = 0xC0;
  cam_.set_faults(f);
  frame_with_ib(610);
  cam_.set_faults(vcam::Faults{});
  EXPECT_EQ(param12(), 30u);
  frame_with_ib(610);
  EXPECT_EQ(param12(), 20u);
}

// Four planes whose DCS0 + DCS2 and DCS1 + DCS3 sums are near 4096, or (shifted) far from it.
std::vector<uint8_t> sync_frame(bool plausible) {
  return epctest::raw_frame(4, kN, [plausible](uint32_t p, uint32_t i) {
    const uint16_t a = static_cast<uint16_t>(1800 + i % 200);
    if (!plausible && p >= 2) return static_cast<uint16_t>(a / 2);
    return p < 2 ? a : static_cast<uint16_t>(4096 - a + (i % 3));
  });
}

TEST_F(EpcFilterTest, SyncCheckDropsImplausibleFramesAndAsksOncePerSecond) {
  const uint16_t value = 0x0102;
  ASSERT_EQ(vxtof_filter_enable(dev_, VXTOF_FILTER_SYNC_CHECK, const_cast<uint16_t*>(&value), 2),
            1);
  const std::vector<uint8_t> good = sync_frame(true), bad = sync_frame(false);
  const std::vector<uint8_t> none = {0, 0, 0};
  cam_.set_parameter(17, none);

  EXPECT_EQ(decode(good), kN);
  EXPECT_EQ(cam_.parameter(17), none);

  EXPECT_EQ(decode(bad), 0u);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 0);
  EXPECT_EQ(cam_.parameter(17), (std::vector<uint8_t>{1, 0x02, 0x01}));

  // Within the same second the frame is decoded, still marked doubtful, and nothing is sent.
  cam_.set_parameter(17, none);
  epc_adapater_set_frame_valid(1);
  EXPECT_EQ(decode(bad), kN);
  EXPECT_EQ(epc_adapater_get_frame_valid(), 0);
  EXPECT_EQ(cam_.parameter(17), none);

  epctest::g_now_s.store(kStart + 1);
  EXPECT_EQ(decode(bad), 0u);
  EXPECT_EQ(cam_.parameter(17), (std::vector<uint8_t>{1, 0x02, 0x01}));

  ASSERT_EQ(vxtof_filter_disable(dev_, VXTOF_FILTER_SYNC_CHECK), 1);
  EXPECT_EQ(decode(bad), kN);
}

// A distance frame with the given share (per mille, a multiple of 5, of all samples) saturated at
// 4095, the rest in the middle of the ADC range.
std::vector<uint8_t> saturated_frame(uint32_t per_mille) {
  return epctest::raw_frame(4, kN, [per_mille](uint32_t p, uint32_t i) {
    // Counted over 200 samples, so that the share is exact over the whole frame.
    const uint32_t k = (p * kN + i) % 200;
    return static_cast<uint16_t>(k < per_mille / 5 ? 4095 : 2048);
  });
}

TEST_F(EpcFilterTest, AutomaticExposureFollowsTheSaturation) {
  const uint16_t threshold = 5;
  ASSERT_EQ(
      vxtof_filter_enable(dev_, VXTOF_FILTER_AUTO_EXPOSURE, const_cast<uint16_t*>(&threshold), 2),
      1);
  struct Step {
    int before;
    uint32_t per_mille;
    int after;
  } steps[] = {{1000, 20, 990}, {1000, 95, 910}, {50, 95, 10},
               {15, 20, 10},    {1000, 0, 1050}, {1480, 0, 1480}};
  for (const Step& s : steps) {
    configSetIntegrationTime3D(s.before);
    decode(saturated_frame(s.per_mille));
    EXPECT_EQ(configGetIntegrationTime3D(), s.after) << s.before << " " << s.per_mille;
    if (s.after != s.before) {
      EXPECT_EQ(epctest::le32(cam_.parameter(13)) & 0xFFFF, static_cast<uint32_t>(s.after));
    }
  }
  // Switched off (threshold back to 0), the time stays.
  ASSERT_EQ(vxtof_filter_disable(dev_, VXTOF_FILTER_AUTO_EXPOSURE), 1);
  configSetIntegrationTime3D(1000);
  decode(saturated_frame(95));
  EXPECT_EQ(configGetIntegrationTime3D(), 1000);
}

}  // namespace
