// Driver registry: the choice of row by product text, the TI stub's operations and the exported
// tables.
#include <gtest/gtest.h>
#include <vxtof/driver.h>
#include <vxtof/epc_driver.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies at most the size of the field. The device starts zeroed, so a shorter text ends in a zero
// byte, but one that fills the field has no terminator.
vxtof_dev_t device_with_product(const std::string& product) {
  vxtof_dev_t dev{};
  std::memcpy(dev.product, product.data(), std::min(product.size(), sizeof dev.product));
  return dev;
}

struct ProductCase {
  const char* product;
  const char* code;  // expected row code, or nullptr for no driver
};

class DriverFindTest : public ::testing::TestWithParam<ProductCase> {};

// Looks up a device that has nothing but its product text and compares the code of the row found;
// a null code in the case means that no row may match.
TEST_P(DriverFindTest, SecondFieldSelectsRow) {
  vxtof_dev_t dev = device_with_product(GetParam().product);
  vxtof_driver_t* row = vxtof_drv_find(&dev);
  if (!GetParam().code) {
    EXPECT_EQ(row, nullptr);
    // There is no row to look into, so the checks below must not run.
    return;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->code, GetParam().code);
}

// The second dash-separated field must match a code exactly, including case and spaces, and must
// be closed by another dash: "A-E1" finds nothing, while "A-E1-B-trailing-text" does. The first
// field must have 1 to 16 characters.
INSTANTIATE_TEST_SUITE_P(
    Products, DriverFindTest,
    ::testing::Values(ProductCase{"VXTOF-E1-320x240", "E1"}, ProductCase{"VXTOF-E2-320x240", "E2"},
                      ProductCase{"A-T0-B", "T0"}, ProductCase{"A-E1-B-trailing-text", "E1"},
                      ProductCase{"A-E3-B", nullptr}, ProductCase{"A-e1-B", nullptr},
                      ProductCase{"A-E1", nullptr}, ProductCase{"E1", nullptr},
                      ProductCase{"", nullptr}, ProductCase{"--E1-B", nullptr},
                      ProductCase{"A-E1 -B", nullptr},
                      ProductCase{"ABCDEFGHIJKLMNOPQ-E1-B", nullptr},  // 17-char first field
                      ProductCase{"ABCDEFGHIJKLMNOP-E1-B", "E1"}));    // 16 chars is fine

TEST(DriverRegistryTest, RowsAreDistinctAndNamed) {
  vxtof_dev_t ti = device_with_product("A-T0-B");
  vxtof_dev_t e1 = device_with_product("A-E1-B");
  vxtof_dev_t e2 = device_with_product("A-E2-B");
  vxtof_driver_t* rt = vxtof_drv_find(&ti);
  vxtof_driver_t* r1 = vxtof_drv_find(&e1);
  vxtof_driver_t* r2 = vxtof_drv_find(&e2);
  // A fatal check, since the lines below read through all three pointers.
  ASSERT_TRUE(rt && r1 && r2);
  EXPECT_STREQ(rt->name, "TI OP8241 chip driver");
  EXPECT_STREQ(r1->name, "EPC chip driver");
  EXPECT_STREQ(r2->name, "EPC chip driver");
  EXPECT_NE(r1, r2);  // own dev and priv per row
  // Both EPC rows share one operation table, so code reached through it can tell E1 from E2 only
  // by the row it is given.
  EXPECT_EQ(r1->ops, &g_vxtof_driver_op_epc);
  EXPECT_EQ(r2->ops, &g_vxtof_driver_op_epc);
  EXPECT_EQ(rt->ops, &g_vxtof_driver_op_ti);
}

TEST(DriverRegistryTest, ProductWithoutTerminatorIsReadSafely) {
  vxtof_dev_t dev{};
  // The field holds neither a dash nor a zero byte, so the search has to stop at the size of the
  // array and not rely on a terminator.
  std::memset(dev.product, 'A', sizeof dev.product);
  EXPECT_EQ(vxtof_drv_find(&dev), nullptr);
  EXPECT_EQ(vxtof_drv_find(nullptr), nullptr);
}

TEST(DriverRegistryTest, GetDrvNeedsSession) {
  // A zeroed device has no session, and the lookup must answer null for it just as for a null
  // device.
  vxtof_dev_t dev{};
  EXPECT_EQ(vxtof_dev_get_drv(&dev), nullptr);
  EXPECT_EQ(vxtof_dev_get_drv(nullptr), nullptr);
}

// The offset and FPN tables hold paths that already include the directory, whereas calib_file_name
// holds bare names.
TEST(DriverRegistryTest, ConstantTables) {
  EXPECT_STREQ(pathdir, "./calibration/");
  EXPECT_STREQ(pathOffset[1], "./calibration/PT02_W000_C000_offset_user_21.bin");
  EXPECT_STREQ(pathFPN[0], "./calibration/PT02_W000_C000_calibration_factory_21.bin");
  EXPECT_STREQ(calib_file_name[0], "calib.bin");
  EXPECT_STREQ(calib_file_name[1], "calib_usr.bin");
}

// Fetches the T0 row from the registry for each test. The row belongs to the registry, so the
// fixture frees nothing, and what a test stores in it may still be there for the next one.
class TiStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed for the lookup only; it is gone when SetUp returns, so a test that needs a bound
    // device passes its own to init.
    vxtof_dev_t probe = device_with_product("A-T0-B");
    row_ = vxtof_drv_find(&probe);
    ASSERT_NE(row_, nullptr);
  }
  vxtof_driver_t* row_ = nullptr;
  const vxtof_driver_op_t& ops() const { return *row_->ops; }
};

TEST_F(TiStubTest, SlotsAndFixedAnswers) {
  vxtof_dev_t dev{};
  // Success is 1 here, not 0, and the row keeps the pointer to the device, which therefore has to
  // outlive its use.
  EXPECT_EQ(ops().init(row_, &dev), 1);
  EXPECT_EQ(row_->dev, &dev);
  // These slots are empty, so a caller must test them for null before calling through the table.
  EXPECT_EQ(ops().lens_param_get, nullptr);
  EXPECT_EQ(ops().reserved2, nullptr);
  EXPECT_EQ(ops().filter_enable, nullptr);
  EXPECT_EQ(ops().filter_disable, nullptr);
  EXPECT_EQ(ops().reserved1(row_), 0);
  EXPECT_EQ(ops().reserved3(row_), 1);
  // The reload hands back its third argument, 7, unchanged.
  EXPECT_EQ(ops().config_reload(row_, nullptr, 7, 2), 7);
  EXPECT_EQ(ops().calib_load(row_, nullptr, 0, 2), 0);
  // Filled beforehand to show that the stub leaves the name buffer alone when it returns 0.
  char a[256] = "untouched", b[256] = "untouched";
  vxtof_calib_names_t names{a, b};
  EXPECT_EQ(ops().calib_names_get(row_, &names, 0), 0);
  EXPECT_STREQ(a, "untouched");
  // Called while dev still exists, because the row holds its address.
  ops().uninit(row_);
}

TEST_F(TiStubTest, FrameInfoFromHeader) {
  vx_frame_hdr_t hdr{};
  hdr.frame_len = 307200;
  hdr.frame_idx = 42;
  hdr.frame_format = 9;
  hdr.width = 1;  // the stub has its own fixed geometry
  hdr.height = 1;
  vxtof_frame_info_t info;
  // A non-zero pattern in each byte means that the zeros expected in the reserved fields must have
  // been written by the call.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(ops().frame_get_info(row_, &info, &hdr), 1);
  // Size, format and index are copied from the header; the geometry is not, so 1 x 1 in the header
  // still gives 320 x 240.
  EXPECT_EQ(info.frame_size, 307200u);
  EXPECT_EQ(info.frame_format, 9);
  EXPECT_EQ(info.frame_idx, 42);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 240u);
  EXPECT_EQ(info.bytes_per_pixel, 4);
  EXPECT_EQ(info.reserved, 0);
  EXPECT_EQ(info.reserved2, 0);
}

// Each pixel is two little-endian 16-bit words, the first for gray and the second for distance.
// The test decodes the same buffer once per kind and checks both against the values it packed.
TEST_F(TiStubTest, DecodeTakesTwelveBitsOfEachWord) {
  vxtof_frame_info_t info{};
  info.width = 320;
  info.height = 240;
  const uint32_t pixels = 320 * 240;
  std::vector<uint8_t> raw(4 * pixels);
  // With 76800 pixels each 12-bit value occurs. The second word counts down while the first counts
  // up, so mixing up the two words would be noticed.
  for (uint32_t p = 0; p < pixels; ++p) {
    const uint16_t w0 = static_cast<uint16_t>(0xF000 | (p % 4096));  // high bits are dropped
    const uint16_t w1 = static_cast<uint16_t>(0xA000 | (4095 - p % 4096));
    raw[4 * p] = static_cast<uint8_t>(w0);
    raw[4 * p + 1] = static_cast<uint8_t>(w0 >> 8);
    raw[4 * p + 2] = static_cast<uint8_t>(w1);
    raw[4 * p + 3] = static_cast<uint8_t>(w1 >> 8);
  }
  // No decoded value is negative, so a pixel that was skipped would still show -1.
  std::vector<float> gray(pixels, -1.f), dist(pixels, -1.f);
  // The destination size is given in bytes, as is the result: 76800 pixels of 4 bytes make 307200.
  EXPECT_EQ(ops().frame_decode(row_, gray.data(), pixels * 4, VXTOF_DECODE_GRAY, raw.data(),
                               static_cast<uint32_t>(raw.size()), &info),
            static_cast<int>(pixels * 4));
  EXPECT_EQ(ops().frame_decode(row_, dist.data(), pixels * 4, VXTOF_DECODE_DISTANCE, raw.data(),
                               static_cast<uint32_t>(raw.size()), &info),
            static_cast<int>(pixels * 4));
  for (uint32_t p = 0; p < pixels; ++p) {
    ASSERT_GE(gray[p], 0.f);
    ASSERT_LT(gray[p], 1.f);
    // Gray is the 12-bit value over 4096, so 2048 gives 0.5 and the largest, 4095, stays just
    // below 1.
    ASSERT_FLOAT_EQ(gray[p], static_cast<float>(p % 4096) / 4096.f);
    // Distance uses the same fraction times 3.122838; pixel 0 holds 4095 and gives about 3.1221.
    ASSERT_NEAR(dist[p], static_cast<float>(4095 - p % 4096) / 4096.f * 3.122838f, 1e-5);
  }
}

TEST_F(TiStubTest, DecodeStaysInsideBothBuffers) {
  vxtof_frame_info_t info{};
  info.width = 320;
  info.height = 240;
  // All bits are set, so each decoded pixel is 4095 / 4096 once the upper four bits are dropped.
  std::vector<uint8_t> raw(4 * 10 + 3, 0xFF);  // 10 whole pixels and a partial one
  std::vector<float> dst(16, -1.f);
  // Destination of 5 pixels: only 5 written.
  EXPECT_EQ(ops().frame_decode(row_, dst.data(), 5 * 4, VXTOF_DECODE_GRAY, raw.data(),
                               static_cast<uint32_t>(raw.size()), &info),
            320 * 240 * 4);
  // The result above is the size of the full frame even though five pixels were written, so a
  // caller cannot take it as the amount written. Checking both sides of the edge shows where the
  // writing stopped.
  EXPECT_FLOAT_EQ(dst[4], 4095.f / 4096.f);
  EXPECT_EQ(dst[5], -1.f);
  // Source of 10 whole pixels: the partial one is not read.
  EXPECT_EQ(ops().frame_decode(row_, dst.data(), 16 * 4, VXTOF_DECODE_GRAY, raw.data(),
                               static_cast<uint32_t>(raw.size()), &info),
            320 * 240 * 4);
  EXPECT_FLOAT_EQ(dst[9], 4095.f / 4096.f);
  // The destination has room for 16 pixels, so here the 43 source bytes set the limit: 43 / 4 = 10
  // whole pixels.
  EXPECT_EQ(dst[10], -1.f);
  // Another kind writes nothing.
  std::vector<float> untouched(4, -1.f);
  // Kind 3 is neither gray nor distance; the return value is ignored and just the buffer matters.
  ops().frame_decode(row_, untouched.data(), 16, 3, raw.data(), 16, &info);
  EXPECT_EQ(untouched[0], -1.f);
}

}  // namespace
