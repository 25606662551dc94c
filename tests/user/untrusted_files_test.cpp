// The data folder is not trusted: links, FIFOs and directories at the names the library uses,
// hand-made image files, and a camera whose calibration changed under the cached files. Nothing
// outside the folder changes, nothing blocks, errors say what is wrong, and the camera's own
// calibration is the one in force.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vxtof/epc.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/app.h"
#include "vcam/calib_package.h"
#include "vcam/vcam.h"

namespace {

namespace fs = std::filesystem;

const char* const kImages = "mdl_ex_images_drnu_W005_C017_10.bin";
const char* const kParam = "mdl_ex_drnu_param_W005_C017_10.bin";
const std::string kMark = std::string(kImages) + ".package";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class UntrustedFilesTest : public vxuser::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    outside_ = root_dir() / "outside";
    fs::create_directories(outside_);
    put(outside_ / "victim.bin", "keep");
    alarm(120);  // a blocked open ends the test rather than hanging it
  }
  void TearDown() override {
    alarm(0);
    AppTest::TearDown();
  }

  // Everything outside the data folder as it was: the victim intact and nothing new.
  void expect_outside_untouched() {
    EXPECT_EQ(slurp(outside_ / "victim.bin"), "keep");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(outside_)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }

  // All the library logged so far.
  std::string log_text() const {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(root_dir())) {
      if (e.path().extension() == ".log") text += slurp(e.path());
    }
    return text;
  }

  void clear_data() {
    for (const auto& e : fs::directory_iterator(data_dir())) fs::remove_all(e.path());
  }

  fs::path outside_;
};

enum class Hostile { Link, Dangling, Fifo, Directory };

// Each fixed name the library writes or reads in the data folder, with every hostile entry.
TEST_F(UntrustedFilesTest, HostileEntriesAtTheFixedNames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Every open uploads the calibration: sanitizer builds take one name of each writer.
  const std::string names[] = {"cablibration.bin", kImages, kMark, "calib.bin"};
#else
  const std::string names[] = {"cablibration.bin",        "tmp.zip", kImages,    kParam,
                               "calib_and_param_017.bin", kMark,     "calib.bin"};
#endif
  const Hostile kinds[] = {Hostile::Link, Hostile::Dangling, Hostile::Fifo, Hostile::Directory};
  for (const std::string& name : names) {
    for (const Hostile kind : kinds) {
      SCOPED_TRACE(name + " as " + std::to_string(static_cast<int>(kind)));
      clear_data();
      const fs::path at = data_dir() / name;
      switch (kind) {
        case Hostile::Link:
          fs::create_symlink(outside_ / "victim.bin", at);
          break;
        case Hostile::Dangling:
          fs::create_symlink(outside_ / "created.bin", at);
          break;
        case Hostile::Fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
          break;
        case Hostile::Directory:
          fs::create_directory(at);
          break;
      }
      vxtof_dev_t* dev = open_first();
      ASSERT_NE(dev, nullptr);
      if (name == "calib.bin") {
        const int r = vxtof_data_upload(dev, vcam::kCalibDataType, nullptr);
        EXPECT_EQ(r, kind == Hostile::Directory ? -1 : 1);
        if (kind != Hostile::Directory) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        }
      }
      vxtof_dev_close(dev);
      expect_outside_untouched();
      if (kind == Hostile::Directory) {
        EXPECT_TRUE(fs::is_directory(at)) << "a directory is never removed";
        if (name != kMark) {
          EXPECT_NE(log_text().find(at.string() + " is a directory"), std::string::npos);
        }
      } else if (name != "calib.bin") {
        // Where the name was written, it is now a file of the library's own.
        const fs::file_status st = fs::symlink_status(at);
        EXPECT_TRUE(!fs::exists(st) || fs::is_regular_file(st));
      }
      // The calibration arrived whatever stood at the name, unless a directory took the place of
      // one of its files.
      const bool blocked = kind == Hostile::Directory &&
                           (name == kImages || name == kParam || name == "cablibration.bin" ||
                            name == "tmp.zip" || name == "calib_and_param_017.bin");
      EXPECT_EQ(fs::is_regular_file(data_dir() / kImages), !blocked);
    }
  }
}

// Image files made by hand: a header line too long, trailing junk, no header at all.
TEST_F(UntrustedFilesTest, HandMadeImageFilesAreRefusedWithAReason) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"header line over 256 bytes",
       "VX_DIST,F32,2,1" + std::string(300, ' ') + "\n" + std::string(8, '\x01'),
       "no header line end within the first 256 bytes"},
      {"junk after the size", "VX_DIST,F32,2,2junk\n" + std::string(16, '\0'),
       "header line is not one of this file kind's forms"},
      {"no header", std::string(64, '\x7f') + "\n",
       "header line is not one of this file kind's forms"},
      {"too large", "VX_DIST,F32,65536,65536\n", "image size 65536 x 65536 outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = data_dir() / "hand.bin";
    put(p, c.bytes);
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    float dst[4] = {-1, -1, -1, -1};
    int32_t w = -1, h = -1;
    EXPECT_EQ(vxtof_frame_load_distance(fd, dst, 4, &w, &h), 0);
    ::close(fd);
    EXPECT_EQ(dst[0], -1.0f);
    EXPECT_EQ(w, -1);
    EXPECT_NE(log_text().find(c.reason), std::string::npos) << log_text();
  }
  // What the loader refuses the saver does not write either.
  const fs::path p = data_dir() / "big.bin";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const float one = 1.0f;
  EXPECT_EQ(vxtof_frame_save_distance(fd, VXTOF_SAVE_U16, &one, 1, 65536, 65536), 0);
  ::close(fd);
  EXPECT_EQ(fs::file_size(p), 0u);
}

// A FIFO given as an image to write into the camera: refused at once, not waited on.
TEST_F(UntrustedFilesTest, FifoAsDataImageIsRefused) {
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  const fs::path fifo = work_dir() / "image.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(vxtof_data_download(dev, fifo.c_str(), vcam::kCalibDataType, 9, 0), -1);
  EXPECT_NE(log_text().find(fifo.string() + " is not a regular file"), std::string::npos);
}

std::vector<uint8_t> record(int32_t offset, uint8_t fill) {
  std::vector<uint8_t> r = vcam::drnu_param_block(offset, 350, 301.5, 360);
  r.resize(r.size() + 320 * 240 * 2, fill);
  return r;
}

// The camera's calibration is the one in force: a re-flashed camera's new package replaces the
// cached files, a camera without one does not use them, and files without a mark are checked.
TEST_F(UntrustedFilesTest, CachedCalibrationFollowsTheCamera) {
  vcam::CameraRef cam = vcam::cameras().at(0);
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  vxtof_dev_close(dev);
  const std::string first = slurp(data_dir() / kImages);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(fs::exists(data_dir() / kMark));

  // Re-flashed with another package.
  const std::vector<uint8_t> rec = record(7777, 0x5A);
  vcam::FlashImage img = cam.flash(vcam::kCalibDataType);
  img.version = static_cast<uint16_t>(img.version + 1);
  img.data = vcam::make_calib_package({{vcam::calib_record_name(17), rec}}, img.version);
  cam.set_flash(vcam::kCalibDataType, img);
  dev = open_first();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(calibrationGetOffsetDRNU(), 7777) << "the new parameters are in force";
  vxtof_dev_close(dev);
  EXPECT_EQ(slurp(data_dir() / kParam), std::string(rec.begin(), rec.begin() + 20));
  EXPECT_EQ(slurp(data_dir() / kImages), std::string(rec.begin() + 20, rec.end()));

  // A folder from before the mark: checked against the camera once, then marked.
  fs::remove(data_dir() / kMark);
  put(data_dir() / kImages, first);
  dev = open_first();
  ASSERT_NE(dev, nullptr);
  vxtof_dev_close(dev);
  EXPECT_EQ(slurp(data_dir() / kImages), std::string(rec.begin() + 20, rec.end()));
  EXPECT_TRUE(fs::exists(data_dir() / kMark));

  // The camera holds no calibration: the cached files are set aside, not used.
  cam.set_calibration(false);
  dev = open_first();
  ASSERT_NE(dev, nullptr);
  EXPECT_LT(calibrationDataFileCheck(1), 0);
  EXPECT_EQ(calculationGetEnableDRNU(), 0);
  vxtof_dev_close(dev);
  EXPECT_FALSE(fs::exists(data_dir() / kImages));
  EXPECT_TRUE(fs::exists(data_dir() / (std::string(kImages) + ".old"))) << "nothing is lost";
  expect_outside_untouched();
}

}  // namespace
