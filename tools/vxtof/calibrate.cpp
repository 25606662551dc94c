// vxtof calibrate: the EPC calibration procedures (DRNU, grayscale bright and dark phases, the
// bad-pixel search) on the open camera, run in an output directory, reporting the files written.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "tool.h"

namespace vxtool {
namespace {

namespace fs = std::filesystem;

// Regular files below dir with their modification times, to tell what a procedure wrote.
std::map<std::string, fs::file_time_type> snapshot(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec))
      files[fs::relative(it->path(), dir, ec).string()] = it->last_write_time(ec);
  }
  return files;
}

// Makes the output directory the library's data folder (where the procedures write their files)
// and the working directory, and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) {
    std::error_code ec;
    home_ = fs::current_path(ec);
    const std::string prefix = fs::absolute(dir, ec).string() + "/";
    old_prefix_ = vxtof_path_get();
    ok_ = !ec && chdir(dir.c_str()) == 0;
    if (ok_) ok_ = vxtof_path_cfg(prefix.c_str()) == 0;
  }
  ~InDirectory() {
    vxtof_path_cfg(old_prefix_.c_str());
    if (chdir(home_.c_str()) != 0) error("cannot return to " + home_.string());
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path home_;
  std::string old_prefix_;
  bool ok_ = false;
};

// The procedures' own files: named with the sensor's wafer and chip, the bright phase's image,
// and the calibration record.
bool own_file(const fs::path& rel, const std::string& tag) {
  const std::string name = rel.filename().string();
  return name.find(tag) != std::string::npos || name == "grayscale_temp_image.txt" ||
         name.rfind("calib_and_param_", 0) == 0;
}

// "W005_C017" of the open camera, empty when it does not say.
std::string chip_tag(const Camera& cam) {
  vxtof_param_item_t it{};
  it.param_id = PARAM_CHIP_INFO;
  if (!vxtof_param_batch_get(cam.get(), &it, 1) || it.param_val_len < 6) return {};
  char b[32];
  std::snprintf(b, sizeof b, "W%03u_C%03u", unsigned(it.param_val[4] | it.param_val[5] << 8),
                unsigned(it.param_val[2] | it.param_val[3] << 8));
  return b;
}

// How far the distance image strays from flat: the robust spread (1.4826 times the median
// absolute deviation from the median) of the mean of a few frames, in metres, and the median
// itself; the DRNU calibration is to make the spread small. Negative when no frames came.
double distance_spread(const Camera& cam, int frames, double* median_out) {
  vxtof_dev_t* dev = cam.get();
  if (!vxtof_cap_start(dev)) return -1.0;
  std::vector<uint8_t> raw(VXTOF_CAP_SCRATCH_SIZE);
  std::vector<double> sum;
  std::vector<int> count;
  std::vector<float> dist, gray;
  int got_frames = 0;
  for (int k = 0; k < frames + 2; ++k) {
    vxtof_frame_info_t fi{};
    if (vxtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fi) != 1) break;
    const uint32_t n = fi.width * fi.height;
    if (k < 2 || n == 0 || n > 4096u * 4096u) continue;  // the first frames may predate a change
    dist.resize(n);
    gray.resize(n);
    if (vxtof_frame_get_distance(dev, dist.data(), n, raw.data(), fi.frame_size, &fi) != n ||
        vxtof_frame_get_gray(dev, gray.data(), n, raw.data(), fi.frame_size, &fi) != n)
      continue;
    if (sum.size() != n) {
      sum.assign(n, 0.0);
      count.assign(n, 0);
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (dist[i] > 0.0f && dist[i] < 60.0f && gray[i] > 0.0f) {
        sum[i] += dist[i];
        ++count[i];
      }
    }
    ++got_frames;
  }
  vxtof_cap_stop(dev);
  if (got_frames == 0) return -1.0;
  std::vector<double> mean;
  for (size_t i = 0; i < sum.size(); ++i) {
    if (count[i] == got_frames) mean.push_back(sum[i] / count[i]);
  }
  if (mean.empty()) return -1.0;
  auto median_of = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double median = median_of(mean);
  for (double& m : mean) m = std::fabs(m - median);
  *median_out = median;
  return 1.4826 * median_of(mean);
}

}  // namespace

int cmd_calibrate(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--out", "-o"}, {});
  const auto& p = a.positional();
  if (p.empty())
    throw UsageError("calibrate needs drnu, grayscale bright, grayscale dark or bad-pixels");
  enum class Proc { Drnu, Bright, Dark, BadPixels } proc;
  size_t used = 1;
  if (p[0] == "drnu") {
    proc = Proc::Drnu;
  } else if (p[0] == "bad-pixels") {
    proc = Proc::BadPixels;
  } else if (p[0] == "grayscale") {
    if (p.size() < 2 || (p[1] != "bright" && p[1] != "dark")) {
      throw UsageError("calibrate grayscale needs bright or dark");
    }
    proc = p[1] == "bright" ? Proc::Bright : Proc::Dark;
    used = 2;
  } else {
    throw UsageError("unknown calibration '" + p[0] + "'");
  }
  if (p.size() > used) throw UsageError("unexpected argument '" + p[used] + "'");

  const fs::path dir = a.value_or("--out", a.value_or("-o", "."));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec) || access(dir.c_str(), W_OK) != 0) {
    error("cannot write into " + dir.string());
    return kExitFailed;
  }
  if (proc == Proc::Dark && !fs::exists(dir / "grayscale_temp_image.txt")) {
    error("run 'vxtof calibrate grayscale bright' in " + dir.string() + " first");
    return kExitFailed;
  }

  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  if (!cam.is_epc()) {
    error("the calibration procedures need an EPC camera (this one has the " + cam.driver() + ")");
    return kExitFailed;
  }
  const std::string tag = chip_tag(cam);
  constexpr int kJudgeFrames = 5;
  double spread_before = -1.0, median_before = 0.0;
  if (proc == Proc::Drnu) spread_before = distance_spread(cam, kJudgeFrames, &median_before);
  const auto before = snapshot(dir);
  int bad = 0;
  {
    InDirectory in(dir);
    if (!in.ok()) {
      error("cannot work in " + dir.string() + ": " + std::strerror(errno));
      return kExitFailed;
    }
    switch (proc) {
      case Proc::Drnu:
        std::fprintf(results(),
                     "DRNU calibration: stepping through the calibration distances ...\n");
        std::fflush(results());
        {
          Activity busy("DRNU calibration");
          apiCalibrateDRNU();
        }
        break;
      case Proc::Bright: {
        Activity busy("grayscale calibration, bright phase");
        apiCalibrateGrayscale(1);
        break;
      }
      case Proc::Dark: {
        Activity busy("grayscale calibration, dark phase");
        apiCalibrateGrayscale(2);
        break;
      }
      case Proc::BadPixels: {
        Activity busy("bad-pixel search");
        bad = calibrationSearchBadPixelsWithMin();
        break;
      }
    }
  }
  if (proc == Proc::BadPixels) {
    if (bad < 0) {
      error("the bad-pixel search failed (see the log)");
      return kExitFailed;
    }
    std::fprintf(results(), "bad pixels    %d\n", bad);
  }
  std::vector<std::string> written;
  for (const auto& [name, when] : snapshot(dir)) {
    auto it = before.find(name);
    if ((it == before.end() || it->second != when) && own_file(name, tag)) written.push_back(name);
  }
  if (written.empty()) {
    error("the procedure wrote no file (see " + g.work_dir + "vxtof.log)");
    return kExitFailed;
  }
  for (const auto& w : written) std::fprintf(results(), "wrote         %s\n", (dir / w).c_str());
  if (proc == Proc::Drnu) {
    // The new calibration is in force now: judge it on the same scene as before.
    double median_after = 0.0;
    const double after = distance_spread(cam, kJudgeFrames, &median_after);
    if (spread_before < 0.0 || after < 0.0) {
      error("cannot judge the new calibration: no frames came from the camera");
      return kExitFailed;
    }
    // Frame noise moves the figure by a few per cent: only a clear change counts.
    const bool better = after < 0.9 * spread_before;
    const bool worse = after > 1.1 * spread_before + 0.0005;
    std::fprintf(results(), "median distance %.3f m before, %.3f m after\n", median_before,
                 median_after);
    std::fprintf(results(), "distance spread %.1f mm before, %.1f mm after (over %d frames): %s\n",
                 spread_before * 1000.0, after * 1000.0, kJudgeFrames,
                 better  ? "the new calibration is better"
                 : worse ? "the new calibration is WORSE"
                         : "the new calibration is as good as the one before");
    if (worse) {
      error(
          "the new DRNU calibration makes the distance image less flat than before; keep the "
          "previous calibration files");
      return kExitFailed;
    }
  }
  return kExitOk;
}

}  // namespace vxtool
