// The shared device-test fixture: fresh virtual bus, fast bus clock, captured log.
#include "fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/log.h"

namespace vxtest {

namespace {

// Gives a device test its own folders, an empty virtual bus and a searchable log, and puts the
// process-wide settings back afterwards. SetUp installs a sink that appends to log_ under
// log_mutex_, the lock the log helpers also take. TearDown closes devices first, while sink and
// bus still exist. The two atomics hold the scale and origin that fast_clock reads, and
// set_fast_clock fills them before installing it.
std::atomic<double> g_clock_scale{0.0};
std::atomic<int64_t> g_clock_origin_us{0};

int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void fast_clock(vx_timeval_t* tv) {
  const int64_t origin = g_clock_origin_us.load();
  // Only the time since the origin is stretched: with a scale of 10, two real seconds read as
  // origin plus 20 seconds.
  const auto t =
      origin + static_cast<int64_t>(static_cast<double>(wall_us() - origin) * g_clock_scale.load());
  tv->tv_sec = static_cast<uint32_t>(t / 1000000);
  // Cuts to whole milliseconds, so 123456 becomes 123000.
  tv->tv_usec = static_cast<uint32_t>(t % 1000000 / 1000 * 1000);
}

}  // namespace

void DeviceTest::SetUp() {
  namespace fs = std::filesystem;
  home_ = fs::current_path();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path root =
      home_ / "scratch" / (std::string(info->test_suite_name()) + "." + info->name());
  // Removes what an earlier run of the same test left behind.
  fs::remove_all(root);
  data_ = root / "data";
  work_ = root / "elsewhere";
  fs::create_directories(data_);
  fs::create_directories(work_);
  old_prefix_ = vxtof_path_get();
  const std::string prefix = data_.string() + "/";
  ASSERT_LT(prefix.size(), 256u) << prefix;
  ASSERT_EQ(vxtof_path_cfg(prefix.c_str()), 0);
  fs::current_path(work_);

  vx_log_disable();  // console and file silent; the sink still sees every message
  vcam::clear_bus();
  vcam::set_time_scale(kTimeScale);
  // The sink captures this, so it must be removed before the fixture is destroyed.
  vxtof::set_log_sink([this](unsigned level, const char* tag, const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.push_back({level, tag, text});
  });
}

void DeviceTest::TearDown() {
  // Newest first, and a record without a session is skipped.
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if ((*it)->session) vxtof_dev_close(*it);
  }
  opened_.clear();
  vxtof::set_log_sink(nullptr);
  set_fast_clock(0);
  vcam::clear_bus();
  vcam::set_time_scale(1.0);
  std::filesystem::current_path(home_);
  // Back to the prefix the program had, without creating anything for it.
  char* prefix = vxtof::path_prefix_buffer();
  // Zeroing the whole buffer and copying at most size - 1 bytes keeps the prefix terminated, with
  // no tail of the longer test path.
  std::memset(prefix, 0, vxtof::kPathPrefixSize);
  std::memcpy(prefix, old_prefix_.data(), std::min(old_prefix_.size(), vxtof::kPathPrefixSize - 1));
}

vcam::CameraRef DeviceTest::attach(const vcam::CameraConfig& config) {
  return vcam::attach(config);
}

vxtof_dev_t* DeviceTest::new_record(size_t n) {
  // The arrays live on the heap, so pointers handed out earlier stay valid when records_ grows.
  records_.push_back(std::make_unique<vxtof_dev_t[]>(n));
  return records_.back().get();
}

vxtof_dev_t* DeviceTest::open_device(vxtof_dev_t* dev) {
  if (!dev) dev = new_record();
  vxtof_dev_t* r = vxtof_dev_open(dev);
  if (r) opened_.push_back(r);
  return r;
}

std::vector<LogLine> DeviceTest::log() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return log_;
}

void DeviceTest::clear_log() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_.clear();
}

int DeviceTest::count_logged(const std::string& text, const char* tag) const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  int n = 0;
  for (const LogLine& l : log_) {
    // Counts a message once even if it contains the text twice; a null tag matches every level.
    if ((!tag || l.tag == tag) && l.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::string DeviceTest::log_text() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::string all;
  for (const LogLine& l : log_) all += "[" + l.tag + "] " + l.text;
  return all;
}

std::vector<std::pair<uint8_t, uint16_t>> DeviceTest::requests(const vcam::CameraRef& cam,
                                                               bool with_status) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  for (const vcam::CommandRecord& c : cam.commands()) {
    if (with_status || c.request != 0xB0) out.emplace_back(c.request, c.value);
  }
  return out;
}

void DeviceTest::set_fast_clock(double k) {
  if (k <= 0) {
    vxtof::set_clock(nullptr);
    g_clock_scale.store(0);
    return;
  }
  // The origin is the current time, so the clock does not jump when the fast one takes over.
  g_clock_origin_us.store(wall_us());
  g_clock_scale.store(k);
  vxtof::set_clock(fast_clock);
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace vxtest
