// Library start and stop, log configuration, the USB message level and the path prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "output/cmap.h"
#include "usb/ll_level.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened gives an empty string, not an error, so a check that
// some text is absent also holds when there is no file.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The date the replaced clock reports; UTC is made the local zone.
std::time_t g_now = 1523704523;  // 2018-04-14 11:15:23
// The microseconds stay 0 so that the time stamp ends in a fixed ".000", which is_banner compares
// literally.
void test_clock(vx_timeval_t* tv) {
  tv->tv_sec = static_cast<uint32_t>(g_now);
  tv->tv_usec = 0;
}

// One banner line at the replaced clock's time: the build date as "Apr 14 2018" and the build
// time as "11:15:23".
bool is_banner(const std::string& log) {
  const std::string head = "2018/04/14 11:15:23.000[";
  const std::string mid = "][INF] [vxtof_init]  --- VXTOF v1.20(compile at ";
  const std::string tail = ") log start -----\n";
  if (log.compare(0, head.size(), head) != 0) return false;
  // The digits after the opening bracket may differ from run to run, so they are skipped rather
  // than compared. The head has matched by now, so p is at most log.size() and the compare below
  // can't throw.
  size_t p = head.size();
  while (p < log.size() && std::isdigit(static_cast<unsigned char>(log[p]))) ++p;
  if (log.compare(p, mid.size(), mid) != 0) return false;
  // substr returns fewer than 20 characters when the log ends early. The length check below turns
  // that into a mismatch before stamp is indexed.
  const std::string stamp = log.substr(p + mid.size(), 20);  // "Mmm dd yyyy hh:mm:ss"
  const std::string pattern = "Aaa d9 9999 99:99:99";
  if (stamp.size() != pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(stamp[i]);
    // In the pattern, A, a and 9 stand for an upper-case letter, a lower-case letter and a digit;
    // d also takes a space, because __DATE__ pads a one-digit day, as in "Apr  4 2018". Other
    // characters must match themselves.
    const bool ok = pattern[i] == 'A'   ? std::isupper(c)
                    : pattern[i] == 'a' ? std::islower(c)
                    : pattern[i] == '9' ? std::isdigit(c)
                    : pattern[i] == 'd' ? std::isdigit(c) || c == ' '
                                        : c == static_cast<unsigned char>(pattern[i]);
    if (!ok) return false;
  }
  // Equality, not a prefix match: the banner has to be the whole content of the log, so the file
  // must be new when init opens it.
  return log.substr(p + mid.size() + pattern.size()) == tail;
}

// Gives each test an emptied working directory, a clock fixed at g_now and a record of the
// library's messages. SetUp deletes everything in the current directory, so the tests must run in
// a scratch directory.
class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The log's file name and time stamps are expected in UTC; in another zone the hour, and near
    // midnight the date, would differ.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    vx_log_disable();
    // The scratch directory outlives a run; start every test without old files.
    for (const auto& e : std::filesystem::directory_iterator("."))
      std::filesystem::remove_all(e.path());
    // InitAgainFollowsTheDateAndAppends moves the clock on by a day, so it is set back for each
    // test.
    g_now = 1523704523;
    vxtof::set_clock(test_clock);
    vxtof::set_log_sink([this](unsigned level, const char*, const std::string& text) {
      messages_.push_back(std::to_string(level) + " " + text);
    });
  }
  // Uninit runs first, while the test's clock and sink are still in place. The sink holds this and
  // must be removed before the fixture is destroyed. Uninit also has to cope with tests that never
  // called init or have already called uninit.
  void TearDown() override {
    vxtof_uninit();
    vxtof::set_log_sink(nullptr);
    vxtof::set_clock(nullptr);
  }
  // The whole entry must match: level number, a space, then the text with its newline.
  bool logged(const std::string& line) const {
    for (const auto& m : messages_)
      if (m == line) return true;
    return false;
  }
  std::vector<std::string> messages_;
};

TEST_F(LifecycleTest, InitOpensTheDatedLogWithBannerAndSetsUpState) {
  fs::remove("vxtof_20180414.log");
  ::testing::internal::CaptureStdout();
  vxtof_init(nullptr);
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());  // banner is INF, console is WRN

  const std::string log = read_file("vxtof_20180414.log");
  EXPECT_TRUE(is_banner(log)) << log;

  EXPECT_STREQ("./", vxtof_path_get());
  EXPECT_EQ("./calib.bin", vxtof::prefixed_path("calib.bin"));
  const vx_cmap_t* map = vxtof::shared_cmap();
  EXPECT_EQ(30000, map->count);
  EXPECT_NE(nullptr, map->table);
  EXPECT_EQ(0, map->min);
  EXPECT_EQ(256, map->max);

  // Console at WRN, file at DBG.
  ::testing::internal::CaptureStdout();
  // The three levels lie around the two thresholds: TRC must not reach the file, DBG must reach
  // the file but not the console, and WRN must reach the console.
  vx_log(VX_LOG_TRC, "TRC", "t\n");
  vx_log(VX_LOG_DBG, "DBG", "d\n");
  vx_log(VX_LOG_WRN, "WRN", "w\n");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, console.find("d\n"));
  EXPECT_NE(std::string::npos, console.find("[WRN] w\n"));
  const std::string file = read_file("vxtof_20180414.log");
  EXPECT_EQ(std::string::npos, file.find("[TRC]"));
  EXPECT_NE(std::string::npos, file.find("[DBG] d\n"));
}

TEST_F(LifecycleTest, InitAgainFollowsTheDateAndAppends) {
  for (const char* f : {"vxtof_20180414.log", "vxtof_20180415.log"}) fs::remove(f);
  vxtof_init(nullptr);
  vxtof_init(nullptr);  // same day: the same file, appended
  g_now += 86400;
  vxtof_init(nullptr);  // next day: the first file is closed, a new one opened
  vx_log(VX_LOG_DBG, "DBG", "later\n");

  const std::string first = read_file("vxtof_20180414.log");
  const std::string second = read_file("vxtof_20180415.log");
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  // Two banners in the first file show that the second init did not truncate it.
  EXPECT_EQ(2u, count(first, "log start"));
  EXPECT_EQ(0u, count(first, "later"));
  EXPECT_EQ(1u, count(second, "log start"));
  EXPECT_EQ(1u, count(second, "later"));
}

TEST_F(LifecycleTest, InitWithNameAndInitAgainResetThePrefix) {
  fs::remove("given.log");
  vxtof_init("given.log");
  EXPECT_NE(std::string::npos, read_file("given.log").find("log start"));
  ASSERT_EQ(0, vxtof_path_cfg("elsewhere/"));
  vxtof_init("given.log");
  EXPECT_STREQ("./", vxtof_path_get());
}

TEST_F(LifecycleTest, UninitLogsTheEndReleasesTheMapAndSilences) {
  fs::remove("end.log");
  vxtof_init("end.log");
  vxtof_uninit();
  EXPECT_EQ(nullptr, vxtof::shared_cmap()->table);
  const std::string log = read_file("end.log");
  const std::string end = "[DBG] [vxtof_uninit] ----- AL log END ----\n\n";
  // Without this guard a log shorter than the end line would make the subtraction wrap around and
  // substr throw.
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(end, log.substr(log.size() - end.size()));

  ::testing::internal::CaptureStdout();
  vx_log(VX_LOG_ERR, "ERR", "after\n");
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
  EXPECT_EQ(std::string::npos, read_file("end.log").find("after"));
}

TEST_F(LifecycleTest, LogCfgBeforeInitOpensVxLogAndSetsTheUsbLevel) {
  fs::remove("vx.log");
  // The arguments are the console level, the file level and the USB level, in that order; library
  // level 7 becomes USB level 0.
  vxtof_log_cfg(VX_LOG_ERR, VX_LOG_TRC, 7);
  EXPECT_EQ(0, vxtof::ll_debug_level());
  vx_log(VX_LOG_TRC, "TRC", "to file\n");
  ::testing::internal::CaptureStdout();
  vx_log(VX_LOG_WRN, "WRN", "not on console\n");
  vx_log(VX_LOG_ERR, "ERR", "on console\n");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, console.find("not on console"));
  EXPECT_NE(std::string::npos, console.find("on console"));
  EXPECT_NE(std::string::npos, read_file("vx.log").find("[TRC] to file\n"));
}

TEST(UsbLevelTest, LibraryLevelsMapToUsbMessageLevels) {
  // From 1 to 5 the USB level is 5 minus the library level; 0 is treated as 1, and anything above
  // 5 gives 0. The largest unsigned value would give 6 if it were read as -1.
  const std::pair<unsigned, int> cases[] = {{0, 4}, {1, 4}, {2, 3}, {3, 2},
                                            {4, 1}, {5, 0}, {7, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& [level, usb] : cases) {
    vxtof_ll_set_debug(level);
    EXPECT_EQ(usb, vxtof::ll_debug_level()) << "level " << level;
  }
  EXPECT_EQ(1, vxtof_ll_init());
  vxtof_ll_uninit();
}

bool is_dir(const std::string& p) { return fs::is_directory(p); }

TEST_F(LifecycleTest, PathCfgCreatesEveryDirectoryOfThePrefix) {
  struct Case {
    const char* prefix;
    int result;
    std::vector<std::string> dirs;  // directories that must exist afterwards
    const char* built;              // prefixed_path("f.bin")
  };
  // The cases run in order in one directory, so the second finds what the first created.
  const Case cases[] = {
      {"out/data/", 0, {"out", "out/data"}, "out/data/f.bin"},
      {"out/data/", 0, {"out/data"}, "out/data/f.bin"},  // already there
      {"a\\b\\", 0, {"a", "a/b"}, "a/b/f.bin"},
      {"mixed/x\\y/", 0, {"mixed", "mixed/x", "mixed/x/y"}, "mixed/x/y/f.bin"},
      {"double//", 0, {"double"}, "double//f.bin"},
      {"", -1, {}, "f.bin"},
      {"nosep", 0, {"nose"}, "nosepf.bin"},  // the last character is taken for the separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Two cases share a prefix; without clearing, the first one's message would satisfy the check
    // for the second.
    messages_.clear();
    EXPECT_EQ(c.result, vxtof_path_cfg(c.prefix));
    // The getter returns the prefix as given, backslashes included. Only the created directories
    // and the built paths use forward slashes.
    EXPECT_STREQ(c.prefix, vxtof_path_get());
    for (const auto& d : c.dirs) EXPECT_TRUE(is_dir(d)) << d;
    EXPECT_EQ(c.built, vxtof::prefixed_path("f.bin"));
    EXPECT_TRUE(logged(std::string("1 [vxtof_path_cfg] PATH_PREIFX: ") + c.prefix + "\n"));
  }
  EXPECT_FALSE(fs::exists("a\\b"));
}

TEST_F(LifecycleTest, PathCfgCutsLongPrefixesTo255Characters) {
  const std::string longer(300, 'p');
  EXPECT_EQ(0, vxtof_path_cfg(longer.c_str()));
  EXPECT_EQ(longer.substr(0, 255), vxtof_path_get());
  // Of the 255 characters kept, the last is taken for the separator, which leaves a directory name
  // of 254.
  EXPECT_TRUE(is_dir(longer.substr(0, 254)));
}

TEST_F(LifecycleTest, PathCfgFailsWhereNoDirectoryCanBe) {
  { std::ofstream("plainfile") << "x"; }
  EXPECT_EQ(-1, vxtof_path_cfg("plainfile/"));   // a file is in the way
  EXPECT_STREQ("plainfile/", vxtof_path_get());  // the prefix is set in any case
  EXPECT_EQ(-1, vxtof_path_cfg("plainfile/sub/"));
  EXPECT_EQ(-1, vxtof_path_cfg(nullptr));
  EXPECT_STREQ("", vxtof_path_get());
}

TEST_F(LifecycleTest, PathCfgAcceptsItsOwnBuffer) {
  ASSERT_EQ(0, vxtof_path_cfg("own/"));
  // Source and destination are the same buffer here, so clearing it before copying would lose the
  // prefix.
  EXPECT_EQ(0, vxtof_path_cfg(vxtof_path_get()));
  EXPECT_STREQ("own/", vxtof_path_get());
  EXPECT_EQ(vxtof::path_prefix_buffer(), vxtof_path_get());
}

// A data file is read from below the prefix; only one that is missing there but present in the
// working directory is read from the working directory, and the log says so.
TEST_F(LifecycleTest, DataFilesAreLookedUpBelowThePrefix) {
  // This also creates data/, which the files written next need.
  ASSERT_EQ(0, vxtof_path_cfg("data/"));
  for (const char* f : {"data/both.bin", "both.bin", "here.bin", "data/there.bin"})
    std::ofstream(f) << "x";
  // A directory of the right name in the working directory doesn't count as a data file, so
  // dir.bin still resolves below the prefix.
  fs::create_directories("dir.bin");
  struct Case {
    const char* name;
    std::string path;
    bool says_working_directory;
  } cases[] = {{"both.bin", "data/both.bin", false}, {"there.bin", "data/there.bin", false},
               {"here.bin", "here.bin", true},       {"none.bin", "data/none.bin", false},
               {"dir.bin", "data/dir.bin", false},   {"/abs/x.bin", "/abs/x.bin", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    EXPECT_EQ(c.path, vxtof::data_file_path(c.name));
    EXPECT_EQ(c.says_working_directory,
              logged("1 [data_file_path] here.bin is not in data/, reading it from the working "
                     "directory\n"));
  }
  // With the working directory as the prefix there is one place only.
  ASSERT_EQ(0, vxtof_path_cfg("./"));
  // Drops the message logged by vxtof_path_cfg, so that the last check covers the lookup alone.
  messages_.clear();
  EXPECT_EQ("./here.bin", vxtof::data_file_path("here.bin"));
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
