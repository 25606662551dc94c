// What every application-side test stands on: the library as an application links it (the shared
// libvxtof.so, the virtual bus ahead of libusb), a data folder of its own, and a working directory
// that is somewhere else, as in a real program.
//
// Usage:
//   class MyAppTest : public vxuser::AppTest {};
//   TEST_F(MyAppTest, Something) {
//     use_cameras("scene=flat,distance=2,noise=0");  // what VXTOF_VCAM would say
//     vxtof_dev_t* dev = open_first();                // closed at tear-down when still open
//   }
//
// Only the public headers and the virtual camera's configuration text are used here.
#pragma once

#include <gtest/gtest.h>
#include <vxtof/vxtof.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vxuser {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the virtual bus with the cameras a VXTOF_VCAM text describes ("" = the default
  // camera).
  static void use_cameras(const std::string& config);

  // Opens the first camera into a record owned by the fixture; nullptr when the open fails.
  vxtof_dev_t* open_first();
  // Opens the camera of a listed record (from vxtof_dev_list) into a fixture-owned record.
  vxtof_dev_t* open_listed(const vxtof_dev_t& listed);

  // The folder the library keeps its data in (the path prefix, without the final '/').
  const std::filesystem::path& data_dir() const { return data_; }
  // The working directory of the test: empty, and not the data folder.
  const std::filesystem::path& work_dir() const { return work_; }
  // The fixture's own scratch folder (data and work folders sit below it).
  const std::filesystem::path& root_dir() const { return root_; }

  // Runs a command line (through /bin/sh) in the work folder; returns its exit status and puts
  // what it printed on standard output in out.
  static int run(const std::string& command, std::string* out = nullptr);

 private:
  std::filesystem::path root_, data_, work_, old_cwd_;
  std::vector<vxtof_dev_t*> records_;
};

// How many frames or cycles a long run makes: the number in the environment variable when it is
// positive, else normal, or sanitized in the sanitizer builds (which run several times slower).
int run_count(const char* env_name, int normal, int sanitized);

// Median of the finite values.
double median(std::vector<float> v);

// Number of open file descriptors and threads of this process.
int fd_count();
int thread_count();

}  // namespace vxuser
