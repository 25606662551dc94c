// Point clouds from distance images with caller lens parameters: which pixels give points, the
// point of a pixel, the array limits, the fourth value and the device-free variant.
#include <gtest/gtest.h>
#include <vxtof/vxtof.h>

#include <cmath>
#include <limits>
#include <vector>

#include "output/cmap.h"

namespace {

constexpr vxtof_pcl_lens_t kLens = {162.00372f, 110.054925f, 319.331685f, 319.25846f, 1.0f};

class PclTest : public ::testing::Test {
 protected:
  void SetUp() override { vx_log_disable(); }
  vxtof_dev_t dev_{};  // the device calls need a record, not an open one, when lens is given
};

TEST_F(PclTest, OnlyDistancesBetweenZeroAndSixtyGivePoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float d;
    bool point;
  } cases[] = {{0.0f, false},  {60.0f, false},
               {59.9f, true},  {nan, false},
               {-1.0f, false}, {65.3f, false},
               {1e-6f, true},  {std::numeric_limits<float>::infinity(), false}};
  for (const Case& c : cases) {
    float pts[4] = {};
    EXPECT_EQ(vxtof_depth_to_pcl(pts, 3, &c.d, 1, 1, &kLens), c.point ? 1u : 0u) << c.d;
    EXPECT_EQ(vxtof_frame_get_pcl(&dev_, pts, 3, &c.d, 1, 1, 1, &kLens), c.point ? 1u : 0u) << c.d;
    EXPECT_EQ(vxtof_frame_get_pcl_xyzd(&dev_, pts, 4, &c.d, 1, 1, 1, 0, &kLens), c.point ? 1u : 0u)
        << c.d;
  }
}

TEST_F(PclTest, PointOfAPixelFollowsItsRay) {
  // At the principal point the ray is the optical axis.
  const vxtof_pcl_lens_t centred = {0.0f, 0.0f, 319.331685f, 319.25846f, 1.0f};
  const float d = 1.0f;
  float p[3] = {-1, -1, -1};
  ASSERT_EQ(vxtof_depth_to_pcl(p, 3, &d, 1, 1, &centred), 1u);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_NEAR(p[2], 1.0 - 20e-6 * 319.331685, 1e-6);
  EXPECT_NEAR(p[2], 0.993613, 1e-6);

  // Off axis, by the formula with the square roots in single precision.
  const int w = 3, h = 2;
  std::vector<float> img(w * h, 2.0f), pts(3 * w * h);
  const vxtof_pcl_lens_t lens = {1.0f, 0.5f, 2.0f, 2.0f, 1.0f};
  ASSERT_EQ(vxtof_depth_to_pcl(pts.data(), pts.size(), img.data(), h, w, &lens), 6u);
  // Pixel (0, 0): dx = -1, dy = -0.5.
  const float rx = std::sqrt(4.0f + 1.0f), ry = std::sqrt(4.0f + 0.25f);
  EXPECT_NEAR(pts[0], 2.0 * -1 / rx + 20e-6, 1e-6);
  EXPECT_NEAR(pts[1], 2.0 * -0.5 / ry + 10e-6, 1e-6);
  EXPECT_NEAR(pts[2], 2.0 * 2 / rx - 40e-6, 1e-6);
  // Row-major: pixel (2, 1) is the last point, to the right and below.
  EXPECT_GT(pts[15], 0.0f);
  EXPECT_GT(pts[16], 0.0f);

  // depth_scale scales every distance in the device calls and is ignored by depth_to_pcl.
  const vxtof_pcl_lens_t scaled = {0.0f, 0.0f, 319.331685f, 319.25846f, 2.0f};
  ASSERT_EQ(vxtof_frame_get_pcl(&dev_, p, 3, &d, 1, 1, 1, &scaled), 1u);
  EXPECT_NEAR(p[2], 2.0 - 20e-6 * 319.331685, 1e-6);
  ASSERT_EQ(vxtof_depth_to_pcl(p, 3, &d, 1, 1, &scaled), 1u);
  EXPECT_NEAR(p[2], 0.993613, 1e-6);
}

TEST_F(PclTest, PointsStopWhenTheArrayIsFull) {
  const std::vector<float> img(16, 1.0f);
  struct Case {
    uint32_t len;
    uint32_t xyz, xyzd;
  } cases[] = {{8, 2, 2}, {9, 3, 2}, {7, 2, 1}, {2, 0, 0}, {0, 0, 0}, {100, 16, 16}};
  for (const Case& c : cases) {
    std::vector<float> pts(c.len + 1, -7.0f);
    EXPECT_EQ(vxtof_frame_get_pcl(&dev_, pts.data(), c.len, img.data(), 16, 4, 4, &kLens), c.xyz)
        << c.len;
    EXPECT_EQ(pts[c.len], -7.0f) << c.len;  // nothing past the array
    EXPECT_EQ(vxtof_depth_to_pcl(pts.data(), c.len, img.data(), 4, 4, &kLens), c.xyz) << c.len;
    EXPECT_EQ(vxtof_frame_get_pcl_xyzd(&dev_, pts.data(), c.len, img.data(), 16, 4, 4, 0, &kLens),
              c.xyzd)
        << c.len;
    EXPECT_EQ(pts[c.len], -7.0f) << c.len;
  }
  // Invalid pixels take no room.
  std::vector<float> sparse(16, 0.0f);
  sparse[5] = sparse[11] = 1.5f;
  std::vector<float> pts(6);
  EXPECT_EQ(vxtof_frame_get_pcl(&dev_, pts.data(), 6, sparse.data(), 16, 4, 4, &kLens), 2u);
}

TEST_F(PclTest, FourthValueIsTheDistanceOrItsColour) {
  vxtof_init(nullptr);
  vx_log_disable();
  vx_cmap_set_range(vxtof::shared_cmap(), 0, 5000);
  const float d[2] = {1.234f, 4.0f};
  float pts[8] = {};
  ASSERT_EQ(vxtof_frame_get_pcl_xyzd(&dev_, pts, 8, d, 2, 2, 1, 0, &kLens), 2u);
  EXPECT_EQ(pts[3], 1.234f);
  EXPECT_EQ(pts[7], 4.0f);
  ASSERT_EQ(vxtof_frame_get_pcl_xyzd(&dev_, pts, 8, d, 2, 2, 1, 1, &kLens), 2u);
  EXPECT_EQ(pts[3], static_cast<float>(vx_cmap_get_color(vxtof::shared_cmap(), 1234)));
  EXPECT_EQ(pts[7], static_cast<float>(vx_cmap_get_color(vxtof::shared_cmap(), 4000)));
  EXPECT_NE(pts[3], pts[7]);
  vxtof_uninit();
}

TEST_F(PclTest, MissingArgumentsGiveNoPoints) {
  const float d = 1.0f;
  float p[3];
  EXPECT_EQ(vxtof_frame_get_pcl(nullptr, p, 3, &d, 1, 1, 1, &kLens), 0u);
  EXPECT_EQ(vxtof_frame_get_pcl_xyzd(nullptr, p, 4, &d, 1, 1, 1, 0, &kLens), 0u);
  EXPECT_EQ(vxtof_depth_to_pcl(p, 3, &d, 1, 1, nullptr), 0u);
  EXPECT_EQ(vxtof_depth_to_pcl(nullptr, 3, &d, 1, 1, &kLens), 0u);
  EXPECT_EQ(vxtof_frame_get_pcl(&dev_, p, 3, nullptr, 1, 1, 1, &kLens), 0u);
  // No lens and a record without a driver: no lens parameters to use.
  EXPECT_EQ(vxtof_frame_get_pcl(&dev_, p, 3, &d, 1, 1, 1, nullptr), 0u);
}

}  // namespace
