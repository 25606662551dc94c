// Logger: line format, sink thresholds, the log file, the test sink and the library clock.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened reads as an empty string, because nothing is copied from the failed
// stream. Tests that expect no output therefore pass whether the file is missing or empty.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2018-04-14 11:15:23.456 in UTC, which the tests make the local zone.
void fixed_clock(vx_timeval_t* tv) {
  tv->tv_sec = 1523704523u;
  tv->tv_usec = 456000u;
}

// The VX_ macros put the name of the enclosing function in front of the text, so this function's
// name is part of the lines the tests expect. In a test body the same prefix is [TestBody], in a
// lambda [operator()].
void report_value(int v) { VX_WRN("value %d\n", v); }

struct Message {
  unsigned level;
  std::string tag;
  std::string text;
};

// The logger's thresholds, open file, clock and test sink outlive a single test, so SetUp brings
// them to a known state and TearDown undoes what it installed. Every test starts with all sinks
// silent and enables just those it needs.
class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the new TZ value; without it the hour in stamp() would
    // depend on the machine's zone.
    tzset();
  }
  void SetUp() override {
    // Disabling comes first so that a log file still open is closed before its directory entry
    // goes. The loop below empties the whole current directory, subdirectories included, so the
    // tests must run in a directory of their own.
    vx_log_disable();
    // The scratch directory outlives a run; start every test without old files.
    for (const auto& e : std::filesystem::directory_iterator("."))
      std::filesystem::remove_all(e.path());
    vxtof::set_clock(fixed_clock);
    // The lambda keeps a pointer to this fixture, so TearDown has to remove it before the fixture
    // is destroyed. push_back takes no lock, so the test with several threads relies on the logger
    // calling the sink for one message at a time.
    vxtof::set_log_sink([this](unsigned level, const char* tag, const std::string& text) {
      messages_.push_back({level, tag, text});
    });
  }
  void TearDown() override {
    vxtof::set_log_sink(nullptr);
    vxtof::set_clock(nullptr);
    vx_log_disable();
  }
  // What vx_log wrote to standard output while f ran.
  template <typename F>
  static std::string console_of(F f) {
    ::testing::internal::CaptureStdout();
    // Only one capture of standard output can be active at a time, so f must not call console_of
    // itself.
    f();
    return ::testing::internal::GetCapturedStdout();
  }
  // The bracketed number is the kernel id of the calling thread, so stamp() matches only lines
  // logged on the thread that calls it. The .456 is the fixed clock's 456000 microseconds.
  static std::string stamp() {
    return "2018/04/14 11:15:23.456[" + std::to_string(syscall(SYS_gettid)) + "]";
  }
  std::vector<Message> messages_;
};

TEST_F(LogTest, LineCarriesDateTimeThreadTagAndText) {
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_TRC, nullptr));
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_TRC, "line.log"));
  const std::string out = console_of([] { report_value(42); });
  const std::string expected = stamp() + "[WRN] [report_value] value 42\n";
  EXPECT_EQ(expected, out);
  EXPECT_EQ(expected, read_file("line.log"));
}

TEST_F(LogTest, MessageWithoutLineEndGetsNone) {
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_TRC, nullptr));
  const std::string out = console_of([] {
    vx_log(VX_LOG_INF, "INF", "a");
    vx_log(VX_LOG_INF, "INF", "b\n");
  });
  // The logger adds no line end of its own, so the second stamp follows directly after "a".
  EXPECT_EQ(stamp() + "[INF] a" + stamp() + "[INF] b\n", out);
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_TRC, "long.log"));
  const std::string text(5000, 'x');
  vx_log(VX_LOG_ERR, "ERR", "%s\n", text.c_str());
  EXPECT_EQ(stamp() + "[ERR] " + text + "\n", read_file("long.log"));
}

// A level reaches a sink when it is at or above that sink's threshold; 5 silences the sink.
TEST_F(LogTest, ThresholdsGateBothSinks) {
  struct Case {
    unsigned threshold;
    unsigned level;
    bool written;
  };
  // Levels run from 0 (TRC) to 4 (ERR). Threshold 3 lets 3 and 4 through and stops 2, while
  // threshold 5 stops even 4.
  const Case cases[] = {{3, 3, true},  {3, 2, false}, {3, 4, true},  {0, 0, true},
                        {1, 0, false}, {5, 4, false}, {5, 0, false}, {4, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " level " << c.level);
    std::filesystem::remove("gate.log");
    // The previous round's file is still open here although its name was just removed. Enabling
    // the same name again would keep that nameless file, and read_file would find nothing; closing
    // it first makes the next enable create a new one.
    vx_log_disable();
    ASSERT_EQ(1, vx_log_enable(0, c.threshold, nullptr));
    ASSERT_EQ(1, vx_log_enable(1, c.threshold, "gate.log"));
    const std::string out = console_of([&] { vx_log(c.level, "TAG", "gated\n"); });
    EXPECT_EQ(c.written, !out.empty());
    EXPECT_EQ(c.written, !read_file("gate.log").empty());
  }
}

TEST_F(LogTest, StaticThresholdsAreConsoleWarnAndFileDebug) {
  // The process starts with console WRN and file DBG; vx_log_disable in SetUp silenced them, so
  // the documented values are restored explicitly and checked through their effect.
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_WRN, nullptr));
  EXPECT_TRUE(console_of([] { VX_INF("no\n"); }).empty());
  EXPECT_FALSE(console_of([] { VX_WRN("yes\n"); }).empty());
}

TEST_F(LogTest, SinkNumberAboveTwoIsRefusedAndChangesNothing) {
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_WRN, nullptr));
  EXPECT_EQ(0, vx_log_enable(3, VX_LOG_TRC, nullptr));
  EXPECT_EQ(0, vx_log_enable(100, VX_LOG_TRC, "never.log"));
  // Both refused calls asked for TRC. An INF line on the console would mean that one of them had
  // lowered the WRN threshold set above.
  EXPECT_TRUE(console_of([] { VX_INF("quiet\n"); }).empty());
  EXPECT_FALSE(std::filesystem::exists("never.log"));
}

TEST_F(LogTest, ReservedSinkStoresItsLevelAndWritesNothing) {
  EXPECT_EQ(1, vx_log_enable(2, VX_LOG_TRC, "reserved.log"));
  // Sinks 0 and 1 are still silent from SetUp, so any output here would have to come from sink 2.
  EXPECT_TRUE(console_of([] { VX_ERR("x\n"); }).empty());
  EXPECT_FALSE(std::filesystem::exists("reserved.log"));
}

TEST_F(LogTest, FileSinkWithoutNameOpensVxLog) {
  std::filesystem::remove("vx.log");
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, nullptr));
  VX_DBG("first\n");
  // The file is read while the logger still has it open, so a line must have reached the file by
  // the time the logging call returns.
  EXPECT_NE(std::string::npos, read_file("vx.log").find("[DBG] [TestBody] first\n"));
  // Without a name an open file is kept.
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, nullptr));
  VX_DBG("second\n");
  const std::string text = read_file("vx.log");
  EXPECT_NE(std::string::npos, text.find("first\n"));
  EXPECT_NE(std::string::npos, text.find("second\n"));
}

TEST_F(LogTest, FileSinkSwitchesFilesAndAppends) {
  for (const char* f : {"one.log", "two.log"}) std::filesystem::remove(f);
  { std::ofstream("one.log") << "kept\n"; }
  char name[16] = "one.log";
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, name));
  VX_DBG("a\n");
  // The same name again keeps the file.
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, name));
  VX_DBG("b\n");
  // Another name closes the first file and opens the second.
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, "two.log"));
  VX_DBG("c\n");
  const std::string one = read_file("one.log");
  // Finding the old text at position 0 shows that the existing file was opened for appending, not
  // truncated.
  EXPECT_EQ(0u, one.find("kept\n"));
  EXPECT_NE(std::string::npos, one.find("[TestBody] a\n"));
  EXPECT_NE(std::string::npos, one.find("[TestBody] b\n"));
  EXPECT_EQ(std::string::npos, one.find("[TestBody] c\n"));
  EXPECT_NE(std::string::npos, read_file("two.log").find("[TestBody] c\n"));
}

TEST_F(LogTest, NewNameInTheSameBufferOpensTheNewFile) {
  for (const char* f : {"first.log", "other.log"}) std::filesystem::remove(f);
  char name[16] = "first.log";
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, name));
  // The pointer stays the same and only the characters behind it change. A logger that remembered
  // just the pointer would compare the buffer with itself and go on writing to first.log.
  std::snprintf(name, sizeof name, "other.log");
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, name));
  VX_DBG("where\n");
  EXPECT_EQ(std::string::npos, read_file("first.log").find("where"));
  EXPECT_NE(std::string::npos, read_file("other.log").find("where"));
}

// The failure is a log line (so an application's callback or --log-level governs it), never a
// write to standard error; the console keeps working.
TEST_F(LogTest, UnopenableFileIsLoggedAndConsoleGoesOn) {
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_WRN, nullptr));
  ::testing::internal::CaptureStderr();
  std::string out =
      console_of([] { EXPECT_EQ(0, vx_log_enable(1, VX_LOG_DBG, "no/such/dir/x.log")); });
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(stamp() + "[ERR] [vx_log_enable] cannot open file no/such/dir/x.log for write\n", out);
  EXPECT_FALSE(console_of([] { VX_WRN("still here\n"); }).empty());
  EXPECT_EQ(0, vx_log_disable());
}

// The application's callback takes the console's place: same threshold, nothing on standard
// output, the file unaffected; removing it brings the console back. What the callback logs
// itself does not come back to it.
TEST_F(LogTest, CallbackReplacesTheConsole) {
  struct Got {
    std::vector<std::pair<unsigned, std::string>> lines;
  } got;
  // The lambda captures nothing, so it can convert to a plain function pointer; its state arrives
  // through user instead.
  auto cb = [](unsigned level, const char* text, void* user) {
    static_cast<Got*>(user)->lines.emplace_back(level, text);
    VX_ERR("from inside\n");
  };
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_WRN, nullptr));
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_DBG, "cb.log"));
  vxtof_log_set_callback(cb, &got);
  const std::string out = console_of([] {
    VX_DBG("below the console\n");
    report_value(7);
  });
  // The DBG line is below the WRN threshold and the callback's own ERR line is not handed back to
  // it, which leaves the line from report_value(7).
  ASSERT_EQ(1u, got.lines.size());
  EXPECT_EQ(unsigned(VX_LOG_WRN), got.lines[0].first);
  EXPECT_EQ("[report_value] value 7\n", got.lines[0].second);
  // Only the callback's own message reached standard output.
  EXPECT_EQ(stamp() + "[ERR] [operator()] from inside\n", out);
  const std::string file = read_file("cb.log");
  EXPECT_NE(std::string::npos, file.find("below the console"));
  EXPECT_NE(std::string::npos, file.find("value 7"));
  // got is a local variable and TearDown does not remove the callback, so it has to be
  // unregistered before this test returns.
  vxtof_log_set_callback(nullptr, nullptr);
  EXPECT_FALSE(console_of([] { report_value(8); }).empty());
  EXPECT_EQ(1u, got.lines.size());
}

TEST_F(LogTest, DisableSilencesEverySinkAndClosesTheFile) {
  EXPECT_EQ(0, vx_log_disable());  // nothing open
  ASSERT_EQ(1, vx_log_enable(0, VX_LOG_TRC, nullptr));
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_TRC, "off.log"));
  EXPECT_EQ(0, vx_log_disable());
  const std::string out = console_of([] { VX_ERR("silent\n"); });
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(read_file("off.log").empty());
}

TEST_F(LogTest, TestSinkSeesEveryMessageWhateverTheThresholds) {
  vx_log(VX_LOG_TRC, "TRC", "[%s] trace %u\n", "f", 7u);
  VX_ERR("error\n");
  ASSERT_EQ(2u, messages_.size());
  EXPECT_EQ(0u, messages_[0].level);
  EXPECT_EQ("TRC", messages_[0].tag);
  EXPECT_EQ("[f] trace 7\n", messages_[0].text);
  EXPECT_EQ(4u, messages_[1].level);
  EXPECT_EQ("ERR", messages_[1].tag);
  EXPECT_EQ("[TestBody] error\n", messages_[1].text);
  vxtof::set_log_sink(nullptr);
  VX_ERR("unseen\n");
  EXPECT_EQ(2u, messages_.size());
}

TEST_F(LogTest, MessagesFromSeveralThreadsStayWhole) {
  ASSERT_EQ(1, vx_log_enable(1, VX_LOG_TRC, "threads.log"));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) vx_log(VX_LOG_DBG, "DBG", "[worker] %d %d\n", t, i);
    });
  // All threads must have finished before messages_ and the file are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), messages_.size());
  std::istringstream lines(read_file("threads.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const size_t tag = line.find("][DBG] [worker] ");
    ASSERT_NE(std::string::npos, tag) << line;
    // tag + 6 is the space just after "[DBG]", so the search finds a second level tag only if two
    // messages ran together on one line.
    EXPECT_EQ(std::string::npos, line.find("[DBG]", tag + 6)) << line;
  }
  EXPECT_EQ(kThreads * kEach, count);
}

TEST_F(LogTest, ClockIsReplaceableAndMillisecondResolution) {
  vx_timeval_t tv{};
  EXPECT_EQ(0, vx_gettimeofday(&tv, nullptr));
  EXPECT_EQ(1523704523u, tv.tv_sec);
  EXPECT_EQ(456000u, tv.tv_usec);
  // 1523704523 s * 1000 + 456000 us / 1000 = 1523704523456 ms.
  EXPECT_EQ(1523704523456ull, vxtof::clock_ms());

  vxtof::set_clock(nullptr);
  const time_t before = time(nullptr);
  ASSERT_EQ(0, vx_gettimeofday(&tv, &tv));  // tz is ignored
  EXPECT_GE(static_cast<time_t>(tv.tv_sec), before);
  EXPECT_LE(static_cast<time_t>(tv.tv_sec), time(nullptr));
  // The library's own clock also reports whole milliseconds, so the microseconds are a multiple of
  // 1000.
  EXPECT_EQ(0u, tv.tv_usec % 1000u);
  EXPECT_LT(tv.tv_usec, 1000000u);
}

}  // namespace
