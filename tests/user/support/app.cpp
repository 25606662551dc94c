// The application-side fixture: a scratch data folder, a working directory elsewhere, and the
// library started and stopped as a program would.
#include "app.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vcam/vcam.h"

namespace vxuser {

namespace fs = std::filesystem;

void AppTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The path is made absolute while the old working directory is still current; a relative one
  // would resolve below work_ after the change of directory further down.
  root_ = fs::absolute(fs::path("scratch") /
                       (std::string(info->test_suite_name()) + "." + info->name()));
  // Leftovers of an earlier run of the same test would otherwise count as files the library wrote.
  fs::remove_all(root_);
  data_ = root_ / "data";
  work_ = root_ / "elsewhere";
  fs::create_directories(data_);
  fs::create_directories(work_);
  old_cwd_ = fs::current_path();
  fs::current_path(work_);
  vxtof_init((root_ / "vxtof.log").c_str());
  vxtof_log_cfg(VX_LOG_OFF, VX_LOG_DBG, 0);
  ASSERT_EQ(vxtof_path_cfg((data_.string() + "/").c_str()), 0);
  use_cameras("");
}

void AppTest::TearDown() {
  for (vxtof_dev_t* dev : records_) {
    // Devices are closed before vxtof_uninit; a record without a session has nothing to close but
    // is still deleted.
    if (dev->session) vxtof_dev_close(dev);
    delete dev;
  }
  records_.clear();
  vxtof_uninit();
  // Going back lets the next SetUp resolve its relative "scratch" from the same place.
  fs::current_path(old_cwd_);
}

void AppTest::use_cameras(const std::string& config) {
  std::string error;
  ASSERT_TRUE(vcam::configure(config, &error)) << error;
}

vxtof_dev_t* AppTest::open_first() {
  auto* rec = new vxtof_dev_t{};
  // Stored before the open, so the record is freed at tear-down even when the open fails.
  records_.push_back(rec);
  return vxtof_dev_open(rec);
}

vxtof_dev_t* AppTest::open_listed(const vxtof_dev_t& listed) {
  auto* rec = new vxtof_dev_t(listed);
  records_.push_back(rec);
  return vxtof_dev_open(rec);
}

// Reads to the end of the output before pclose, so the child cannot stall on a full pipe. Returns
// -1 when the pipe cannot be opened or the command did not exit normally, for example when a
// signal killed it.
int AppTest::run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_count(const char* env_name, int normal, int sanitized) {
  if (const char* env = std::getenv(env_name)) {
    const long n = std::strtol(env, nullptr, 10);
    // Zero, negative, non-numeric (strtol gives 0) and too large values fall through to the
    // built-in counts.
    if (n > 0 && n <= INT32_MAX) return int(n);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  return kSanitized ? sanitized : normal;
}

// Works on its own copy, since filtering and nth_element reorder it. An even count gives the upper
// middle value: {1, 2, 3, 4} picks index 2, which is 3. With no finite value the result is NAN,
// which fails a greater-than check.
double median(std::vector<float> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](float x) { return !std::isfinite(x); }), v.end());
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Errors end the count instead of throwing. For /proc/self/fd the iterator's own descriptor is
// counted too, so compare two counts rather than rely on the absolute number.
static int count_entries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

int fd_count() { return count_entries("/proc/self/fd"); }
int thread_count() { return count_entries("/proc/self/task"); }

}  // namespace vxuser
