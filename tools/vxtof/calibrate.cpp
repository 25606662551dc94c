// vxtof calibrate: the EPC calibration procedures (DRNU, grayscale bright and dark phases, the
// bad-pixel search) on the open camera, run in an output directory, reporting the files written.
#include <unistd.h>

#include <cerrno>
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

// Runs in the output directory and back, so that the procedures' relative file names land there.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) {
    std::error_code ec;
    home_ = fs::current_path(ec);
    ok_ = !ec && chdir(dir.c_str()) == 0;
  }
  ~InDirectory() {
    if (ok_ && chdir(home_.c_str()) != 0) error("cannot return to " + home_.string());
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path home_;
  bool ok_ = false;
};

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
        apiCalibrateDRNU();
        break;
      case Proc::Bright:
        apiCalibrateGrayscale(1);
        break;
      case Proc::Dark:
        apiCalibrateGrayscale(2);
        break;
      case Proc::BadPixels:
        bad = calibrationSearchBadPixelsWithMin();
        break;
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
    if (it == before.end() || it->second != when) written.push_back(name);
  }
  if (written.empty()) {
    error("the procedure wrote no file (see the log)");
    return kExitFailed;
  }
  for (const auto& w : written) std::fprintf(results(), "wrote         %s\n", (dir / w).c_str());
  return kExitOk;
}

}  // namespace vxtool
