// The sensor model bound to a virtual camera: start-up over the command channel, and one captured
// distance frame through the depth pipeline against the scene's ground truth.
#include <gtest/gtest.h>
#include <vxtof/epc.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "epc/adapter.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "support/fixture.h"
#include "tests/common/epc_state.h"
#include "vcam/render.h"
#include "vcam/scene.h"

namespace {

constexpr uint32_t kFrameBytes = 320 * 240 * 4 * 2;

class EpcPipelineTest : public vxtest::DeviceTest {
 protected:
  void SetUp() override {
    // No calibration files from an earlier run: the camera path without DRNU correction.
    vxtest::remove_calibration_files();
    vxtest::reset_epc_state();
    DeviceTest::SetUp();
  }
  void TearDown() override {
    epc_adapter_uninit();
    DeviceTest::TearDown();
    vxtest::reset_epc_state();
  }

  static vcam::CameraConfig flat_wall() {
    vcam::CameraConfig config;
    config.scene.kind = vcam::SceneKind::FlatWall;
    config.scene.distance_m = 2.0;
    config.scene.noise = 0.5;
    config.scene.bad_pixels = false;
    config.fps = 0;
    config.calibration = false;  // the start-up finds no calibration files
    return config;
  }

  // Captures one distance frame and runs it through the pipeline; the chip temperatures of the
  // frame header come from the camera's temperature parameter.
  static const uint16_t* capture_distance(vxtof_dev_t* dev, const vcam::CameraRef& cam,
                                          std::vector<uint16_t>& samples) {
    std::vector<uint8_t> buffer(kFrameBytes);
    vxtof_frame_info_t info{};
    if (vxtof_cap_start(dev) != 1) return nullptr;
    int32_t n = vxtof_cap_get_frames(dev, 1, buffer.data(), kFrameBytes, &info);
    vxtof_cap_stop(dev);
    if (n != 1) return nullptr;
    std::vector<uint8_t> temps = cam.parameter(15);
    temps.resize(4, 0);
    const uint16_t header[2] = {static_cast<uint16_t>(temps[0] | (temps[1] << 8)),
                                static_cast<uint16_t>(config_ib_temp())};
    temperatureSetTemperatureByFrameHeader(header);
    samples.resize(kFrameBytes / 2);
    std::memcpy(samples.data(), buffer.data(), kFrameBytes);
    static vx_epc_raw_image_t image;
    image = {};
    image.frame_info.frame_size = kFrameBytes;
    image.data = samples.data();
    pruSetImage(&image);
    uint16_t* out = nullptr;
    if (calculationDistanceSorted(&out) != 320 * 240) return nullptr;
    return out;
  }
  static int config_ib_temp() { return vcam::ModelParams{}.ib_t0; }

  struct Errors {
    double mean, median, p99;
    int codes;
  };
  // Differences to the expected phase per pixel, wrapped to half a period.
  template <typename Expected>
  static Errors compare(const uint16_t* out, Expected expected) {
    std::vector<double> errors;
    int codes = 0;
    for (int row = 0; row < 240; ++row) {
      for (int col = 0; col < 320; ++col) {
        const uint16_t v = out[row * 320 + col];
        if (v >= 65300) {
          ++codes;
          continue;
        }
        double e = v - expected(col, row);
        e = std::fmod(std::fmod(e, 30000) + 45000, 30000) - 15000;
        errors.push_back(e);
      }
    }
    Errors r{0, 0, 0, codes};
    if (errors.empty()) return r;
    std::vector<double> a(errors.size());
    std::transform(errors.begin(), errors.end(), a.begin(), [](double e) { return std::fabs(e); });
    std::sort(a.begin(), a.end());
    for (double e : errors) r.mean += e;
    r.mean /= static_cast<double>(errors.size());
    r.median = a[a.size() / 2];
    r.p99 = a[a.size() * 99 / 100];
    return r;
  }
};

TEST_F(EpcPipelineTest, StartUpProgramsTheChipAndAppliesTheDefaults) {
  auto cam = attach(flat_wall());
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(epc_adapter_init(dev), 1);
  EXPECT_EQ(g_vx_dev, dev);
  EXPECT_EQ(configGetWaferID(), 5);
  EXPECT_EQ(configGetChipID(), 17);
  EXPECT_EQ(configGetDeviceAddress(), 32);
  // 96 MHz system clock: index 1 is 12 MHz, written as divider code 1.
  EXPECT_EQ(configGetModulationFrequencies()[0], 24000);
  EXPECT_EQ(configGetModulationFrequency(), 12000);
  EXPECT_EQ(cam.sensor_register(0x85), 0x01);
  EXPECT_EQ(cam.sensor_register(0x8B), 0x02);
  EXPECT_EQ(cam.sensor_register(0xAE) & 0x01, 0x01);
  // The readout window 4..323 x 6..125.
  const uint8_t roi[6] = {0x00, 0x04, 0x01, 0x43, 0x06, 0x7D};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cam.sensor_register(0x96 + i), roi[i]) << i;
  EXPECT_EQ(cam.sensor_register(0x22) & 0x30, 0x30);  // ABS on
  EXPECT_EQ(pruGetNCols(), 320);
  EXPECT_EQ(pruGetNRowsPerHalf(), 120);
  EXPECT_EQ(adcOverflowIsEnabled(), 1);
  EXPECT_EQ(pruGetMinAmplitude(), 30);
  // Without calibration files the DRNU correction stays off and the default offset applies.
  EXPECT_EQ(configIsEnabledDRNU2Correction(), 0);
  EXPECT_EQ(calculationGetEnableDRNU(), 0);
  EXPECT_EQ(calibrationGetOffsetPhase(), -6600);

  epc_adapter_uninit();
  EXPECT_EQ(g_vx_dev, nullptr);
}

TEST_F(EpcPipelineTest, CapturedFrameReproducesTheScenePhase) {
  const vcam::CameraConfig config = flat_wall();
  auto cam = attach(config);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(epc_adapter_init(dev), 1);
  std::vector<uint16_t> samples;
  const uint16_t* out = capture_distance(dev, cam, samples);
  ASSERT_NE(out, nullptr) << log_text();

  // Without calibration: the phase the chip reveals for each pixel, turned by half a period and
  // moved by the default offset.
  const vcam::Scene scene(config.scene, config.chip, config.model);
  vcam::ReadoutSettings settings;
  settings.modulation_khz = 12000;
  settings.chip_temp = static_cast<int16_t>(temperatureGetTemperatureByFrameHeader());
  Errors e = compare(out, [&](int col, int row) {
    const vcam::GridPixel& px = scene.at(col, row);
    const double p = vcam::true_phase(config.model, 12000, px.distance_m);
    return vcam::revealed_phase(scene, px, p, settings) + 15000 - 6600;
  });
  EXPECT_LT(e.codes, 320 * 240 / 100) << "pixels without a distance";
  EXPECT_LT(std::fabs(e.mean), 20) << "median " << e.median << " p99 " << e.p99;
  EXPECT_LT(e.median, 40);
  EXPECT_LT(e.p99, 150);
}

// With the calibration that the rig measures for this chip (written where the start-up looks
// for it), DRNU mode 2 and the temperature correction take the chip's non-uniformity and drift
// out: the distances come back as the scene's true phase.
TEST_F(EpcPipelineTest, CalibratedFrameReturnsTheTruePhase) {
  const vcam::CameraConfig config = flat_wall();
  const vcam::Scene scene(config.scene, config.chip, config.model);
  const vcam::RigResult rig = vcam::simulate_rig(scene, 12000, 298.2, 30);
  configSetWaferID(config.chip.wafer);
  configSetChipID(config.chip.chip);
  char name[64];
  calibrationGetDistanceImagesName(name, 1);
  {
    FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(rig.images.data(), 2, rig.images.size(), f);
    std::fclose(f);
    calibrationGetParamName(name, 1);
    f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(&rig.offset_drnu, 4, 1, f);
    std::fwrite(&rig.temp_cal, 4, 1, f);
    std::fwrite(&rig.step_mm, 8, 1, f);
    std::fwrite(&rig.temp_cal_ib, 4, 1, f);
    std::fclose(f);
  }
  auto cam = attach(config);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(epc_adapter_init(dev), 1);
  ASSERT_EQ(calculationGetEnableDRNU(), 2);
  ASSERT_EQ(calculationGetEnableTemperature(), 1);
  std::vector<uint16_t> samples;
  const uint16_t* out = capture_distance(dev, cam, samples);
  ASSERT_NE(out, nullptr) << log_text();
  Errors e = compare(out, [&](int col, int row) {
    return vcam::true_phase(config.model, 12000, scene.at(col, row).distance_m);
  });
  EXPECT_LT(e.codes, 320 * 240 / 100) << "pixels without a distance";
  EXPECT_LT(std::fabs(e.mean), 25)
      << "mean " << e.mean << " median " << e.median << " p99 " << e.p99;
  EXPECT_LT(e.median, 40);
  EXPECT_LT(e.p99, 150);
}

// Stand-alone use: the adapter starts the library and opens the first camera itself, and closes
// it again on uninit; without a camera it fails and leaves nothing bound.
TEST_F(EpcPipelineTest, StandAloneBindingOpensAndClosesItsOwnCamera) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(epc_adapter_init(nullptr), 0);
  EXPECT_EQ(g_vx_dev, nullptr);
  EXPECT_FALSE(vxtof::adapter_owns_device());

  attach(flat_wall());
  ASSERT_EQ(epc_adapter_init(nullptr), 1);
  ASSERT_NE(g_vx_dev, nullptr);
  EXPECT_TRUE(vxtof::adapter_owns_device());
  // A second stand-alone start closes the first camera before it opens one again.
  ASSERT_EQ(epc_adapter_init(nullptr), 1);
  EXPECT_TRUE(vxtof::adapter_owns_device());
  epc_adapter_uninit();
  EXPECT_EQ(g_vx_dev, nullptr);
  EXPECT_FALSE(vxtof::adapter_owns_device());
  testing::internal::GetCapturedStdout();  // the stand-alone start turns the console on
  EXPECT_EQ(count_logged("[release_owned_device] close dev..\n", "DBG"), 2) << log_text();
  EXPECT_TRUE(logged("[release_owned_device] uninit done..\n", "DBG"));
}

}  // namespace
