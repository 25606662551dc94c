// Colour map: the table, value ranges, colour and gray lookups, and colouring float images.
#include "output/cmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Gives each test its own map of 30000 entries, freshly initialised, so a range set by one test
// does not reach another.
class CmapTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test indexes a missing
  // table.
  void SetUp() override { ASSERT_NE(nullptr, vx_cmap_init(&map_, 30000)); }
  void TearDown() override { vx_cmap_uninit(&map_); }
  vx_cmap_t map_{};
};

TEST_F(CmapTest, TableRunsFromDarkBlueThroughCyanGreenYellowToDarkRed) {
  // Colours are 0xBBGGRR, with red in the low byte. Entry i stands for v = -0.25 + i / 30000, so
  // entry 26250 is -0.25 + 0.875 = 0.625.
  const std::pair<int, uint32_t> cases[] = {{0, 0x7F0000},       // dark blue
                                            {3750, 0xFF0000},    // v = -0.125: full blue
                                            {11250, 0xFFFF00},   // v = 0.125: cyan
                                            {15000, 0x7FFF7F},   // v = 0.25: the middle, green
                                            {18750, 0x00FFFF},   // v = 0.375: yellow
                                            {26250, 0x0055FF},   // v = 0.625: orange
                                            {29999, 0x0000BF}};  // dark red
  for (const auto& [i, colour] : cases) EXPECT_EQ(colour, map_.table[i]) << "entry " << i;
  EXPECT_EQ(30000, map_.count);
  // The state after init: a nominal range of 0 to 256 with both scales at zero until
  // vx_cmap_set_range is called.
  EXPECT_EQ(0, map_.min);
  EXPECT_EQ(256, map_.max);
  EXPECT_EQ(0.0f, map_.scale);
  EXPECT_EQ(0.0f, map_.gray_scale);
  // The top byte stays clear in the whole table. ASSERT ends the loop at the first bad entry
  // instead of reporting thousands.
  for (int i = 0; i < map_.count; ++i) ASSERT_EQ(0u, map_.table[i] >> 24) << "entry " << i;
}

TEST(CmapInitTest, EmptyOrNegativeSizeGivesAMapThatColoursBlack) {
  // A refused size returns null, yet the same map must still accept a range, a lookup and an
  // uninit; the lookup gives black rather than reading a table.
  for (int32_t n : {0, -5}) {
    vx_cmap_t map{};
    EXPECT_EQ(nullptr, vx_cmap_init(&map, n));
    vx_cmap_set_range(&map, 0, 100);
    EXPECT_EQ(0u, vx_cmap_get_color(&map, 50));
    vx_cmap_uninit(&map);
  }
  EXPECT_EQ(nullptr, vx_cmap_init(nullptr, 10));
}

TEST_F(CmapTest, SetRangeOrdersTheEndsAndScales) {
  struct Case {
    int32_t a, b;
    int32_t min, max;
    float scale, gray_scale;
  };
  // scale is table entries per unit and gray_scale gray steps per unit. For -100..200 the width is
  // 300, giving 30000 / 300 = 100 and 255 / 300 = 0.85. Swapped ends are put in order first.
  const Case cases[] = {{0, 7500, 0, 7500, 4.0f, static_cast<float>(255.0 / 7500)},
                        {7500, 0, 0, 7500, 4.0f, static_cast<float>(255.0 / 7500)},
                        {-100, 200, -100, 200, 100.0f, 0.85f},
                        {2000, 2000, -100, 200, 30000.0f, 255.0f}};  // keeps the previous ends
  // The rows share one map and their order matters: the last one has equal ends, so it must keep
  // the -100..200 of the row before while its scales are computed for a width of 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ".." << c.b);
    vx_cmap_set_range(&map_, c.a, c.b);
    EXPECT_EQ(c.min, map_.min);
    EXPECT_EQ(c.max, map_.max);
    EXPECT_FLOAT_EQ(c.scale, map_.scale);
    EXPECT_FLOAT_EQ(c.gray_scale, map_.gray_scale);
  }
  // Ends far apart do not overflow the difference.
  vx_cmap_set_range(&map_, std::numeric_limits<int32_t>::max(),
                    std::numeric_limits<int32_t>::min());
  // The difference of these ends is 4294967295, which does not fit in int32_t; a wrapped result
  // would be -1 and make the scale negative.
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), map_.min);
  EXPECT_GT(map_.scale, 0.0f);
}

TEST_F(CmapTest, ColourOfAValue) {
  vx_cmap_set_range(&map_, 0, 7500);
  // The table is read backwards, as 30000 - (v - min) * scale with scale 4: 3750 gives 30000 -
  // 15000 = 15000. The near end gives 30000, one past the table, and is limited to 29999.
  const std::pair<int32_t, uint32_t> cases[] = {{7500, map_.table[0]},      // far end: first entry
                                                {0, map_.table[29999]},     // near end: last entry
                                                {3750, map_.table[15000]},  // middle
                                                {8000, 0},                  // beyond the range
                                                {-1, 0},
                                                {65300, 0},
                                                {65400, 0x8000FF},
                                                {65500, 0xFF0EA9},
                                                {65450, 0}};
  for (const auto& [v, colour] : cases) EXPECT_EQ(colour, vx_cmap_get_color(&map_, v)) << v;

  // The codes keep their colours even inside a range that covers them.
  vx_cmap_set_range(&map_, 0, 70000);
  // By its position 65300 would land near entry 2014, which is not black, so the result 0 shows
  // that the codes are tested before the range.
  EXPECT_EQ(0u, vx_cmap_get_color(&map_, 65300));
  EXPECT_EQ(0x8000FFu, vx_cmap_get_color(&map_, 65400));
}

TEST_F(CmapTest, WithoutARangeEveryValueGetsTheLastEntry) {
  // With a zero scale the distance from min has no effect, so each value in the initial range 0 to
  // 256, both ends included, gives the same entry.
  for (int32_t v : {0, 128, 256}) EXPECT_EQ(map_.table[29999], vx_cmap_get_color(&map_, v));
  // The bounds still apply without a set range: 257 is past the initial max and is black.
  EXPECT_EQ(0u, vx_cmap_get_color(&map_, 257));
}

TEST_F(CmapTest, GrayOfAValue) {
  vx_cmap_set_range(&map_, 100, 355);  // one gray step per value
  // The range is 255 wide, so the scale is 1: 200 is 100 steps above min, and 100 is 0x64 in each
  // of the three bytes. Unlike colours, values outside are limited to black or white, so 356 is
  // white.
  const std::pair<int32_t, uint32_t> cases[] = {
      {100, 0x000000},   {200, 0x646464},   {355, 0xFFFFFF},  {356, 0xFFFFFF}, {99, 0x000000},
      {65400, 0x8000FF}, {65500, 0xFF0EA9}, {65300, 0xFFFFFF}};  // 65300 is an ordinary value
  for (const auto& [v, gray] : cases) EXPECT_EQ(gray, vx_cmap_get_gray(&map_, v)) << v;
}

// vxtof_cmap_float works on the shared map.
class CmapFloatTest : public ::testing::Test {
 protected:
  // The shared map is global to the process. Setting it up and releasing it around each test keeps
  // a range from leaking into the next one.
  void SetUp() override {
    ASSERT_NE(nullptr, vx_cmap_init(vxtof::shared_cmap(), vxtof::kSharedCmapEntries));
  }
  void TearDown() override { vx_cmap_uninit(vxtof::shared_cmap()); }
  // Reads the table directly, so it is valid only while the shared map is initialised.
  static uint32_t entry(int i) { return vxtof::shared_cmap()->table[i]; }
};

TEST_F(CmapFloatTest, PixelFormatsLayTheColourOut) {
  struct Case {
    int fmt;
    std::vector<uint8_t> bytes;
  };
  // The source 65.4 is scaled by 1000 to the code 65400, colour 0x8000FF: red 255, green 0, blue
  // 128. Three different channels make a swapped order visible. RGB32 adds a zero byte.
  const Case cases[] = {{VXTOF_CMAP_RGB, {255, 0, 128}},
                        {VXTOF_CMAP_RGB32, {255, 0, 128, 0}},
                        {VXTOF_CMAP_BGR, {128, 0, 255}}};
  const float src[] = {65.4f};
  for (const Case& c : cases) {
    // The buffer is larger than one pixel in each format, so the 0xEE after the pixel shows
    // whether too much was written.
    std::vector<uint8_t> dst(8, 0xEE);
    EXPECT_EQ(1u, vxtof_cmap_float(dst.data(), dst.size(), src, 1, c.fmt, 0.0f, 7.5f));
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(dst.begin(), dst.begin() + c.bytes.size()));
    EXPECT_EQ(0xEE, dst[c.bytes.size()]) << "format " << c.fmt;
  }
}

TEST_F(CmapFloatTest, DistancesGetTheirColours) {
  // Covers both ends, the middle, values outside on either side, two codes, and NaN and the
  // infinities, which must become black instead of being converted to an integer.
  const float src[] = {7.5f, 0.0f, 3.75f, 8.0f, -0.5f, 65.3f, 65.5f, NAN, INFINITY, -INFINITY};
  const uint32_t expected[] = {entry(0), entry(29999), entry(15000), 0, 0, 0, 0xFF0EA9, 0, 0, 0};
  constexpr size_t n = sizeof src / sizeof src[0];
  // The ends may come in either order, and both must give the same picture.
  for (auto [lo, hi] : {std::pair{0.0f, 7.5f}, std::pair{7.5f, 0.0f}}) {
    uint8_t dst[4 * n];
    ASSERT_EQ(n, vxtof_cmap_float(dst, sizeof dst, src, n, VXTOF_CMAP_RGB32, lo, hi));
    for (size_t i = 0; i < n; ++i) {
      uint32_t c;
      // Copies the four bytes into an integer without an alignment problem; on a little-endian
      // host red becomes the low byte, as in the table.
      std::memcpy(&c, dst + 4 * i, 4);
      EXPECT_EQ(expected[i], c) << "pixel " << i << " range " << lo << ".." << hi;
    }
  }
  // The range stays set for later point-cloud colours.
  EXPECT_EQ(0, vxtof::shared_cmap()->min);
  EXPECT_EQ(7500, vxtof::shared_cmap()->max);
}

TEST_F(CmapFloatTest, PixelCountIsBoundedBySourceAndDestination) {
  const float src[8] = {};
  uint8_t dst[32];
  struct Case {
    uint32_t size, n;
    int fmt;
    uint32_t pixels;
  };
  // The count is the smaller of n and size divided by the pixel size, rounded down: 10 bytes hold
  // three 3-byte or two 4-byte pixels, and 32 bytes would hold eight RGB32 pixels but the source
  // has five.
  const Case cases[] = {{10, 8, VXTOF_CMAP_RGB, 3}, {10, 8, VXTOF_CMAP_RGB32, 2},
                        {10, 8, VXTOF_CMAP_BGR, 3}, {32, 5, VXTOF_CMAP_RGB32, 5},
                        {2, 8, VXTOF_CMAP_RGB, 0},  {32, 0, VXTOF_CMAP_RGB, 0}};
  for (const Case& c : cases) {
    std::memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(c.pixels, vxtof_cmap_float(dst, c.size, src, c.n, c.fmt, 0.0f, 7.5f));
    // The first byte after the last whole pixel must be untouched, also where the buffer has a
    // remainder, as byte 9 of 10 has with RGB.
    EXPECT_EQ(0xEE, dst[c.pixels * (c.fmt == VXTOF_CMAP_RGB32 ? 4 : 3)]);
  }
}

TEST_F(CmapFloatTest, UnknownFormatOrNoMapWritesNothing) {
  const float src[] = {1.0f};
  uint8_t dst[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  for (int fmt : {3, -1}) EXPECT_EQ(0u, vxtof_cmap_float(dst, 4, src, 1, fmt, 0.0f, 7.5f));
  EXPECT_EQ(0u, vxtof_cmap_float(nullptr, 4, src, 1, VXTOF_CMAP_RGB, 0.0f, 7.5f));
  // TearDown releases the shared map again, so vx_cmap_uninit has to accept a map that is already
  // released.
  vx_cmap_uninit(vxtof::shared_cmap());
  EXPECT_EQ(0u, vxtof_cmap_float(dst, 4, src, 1, VXTOF_CMAP_RGB, 0.0f, 7.5f));
  // One check at the end covers the unknown formats and the missing map together, since no call
  // before it may have written to dst.
  for (uint8_t b : dst) EXPECT_EQ(0xEE, b);
}

}  // namespace
