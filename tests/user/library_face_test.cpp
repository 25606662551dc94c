// What an application asks of the library itself: its version, the text of a result code, and
// the library's log routed into the application's own.
#include <link.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/app.h"

namespace {

class LibraryFaceTest : public vxuser::AppTest {
 protected:
  void TearDown() override {
    vxtof_log_set_callback(nullptr, nullptr);
    unsetenv("VXTOF_LOG_LEVEL");
    AppTest::TearDown();
  }
  // vxtof_init again, as a program started with VXTOF_LOG_LEVEL set would, keeping the fixture's
  // data folder.
  void restart_with_level(const char* level) {
    setenv("VXTOF_LOG_LEVEL", level, 1);
    vxtof_init((root_dir() / "vxtof.log").c_str());
    ASSERT_EQ(vxtof_path_cfg((data_dir().string() + "/").c_str()), 0);
  }
};

struct Collected {
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> lines;
  static void cb(unsigned level, const char* text, void* user) {
    auto* self = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(level, text);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(LibraryFaceTest, VersionTextMatchesTheHeaderAndTheSoname) {
  const std::string expected = std::to_string(VXTOF_VERSION_MAJOR) + "." +
                               std::to_string(VXTOF_VERSION_MINOR) + "." +
                               std::to_string(VXTOF_VERSION_PATCH);
  EXPECT_EQ(expected, vxtof_version());
  EXPECT_EQ("1.20.0", expected);
  // The program was linked against the soname the major number names.
  std::string loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "libvxtof.so"))
          *static_cast<std::string*>(out) = info->dlpi_name;
        return 0;
      },
      &loaded);
  ASSERT_FALSE(loaded.empty());
  const std::string suffix = "libvxtof.so." + std::to_string(VXTOF_VERSION_MAJOR);
  EXPECT_EQ(suffix, loaded.substr(loaded.size() - std::min(loaded.size(), suffix.size())));
}

TEST_F(LibraryFaceTest, EveryNegativeCodeHasItsOwnText) {
  const int32_t codes[] = {-1,
                           -2,
                           -3,
                           VXTOF_ERR_CAP_TIMEOUT,
                           VXTOF_ERR_CAP_STALL,
                           VXTOF_ERR_CAP_ERROR,
                           VXTOF_ERR_CAP_UNKNOWN};
  const std::string unknown = vxtof_strerror(-12345);
  std::set<std::string> seen;
  for (int32_t c : codes) {
    SCOPED_TRACE(c);
    const char* text = vxtof_strerror(c);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(unknown, text);
    EXPECT_TRUE(seen.insert(text).second);
  }
  EXPECT_EQ(unknown, vxtof_strerror(-4));
  EXPECT_NE(unknown, vxtof_strerror(0));
  // A real one: fetching while not capturing.
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  uint8_t buf[16];
  const int32_t r = vxtof_cap_get_frame(dev, buf, sizeof buf, nullptr);
  ASSERT_LT(r, 0);
  EXPECT_NE(unknown, vxtof_strerror(r));
}

// The application's callback receives what the console would, at the console's level; the
// library writes nothing to standard output meanwhile.
TEST_F(LibraryFaceTest, LogCallbackReceivesTheConsoleLines) {
  restart_with_level("dbg");
  Collected got;
  vxtof_log_set_callback(Collected::cb, &got);
  ::testing::internal::CaptureStdout();
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  vxtof_dev_close(dev);
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(got.has("[vxtof_dev_open]") || got.has("[vxtof_ll_open]")) << got.lines.size();
  for (const auto& l : got.lines) {
    EXPECT_GE(l.first, unsigned(VX_LOG_DBG));
    EXPECT_LE(l.first, unsigned(VX_LOG_ERR));
    EXPECT_EQ('[', l.second.front());
    EXPECT_EQ('\n', l.second.back());
  }
}

TEST_F(LibraryFaceTest, LogLevelFromTheEnvironment) {
  struct Case {
    const char* value;
    bool debug_passes;
    bool error_passes;
  };
  const Case cases[] = {{"dbg", true, true}, {"ERR", false, true}, {"off", false, false},
                        {"1", true, true},   {"5", false, false},  {"loud", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Collected got;
    vxtof_log_set_callback(Collected::cb, &got);
    restart_with_level(c.value);
    // A value it cannot read leaves the default (warnings up) and says so.
    EXPECT_EQ(std::strcmp(c.value, "loud") == 0, got.has("VXTOF_LOG_LEVEL=loud"));
    vxtof_dev_t* dev = open_first();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(c.debug_passes, [&] {
      std::lock_guard<std::mutex> lock(got.mutex);
      for (const auto& l : got.lines)
        if (l.first == VX_LOG_DBG) return true;
      return false;
    }());
    vxtof_dev_close(dev);
    // An error every build reports: a parameter write on a record that is not open.
    vxtof_dev_t closed{};
    vxtof_param_item_t item{};
    EXPECT_EQ(vxtof_param_batch_set(&closed, &item, 1), 0);
    bool error_seen = false;
    {
      std::lock_guard<std::mutex> lock(got.mutex);
      for (const auto& l : got.lines)
        if (l.first == VX_LOG_ERR) error_seen = true;
    }
    EXPECT_EQ(c.error_passes, error_seen);
    vxtof_log_set_callback(nullptr, nullptr);
  }
}

}  // namespace
