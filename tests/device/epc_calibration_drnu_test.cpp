// DRNU calibration against the virtual camera: the step length from the delay code and the
// temperature, the phase unwrapped across steps, the restart on a temperature drift, the skip of
// the measurement, and a calibration that, put into the camera as its package, measures about as
// well as the factory's.
#include <vxtof/epc_api.h>
#include <vxtof/epc_calibration.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "epc/calibration_drnu.h"
#include "epc_driver_support.h"
#include "vcam/render.h"
#include "vcam/sensor.h"

namespace {

namespace fs = std::filesystem;
using epctest::EpcTest;
using epctest::kN;

constexpr int kAddr = 32;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<uint8_t> temperatures(int16_t t) {
  std::vector<uint8_t> v;
  for (int i = 0; i < 4; ++i) {
    v.push_back(static_cast<uint8_t>(t));
    v.push_back(static_cast<uint8_t>(static_cast<uint16_t>(t) >> 8));
  }
  return v;
}

class EpcCalibrationDrnuTest : public EpcTest {
 protected:
  void TearDown() override {
    vxtof::set_log_sink(nullptr);
    EpcTest::TearDown();
  }

  // A noise-free flat wall whose chip stays at its calibration temperature, opened and bound;
  // the procedure measures `steps` steps of one frame each.
  vxtof_dev_t* open_camera(int steps, vcam::ModelParams model = {}, double distance_m = 1.0) {
    vcam::CameraConfig c = quiet_camera(false);
    c.scene.distance_m = distance_m;
    model.chip_t0 = model.chip_t1 = model.temp_cal;
    c.model = model;
    cam_ = attach(c);
    vxtof_dev_t* dev = open_device();
    if (dev) prepare(steps, 1);
    return dev;
  }
  static void prepare(int steps, int frames) {
    calibrateSetNumDistances(steps);
    apiSetDRNUAverage(frames);
    apiSetDRNUDelay(0);
  }

  vcam::CameraRef cam_;
};

TEST_F(EpcCalibrationDrnuTest, DelayCodeAndTemperatureGiveTheStepLength) {
  struct Case {
    uint8_t code;
    int16_t temp;
    const char* delay;
    const char* step;  // gStepCalMM, and the step length the tables are computed with
  } cases[] = {{0xFF, 270, "1.80", "270.0000"},
               {138, 270, "1.83", "274.5000"},
               {0xFF, 370, "1.80", "275.9000"}};
  ASSERT_NE(open_camera(3), nullptr);
  apiPrint(2);
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp);
    clear_log();
    uint8_t code = c.code;
    apiWriteRegister(0xE9, 1, &code, kAddr);
    cam_.set_parameter(15, temperatures(c.temp));
    EXPECT_EQ(calibrationDRNU(), 0);
    EXPECT_TRUE(logged(std::string("[calibrationDRNU] gDelayCal: ") + c.delay + " ", "INF"))
        << log_text();
    // The pass's mean temperature: 275.925 mm at 370 truncates to 2759 tenths.
    const std::string measured = c.temp == 370 ? "275.9250" : c.step;
    EXPECT_TRUE(logged("gStepCalMM= " + measured + "  stepLSB=")) << log_text();
    EXPECT_TRUE(logged(std::string("[calibrationDRNU_FromFile] gStepCalMM= ") + c.step));
    EXPECT_EQ(read_lines(data_file("mdl_ex_temperature_drnu_W005_C017_10.csv")),
              std::vector<std::string>(3, std::to_string(c.temp)));
    // The camera reports the chip sensors only: the illumination follows the chip.
    EXPECT_TRUE(logged("parameter 15 carries 4 temperatures", "DBG"));
    EXPECT_EQ(vxtof::drnu_ib_temp_cal(), c.temp);
  }
  // A camera that sends the illumination temperature as the fifth value: it is recorded.
  std::vector<uint8_t> five = temperatures(270);
  five.push_back(uint8_t(355 & 0xFF));
  five.push_back(uint8_t(355 >> 8));
  cam_.set_parameter(15, five);
  clear_log();
  EXPECT_EQ(calibrationDRNU(), 0);
  EXPECT_FALSE(logged("parameter 15 carries", "DBG"));
  EXPECT_EQ(vxtof::drnu_ib_temp_cal(), 355);
  EXPECT_EQ(read_lines(data_file("mdl_ex_temperature_drnu_W005_C017_10.csv")),
            std::vector<std::string>(3, "270"));
  testing::internal::GetCapturedStdout();
  // Afterwards the chip is back in its readout: no delay step, the DLL bypassed.
  EXPECT_EQ(cam_.sensor_register(0x73), 0);
  EXPECT_EQ(cam_.sensor_register(0xAE) & 0x07, calculationGetEnableDRNU() ? 4 : 1);
}

TEST_F(EpcCalibrationDrnuTest, PhaseIsUnwrappedAcrossSteps) {
  // The wall reads close to the end of the range, so the first delay step wraps it around.
  vcam::ModelParams m;
  m.system_phase = -12000;
  ASSERT_NE(open_camera(3, m), nullptr);
  cam_.set_parameter(15, temperatures(m.temp_cal));
  ASSERT_EQ(calibrationDRNU(), 0);
  const uint16_t* img = vxtof::drnu_images(calibrationGetActiveSlot());
  ASSERT_NE(img, nullptr);
  const double step =
      vcam::delay_step_ns(cam_.sensor_register(0xE9), m.temp_cal) * 4.5e6 * 12000 / m.c_div2;
  int near_end = 0, wrapped = 0, checked = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    if (img[i] >= 30000) continue;  // codes
    ++checked;
    near_end += img[i] > 29000;
    wrapped += img[kN + i] > 30000;
    EXPECT_NEAR(img[kN + i] - img[i], step, 60) << i;
    EXPECT_NEAR(img[2 * kN + i] - img[kN + i], step, 60) << i;
    if (HasFailure()) break;
  }
  EXPECT_GT(near_end, checked * 9 / 10);
  EXPECT_GT(wrapped, checked * 9 / 10);
}

TEST_F(EpcCalibrationDrnuTest, DriftBeyondTheLimitRestartsThePass) {
  ASSERT_NE(open_camera(8), nullptr);
  apiSetDRNUDiffTemp(0.7);
  cam_.set_parameter(15, temperatures(361));
  // The chip warms by 4 degrees while step 5 of the first pass is measured.
  std::vector<std::string> steps;
  vcam::CameraRef cam = cam_;
  vxtof::set_log_sink([&](unsigned, const char*, const std::string& text) {
    const std::string key = "[calibrationCreateDRNU_LUT] calibrationCreateDRNU_LUT: ";
    if (text.rfind(key, 0) != 0) return;
    steps.push_back(text.substr(key.size(), text.find(' ', key.size()) - key.size()));
    if (steps.size() == 6) cam.set_parameter(15, temperatures(401));
  });
  ASSERT_EQ(calibrationDRNU(), 0);
  vxtof::set_log_sink(nullptr);
  const std::vector<std::string> want = {"0", "1", "2", "3", "4", "5", "0",
                                         "1", "2", "3", "4", "5", "6", "7"};
  EXPECT_EQ(steps, want);
  // The calibration temperature comes from the repeated pass alone.
  EXPECT_EQ(read_lines(data_file("mdl_ex_temperature_drnu_W005_C017_10.csv")),
            std::vector<std::string>(8, "401"));
  EXPECT_EQ(vxtof::drnu_temp_cal(), 401);
  EXPECT_EQ(read_lines(data_file("mdl_ex_drnu_W005_C017_10.csv"))[1], "401");
}

TEST_F(EpcCalibrationDrnuTest, TemperatureLimitOf100DegreesSkipsTheMeasurement) {
  ASSERT_NE(open_camera(4), nullptr);
  std::vector<uint16_t> images(4 * kN);
  for (int l = 0; l < 4; ++l)
    for (uint32_t i = 0; i < kN; ++i) images[l * kN + i] = static_cast<uint16_t>(5000 + l * 668);
  vxtof::drnu_set_images(calibrationGetActiveSlot(), images.data(), 4);
  apiSetDRNUDiffTemp(100.0);
  cam_.clear_commands();
  ASSERT_EQ(calibrationDRNU(), 0);
  EXPECT_FALSE(logged("calibrationCreateDRNU_LUT: "));
  EXPECT_EQ(vxtof::drnu_offset(), 5000);
  EXPECT_EQ(read_lines(data_file("mdl_ex_drnu_W005_C017_10.csv"))[0], "5000");
  EXPECT_FALSE(fs::exists(data_file("mdl_ex_images_drnu_W005_C017_10.bin")));
  // The record carries the parameter block; no images were written to copy behind it.
  EXPECT_EQ(read_file(data_file("calib_and_param_017.bin")).size(), 20u);
}

// The whole procedure at the box distance of the calibration, the record put into the camera
// as its package, and the distances of the boxes scene against the truth, with the factory's
// calibration and with this one.
class EpcCalibrationAccuracyTest : public EpcCalibrationDrnuTest {
 protected:
  using Error = DistanceError;

  Error measure(vxtof_dev_t* dev, vcam::CameraRef cam) {
    vcam::SceneConfig s = cam_config_.scene;
    s.kind = vcam::SceneKind::Boxes;
    s.distance_m = 2.0;
    s.noise = 0;
    cam.set_scene(s);
    // What the stuck pixels read says nothing about the calibration.
    std::vector<bool> stuck(kN, false);
    for (const vcam::BadPixel& b : vcam::bad_pixel_list()) stuck[b.row * 320 + b.col] = true;
    return distance_error(dev, cam.truth_distance(), 2, &stuck);
  }

  vcam::CameraConfig cam_config_;
};

TEST_F(EpcCalibrationAccuracyTest, OwnCalibrationMeasuresAboutAsWellAsTheFactoryOne) {
  cam_config_ = quiet_camera(true, vcam::SceneKind::FlatWall);
  cam_config_.scene.bad_pixels = true;
  cam_config_.scene.noise = 0.5;
  // Bus time runs faster than real time here; the chip warms up as slowly as a real one does.
  cam_config_.model.chip_tau *= kTimeScale;
  cam_config_.model.ib_tau *= kTimeScale;
  // The first calibration image lies at the pipeline's box distance (708 phase units).
  const double range_m = cam_config_.model.c_div2 / 12e6;
  cam_config_.scene.distance_m = 708.0 / 30000 * range_m;

  // The factory calibration.
  vcam::CameraRef cam = attach(cam_config_);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  const Error factory = measure(dev, cam);
  vxtof_dev_close(dev);
  for (const auto& f : fs::directory_iterator(data_dir())) fs::remove_all(f.path());

  // This library's calibration of the same camera, with a short integration time at the near wall.
  vcam::clear_bus();
  cam = attach(cam_config_);
  dev = open_device();
  ASSERT_NE(dev, nullptr);
  prepare(30, 2);
  apiSetIntegrationTime3D(150, kAddr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(apiCalibrateDRNU(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logged("Find best step value : OK")) << log_text();
  vxtof_dev_close(dev);
  std::vector<uint8_t> record = read_file(data_file("calib_and_param_017.bin"));
  ASSERT_EQ(record.size(), 20u + 30u * kN * 2);
  for (const auto& f : fs::directory_iterator(data_dir())) fs::remove_all(f.path());

  vcam::FlashImage pkg;
  pkg.valid = true;
  pkg.version = 1;
  pkg.data = vcam::make_calib_package({{vcam::calib_record_name(17), record}});
  vcam::clear_bus();
  cam = attach(cam_config_);
  cam.set_flash(vcam::kCalibDataType, pkg);
  epctest::reset_model();
  dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(fs::exists(data_file("mdl_ex_images_drnu_W005_C017_10.bin")));
  const Error own = measure(dev, cam);
  std::printf(
      "factory: bias %.1f mm rms %.1f mm valid %.3f; own: bias %.1f mm rms %.1f mm "
      "valid %.3f\n",
      factory.bias_mm, factory.rms_mm, factory.valid, own.bias_mm, own.rms_mm, own.valid);
  EXPECT_GT(own.valid, 0.98);
  EXPECT_LT(own.rms_mm, 1.5 * factory.rms_mm);
}

// A camera whose stored calibration no longer fits (images 200 units high, a step 8 % short):
// a pass of the procedure corrects the very next decoded frame, without opening the camera again,
// and what is in force is what the procedure wrote.
TEST_F(EpcCalibrationAccuracyTest, NewCalibrationTakesEffectAtOnce) {
  cam_config_ = quiet_camera(true, vcam::SceneKind::FlatWall);
  cam_config_.model.chip_t0 = cam_config_.model.chip_t1 = cam_config_.model.temp_cal;
  cam_config_.model.ib_t0 = cam_config_.model.ib_t1 = cam_config_.model.ib_temp_cal;
  cam_config_.scene.distance_m = 708.0 / 30000 * cam_config_.model.c_div2 / 12e6;
  vcam::SceneConfig target = cam_config_.scene;
  const vcam::Scene chip(target, cam_config_.chip, cam_config_.model);
  const vcam::Sensor sensor(cam_config_.chip, target, cam_config_.model);
  const vcam::RigResult rig = vcam::simulate_rig(chip, 12000, sensor.calibration_step_mm(), 30);
  std::vector<uint8_t> record = vcam::drnu_param_block(rig.offset_drnu + 200, rig.temp_cal,
                                                       0.92 * rig.step_mm, rig.temp_cal_ib);
  for (uint16_t v : rig.images) {
    const uint16_t shifted = static_cast<uint16_t>(v + 200);
    record.push_back(static_cast<uint8_t>(shifted & 0xFF));
    record.push_back(static_cast<uint8_t>(shifted >> 8));
  }
  vcam::FlashImage pkg;
  pkg.valid = true;
  pkg.version = 1;
  pkg.data = vcam::make_calib_package({{vcam::calib_record_name(17), record}});
  vcam::CameraRef cam = attach(cam_config_);
  cam.set_flash(vcam::kCalibDataType, pkg);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(calculationGetEnableDRNU(), 2);
  const Error before = measure(dev, cam);
  EXPECT_GT(before.rms_mm, 50.0);

  cam.set_scene(cam_config_.scene);
  prepare(30, 1);
  // The pass runs with a short integration time; the camera's own comes back afterwards.
  vxtof_param_item_t integration{};
  integration.param_id = PARAM_INTEG_TIME;
  ASSERT_EQ(vxtof_param_batch_get(dev, &integration, 1), 1);
  apiSetIntegrationTime3D(150, kAddr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(apiCalibrateDRNU(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logged("Find best step value : OK")) << log_text();
  ASSERT_EQ(vxtof_param_batch_set(dev, &integration, 1), 1);

  // In force: the parameters and the images as written.
  const std::vector<uint8_t> param = read_file(data_file("mdl_ex_drnu_param_W005_C017_10.bin"));
  ASSERT_EQ(param.size(), 20u);
  int32_t offset, temp_cal, ib_temp_cal;
  double step_mm;
  std::memcpy(&offset, &param[0], 4);
  std::memcpy(&temp_cal, &param[4], 4);
  std::memcpy(&step_mm, &param[8], 8);
  std::memcpy(&ib_temp_cal, &param[16], 4);
  EXPECT_EQ(calibrationGetOffsetDRNU(), offset);
  EXPECT_EQ(calibrateGetTempCalib(), temp_cal);
  EXPECT_EQ(calibrateGetIbTempCalib(), ib_temp_cal);
  EXPECT_EQ(calibrateGetStepCalMM(), step_mm);
  EXPECT_NEAR(step_mm, rig.step_mm, 1.0);
  const std::vector<uint8_t> images = read_file(data_file("mdl_ex_images_drnu_W005_C017_10.bin"));
  ASSERT_EQ(images.size(), 30u * kN * 2);
  for (uint32_t i : {0u, kN / 2 + 160, 29 * kN + 321, 30 * kN - 1}) {
    EXPECT_EQ(calibrateGetDistImagePixel(i), images[2 * i] | images[2 * i + 1] << 8) << i;
  }
  // The tables follow the images: step 0 of a pixel is its image value less offsetDRNU.
  EXPECT_EQ(calibrateGetDRNULutPixel(0, 1, 2),
            (images[2 * (320 + 2)] | images[2 * (320 + 2) + 1] << 8) - offset);

  // The camera streams distance frames again, as before the pass.
  const Error after = measure(dev, cam);
  std::printf(
      "stored calibration: bias %.1f mm rms %.1f mm; after the pass: bias %.1f mm rms %.1f"
      " mm valid %.3f\n",
      before.bias_mm, before.rms_mm, after.bias_mm, after.rms_mm, after.valid);
  EXPECT_GT(after.valid, 0.98);
  EXPECT_LT(std::fabs(after.bias_mm), 5.0);
  EXPECT_LT(after.rms_mm, 10.0);
}

}  // namespace
