// Tests of the lens undistortion: map values against the lens model worked out here, the map's
// use at full and at half resolution, and the failures of both calls.

#include "output/lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

// The EPC camera's default lens, for 640 x 480.
constexpr vx_calib_len_param_t kEpcLens = {324.00744, 220.10985, 638.66337, 638.51692,
                                           -0.27313,  0.14523,   -0.00099,  0.00032,
                                           0.0,       640,       480};

// New camera matrix (fx, cx, fy, cy) for kEpcLens, worked out separately in double precision
// from the outer box of the undistorted 9 x 9 grid.
constexpr double kEpcNewK[4] = {571.6245063442, 324.1645738477, 573.2978408491, 217.9143715532};

struct Position {
  long double u;
  long double v;
};

// Where the map pixel (j, i) lies in the distorted image: back through the new camera matrix to
// normalised coordinates, then forward through the radial and tangential model.
Position distorted_position(const vx_calib_len_param_t& lens, const double new_k[4], int j, int i) {
  long double x = (j - static_cast<long double>(new_k[1])) / new_k[0];
  long double y = (i - static_cast<long double>(new_k[3])) / new_k[2];
  long double r2 = x * x + y * y;
  long double radial = 1 + lens.k1 * r2 + lens.k2 * r2 * r2 + lens.k3 * r2 * r2 * r2;
  long double xd = x * radial + 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
  long double yd = y * radial + lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
  return {lens.cx + lens.fx * xd, lens.cy + lens.fy * yd};
}

// A map that is released when the test ends.
struct Map {
  vx_calib_len_map_t m{};
  ~Map() { vx_calib_len_uninit_map(&m); }
};

// Collects the library's error messages.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    vxtof::set_log_sink([this](unsigned level, const char*, const std::string& text) {
      if (level == VX_LOG_ERR) lines.push_back(text);
    });
  }
  ~LogCapture() { vxtof::set_log_sink({}); }
};

TEST(LensMap, EpcLensMatchesTheLensModelOverTheWholeMap) {
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &kEpcLens), 640 * 480);
  EXPECT_EQ(map.m.ready, 1);
  EXPECT_EQ(map.m.size, 640 * 480);
  EXPECT_EQ(map.m.width, 640);
  EXPECT_EQ(map.m.height, 480);
  EXPECT_EQ(std::vector<int>(map.m.roi, map.m.roi + 4), (std::vector<int>{13, 14, 614, 449}));

  double p[9];
  vxtof::lens_new_camera_matrix(kEpcLens, p);
  EXPECT_NEAR(p[0], kEpcNewK[0], 1e-4);
  EXPECT_NEAR(p[2], kEpcNewK[1], 1e-4);
  EXPECT_NEAR(p[4], kEpcNewK[2], 1e-4);
  EXPECT_NEAR(p[5], kEpcNewK[3], 1e-4);

  double worst = 0;
  for (int i = 0; i < 480; ++i) {
    for (int j = 0; j < 640; ++j) {
      Position want = distorted_position(kEpcLens, kEpcNewK, j, i);
      worst = std::fmax(worst, std::fabs(double(map.m.map_x[i * 640 + j] - want.u)));
      worst = std::fmax(worst, std::fabs(double(map.m.map_y[i * 640 + j] - want.v)));
    }
  }
  EXPECT_LT(worst, 1e-3);

  // A few entries computed separately from the same model.
  struct Spot {
    int j, i;
    double u, v;
  };
  const Spot spots[] = {{0, 0, -3.540856, 0.255402},        {639, 0, 643.465941, -0.528397},
                        {0, 479, 0.002004, 479.998370},     {639, 479, 639.933109, 480.865848},
                        {320, 240, 319.357097, 244.694686}, {100, 50, 87.820463, 43.558731},
                        {600, 40, 609.686557, 36.261417}};
  for (const Spot& s : spots) {
    EXPECT_NEAR(map.m.map_x[s.i * 640 + s.j], s.u, 1e-3) << s.j << "," << s.i;
    EXPECT_NEAR(map.m.map_y[s.i * 640 + s.j], s.v, 1e-3) << s.j << "," << s.i;
  }
}

// Without distortion the map only stretches the image so that the last pixel lands just outside.
class LensZeroDistortion : public ::testing::TestWithParam<vx_calib_len_param_t> {};

TEST_P(LensZeroDistortion, MapIsAPureScaling) {
  const vx_calib_len_param_t lens = GetParam();
  const int w = lens.width, h = lens.height;
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &lens), w * h);
  EXPECT_EQ(std::vector<int>(map.m.roi, map.m.roi + 4), (std::vector<int>{0, 0, w - 1, h - 1}));
  double worst = 0;
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      worst = std::fmax(worst, std::fabs(map.m.map_x[i * w + j] - double(j) * w / (w - 1)));
      worst = std::fmax(worst, std::fabs(map.m.map_y[i * w + j] - double(i) * h / (h - 1)));
    }
  }
  EXPECT_LT(worst, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, LensZeroDistortion,
    ::testing::Values(vx_calib_len_param_t{324.00744, 220.10985, 638.66337, 638.51692, 0, 0, 0, 0,
                                           0, 640, 480},
                      vx_calib_len_param_t{10.0, 90.0, 200.0, 80.0, 0, 0, 0, 0, 0, 320, 240},
                      vx_calib_len_param_t{3.5, 2.5, 5.0, 5.0, 0, 0, 0, 0, 0, 8, 6}));

TEST(LensUndistort, SameSizeWithoutDistortionStretchesAndFillsTheLastColumnAndRow) {
  // w - 1 and h - 1 odd keep every scaled position away from a rounding tie.
  const vx_calib_len_param_t lens = {3.5, 2.5, 5.0, 5.0, 0, 0, 0, 0, 0, 8, 6};
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &lens), 48);
  std::vector<float> src(48), dst(48, -1.0f);
  for (int k = 0; k < 48; ++k) src[k] = 100.0f + k;
  ASSERT_EQ(vx_calib_len_undistort(&map.m, dst.data(), 48, src.data(), 8, 6, -7.0f), 1);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      int sx = int(x * 8.0 / 7.0 + 0.5), sy = int(y * 6.0 / 5.0 + 0.5);
      float want = (x == 7 || y == 5) ? -7.0f : src[sy * 8 + sx];
      EXPECT_EQ(dst[y * 8 + x], want) << x << "," << y;
    }
  }
}

TEST(LensUndistort, HalfSizeImageReadsTheMapAtEvenRowsAndColumns) {
  // An 8 x 6 map by hand: even entries point at distinct image pixels (in map coordinates, so
  // halved on use), odd ones are poison that would show up in the output.
  std::vector<float> mx(48, NAN), my(48, NAN);
  for (int i = 0; i < 6; i += 2) {
    for (int j = 0; j < 8; j += 2) {
      int x = j / 2, y = i / 2;
      mx[i * 8 + j] = 2.0f * float((x + 1) % 4) + 0.6f;  // 0.3 rounds down after halving
      my[i * 8 + j] = 2.0f * float((y + 2) % 3) - 0.8f;  // -0.4 rounds up to the same row
    }
  }
  mx[2 * 8 + 6] = 2.0f * 4;  // pixel (3, 1): one column past the image
  my[4 * 8 + 0] = -2.2f;     // pixel (0, 2): -1.1 + 0.5 truncates to -0, still row 0
  mx[2 * 8 + 2] = 1e30f;     // pixel (1, 1): far beyond any int
  my[0 * 8 + 4] = -1e30f;    // pixel (2, 0)
  my[4 * 8 + 6] = NAN;       // pixel (3, 2)
  vx_calib_len_map_t map{mx.data(), my.data(), 48, 8, 6, {0, 0, 0, 0}, 1};

  std::vector<float> src(12), dst(12, -1.0f);
  for (int k = 0; k < 12; ++k) src[k] = 10.0f + k;
  ASSERT_EQ(vx_calib_len_undistort(&map, dst.data(), 12, src.data(), 4, 3, 99.0f), 1);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      float want = src[((y + 2) % 3) * 4 + (x + 1) % 4];
      if ((x == 3 && y == 1) || (x == 1 && y == 1) || (x == 2 && y == 0) || (x == 3 && y == 2)) {
        want = 99.0f;
      }
      if (x == 0 && y == 2) want = src[0 * 4 + 1];
      EXPECT_EQ(dst[y * 4 + x], want) << x << "," << y;
    }
  }
}

TEST(LensUndistort, EpcMapAppliedToHalfResolutionImages) {
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &kEpcLens), 640 * 480);
  const int w = 320, h = 240;
  std::vector<float> src(w * h), dst(w * h, -1.0f);
  for (int k = 0; k < w * h; ++k) src[k] = 1000.0f + k;  // each value names its pixel
  ASSERT_EQ(vx_calib_len_undistort(&map.m, dst.data(), w * h, src.data(), w, h, 30.0f), 1);

  int checked = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Position at = distorted_position(kEpcLens, kEpcNewK, 2 * x, 2 * y);
      long double fx = at.u / 2 + 0.5L, fy = at.v / 2 + 0.5L;
      // Skip the few pixels whose source sits on a rounding edge within the map's tolerance.
      auto near_edge = [](long double v) { return std::fabs(v - std::round(v)) < 1e-3L; };
      if (near_edge(fx) || near_edge(fy)) continue;
      long double sx = std::trunc(fx), sy = std::trunc(fy);
      float want = (sx >= 0 && sx < w && sy >= 0 && sy < h) ? src[int(sy) * w + int(sx)] : 30.0f;
      ASSERT_EQ(dst[y * w + x], want) << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, w * h * 99 / 100);

  // The corners fall outside the image, the centre is pulled in from two rows lower.
  EXPECT_EQ(dst[0], 30.0f);
  EXPECT_EQ(dst[w * h - 1], 30.0f);
  EXPECT_EQ(dst[120 * w + 160], src[122 * w + 160]);
  EXPECT_EQ(dst[20 * w + 300], src[18 * w + 305]);
}

TEST(LensUndistort, RejectsSizesThatDoNotFitAndLeavesTheDestination) {
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &kEpcLens), 640 * 480);
  struct Case {
    int w, h, dst_len;
    const char* message;
  };
  const Case cases[] = {
      {300, 200, 640 * 480,
       "[vx_calib_len_undistort] Wrong parameter: calib_map: 640x480, src_img: 300x200\n"},
      {1280, 960, 1280 * 960,
       "[vx_calib_len_undistort] Wrong parameter: calib_map: 640x480, src_img: 1280x960\n"},
      {320, 240, 320 * 240 - 1,
       "[vx_calib_len_undistort] Wrong parameter: 320x240 > dst_len=76799\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::vector<float> src(size_t(c.w) * c.h, 1.0f), dst(c.dst_len, -1.0f);
    EXPECT_EQ(vx_calib_len_undistort(&map.m, dst.data(), c.dst_len, src.data(), c.w, c.h, 0.0f), 0);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.message});
    EXPECT_EQ(dst, std::vector<float>(c.dst_len, -1.0f)) << c.w << "x" << c.h;
  }
}

// The table of source pixels undistorts as the map does, bit for bit: lenses of strong and mild
// distortion (sources far outside the image included), every size the map divides, and a map
// entry of NaN. Sizes the map does not divide and maps that are not ready give no table.
TEST(LensUndistort, SourceTableUndistortsAsTheMap) {
  vx_calib_len_param_t strong = kEpcLens;
  strong.k1 = -0.9;
  strong.k3 = 0.4;
  vx_calib_len_param_t small = kEpcLens;
  small.width = 36;
  small.height = 24;
  small.cx = 17.3;
  small.cy = 12.1;
  small.fx = small.fy = 30;
  for (const vx_calib_len_param_t& lens : {kEpcLens, strong, small}) {
    Map map;
    ASSERT_GT(vx_calib_len_init_map(&map.m, &lens), 0);
    map.m.map_x[map.m.width + 1] = std::nanf("");
    for (int bx = 1; bx <= 4; ++bx) {
      for (int by = 1; by <= 4; ++by) {
        if (lens.width % bx || lens.height % by) continue;
        const int w = lens.width / bx, h = lens.height / by;
        std::vector<float> src(w * h), want(w * h), got(w * h, -1.0f);
        for (int k = 0; k < w * h; ++k) src[k] = 1000.0f + k;
        std::vector<int32_t> index(w * h);
        ASSERT_TRUE(vxtof::lens_source_index(&map.m, w, h, index.data())) << w << "x" << h;
        ASSERT_EQ(vx_calib_len_undistort(&map.m, want.data(), w * h, src.data(), w, h, 30.0f), 1);
        vxtof::lens_apply_index(index.data(), w * h, src.data(), got.data(), 30.0f);
        EXPECT_EQ(got, want) << w << "x" << h;
      }
    }
    std::vector<int32_t> index(lens.width * lens.height, 7);
    EXPECT_FALSE(vxtof::lens_source_index(&map.m, lens.width - 1, lens.height, index.data()));
    EXPECT_FALSE(vxtof::lens_source_index(&map.m, 0, lens.height, index.data()));
    vx_calib_len_uninit_map(&map.m);
    EXPECT_FALSE(vxtof::lens_source_index(&map.m, lens.width, lens.height, index.data()));
    EXPECT_EQ(index, std::vector<int32_t>(index.size(), 7));
  }
}

TEST(LensUndistort, EmptyImageSucceedsWithoutWriting) {
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &kEpcLens), 640 * 480);
  float dst[4] = {-1, -1, -1, -1}, src[4] = {};
  const int sizes[][2] = {{0, 240}, {320, 0}, {-320, -240}, {-1, 480}};
  for (const auto& s : sizes) {
    EXPECT_EQ(vx_calib_len_undistort(&map.m, dst, 4, src, s[0], s[1], 0.0f), 1);
  }
  for (float v : dst) EXPECT_EQ(v, -1.0f);
}

TEST(LensUndistort, MapThatIsNotReadyFails) {
  Map map;
  vx_calib_len_param_t bad = kEpcLens;
  bad.width = 0;
  EXPECT_EQ(vx_calib_len_init_map(&map.m, &bad), 0);
  LogCapture log;
  float dst[4] = {-1, -1, -1, -1}, src[4] = {};
  EXPECT_EQ(vx_calib_len_undistort(&map.m, dst, 4, src, 2, 2, 0.0f), 0);
  EXPECT_EQ(log.lines.size(), 1u);
  for (float v : dst) EXPECT_EQ(v, -1.0f);
}

TEST(LensMap, SizesThatCannotBeBuiltLeaveTheMapNotReady) {
  const int sizes[][2] = {{0, 480}, {640, 0}, {-640, 480}, {100000, 100000}};
  for (const auto& s : sizes) {
    vx_calib_len_param_t lens = kEpcLens;
    lens.width = s[0];
    lens.height = s[1];
    Map map;
    LogCapture log;
    EXPECT_EQ(vx_calib_len_init_map(&map.m, &lens), 0) << s[0] << "x" << s[1];
    EXPECT_EQ(map.m.ready, 0);
    EXPECT_EQ(map.m.map_x, nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

// Fails the n-th allocation (counting from 1), serves the others.
int g_fail_at = 0;
int g_calls = 0;
float* failing_alloc(size_t count) {
  if (++g_calls == g_fail_at) return nullptr;
  return static_cast<float*>(std::malloc(count * sizeof(float)));
}

TEST(LensMap, AllocationFailureLeavesTheMapNotReady) {
  for (int fail_at : {1, 2}) {
    g_fail_at = fail_at;
    g_calls = 0;
    Map map;
    LogCapture log;
    // The first array must not leak when the second fails (the leak checker watches).
    EXPECT_EQ(vxtof::lens_build_map(&map.m, &kEpcLens, failing_alloc), 0);
    EXPECT_EQ(map.m.ready, 0);
    EXPECT_EQ(map.m.map_x, nullptr);
    EXPECT_EQ(map.m.map_y, nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST(LensMap, UninitReleasesOnceAndAllowsARebuild) {
  Map map;
  ASSERT_EQ(vx_calib_len_init_map(&map.m, &kEpcLens), 640 * 480);
  vx_calib_len_uninit_map(&map.m);
  EXPECT_EQ(map.m.ready, 0);
  EXPECT_EQ(map.m.map_x, nullptr);
  vx_calib_len_uninit_map(&map.m);
  EXPECT_EQ(vx_calib_len_init_map(&map.m, &kEpcLens), 640 * 480);
  EXPECT_EQ(map.m.ready, 1);
}

}  // namespace
