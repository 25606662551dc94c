// Point clouds from distance images with caller lens parameters: which pixels give points, the
// point of a pixel, the array limits, the fourth value and the device-free variant.
#include "output/pcl.h"

#include <gtest/gtest.h>
#include <vxtof/vxtof.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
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

// The image loop against the per-point computation, bit for bit, over random lenses, sizes,
// scales and distances (tiny, subnormal, near the limits), lenses of zero or non-finite
// parameters included, for both point layouts, with the lens changing between images and coming
// back.
TEST_F(PclTest, ImageLoopGivesThePointsOfThePerPointComputation) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(20261219);
  auto uniform = [&](double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
  };
  const vxtof::PclLens odd[] = {{0, 0, 0, 0, 1},
                                {160, 120, 0, 300, 1},
                                {inf, 0, 300, 300, 1},
                                {0, nan, 300, 300, 1},
                                {1, 1, 1e-30f, 1e30f, 1},
                                {160, 120, 300, 300, -2},
                                {160, 120, 300, 300, 1e38f}};
  std::vector<vxtof::PclLens> lenses(std::begin(odd), std::end(odd));
  for (int i = 0; i < 40; ++i) {
    lenses.push_back({uniform(-50, 450), uniform(-50, 350), uniform(0.5, 3000), uniform(0.5, 3000),
                      i % 4 ? 1.0f : uniform(-3, 3)});
  }
  lenses.push_back(lenses[10]);  // a lens met before, after others
  for (size_t li = 0; li < lenses.size(); ++li) {
    const vxtof::PclLens& l = lenses[li];
    const uint32_t w = 1 + rng() % 330, h = 1 + rng() % 250;
    std::vector<float> img(size_t{w} * h);
    for (float& d : img) {
      switch (rng() % 6) {
        case 0:
          d = uniform(-1, 70);
          break;  // some invalid
        case 1:
          d = std::ldexp(uniform(1, 2), -static_cast<int>(rng() % 149));
          break;
        case 2:
          d = std::nextafter(60.0f, 0.0f);
          break;
        default:
          d = uniform(0, 60);
      }
    }
    for (uint32_t per : {3u, 4u}) {
      std::vector<float> want(per * img.size(), -9.0f), got(want.size(), -9.0f);
      uint32_t n = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const float d = img[size_t{y} * w + x];
          if (!(d > 0.0f && d < 60.0f)) continue;
          const float z = d * l.depth_scale;
          vxtof::pcl_point_reference(l, x, y, z, &want[size_t{per} * n]);
          if (per == 4) want[size_t{per} * n + 3] = z;
          ++n;
        }
      }
      ASSERT_EQ(vxtof::pcl_fill(got.data(), static_cast<uint32_t>(got.size()), img.data(), w, h, l,
                                per, false),
                n)
          << li;
      for (uint32_t i = 0; i < per * n; ++i) {
        // Bit for bit (NaN of a non-finite lens included).
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << "lens " << li << " value " << i << ": " << got[i] << " != " << want[i];
      }
    }
  }
}

// The double form of a coordinate gives its float only when every value within its error
// bound rounds to that float: values as near the middle between two floats as the error bound
// (where the double and the extended-precision forms may round apart) go to the per-point
// computation. The bound here is 4 units of the last place; offsets in those units.
TEST_F(PclTest, DoubleFormDefersNearTheMiddleBetweenTwoFloats) {
  const double mid = 1.0 + 0x1p-24;  // between 1 and the next float
  struct Case {
    double offset;
    bool taken;
    float value;
  } cases[] = {{0, false, 0},    {1, false, 0},
               {-1, false, 0},   {3, false, 0},
               {-3, false, 0},   {6, true, 1.0f + 0x1p-23f},
               {-6, true, 1.0f}, {1 << 20, true, 1.0f + 0x1p-23f}};
  for (const Case& c : cases) {
    const double v = mid + c.offset * 0x1p-52;
    float out = -1;
    EXPECT_EQ(vxtof::pcl_coordinate(1.0, v, 0.0, &out), c.taken) << c.offset;
    if (c.taken) {
      EXPECT_EQ(out, c.value) << c.offset;
    }
    // The same value as the difference of two terms: the bound grows with the terms.
    EXPECT_FALSE(vxtof::pcl_coordinate(1.0, v + 4.0, 4.0, &out) && !c.taken) << c.offset;
  }
  float out = -1;
  EXPECT_TRUE(vxtof::pcl_coordinate(2.0, 0.25, 0.0, &out));
  EXPECT_EQ(out, 0.5f);
  EXPECT_FALSE(vxtof::pcl_coordinate(std::nan(""), 0.25, 0.0, &out));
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
