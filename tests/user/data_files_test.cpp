// An application's working directory has nothing to do with its distances: the camera's
// calibration goes to the data folder and is read back from there, whatever directory the program
// happens to be in.
#include <filesystem>
#include <vector>

#include "support/app.h"

namespace {

namespace fs = std::filesystem;

class DataFilesTest : public vxuser::AppTest {
 protected:
  // Median distance of a few frames of the open camera.
  static double wall_median(vxtof_dev_t* dev) {
    std::vector<uint8_t> raw(4 << 20);
    std::vector<float> dist(320 * 240), all;
    for (int f = 0; f < 3; ++f) {
      vxtof_frame_info_t info{};
      EXPECT_EQ(vxtof_cap_snapshot(dev, raw.data(), static_cast<uint32_t>(raw.size()), &info), 1);
      EXPECT_EQ(vxtof_frame_get_distance(dev, dist.data(), static_cast<uint32_t>(dist.size()),
                                         raw.data(), info.frame_size, &info),
                dist.size());
      for (float v : dist)
        if (v > 0 && v < 60) all.push_back(v);
    }
    return vxuser::median(all);
  }
};

TEST_F(DataFilesTest, FlatWallReadsTwoMetresFromAnyDirectory) {
  use_cameras("scene=flat,distance=2,noise=0");
  // The first open uploads the calibration into the data folder; later opens read it from there,
  // also after the program has moved to another directory.
  const fs::path other = root_dir() / "other";
  fs::create_directories(other);
  for (const fs::path& cwd : {work_dir(), other, work_dir()}) {
    SCOPED_TRACE(cwd.string());
    fs::current_path(cwd);
    vxtof_dev_t* dev = open_first();
    ASSERT_NE(dev, nullptr);
    EXPECT_NEAR(wall_median(dev), 2.0, 0.005);
    vxtof_dev_close(dev);
    EXPECT_TRUE(fs::is_empty(cwd)) << "nothing is written to the working directory";
  }
  EXPECT_TRUE(fs::exists(data_dir() / "mdl_ex_drnu_param_W005_C017_10.bin"));
  EXPECT_TRUE(fs::exists(data_dir() / "mdl_ex_images_drnu_W005_C017_10.bin"));
}

}  // namespace
