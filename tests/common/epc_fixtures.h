// Fixtures of the sensor model's unit tests: a fresh model with the log in log_, and for tests that
// write files, a fresh directory of their own as well.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "tests/common/epc_state.h"

namespace vxtest {

// A fresh model for every test; what the library logs is appended to log_ as it stands.
class EpcLogTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_epc_state();
    vxtof::set_log_sink([this](unsigned, const char*, const std::string& text) { log_ += text; });
  }
  void TearDown() override {
    vxtof::set_log_sink(nullptr);
    reset_epc_state();
  }
  std::string log_;
};

// Each test has a fresh data folder named after it (the path prefix, where the library reads and
// writes its files) and runs in another, empty working directory, with a fresh model; what the
// library logs is appended to log_ as "TAG text".
class EpcScratchTest : public testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    home_ = fs::current_path();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = home_ / "scratch" / (std::string(info->test_suite_name()) + "." + info->name());
    work_ = dir_.string() + ".elsewhere";
    fs::remove_all(dir_);
    fs::remove_all(work_);
    fs::create_directories(dir_);
    fs::create_directories(work_);
    old_prefix_ = vxtof_path_get();
    ASSERT_EQ(vxtof_path_cfg((dir_.string() + "/").c_str()), 0);
    fs::current_path(work_);
    reset_epc_state();
    prepare();
    // Installed after prepare(): what the set-up itself logs is not part of a test's log.
    vxtof::set_log_sink([this](unsigned, const char* tag, const std::string& text) {
      log_ += std::string(tag) + " " + text;
    });
  }
  void TearDown() override {
    vxtof::set_log_sink(nullptr);
    reset_epc_state();
    EXPECT_TRUE(std::filesystem::is_empty(work_)) << "the library wrote into the working directory";
    std::filesystem::current_path(home_);
    char* prefix = vxtof::path_prefix_buffer();
    std::memset(prefix, 0, vxtof::kPathPrefixSize);
    old_prefix_.copy(prefix, vxtof::kPathPrefixSize - 1);
  }
  // A file of the data folder.
  std::string data(const std::string& name) const { return (dir_ / name).string(); }
  // The model's set-up of a suite, run on the fresh model inside the test's directory.
  virtual void prepare() {}

  std::string log_;
  std::filesystem::path dir_;  // the data folder

 private:
  std::filesystem::path home_, work_;
  std::string old_prefix_;
};

}  // namespace vxtest
