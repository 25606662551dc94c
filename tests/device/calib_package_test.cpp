// The calibration package against the virtual camera: the first open uploads and unpacks it,
// later opens skip it; damaged, hostile and multi-chip packages; the split of a record.
#include "drivers/calib_package.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "epc_driver_support.h"

namespace {

namespace fs = std::filesystem;
using epctest::EpcTest;

// One image is 153600 bytes, which is 600 * 256, so whole images add nothing to a record's size
// modulo 256 and the remainder is the parameter block.
constexpr size_t kImageBytes = 320 * 240 * 2;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Opening for output truncates an existing file, and the stream is flushed and closed on return,
// so the code under test can read the whole file at once.
void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A record: a 20-byte parameter block whose offset tells records apart, then `images` distance
// images filled with one value.
std::vector<uint8_t> record(int32_t offset, int images, uint16_t value) {
  std::vector<uint8_t> r = vcam::drnu_param_block(offset, 361, 100.0, 341);
  // The loop counts 16-bit values and stores each low byte first. Two images give 153600 values,
  // or 307200 bytes, so with the block the record has 307220 bytes and 307220 % 256 is 20.
  for (size_t i = 0; i < images * kImageBytes / 2; ++i) {
    r.push_back(static_cast<uint8_t>(value));
    r.push_back(static_cast<uint8_t>(value >> 8));
  }
  return r;
}

// The package is loaded inside open_device(), so what the camera holds must be set before that
// call. The result is then judged by the files left in the data folder, the log and the camera's
// state.
class CalibPackageTest : public EpcTest {
 protected:
  // A camera holding the given package in place of its own.
  vcam::CameraRef camera_with(const std::vector<uint8_t>& package) {
    vcam::CameraRef cam = attach(quiet_camera(true));
    vcam::FlashImage img;
    img.valid = true;
    img.version = 1;
    img.data = package;
    cam.set_flash(vcam::kCalibDataType, img);
    return cam;
  }
  // Where the library keeps a calibration file of the camera, and any file of its data folder.
  std::string name_of(vxtof_dev_t* dev, bool images) const {
    return data(images ? dev->calib_names[1].dist_img_name : dev->calib_names[1].param_name);
  }
  std::string data(const std::string& name) const { return data_file(name).string(); }
  // Directory iteration has no defined order, so the names are sorted to make the list comparable.
  std::vector<std::string> files_here() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CalibPackageTest, FirstOpenUnpacksTheRecordAndLaterOpensSkipTheUpload) {
  vcam::CameraRef cam = attach(quiet_camera(true));
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  const std::string images = name_of(dev, true), param = name_of(dev, false);
  EXPECT_EQ(fs::file_size(param), vcam::kDrnuParamSize);
  EXPECT_GT(fs::file_size(images), 0u);
  EXPECT_EQ(fs::file_size(images) % kImageBytes, 0u);
  // The downloaded package, the archive and the unpacked record are intermediate files. After a
  // successful load only what was split out of the record may remain.
  for (const char* gone : {"cablibration.bin", "tmp.zip", "calib_and_param_017.bin"}) {
    EXPECT_FALSE(fs::exists(data(gone))) << gone;
  }
  // Everything went to the data folder, nothing to the working directory.
  EXPECT_TRUE(fs::is_empty(work_dir()));
  EXPECT_TRUE(logged("[_calib_pk_parse] unzip " + data("tmp.zip") + " OK"));
  EXPECT_TRUE(
      logged("[on_extract_to_folder_entry] Extracted: " + data("calib_and_param_017.bin") + " ("));
  EXPECT_EQ(configIsEnabledDRNU2Correction(), 1);
  // The upload streams frames from the camera, so the open has to put the mode back to 0 and end
  // the capture before it returns.
  EXPECT_EQ(cam.mode(), 0);
  EXPECT_FALSE(cam.capturing());
  EXPECT_FALSE(logged("Load calibration data failed"));
  vxtof_dev_close(dev);

  // The frame count is taken after the first open, so an unchanged count proves that the second
  // open streamed nothing. The log is cleared as well, or the first open's "Extracted:" line would
  // still be found.
  const uint64_t sent = cam.frames_sent();
  clear_log();
  dev = open_device();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(cam.frames_sent(), sent);
  EXPECT_FALSE(logged("Extracted:"));
  EXPECT_EQ(configIsEnabledDRNU2Correction(), 1);
}

// A missing package fails only the calibration load: the device still opens, and DRNU correction
// stays off.
TEST_F(CalibPackageTest, CameraWithoutPackageFailsTheLoad) {
  vcam::CameraRef cam = attach(quiet_camera(false));
  ASSERT_NE(open_device(), nullptr);
  EXPECT_TRUE(logged("[_load_calib_data] Calib data not valid: fsize:0", "DBG"));
  EXPECT_TRUE(logged("[vxtof_dev_open] Load calibration data failed", "ERR"));
  EXPECT_EQ(cam.mode(), 0);
  EXPECT_EQ(configIsEnabledDRNU2Correction(), 0);
}

// A package size the camera reports is bounded before anything is allocated for it.
TEST_F(CalibPackageTest, ClaimedPackageSizeIsBounded) {
  vcam::CameraRef cam = attach(quiet_camera(true));
  // The second size is one byte above the limit of 12288000, so it pins the exact bound; the first
  // is the largest value the field can hold.
  for (const uint32_t size : {0xFFFFFFFFu, 12288001u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> info(17, 0);
    info[0] = 1;
    // The size goes into bytes 7 to 10, lowest byte first: 12288001 is 0x00BB8001 and is stored as
    // 01 80 BB 00.
    for (int i = 0; i < 4; ++i) info[7 + i] = static_cast<uint8_t>(size >> (8 * i));
    cam.set_parameter(8, info);
    clear_log();
    vxtof_dev_t* dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(logged("[_load_calib_data] calibration package of " + std::to_string(size) +
                           " bytes refused: at most 12288000 bytes fit",
                       "ERR"));
    EXPECT_EQ(cam.mode(), 0);
    EXPECT_FALSE(fs::exists(data("cablibration.bin")));
    vxtof_dev_close(dev);
  }
}

TEST_F(CalibPackageTest, HostileEntriesWriteNothingOutside) {
  // This is a sibling of the data folder, where both "../outside_evil.bin" and
  // "sub/../../outside_evil.bin" lead when resolved from that folder. A leftover from an earlier
  // run is removed below, since it would look like an escape.
  const fs::path outside = data_dir().parent_path() / "outside_evil.bin";
  const std::string absolute = "/tmp/vxtof_abs_" + std::to_string(getpid()) + ".bin";
  fs::remove(outside);
  // The bad entry comes after the good record in two archives and before it in the third. As the
  // good record must not appear in either order, the entries have to be checked before the first
  // one is written.
  const std::vector<std::vector<vcam::ArchiveFile>> archives = {
      {{"calib_and_param_017.bin", record(100, 2, 7)}, {"../outside_evil.bin", {1, 2, 3}}},
      {{"calib_and_param_017.bin", record(100, 2, 7)}, {absolute, {1, 2, 3}}},
      {{"sub/../../outside_evil.bin", {1}}, {"calib_and_param_017.bin", record(100, 2, 7)}},
  };
  for (const auto& files : archives) {
    SCOPED_TRACE(files[1].name);
    clear_log();
    vcam::CameraRef cam = camera_with(vcam::make_calib_package(files));
    vxtof_dev_t* dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(absolute));
    // Refused as a whole: not even the good record is unpacked; the archive stays for a look.
    EXPECT_FALSE(fs::exists(data("calib_and_param_017.bin")));
    EXPECT_FALSE(fs::exists(name_of(dev, true)));
    EXPECT_TRUE(fs::exists(data("tmp.zip")));
    EXPECT_TRUE(logged("[_calib_pk_parse] " + data("tmp.zip") + " zip failed", "ERR"));
    EXPECT_TRUE(logged("[check_entry] refused: ", "ERR")) << log_text();
    EXPECT_FALSE(logged("Load calibration data failed"));
    vxtof_dev_close(dev);
    cam.detach();
    // Without this removal the next round's check that tmp.zip stays could pass on this round's
    // file.
    fs::remove(data("tmp.zip"));
  }
}

TEST_F(CalibPackageTest, PackageWithoutArchiveExtractsNothing) {
  std::vector<uint8_t> pkg =
      vcam::make_calib_package({{"calib_and_param_017.bin", record(1, 2, 7)}});
  // One changed header byte is enough for the open to leave no file at all, not even the
  // downloaded package, and still report no load failure.
  pkg[2] = 2;
  vcam::CameraRef cam = camera_with(pkg);
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(files_here(), std::vector<std::string>{});
  EXPECT_FALSE(logged("Load calibration data failed"));
  EXPECT_EQ(cam.mode(), 0);
}

// The camera's own chip is 17. Its record wins when present, a lone record of another chip is
// accepted as a fallback, and several records without a match are ambiguous, so none is used.
TEST_F(CalibPackageTest, RecordOfThisChipIsChosen) {
  struct Case {
    std::vector<uint16_t> chips;  // records in the archive; offsets are 1000 + chip
    int chosen;                   // chip whose record becomes the calibration, -1 none
    const char* message;
  } cases[] = {
      {{16, 17, 18}, 17, "[_parase_file] find:calib_and_param_016.bin"},
      {{5}, 5, "[_parase_file] no calib_and_param_017.bin, using the only record"},
      {{5, 6}, -1, "[_parase_file] no calib_and_param_017.bin among 2 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    clear_log();
    std::vector<vcam::ArchiveFile> files;
    for (uint16_t chip : c.chips) {
      // The chip number is put into both the offset and the image values, so each half of the
      // split can be traced to its record: chip 17 gives offset 1017 and images filled with 17.
      files.push_back({vcam::calib_record_name(chip), record(1000 + chip, 2, chip)});
    }
    vcam::CameraRef cam = camera_with(vcam::make_calib_package(files));
    vxtof_dev_t* dev = open_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(logged(c.message)) << log_text();
    const std::string param = name_of(dev, false), images = name_of(dev, true);
    if (c.chosen >= 0) {
      EXPECT_EQ(read_file(param), vcam::drnu_param_block(1000 + c.chosen, 361, 100.0, 341));
      const std::vector<uint8_t> img = read_file(images);
      ASSERT_EQ(img.size(), 2 * kImageBytes);
      EXPECT_EQ(img[0] | img[1] << 8, c.chosen);
      EXPECT_FALSE(fs::exists(data(vcam::calib_record_name(static_cast<uint16_t>(c.chosen)))));
    } else {
      EXPECT_FALSE(fs::exists(images));
      EXPECT_FALSE(fs::exists(param));
    }
    // The other chips' records stay where the archive put them.
    for (uint16_t chip : c.chips) {
      // When nothing was chosen, c.chosen is -1 and equals no chip number, so every record of the
      // archive must still be there.
      if (chip != c.chosen) {
        EXPECT_TRUE(fs::exists(data(vcam::calib_record_name(chip)))) << chip;
      }
    }
    vxtof_dev_close(dev);
    cam.detach();
    // The next round needs an empty folder: calibration files left here would make its open skip
    // the upload, and leftover records would be counted with the new ones.
    for (const std::string& f : files_here()) fs::remove(data(f));
  }
}

TEST_F(CalibPackageTest, RecordSplitsByItsSizeModulo256) {
  // With no package in the camera the open creates no calibration files, so those checked below
  // can come only from the direct calls to _parse_file_ex.
  attach(quiet_camera(false));
  vxtof_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  const std::string images = name_of(dev, true), param = name_of(dev, false);

  // 4608016 is 18000 * 256 + 16, so the first 16 bytes are the parameter block and the other
  // 4608000 are 30 images. The fill repeats only every 256 bytes, so a split a few bytes off would
  // show in the comparison.
  std::vector<uint8_t> rec(4608016);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
  const std::string record_path = data("calib_and_param_017.bin");
  write_file(record_path, rec);
  EXPECT_EQ(vxtof::_parse_file_ex(dev, record_path.c_str()), 1);
  EXPECT_EQ(read_file(param), std::vector<uint8_t>(rec.begin(), rec.begin() + 16));
  EXPECT_EQ(read_file(images), std::vector<uint8_t>(rec.begin() + 16, rec.end()));
  EXPECT_FALSE(fs::exists(record_path));

  // No parameter block: nothing is written (an empty images file would stop later loads) and
  // the record stays.
  fs::remove(param);
  fs::remove(images);
  // Two bare images are 307200 bytes, an exact multiple of 256, which leaves a remainder of 0 and
  // thus no block.
  write_file(record_path, std::vector<uint8_t>(2 * kImageBytes, 1));
  EXPECT_EQ(vxtof::_parse_file_ex(dev, record_path.c_str()), 0);
  EXPECT_FALSE(fs::exists(param));
  EXPECT_FALSE(fs::exists(images));
  EXPECT_TRUE(fs::exists(record_path));
  EXPECT_TRUE(logged("holds no parameter block", "WRN"));
  // A record shorter than one image: a parameter block with no image writes nothing either.
  for (const size_t len : {size_t{20}, size_t{200}, size_t{8}, kImageBytes + 8}) {
    SCOPED_TRACE(len);
    // This relative path resolves against the working directory, while param and images still name
    // files in the data folder.
    write_file("calib_and_param_017.bin", std::vector<uint8_t>(len, 1));
    EXPECT_EQ(vxtof::_parse_file_ex(dev, "./calib_and_param_017.bin"), 0);
    EXPECT_FALSE(fs::exists(param));
    EXPECT_FALSE(fs::exists(images));
  }

  EXPECT_EQ(vxtof::_parse_file_ex(dev, "./missing.bin"), 0);
  EXPECT_TRUE(logged("[_parse_file_ex] ./missing.bin open failed", "ERR"));
  EXPECT_FALSE(fs::exists(images));
}

TEST_F(CalibPackageTest, ArchiveWithoutRecordsSaysWhereItLooked) {
  vcam::CameraRef cam = camera_with(vcam::make_calib_package({{"readme.txt", {'h', 'i'}}}));
  ASSERT_NE(open_device(), nullptr);
  EXPECT_TRUE(logged("[_parase_file] cann't find file in " + data("calib_and_param*.bin"), "ERR"));
  EXPECT_TRUE(logged("[_calib_pk_parse] _parase_file failed", "DBG"));
  EXPECT_TRUE(fs::exists(data("readme.txt")));
  // Unpacking itself succeeded, so the archive is deleted even though no record was found; a
  // refused archive is kept instead.
  EXPECT_FALSE(fs::exists(data("tmp.zip")));
}

}  // namespace
