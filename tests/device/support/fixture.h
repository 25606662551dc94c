// Shared fixture of the device tests: a fresh virtual bus per test, a fast bus clock, the library
// log captured through the test sink, and helpers to find messages and count commands. Every test
// runs as an application would: the library's data folder (the path prefix) is a fresh folder of
// the test's own, and the working directory is another, empty one.
//
// Usage:
//   class MyTest : public vxtest::DeviceTest {};
//   TEST_F(MyTest, Something) {
//     auto cam = attach();                 // one default camera (EPC, high speed)
//     vxtof_dev_t* dev = open_device();    // opened through vxtof_dev_open, closed at tear-down
//     EXPECT_TRUE(logged("[vxtof_dev_open]"));
//   }
#pragma once

#include <gtest/gtest.h>
#include <vxtof/vxtof.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vcam/vcam.h"

namespace vxtest {

struct LogLine {
  unsigned level;
  std::string tag;
  std::string text;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Bus time runs this much faster than real time, so bulk time-outs and frame pacing are quick.
  static constexpr double kTimeScale = 20.0;

  void SetUp() override;
  void TearDown() override;

  // Plugs in a camera; the default configuration is the default EPC camera.
  vcam::CameraRef attach(const vcam::CameraConfig& config = {});

  // Opens a record through vxtof_dev_open (none: a zeroed record of the fixture, so the first
  // camera). The fixture closes what it opened at tear-down, so a record of the test's own must
  // outlive the test or be closed by it. Returns the result of the open.
  vxtof_dev_t* open_device(vxtof_dev_t* dev = nullptr);
  // A zeroed record (or array of n records, for vxtof_dev_list) owned by the fixture, valid until
  // tear-down.
  vxtof_dev_t* new_record(size_t n = 1);

  // Messages logged since set-up (or the last clear_log), oldest first.
  std::vector<LogLine> log() const;
  void clear_log();
  // Number of messages that contain text (at the given level tag, when given).
  int count_logged(const std::string& text, const char* tag = nullptr) const;
  bool logged(const std::string& text, const char* tag = nullptr) const {
    return count_logged(text, tag) > 0;
  }
  // The whole log as text, for failure messages.
  std::string log_text() const;

  // The library's data folder of this test (the path prefix without its final '/'), a file in it,
  // and the test's working directory (empty at the start, not the data folder).
  const std::filesystem::path& data_dir() const { return data_; }
  std::filesystem::path data_file(const std::string& name) const { return data_ / name; }
  const std::filesystem::path& work_dir() const { return work_; }

  // Control requests the camera received, as (request, wValue) pairs, optionally without the
  // status queries (0xB0).
  static std::vector<std::pair<uint8_t, uint16_t>> requests(const vcam::CameraRef& cam,
                                                            bool with_status = true);

  // Makes the library clock run k times faster than the wall clock (0 restores it).
  static void set_fast_clock(double k);

 private:
  mutable std::mutex log_mutex_;
  std::vector<LogLine> log_;
  std::vector<vxtof_dev_t*> opened_;
  std::vector<std::unique_ptr<vxtof_dev_t[]>> records_;
  std::filesystem::path home_, data_, work_;
  std::string old_prefix_;
};

// Number of threads of this process (from /proc), to see that none is left behind.
int thread_count();

}  // namespace vxtest
