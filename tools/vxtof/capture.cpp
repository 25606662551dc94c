// The image commands of the tool: capture (frames to distance and gray files, point clouds and a
// coloured preview, with a progress bar and a summary) and convert (image files to PNG, PLY, CSV).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "files.h"
#include "tool.h"

namespace vxtool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Largest image the tool accepts from a file header: well above any sensor, far below memory.
constexpr uint64_t kMaxPixels = 4096u * 4096u;

// Set by on_interrupt and polled by the frame loop in cmd_capture. The handler may run at any
// instant, when printing, allocating or locking is not allowed, so it does nothing but store this
// flag.
std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  // -1 stands for no descriptor, and the destructor then closes nothing. Copying is deleted
  // because two owners would close the same number twice, the second time perhaps hitting a file
  // opened since.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, since some file systems deliver a write error only at close
  // and the destructor would drop it. fd_ is cleared first so that the destructor does not close
  // the number again; with nothing held the answer is true.
  bool close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Usable distances lie strictly between 0 and 60 m. The upper bound shuts out the library's codes
// from 65.3 up, and a NaN fails both comparisons, so it counts as invalid too.
bool valid_depth(float d) { return d > 0.0f && d < 60.0f; }

// The code the library uses for a pixel without a usable value.
constexpr float kNoValue = 65.3f;

// Pixels with amplitude 0 (dead or stuck ones, whose samples do not change with the light) come
// out of the library with some distance all the same; they carry no measurement, so the summary,
// the cloud and the preview treat them like the library's own "no valid value" code.
void mark_no_signal(std::vector<float>& dist, const std::vector<float>& gray) {
  for (size_t i = 0; i < dist.size() && i < gray.size(); ++i) {
    // Only a valid distance is overwritten, so a code the library has already set is kept.
    // Distance 2.4 with gray 0 becomes 65.3, while 65.5 with gray 0 stays 65.5.
    if (gray[i] <= 0.0f && valid_depth(dist[i])) dist[i] = kNoValue;
  }
}

struct Range {
  float lo, hi;
};

// Splits at the first colon: "0.5:4" gives lo 0.5 and hi 4. Both are narrowed to float before the
// comparison, so numbers that differ only beyond float precision are refused as equal.
Range parse_range(const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos) throw UsageError("bad range '" + s + "' (LO:HI)");
  Range r{float(parse_double(s.substr(0, colon), "range")),
          float(parse_double(s.substr(colon + 1), "range"))};
  // The negated less-than refuses NaN along with equal or swapped bounds. The gray preview divides
  // by hi - lo and relies on this.
  if (!(r.lo < r.hi)) throw UsageError("range needs LO below HI");
  return r;
}

// The depth range of the valid pixels; false when there are none.
bool depth_range(const std::vector<float>& d, Range* r) {
  bool any = false;
  for (float v : d) {
    if (!valid_depth(v)) continue;
    // The first valid pixel sets both bounds, so whatever *r held before cannot leak into the
    // result.
    if (!any) *r = {v, v};
    r->lo = std::min(r->lo, v);
    r->hi = std::max(r->hi, v);
    any = true;
  }
  return any;
}

// The 1st to 99th percentile of the values that pass keep, so that a few stray pixels do not wash
// out a preview; false when none pass.
template <typename Keep>
bool percentile_range(const std::vector<float>& values, Keep keep, Range* r) {
  std::vector<float> v;
  v.reserve(values.size());
  for (float x : values) {
    if (keep(x)) v.push_back(x);
  }
  if (v.empty()) return false;
  // Cuts one percent of the count at either end: 1000 values give lo 10 and hi 989. Below 100
  // values the division yields 0 and the result is the plain minimum and maximum.
  const size_t lo = v.size() / 100, hi = v.size() - 1 - v.size() / 100;
  // nth_element puts the right value at one position without sorting the rest. The second call
  // reorders v again, so v[lo] has to be read before it.
  std::nth_element(v.begin(), v.begin() + lo, v.end());
  r->lo = v[lo];
  std::nth_element(v.begin(), v.begin() + hi, v.end());
  r->hi = v[hi];
  return true;
}

// The colour range of a distance preview: the given one, else the image's own.
Range colour_range(const std::optional<Range>& given, const std::vector<float>& d) {
  if (given) return *given;
  // This default serves an image without a valid pixel, as percentile_range then leaves r alone.
  Range r{0.0f, 7.5f};
  // An image at one single distance has equal percentiles; hi is raised to 1 cm above lo so that
  // the colour map does not get an empty range.
  if (percentile_range(d, valid_depth, &r)) r.hi = std::max(r.hi, r.lo + 0.01f);
  return r;
}

// RGB preview of a distance image with the library's colour map.
std::vector<uint8_t> colour_distance(const std::vector<float>& d, Range r) {
  std::vector<uint8_t> rgb(d.size() * 3);
  vxtof_cmap_float(rgb.data(), uint32_t(rgb.size()), d.data(), uint32_t(d.size()), VXTOF_CMAP_RGB,
                   r.lo, r.hi);
  return rgb;
}

// Pairs the library's points (one per valid pixel, row-major) with the preview colours.
std::vector<Point> to_points(const std::vector<float>& xyz, uint32_t count,
                             const std::vector<float>& d, const std::vector<uint8_t>& rgb) {
  std::vector<Point> pts;
  pts.reserve(count);
  size_t pixel = 0;
  for (uint32_t k = 0; k < count; ++k) {
    while (pixel < d.size() && !valid_depth(d[pixel])) ++pixel;
    // Point k belongs to the k-th valid pixel, so d must be the same distances the points were
    // computed from, or the colours shift. With d = {0, 2.0, 65.3, 3.0}, points 0 and 1 take the
    // colours of pixels 1 and 3.
    Point p{xyz[3 * k], xyz[3 * k + 1], xyz[3 * k + 2], 0, 0, 0};
    // Points beyond the last valid pixel stay black instead of reading past the end of rgb.
    if (pixel < d.size()) {
      p.r = rgb[3 * pixel];
      p.g = rgb[3 * pixel + 1];
      p.b = rgb[3 * pixel + 2];
      ++pixel;
    }
    pts.push_back(p);
  }
  return pts;
}

size_t count_valid(const std::vector<float>& d) {
  return size_t(std::count_if(d.begin(), d.end(), valid_depth));
}

// Redraws one terminal line for each captured frame. Either frames_wanted or duration must be
// above 0, which cmd_capture ensures, because the fraction divides by one of them.
struct Progress {
  bool enabled = false;
  uint32_t frames_wanted = 0;  // 0: a duration in seconds instead
  double duration = 0.0;
  void show(uint32_t frames, double seconds) const {
    if (!enabled) return;
    constexpr int kWidth = 30;
    const double fraction =
        frames_wanted ? double(frames) / frames_wanted : std::min(1.0, seconds / duration);
    // Clamped because it serves as a print precision below. 3 of 10 frames give 0.3 * 30 + 0.5 =
    // 9.5, so 9 marks and 21 dots.
    const int filled = std::clamp(int(fraction * kWidth + 0.5), 0, kWidth);
    const double fps = seconds > 0 ? frames / seconds : 0.0;
    // The carriage return makes each call overwrite the line before. The precisions cut both
    // strings to filled and kWidth - filled characters, so each string must be kWidth long.
    std::fprintf(stderr, "\rcapturing [%.*s%.*s] %3d%%  ", filled, "##############################",
                 kWidth - filled, "..............................", int(fraction * 100 + 0.5));
    if (frames_wanted) {
      std::fprintf(stderr, "%" PRIu32 "/%" PRIu32 " frames  %5.1f fps", frames, frames_wanted, fps);
    } else {
      std::fprintf(stderr, "%" PRIu32 " frames  %.1f/%.1f s  %5.1f fps", frames, seconds, duration,
                   fps);
    }
    std::fflush(stderr);
  }
  void done() const {
    if (enabled) std::fputc('\n', stderr);
  }
};

int open_output(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

// Checks the whole command line before it touches disk or camera. Once capturing has started, a
// problem is put into failure instead of returning, so that the camera is stopped, the signal
// handlers are restored and the summary is printed before the exit code is chosen.
int cmd_capture(const Global& g, const std::vector<std::string>& words) {
  Args a(words,
         {"--frames", "--duration", "--out", "-o", "--dist-format", "--gray-format", "--ply",
          "--range"},
         {"--no-png"});
  if (!a.positional().empty()) throw UsageError("unexpected argument '" + a.positional()[0] + "'");
  if (a.has("--frames") && a.has("--duration"))
    throw UsageError("give --frames or --duration, not both");
  uint32_t frames_wanted = 10;
  double duration = 0.0;
  if (auto v = a.value("--frames")) {
    frames_wanted = uint32_t(parse_uint(*v, 1000000, "--frames"));
    if (frames_wanted == 0) throw UsageError("--frames must be at least 1");
  }
  if (auto v = a.value("--duration")) {
    duration = parse_double(*v, "--duration");
    if (duration <= 0.0 || duration > 86400.0)
      throw UsageError("--duration must be above 0 and at most 86400 seconds");
    // Zero frames is the switch to duration mode, for the loop below and for Progress.
    frames_wanted = 0;
  }
  const std::string dist_fmt = a.value_or("--dist-format", "f32");
  // -1 marks an unknown name, which works as long as no VXTOF_SAVE code is negative.
  const int dfmt = dist_fmt == "f32"   ? VXTOF_SAVE_F32
                   : dist_fmt == "u32" ? VXTOF_SAVE_U32
                   : dist_fmt == "u16" ? VXTOF_SAVE_U16
                                       : -1;
  if (dfmt < 0) throw UsageError("--dist-format must be f32, u32 or u16");
  const std::string gray_fmt = a.value_or("--gray-format", "u16");
  const int gfmt = gray_fmt == "u16" ? VXTOF_SAVE_U16 : gray_fmt == "u8" ? VXTOF_SAVE_U8 : -1;
  if (gfmt < 0) throw UsageError("--gray-format must be u16 or u8");
  const std::string ply = a.value_or("--ply", "last");
  if (ply != "last" && ply != "all" && ply != "none")
    throw UsageError("--ply must be last, all or none");
  std::optional<Range> range;
  if (auto v = a.value("--range")) range = parse_range(*v);
  const bool png = !a.flag("--no-png");
  const fs::path out = a.value_or("--out", a.value_or("-o", "capture"));

  std::error_code ec;
  fs::create_directories(out, ec);
  // The directory test decides, not the result of the creation, so a directory that was already
  // there is accepted.
  if (!fs::is_directory(out, ec)) {
    error("cannot create the output directory " + out.string());
    return kExitFailed;
  }
  const std::string dist_path = (out / "distance.vxd").string();
  const std::string gray_path = (out / "gray.vxg").string();
  Fd dist_fd(open_output(dist_path));
  // Skipped when the first open failed, so that it can neither replace the errno reported below
  // nor create a lone gray file.
  Fd gray_fd(dist_fd.get() >= 0 ? open_output(gray_path) : -1);
  // Until a frame is saved the image files are removed again on every way out, so that a
  // capture that never started leaves no empty files behind.
  struct Unless {
    std::vector<std::string> paths;
    bool keep = false;
    // cleanup is declared after both Fd objects and therefore destroyed before them. The names are
    // removed while the descriptors are still open, which POSIX allows.
    ~Unless() {
      if (keep) return;
      for (const auto& p : paths) std::remove(p.c_str());
    }
  } cleanup;
  // Only files this run has opened are listed, so one that could not be opened for writing is not
  // deleted.
  if (dist_fd.get() >= 0) cleanup.paths.push_back(dist_path);
  if (gray_fd.get() >= 0) cleanup.paths.push_back(gray_path);
  if (dist_fd.get() < 0 || gray_fd.get() < 0) {
    error("cannot write into " + out.string() + ": " + std::strerror(errno));
    return kExitFailed;
  }

  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  vxtof_dev_t* dev = cam.get();
  std::vector<uint8_t> raw(VXTOF_CAP_SCRATCH_SIZE);
  if (!vxtof_cap_start(dev)) {
    error("the camera did not start capturing");
    return kExitFailed;
  }
  // Cleared before the handlers are installed; the other way round, a Ctrl-C arriving in between
  // would be wiped out.
  g_interrupted.store(false);
  auto old_int = std::signal(SIGINT, on_interrupt);
  auto old_term = std::signal(SIGTERM, on_interrupt);

  Progress progress;
  progress.enabled = isatty(STDERR_FILENO) != 0;
  progress.frames_wanted = frames_wanted;
  progress.duration = duration;
  std::vector<float> dist, gray, last_dist;
  std::vector<std::string> clouds;
  uint32_t width = 0, height = 0, frames = 0, lost = 0;
  uint64_t valid_total = 0, pixels_total = 0;
  Range depth{0, 0};
  bool any_depth = false;
  // -1 means no frame yet. An int is needed because a 16-bit index uses all values from 0 to
  // 65535.
  int last_idx = -1;
  int rc = kExitOk;
  std::string failure;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  while (!g_interrupted.load()) {
    // Tested between frames only, so a capture by duration can run over by the time the last frame
    // takes.
    if (frames_wanted ? frames >= frames_wanted : elapsed() >= duration) break;
    vxtof_frame_info_t fi{};
    const int32_t got = vxtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fi);
    if (got != 1) {
      // An interrupt can end the wait without a frame. That is no failure, so the text stays empty
      // and the end of the function reports the interruption; a negative code is a failure even
      // then.
      if (got < 0 || !g_interrupted.load())
        failure = got < 0 ? capture_failure(cam, got) : "no frame arrived from the camera";
      break;
    }
    const uint32_t n = fi.width * fi.height;
    if (n == 0 || uint64_t(n) > kMaxPixels) {
      failure = "the camera delivered a frame without a usable size";
      break;
    }
    // The first frame fixes the size for the whole capture. load_image later expects each image of
    // a file to have as many samples as the first.
    if (frames == 0) {
      width = fi.width;
      height = fi.height;
    } else if (fi.width != width || fi.height != height) {
      failure = "the frame size changed during the capture";
      break;
    }
    dist.resize(n);
    gray.resize(n);
    if (vxtof_frame_get_distance(dev, dist.data(), n, raw.data(), fi.frame_size, &fi) != n ||
        vxtof_frame_get_gray(dev, gray.data(), n, raw.data(), fi.frame_size, &fi) != n) {
      failure = "cannot decode the camera's frame (see the log)";
      break;
    }
    // Saved before mark_no_signal runs, so the distance file keeps what the library decoded,
    // including distances at pixels with amplitude 0.
    if (!vxtof_frame_save_distance(dist_fd.get(), dfmt, dist.data(), n, int32_t(width),
                                   int32_t(height)) ||
        !vxtof_frame_save_gray(gray_fd.get(), gfmt, gray.data(), n, int32_t(width),
                               int32_t(height))) {
      failure = "cannot write the image files in " + out.string();
      break;
    }
    mark_no_signal(dist, gray);
    // Frame indices count up by one and wrap at 16 bits; a repeated index is not a loss.
    if (last_idx >= 0) {
      // The 16-bit cast makes the difference survive the wrap: from 65534 to 1 the step is 3, so 2
      // frames (65535 and 0) were lost.
      const uint16_t step = uint16_t(fi.frame_idx - uint16_t(last_idx));
      if (step > 1) lost += step - 1u;
    }
    last_idx = fi.frame_idx;
    Range r;
    if (depth_range(dist, &r)) {
      // The first range is taken as it is, because depth starts at 0 and a minimum with it would
      // stay 0.
      depth = any_depth ? Range{std::min(depth.lo, r.lo), std::max(depth.hi, r.hi)} : r;
      any_depth = true;
    }
    valid_total += count_valid(dist);
    pixels_total += n;
    // Counted only after both images are written, since a count above 0 makes cleanup keep the
    // files.
    ++frames;
    if (ply == "all") {
      // Without --range each cloud is coloured over its own range, so one colour can mean
      // different distances in different files.
      const std::vector<uint8_t> rgb = colour_distance(dist, colour_range(range, dist));
      std::vector<float> xyz(3 * size_t(n) + 3);
      const uint32_t count = vxtof_frame_get_pcl(dev, xyz.data(), uint32_t(xyz.size()), dist.data(),
                                                 n, width, height, nullptr);
      char name[32];
      // frames is already raised here, so the first cloud is cloud_0000.ply.
      std::snprintf(name, sizeof name, "cloud_%04" PRIu32 ".ply", frames - 1);
      if (std::string why =
              write_ply((out / name).string(), to_points(xyz, count, dist, rgb), true);
          !why.empty()) {
        failure = why;
        break;
      }
      clouds.push_back((out / name).string());
    }
    last_dist = dist;
    progress.show(frames, elapsed());
  }
  // Read before the camera is stopped, so the time of the shutdown does not lower the frame rate.
  const double seconds = elapsed();
  progress.done();
  // The handlers are put back only after this call, so a Ctrl-C during the stop sets the flag and
  // does not kill the process halfway.
  vxtof_cap_stop(dev);
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  // When the first close fails the second is skipped, and the destructor of gray_fd closes that
  // file. An earlier failure text is kept, as it is nearer to the cause.
  if (!dist_fd.close_checked() || !gray_fd.close_checked()) {
    if (failure.empty()) failure = "cannot write the image files in " + out.string();
  }

  std::vector<std::string> written;
  cleanup.keep = frames > 0;
  if (frames > 0) {
    written = {dist_path, gray_path};
    const Range cr = colour_range(range, last_dist);
    const std::vector<uint8_t> rgb = colour_distance(last_dist, cr);
    if (ply == "last") {
      std::vector<float> xyz(3 * last_dist.size() + 3);
      const uint32_t count =
          vxtof_frame_get_pcl(dev, xyz.data(), uint32_t(xyz.size()), last_dist.data(),
                              uint32_t(last_dist.size()), width, height, nullptr);
      // Valid pixels without a single point are reported, but failure is not set: the exit code
      // stays as it was and the preview is still written.
      if (count == 0 && count_valid(last_dist) > 0) {
        error("no point cloud: the camera's driver has no lens for " + std::to_string(width) + "x" +
              std::to_string(height));
      } else {
        const std::string path = (out / "cloud.ply").string();
        if (std::string why = write_ply(path, to_points(xyz, count, last_dist, rgb), true);
            !why.empty()) {
          if (failure.empty()) failure = why;
        } else {
          written.push_back(path);
        }
      }
    } else if (ply == "all" && !clouds.empty()) {
      written.push_back(clouds.size() == 1 ? clouds.front()
                                           : clouds.front() + " to " + clouds.back() + " (" +
                                                 std::to_string(clouds.size()) + " files)");
    }
    if (png) {
      const std::string path = (out / "preview.png").string();
      if (std::string why = write_png(path, rgb.data(), width, height, 3); !why.empty()) {
        if (failure.empty()) failure = why;
      } else {
        written.push_back(path);
      }
    }
  }

  std::fprintf(results(), "frames        %" PRIu32 " in %.2f s (%.1f fps)\n", frames, seconds,
               seconds > 0 ? frames / seconds : 0.0);
  std::fprintf(results(), "lost frames   %" PRIu32 "\n", lost);
  if (frames > 0) {
    std::fprintf(results(), "size          %" PRIu32 " x %" PRIu32 "\n", width, height);
    std::fprintf(results(), "valid pixels  %.1f%% (%zu of %zu in the last frame)\n",
                 pixels_total ? 100.0 * double(valid_total) / double(pixels_total) : 0.0,
                 count_valid(last_dist), last_dist.size());
    if (any_depth) {
      std::fprintf(results(), "depth range   %.3f m to %.3f m\n", depth.lo, depth.hi);
    } else {
      std::fprintf(results(), "depth range   no valid pixels\n");
    }
    for (const auto& w : written) std::fprintf(results(), "wrote         %s\n", w.c_str());
  }
  if (!failure.empty()) {
    error(failure);
    // A failure outranks an interruption, so a capture that had both exits with kExitFailed.
    rc = kExitFailed;
  } else if (g_interrupted.load()) {
    error("interrupted");
    rc = kExitInterrupted;
  }
  return rc;
}

namespace {

struct ImageFile {
  bool distance = false;
  int width = 0, height = 0;
  std::vector<float> samples;
};

// Reads image k of a distance or gray file through the library's loaders. Empty on success.
std::string load_image(const std::string& path, uint32_t k, ImageFile* img) {
  // Without O_NONBLOCK a FIFO would block the open until a writer comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return path + " is not a regular file";
  char head[257] = {};
  // pread leaves the file offset at 0, so the loaders below start at the first header. The buffer
  // is one byte longer than the read and stays terminated for sscanf.
  const ssize_t got = ::pread(fd.get(), head, 256, 0);
  if (got <= 0) return path + " is empty or unreadable";
  char kind[8] = {}, fmt[8] = {};
  int w = 0, h = 0;
  // All four fields must match, as in VX_GRAY,U16,320,240. The widths 4 and 3 keep the texts
  // inside their buffers.
  if (std::sscanf(head, "VX_%4[A-Z],%3[A-Z0-9],%d,%d", kind, fmt, &w, &h) != 4 ||
      (std::strcmp(kind, "DIST") != 0 && std::strcmp(kind, "GRAY") != 0)) {
    return path + " is not a distance or gray image file";
  }
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPixels) {
    return path + " names an unusable image size " + std::to_string(w) + "x" + std::to_string(h);
  }
  img->distance = std::strcmp(kind, "DIST") == 0;
  // The size check above multiplies in 64 bits and allows at most 16777216 pixels, so this int
  // product cannot overflow.
  const int32_t n = w * h;
  img->samples.assign(size_t(n), 0.0f);
  // Images are reached by reading through those before them, each overwriting samples. With k = 3
  // and two images in the file, the read at i = 2 fails and the message says it holds only 2
  // images.
  for (uint32_t i = 0; i <= k; ++i) {
    int32_t lw = 0, lh = 0;
    const int32_t r = img->distance
                          ? vxtof_frame_load_distance(fd.get(), img->samples.data(), n, &lw, &lh)
                          : vxtof_frame_load_gray(fd.get(), img->samples.data(), n, &lw, &lh);
    if (r != n) {
      return i == 0 ? "cannot read " + path
                    : path + " holds only " + std::to_string(i) + " image" + (i == 1 ? "" : "s");
    }
    img->width = lw;
    img->height = lh;
  }
  return {};
}

}  // namespace

int cmd_convert(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"-o", "--output", "--to", "--frame", "--range", "--lens", "--invalid"}, {});
  if (a.positional().size() != 1) throw UsageError("convert needs one input file");
  const std::string in = a.positional()[0];
  const std::string out = a.value_or("-o", a.value_or("--output", ""));
  if (out.empty()) throw UsageError("convert needs -o OUTPUT");
  std::string to = a.value_or("--to", "");
  if (to.empty()) {
    std::string ext = fs::path(out).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // "Map.PNG" gives "png". A name without an extension, or ending in a bare dot, leaves the kind
    // empty and is refused below.
    if (ext.size() > 1) to = ext.substr(1);
  }
  const bool recording = is_recording_path(in);
  if (to != "png" && to != "ply" && to != "csv" && !(recording && to == "vxd")) {
    throw UsageError("cannot tell the output kind; use --to png, ply or csv");
  }
  const uint32_t frame = uint32_t(parse_uint(a.value_or("--frame", "0"), 1000000, "--frame"));
  const std::string invalid = a.value_or("--invalid", "code");
  if (invalid != "code" && invalid != "nan") throw UsageError("--invalid must be code or nan");
  if (a.has("--invalid") && to != "csv") throw UsageError("--invalid applies to CSV output");
  std::optional<Range> range;
  if (auto v = a.value("--range")) range = parse_range(*v);
  std::optional<vxtof_pcl_lens_t> lens;
  if (auto v = a.value("--lens")) {
    float f[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t comma = v->find(',', pos);
      // The first three numbers must be followed by a comma and the fourth must not, so both too
      // few and too many numbers are refused.
      if ((i < 3) != (comma != std::string::npos)) throw UsageError("--lens needs CX,CY,FX,FY");
      f[i] = float(parse_double(
          v->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), "--lens"));
      pos = comma + 1;
    }
    if (f[2] <= 0 || f[3] <= 0) throw UsageError("--lens focal lengths must be positive");
    lens = vxtof_pcl_lens_t{f[0], f[1], f[2], f[3], 1.0f};
  }

  ImageFile img;
  if (recording) {
    img.distance = true;
    if (std::string why = load_recording_frame(g, in, frame, &img.samples, &img.width, &img.height);
        !why.empty()) {
      error(why);
      return kExitFailed;
    }
  } else if (std::string why = load_image(in, frame, &img); !why.empty()) {
    error(why);
    return kExitFailed;
  }
  const uint32_t w = uint32_t(img.width), h = uint32_t(img.height);
  std::string why;
  if (to == "vxd") {
    why = write_vxd(out, img.samples, img.width, img.height);
  } else if (to == "csv") {
    if (invalid == "nan" && img.distance) {
      // Codes (65.3, 65.4, 65.5 m) and pixels without a distance become empty of meaning: NaN.
      for (float& v : img.samples) {
        if (!valid_depth(v)) v = std::nanf("");
      }
    }
    why = write_csv(out, img.samples.data(), w, h);
  } else if (to == "png") {
    if (img.distance) {
      const std::vector<uint8_t> rgb =
          colour_distance(img.samples, colour_range(range, img.samples));
      why = write_png(out, rgb.data(), w, h, 3);
    } else {
      Range r{0, 0};
      if (range) {
        r = *range;
      } else {
        percentile_range(
            img.samples, [](float) { return true; }, &r);
        // A constant image gets a width of 1 instead of a division by zero, and comes out black.
        r.hi = std::max(r.hi, r.lo + 1.0f);
      }
      std::vector<uint8_t> pix(img.samples.size());
      for (size_t i = 0; i < pix.size(); ++i) {
        // With a range of 100 to 300 the sample 200 gives 0.5 and pixel 128; samples outside the
        // range end up at 0 or 255.
        const float t = (img.samples[i] - r.lo) / (r.hi - r.lo);
        pix[i] = uint8_t(std::lround(std::clamp(t, 0.0f, 1.0f) * 255.0f));
      }
      why = write_png(out, pix.data(), w, h, 1);
    }
  } else {
    if (!img.distance) throw UsageError("a point cloud needs a distance file");
    if (!lens) {
      vx_calib_len_param_t lp{};
      // The lens is asked for by image size alone, with a null device, so a file converts without
      // an open camera.
      if (!g_vxtof_driver_op_epc.lens_param_get ||
          !g_vxtof_driver_op_epc.lens_param_get(nullptr, &lp, int(w), int(h))) {
        error("no lens known for " + std::to_string(w) + "x" + std::to_string(h) +
              "; give --lens CX,CY,FX,FY");
        return kExitFailed;
      }
      lens = vxtof_pcl_lens_t{float(lp.cx), float(lp.cy), float(lp.fx), float(lp.fy), 1.0f};
    }
    std::vector<float> xyz(3 * img.samples.size() + 3);
    const uint32_t count =
        vxtof_depth_to_pcl(xyz.data(), uint32_t(xyz.size()), img.samples.data(), h, w, &*lens);
    const std::vector<uint8_t> rgb = colour_distance(img.samples, colour_range(range, img.samples));
    why = write_ply(out, to_points(xyz, count, img.samples, rgb), true);
  }
  if (!why.empty()) {
    error(why);
    return kExitFailed;
  }
  std::fprintf(results(), "wrote %s (%" PRIu32 " x %" PRIu32 ")\n", out.c_str(), w, h);
  return kExitOk;
}

}  // namespace vxtool
