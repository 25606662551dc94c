// Distances of the whole pipeline against the virtual camera's ground truth, with the camera's
// calibration package and without it (loose bounds; bench/accuracy gives the figures).
#include <cmath>
#include <filesystem>

#include "epc_driver_support.h"

namespace {

using epctest::EpcTest;
using epctest::kN;

class EpcAccuracyTest : public EpcTest {
 protected:
  using Error = DistanceError;

  // Mean of `frames` distance images of the boxes scene at 2 m, compared with the truth.
  Error measure(bool calibration, double noise, int frames) {
    vcam::CameraConfig c = quiet_camera(calibration, vcam::SceneKind::Boxes);
    c.scene.noise = noise;
    vcam::clear_bus();
    vcam::CameraRef cam = attach(c);
    vxtof_dev_t* dev = open_device();
    EXPECT_NE(dev, nullptr);
    if (!dev) return {};
    const Error e = distance_error(dev, cam.truth_distance(), frames);
    vxtof_dev_close(dev);
    return e;
  }
};

TEST_F(EpcAccuracyTest, CalibrationRemovesTheSystematicError) {
  const Error with = measure(true, 0.0, 2);
  EXPECT_GT(with.valid, 0.99);
  EXPECT_LT(std::fabs(with.bias_mm), 4.0);
  EXPECT_LT(with.rms_mm, 15.0);
  // Opened again without the calibration files, the camera reads long.
  for (const auto& f : std::filesystem::directory_iterator(data_dir())) std::filesystem::remove(f.path());
  const Error without = measure(false, 0.0, 2);
  EXPECT_GT(without.bias_mm, 30.0);
  EXPECT_GT(without.rms_mm, 3 * with.rms_mm);
}

TEST_F(EpcAccuracyTest, NoiseAveragesOutAroundTheTruth) {
  const Error e = measure(true, 1.0, 4);
  EXPECT_GT(e.valid, 0.99);
  EXPECT_LT(std::fabs(e.bias_mm), 5.0);
  EXPECT_LT(e.rms_mm, 60.0);
}

}  // namespace
