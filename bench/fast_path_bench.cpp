// The host path of one 320 x 240 four-phase frame of the virtual camera, side by side in one
// process with a plain OpenCV chain on the same frame (convert, subtract, cartToPolar, scale; no
// corrections; cv::remap for the undistortion): the public distance and gray decodes with the
// camera's corrections, the undistortion, the point cloud and the whole path per frame, and the
// heap allocations per frame of every path. Prints one table: figure, goal, met or MISSED.
// Run it on one core (taskset -c N): OpenCV is held to one thread as well.
#include <dlfcn.h>
#include <time.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>
#include <vxtof/stream.h>
#include <vxtof/vxtof.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "output/lens.h"
#include "vcam/stream_writer.h"
#include "vcam/vcam.h"

// ---- allocation counting ---------------------------------------------------------------------
// Every malloc, calloc and realloc of the process (operator new goes through malloc) is counted,
// so the table can show what a frame allocates. glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" {
void* malloc(size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {

constexpr int kCols = 320;
constexpr int kRows = 240;
constexpr int kPixels = kCols * kRows;
constexpr uint32_t kRawLen = kPixels * 2 * 4;  // four 16-bit phase images
constexpr double kFramePeriodMs = 1000.0 / 30.0;
constexpr int kBlocks = 15;  // timed blocks per figure; the median block counts
constexpr int kRuns = 20;    // operations per block

constexpr vx_calib_len_param_t kEpcLens = {324.00744, 220.10985, 638.66337, 638.51692,
                                           -0.27313,  0.14523,   -0.00099,  0.00032,
                                           0.0,       640,       480};

double now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Median time of one operation (ns) over kBlocks blocks of kRuns; several operations are timed
// in alternation, block by block, so that they see the same machine. allocs gets the
// allocations per operation of each.
std::vector<double> time_side_by_side(const std::vector<std::function<void()>>& ops,
                                      std::vector<double>* allocs) {
  const size_t n = ops.size();
  std::vector<std::vector<double>> blocks(n);
  for (auto& b : blocks) b.reserve(kBlocks);
  std::vector<uint64_t> alloc_count(n, 0);
  for (auto& op : ops) op();  // warm caches and first-use state
  for (int b = 0; b < kBlocks; ++b) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t a0 = g_allocations.load();
      const double t0 = now_ns();
      for (int r = 0; r < kRuns; ++r) ops[i]();
      blocks[i].push_back((now_ns() - t0) / kRuns);
      alloc_count[i] += g_allocations.load() - a0;
    }
  }
  std::vector<double> med(n);
  if (allocs) allocs->assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    std::sort(blocks[i].begin(), blocks[i].end());
    med[i] = blocks[i][blocks[i].size() / 2];
    if (allocs) (*allocs)[i] = double(alloc_count[i]) / (kBlocks * kRuns);
  }
  return med;
}

struct Row {
  std::string figure;
  double value;
  std::string unit;
  std::string goal;
  bool met;
  bool has_goal = true;
};

std::vector<Row> g_rows;

void add(const std::string& figure, double value, const std::string& unit, double goal,
         const std::string& goal_text) {
  g_rows.push_back({figure, value, unit, goal_text, value <= goal});
}

void info(const std::string& figure, double value, const std::string& unit) {
  g_rows.push_back({figure, value, unit, "-", true, false});
}

// The plain chain: four phase images to float, two differences, cartToPolar, the angle scaled
// to metres. No corrections, no filters.
struct OpenCvChain {
  cv::Mat d[4], a, b, mag, ang, dist, undist, map_x, map_y;
  float scale = 0;

  OpenCvChain(const vx_calib_len_map_t& lens_map, float range_m) {
    scale = static_cast<float>(range_m / (2.0 * M_PI));
    // The library's map at the image's size: every bx-th entry, in image pixels.
    const int bx = lens_map.width / kCols, by = lens_map.height / kRows;
    map_x.create(kRows, kCols, CV_32FC1);
    map_y.create(kRows, kCols, CV_32FC1);
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kCols; ++x) {
        const size_t at = size_t(y) * by * lens_map.width + size_t(x) * bx;
        map_x.at<float>(y, x) = lens_map.map_x[at] / float(bx);
        map_y.at<float>(y, x) = lens_map.map_y[at] / float(by);
      }
    }
  }

  void decode(const uint8_t* raw) {
    const auto* s = reinterpret_cast<const uint16_t*>(raw);
    for (int i = 0; i < 4; ++i) {
      cv::Mat(kRows, kCols, CV_16UC1, const_cast<uint16_t*>(s + size_t(i) * kPixels))
          .convertTo(d[i], CV_32F);
    }
    cv::subtract(d[2], d[0], a);
    cv::subtract(d[3], d[1], b);
    cv::cartToPolar(a, b, mag, ang);
    ang.convertTo(dist, CV_32F, scale);
  }

  void remap() { cv::remap(dist, undist, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 30); }
};

// The camera's frames as the stream parser sees them: header packets and payload, in the pieces
// of one bulk transfer.
double parser_allocs_per_frame(const std::vector<uint8_t>& frame) {
  constexpr int kFrames = 8;
  constexpr size_t kPiece = 131072;
  vcam::StreamWriter w(0x40000);
  std::vector<uint8_t> bytes;
  for (int f = 0; f < kFrames; ++f)
    w.write_frame(vcam::FrameMeta{}, frame.data(), frame.size(), bytes);
  vx_stream_cfg_t cfg{10};
  vx_stream_t* s = vx_stream_create(&cfg);
  std::vector<uint8_t> dst(kRawLen);
  auto feed_all = [&] {
    int got = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += kPiece) {
      vx_stream_feed_input(s, bytes.data() + pos,
                           static_cast<int32_t>(std::min(kPiece, bytes.size() - pos)));
      vx_frame_hdr_t hdr;
      while (vx_stream_fetch_frames(s, dst.data(), kRawLen, 1, &hdr, 0) == 1) ++got;
    }
    return got;
  };
  feed_all();  // the first frames may set up what the parser keeps
  const uint64_t a0 = g_allocations.load();
  const int got = feed_all();
  const uint64_t a = g_allocations.load() - a0;
  vx_stream_destroy(s);
  return got ? double(a) / got : -1;
}

void print_table() {
  std::printf("\n%-58s %12s %-10s %-14s %s\n", "figure", "value", "unit", "goal", "");
  for (const Row& r : g_rows) {
    std::printf("%-58s %12.3f %-10s %-14s %s\n", r.figure.c_str(), r.value, r.unit.c_str(),
                r.goal.c_str(), r.has_goal ? (r.met ? "met" : "MISSED") : "");
  }
}

}  // namespace

int main() {
  cv::setNumThreads(1);
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vxtof-fast-path-" + std::to_string(getpid()));
  fs::create_directories(root / "data");
  vxtof_init((root / "vxtof.log").c_str());
  vxtof_log_cfg(VX_LOG_OFF, VX_LOG_ERR, 0);
  vxtof_path_cfg((root / "data").string().append("/").c_str());
  std::string error;
  if (!vcam::configure("", &error)) {
    std::fprintf(stderr, "virtual camera: %s\n", error.c_str());
    return 1;
  }
  vxtof_dev_t rec{};
  vxtof_dev_t* dev = vxtof_dev_open(&rec);
  if (!dev) {
    std::fprintf(stderr, "no virtual camera\n");
    return 1;
  }
  std::vector<uint8_t> raw(kRawLen * 2);
  vxtof_frame_info_t fi{};
  if (vxtof_cap_snapshot(dev, raw.data(), static_cast<uint32_t>(raw.size()), &fi) != 1 ||
      fi.frame_size != kRawLen || fi.width != kCols || fi.height != kRows) {
    std::fprintf(stderr, "no 320 x 240 four-phase frame from the camera\n");
    return 1;
  }
  raw.resize(kRawLen);
  // The camera path's corrections.
  calculationSetEnableDRNU(2);
  calculationSetEnableTemperature(1);
  calibrationEnableDefaultOffset(1);
  std::printf("camera: %ux%u frame of %u bytes; DRNU mode %d\n", fi.width, fi.height, fi.frame_size,
              calculationGetEnableDRNU());

  vx_calib_len_map_t lens_map{};
  vx_calib_len_init_map(&lens_map, &kEpcLens);
  OpenCvChain cvc(lens_map, 150000000.0f / 24e6f);

  std::vector<float> dist(kPixels), gray(kPixels), undist(kPixels), points(3 * kPixels);
  uint32_t decoded = 0, npoints = 0;
  auto lib_distance = [&] {
    decoded = vxtof_frame_get_distance(dev, dist.data(), kPixels, raw.data(), kRawLen, &fi);
  };
  auto lib_gray = [&] {
    decoded = vxtof_frame_get_gray(dev, gray.data(), kPixels, raw.data(), kRawLen, &fi);
  };
  auto lib_cloud = [&] {
    npoints = vxtof_frame_get_pcl(dev, points.data(), 3 * kPixels, dist.data(), kPixels, kCols,
                                  kRows, nullptr);
  };
  auto lib_undistort = [&] {
    vx_calib_len_undistort(&lens_map, undist.data(), kPixels, dist.data(), kCols, kRows, 30.0f);
  };
  std::vector<int32_t> lens_index(kPixels);
  vxtof::lens_source_index(&lens_map, kCols, kRows, lens_index.data());
  auto lib_undistort_table = [&] {
    vxtof::lens_apply_index(lens_index.data(), kPixels, dist.data(), undist.data(), 30.0f);
  };
  auto cv_chain = [&] { cvc.decode(raw.data()); };
  auto cv_chain_remap = [&] {
    cvc.decode(raw.data());
    cvc.remap();
  };
  auto cv_remap = [&] { cvc.remap(); };

  // Undistortion off: distance, gray after distance, cloud, against the chain.
  vxtof_filter_disable(dev, VXTOF_FILTER_UNDISTORT);
  std::vector<double> allocs_plain;
  const auto plain =
      time_side_by_side({lib_distance, [&] { lib_distance(), lib_gray(); }, lib_cloud, cv_chain,
                         lib_undistort, cv_remap, lib_undistort_table},
                        &allocs_plain);
  if (decoded != kPixels) std::fprintf(stderr, "decode failed\n");
  const uint32_t plain_points = npoints;

  // Undistortion on: distance, and the whole path per frame.
  vxtof_filter_enable(dev, VXTOF_FILTER_UNDISTORT, nullptr, 0);
  std::vector<double> allocs_undist;
  const auto undistorted = time_side_by_side(
      {lib_distance, cv_chain_remap, lib_gray, [&] { lib_distance(), lib_gray(), lib_cloud(); }},
      &allocs_undist);
  if (decoded != kPixels) std::fprintf(stderr, "undistorted decode failed\n");
  const double parser_allocs = parser_allocs_per_frame(raw);

  // What bounds the decodes: the camera's pipeline through the facade on the same frame (the
  // decode's format flags stay set), with and without the DRNU correction, and the gray
  // pipeline; the rest of a public decode is the driver's conversion to floats.
  vxtof_filter_disable(dev, VXTOF_FILTER_UNDISTORT);
  vx_epc_raw_image_t pushed{};
  pushed.frame_info = fi;
  pushed.data = reinterpret_cast<uint16_t*>(raw.data());
  uint16_t* samples = nullptr;
  auto pipeline = [&] {
    pruSetImage(&pushed);
    calculationDistanceSorted(&samples);
  };
  auto gray_pipeline = [&] {
    pruSetImage(&pushed);
    calculationAmplitudeSorted(&samples);
  };
  const auto with_drnu = time_side_by_side({pipeline, gray_pipeline, lib_distance}, nullptr);
  calculationSetEnableDRNU(0);
  const auto without_drnu = time_side_by_side({pipeline}, nullptr);
  calculationSetEnableDRNU(2);
  pruSetImage(nullptr);

  const double px = kPixels;
  std::printf("points per frame: %u of %d pixels\n", plain_points, kPixels);
  info("OpenCV chain (convert, subtract, cartToPolar, scale)", plain[3] / px, "ns/pixel");
  info("distance decode, camera corrections", plain[0] / px, "ns/pixel");
  add("distance decode / OpenCV chain", plain[0] / plain[3], "x", 1.0, "<= 1.0 x");
  info("OpenCV chain + cv::remap", undistorted[1] / px, "ns/pixel");
  info("distance decode + undistortion", undistorted[0] / px, "ns/pixel");
  add("distance decode + undistortion / chain + cv::remap", undistorted[0] / undistorted[1], "x",
      1.0, "<= 1.0 x");
  info("undistortion alone (public call) / cv::remap (bilinear)", plain[4] / plain[5], "x");
  info("undistortion alone (the driver's table) / cv::remap", plain[6] / plain[5], "x");
  add("gray after distance decode, extra", (plain[1] - plain[0]) / px, "ns/pixel", 1.0,
      "<= 1 ns/pixel");
  add("point cloud", plain[2] / std::max<uint32_t>(plain_points, 1), "ns/point", 2.0,
      "<= 2 ns/point");
  info("whole path per frame (distance, gray, cloud; undistorted)", undistorted[3] / 1e6, "ms");
  add("whole path / 30 fps frame period", 100.0 * undistorted[3] / 1e6 / kFramePeriodMs, "%", 5.0,
      "<= 5 %");
  add("allocations per frame: distance decode", allocs_plain[0], "", 0, "0");
  add("allocations per frame: gray decode", allocs_plain[1] - allocs_plain[0], "", 0, "0");
  add("allocations per frame: point cloud", allocs_plain[2], "", 0, "0");
  add("allocations per frame: distance decode, undistorted", allocs_undist[0], "", 0, "0");
  add("allocations per frame: gray decode, undistorted", allocs_undist[2], "", 0, "0");
  add("allocations per frame: stream parser", parser_allocs, "", 0, "0");
  print_table();
  std::printf("\nwhere the time goes (ns/pixel, same run):\n");
  std::printf(
      "  distance decode %.3f = camera pipeline %.3f (of it DRNU mode 2 %.3f) + driver "
      "conversion to float %.3f\n",
      with_drnu[2] / px, with_drnu[0] / px, (with_drnu[0] - without_drnu[0]) / px,
      (with_drnu[2] - with_drnu[0]) / px);
  std::printf(
      "  camera pipeline alone / OpenCV chain %.3f x (without DRNU %.3f x): the bound of "
      "the distance ratios\n",
      with_drnu[0] / plain[3], without_drnu[0] / plain[3]);
  std::printf("  gray decode after distance %.3f: gray pipeline alone %.3f (a pass of its own)\n",
              (plain[1] - plain[0]) / px, with_drnu[1] / px);
  std::printf("  undistortion: public call %.3f, the driver's table %.3f, cv::remap %.3f\n",
              plain[4] / px, plain[6] / px, plain[5] / px);

  vx_calib_len_uninit_map(&lens_map);
  vxtof_dev_close(dev);
  vxtof_uninit();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
