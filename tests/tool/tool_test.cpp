// The vxtof tool end to end: each command runs as a subprocess against the virtual camera, and
// its exit code, messages and files are checked with the library's own loaders and libpng.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vxtof/vxtof.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/png_read.h"

namespace fs = std::filesystem;

namespace {

// The built tool: $VXTOF_TOOL, else the vxtof executable at the top of the build tree above us.
fs::path tool_path() {
  if (const char* t = std::getenv("VXTOF_TOOL"); t && *t) return t;
  for (fs::path d = fs::current_path(); !d.empty(); d = d.parent_path()) {
    if (fs::exists(d / "CMakeCache.txt") && fs::exists(d / "vxtof")) return d / "vxtof";
    if (d == d.parent_path()) break;
  }
  return {};
}

struct Result {
  int code = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = tool_path();
    ASSERT_FALSE(tool_.empty()) << "vxtof tool not found; set VXTOF_TOOL";
    if (home_.empty()) home_ = fs::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = home_ / "scratch" / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Runs the tool in the test's directory with VXTOF_VCAM set to vcam (unset when empty). The
  // default camera skips the calibration upload, which only some tests need.
  // while_running, when given, is called with the tool's process id once it started.
  Result run(const std::vector<std::string>& args, const std::string& vcam = "fps=max,calib=0",
             const std::function<void(pid_t)>& while_running = {}) {
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      exec_tool(args, vcam);
    }
    if (while_running) while_running(pid);
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // Runs the tool on a terminal (standard output and error both on it); r.out holds all it wrote.
  Result run_on_terminal(const std::vector<std::string>& args,
                         const std::string& vcam = "fps=max,calib=0") {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      exec_tool(args, vcam);
    }
    Result r;
    if (pid < 0) return r;
    char b[4096];
    for (ssize_t n; (n = read(master, b, sizeof b)) > 0;) r.out.append(b, size_t(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  [[noreturn]] void exec_tool(const std::vector<std::string>& args, const std::string& vcam) {
    {
      setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
      if (vcam.empty()) {
        unsetenv("VXTOF_VCAM");
      } else {
        setenv("VXTOF_VCAM", vcam.c_str(), 1);
      }
      unsetenv("VXTOF_TOOL_VIRTUAL");
      std::vector<char*> argv{const_cast<char*>(tool_.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(tool_.c_str(), argv.data());
      _exit(127);
    }
  }

  fs::path tool_;
  fs::path dir_;
  static inline fs::path home_;
};

// Loads every image of a distance or gray file with the library's loaders.
std::vector<std::vector<float>> load_all(const fs::path& p, bool distance, int* w, int* h) {
  std::vector<std::vector<float>> images;
  vx_log_enable(0, VX_LOG_OFF, nullptr);  // the end of the file is found by a failing load
  const int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return images;
  std::vector<float> buf(1 << 20);
  for (;;) {
    int32_t lw = 0, lh = 0;
    const int32_t n = distance
                          ? vxtof_frame_load_distance(fd, buf.data(), int32_t(buf.size()), &lw, &lh)
                          : vxtof_frame_load_gray(fd, buf.data(), int32_t(buf.size()), &lw, &lh);
    if (n <= 0) break;
    *w = lw;
    *h = lh;
    images.emplace_back(buf.begin(), buf.begin() + n);
  }
  close(fd);
  return images;
}

// A PLY file: its header lines and the number of vertices, and the body after the header.
struct Ply {
  std::vector<std::string> header;
  size_t vertices = 0;
  std::string body;
};
Ply read_ply(const fs::path& p) {
  Ply ply;
  const std::string s = slurp(p);
  const size_t end = s.find("end_header\n");
  if (end == std::string::npos) return ply;
  std::istringstream hs(s.substr(0, end));
  for (std::string line; std::getline(hs, line);) {
    ply.header.push_back(line);
    if (line.rfind("element vertex ", 0) == 0) ply.vertices = std::stoul(line.substr(15));
  }
  ply.body = s.substr(end + 11);
  return ply;
}

size_t valid_pixels(const std::vector<float>& d) {
  size_t n = 0;
  for (float v : d) n += v > 0.0f && v < 60.0f;
  return n;
}

// Valid pixels that also have an amplitude: those the tool puts into its clouds.
size_t measured_pixels(const std::vector<float>& d, const std::vector<float>& gray) {
  size_t n = 0;
  for (size_t i = 0; i < d.size(); ++i) n += d[i] > 0.0f && d[i] < 60.0f && gray[i] > 0.0f;
  return n;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Bad command lines are refused before anything touches a camera, with one line that says what
// is wrong and one that points to the command's help.
TEST_F(ToolTest, BadArgumentsExitWithUsage) {
  const Result none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(contains(none.err, "no command given")) << none.err;
  EXPECT_TRUE(contains(none.err, "usage: vxtof <command>")) << none.err;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"bogus"}, "unknown command 'bogus'"},
      {{"capture", "--bogus"}, "unknown option --bogus"},
      {{"capture", "--frames", "0"}, "--frames must be at least 1"},
      {{"capture", "--frames", "x3"}, "bad --frames"},
      {{"capture", "--frames", "3", "--duration", "1"}, "not both"},
      {{"capture", "--frames"}, "needs a value"},
      {{"capture", "--dist-format", "f64"}, "--dist-format"},
      {{"capture", "--range", "3:1"}, "LO below HI"},
      {{"info", "--camera", "1"}, "BUS:PORT"},
      {{"info", "--camera", "1:300"}, "out of range"},
      {{"info", "--log-level", "loud"}, "bad log level"},
      {{"param"}, "get or set"},
      {{"param", "get"}, "at least one id"},
      {{"param", "get", "256"}, "out of range"},
      {{"param", "set", "13", "70000", "--len", "2"}, "does not fit"},
      {{"param", "set", "13", "hex:0a0"}, "whole bytes"},
      {{"reg", "read", "0x10", "0"}, "at least 1"},
      {{"reg", "write", "0x10"}, "at least one value"},
      {{"convert"}, "one input file"},
      {{"convert", "in.vxd", "-o", "out.bmp"}, "--to png, ply or csv"},
      {{"firmware", "fw.bin"}, "--type and --version"},
      {{"data-read", "--type", "2"}, "-o FILE"},
      {{"calibrate"}, "calibrate needs drnu"},
      {{"calibrate", "grayscale"}, "bright or dark"},
      {{"calibrate", "drnu", "now"}, "unexpected argument 'now'"},
      {{"firmware", "fw.bin", "--type", "9", "--version", "3"}, "--type must be 0 or 1"},
      // A negative number is a value (and refused as one), not an unknown option.
      {{"param", "set", "13", "-5"}, "bad parameter value: '-5'"},
      {{"reg", "write", "0x10", "-1"}, "bad register value: '-1'"},
      {{"convert", "d.vxd", "-o", "x.png", "--invalid", "nan"}, "--invalid applies to CSV"},
      {{"help", "bogus"}, "unknown command 'bogus'"},
      {{"view", "--port", "70000"}, "--port out of range"},
      // The virtual camera's own parser names what it does not know.
      {{"info", "--virtual=bogus=1"}, "bad --virtual configuration: unknown key 'bogus'"},
      {{"info", "--virtual=scene=moon"}, "bad --virtual configuration"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 2) << line;
    std::istringstream err(r.err);
    std::string first, second, more;
    std::getline(err, first);
    std::getline(err, second);
    EXPECT_TRUE(contains(first, c.message)) << line << "\n" << r.err;
    const std::string cmd =
        c.args[0] == "bogus" || c.args[0] == "help" || contains(c.args.back(), "--virtual")
            ? ""
            : c.args[0] + " ";
    EXPECT_EQ(second, "see vxtof " + cmd + "--help") << line << "\n" << r.err;
    EXPECT_FALSE(std::getline(err, more)) << line << ": more than two lines\n" << r.err;
  }
}

TEST_F(ToolTest, VersionAndHelpCommand) {
  const Result v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("vxtof ", 0), 0u) << v.out;
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
  const Result all = run({"help"});
  EXPECT_EQ(all.code, 0);
  EXPECT_TRUE(contains(all.out, "usage: vxtof <command>")) << all.out;
  const Result one = run({"help", "capture"});
  EXPECT_EQ(one.code, 0);
  EXPECT_TRUE(contains(one.out, "usage: vxtof capture")) << one.out;
}

TEST_F(ToolTest, EveryCommandHasHelp) {
  const Result top = run({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_TRUE(contains(top.out, "usage: vxtof <command>"));
  for (const char* cmd : {"list", "info", "capture", "convert", "param", "reg", "firmware",
                          "data-read", "calibrate", "view"}) {
    const Result r = run({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_TRUE(contains(r.out, std::string("usage: vxtof ") + cmd)) << cmd << "\n" << r.out;
  }
}

// Without a camera, or with the wrong one named, every camera command says so and exits 3; a
// camera that is there but cannot be opened is a failure (1) with the library's reason.
TEST_F(ToolTest, MissingCameraExitsWithItsOwnCode) {
  struct Case {
    std::vector<std::string> args;
    const char* vcam;
    const char* message;
  } cases[] = {
      {{"list", "--virtual"}, "cameras=0", "no camera found"},
      {{"info", "--virtual"}, "cameras=0", "no camera found"},
      {{"capture", "--virtual", "--frames", "1"}, "cameras=0", "no camera found"},
      {{"param", "get", "3", "--virtual"}, "cameras=0", "no camera found"},
      {{"info", "--virtual", "--camera", "1:9"}, "calib=0", "no camera at 1:9"},
      {{"info", "--virtual", "--camera", "2:1"}, "cameras=2,calib=0", "no camera at 2:1"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args, c.vcam);
    EXPECT_EQ(r.code, 3) << c.args[0] << " " << c.vcam;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "capture" / "distance.vxd"));

  const Result refused = run({"info", "--virtual=faults=config,calib=0"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(contains(refused.err, "cannot open the camera: libusb_set_configuration failed"))
      << refused.err;
}

TEST_F(ToolTest, ListAndInfoDescribeTheVirtualCameras) {
  const Result list = run({"list", "--virtual"}, "cameras=2,calib=0");
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "1:1  address 1  high speed\n1:2  address 2  high speed\n");

  const Result info = run({"--virtual=cameras=2,chip=40,wafer=7", "info", "--camera", "1:2"}, "");
  EXPECT_EQ(info.code, 0) << info.err;
  for (const char* line : {"camera       1:2", "product      VXTOF-E1-320x240",
                           "chip         part 3, chip 41, wafer 7", "calibration  valid",
                           "modulation   12000 kHz", "temperatures ", "firmware     version 258"}) {
    EXPECT_TRUE(contains(info.out, line)) << line << "\n" << info.out;
  }
  const Result nocal = run({"info", "--virtual=calib=0"});
  EXPECT_EQ(nocal.code, 0) << nocal.err;
  EXPECT_TRUE(contains(nocal.out, "calibration  none on the camera")) << nocal.out;
}

TEST_F(ToolTest, ParametersAndRegisters) {
  // Known parameters by name, decoded, with their bytes.
  const Result get = run({"param", "get", "3", "7", "13", "--virtual"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(contains(get.out, "3 product: \"VXTOF-E1-320x240\" [56 58 54 4f 46 2d 45 31"))
      << get.out;
  EXPECT_TRUE(contains(get.out, "7 chip info: part 3, chip 17, wafer 5 [03 00 11 00 05 00]\n"))
      << get.out;
  EXPECT_TRUE(contains(get.out, "13 integration time: 700 us [bc 02]\n")) << get.out;

  // Writes are read back and confirmed.
  struct Set {
    std::vector<std::string> args;
    const char* out;
  } sets[] = {
      {{"param", "set", "13", "500", "--len", "2", "--virtual"},
       "set 13 integration time: 500 us [f4 01]\n"},
      {{"reg", "write", "0x90", "0x12", "0x34", "--virtual"}, "0x90: 0x12\n0x91: 0x34\n"},
  };
  for (const Set& set : sets) {
    const Result r = run(set.args);
    EXPECT_EQ(r.code, 0) << set.args[0] << " " << r.err;
    EXPECT_EQ(r.out, set.out);
  }
  const Result reg = run({"reg", "read", "0x11", "2", "--virtual"});
  EXPECT_EQ(reg.code, 0) << reg.err;
  std::istringstream lines(reg.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first.rfind("0x11: 0x", 0), 0u) << reg.out;
  EXPECT_EQ(second.rfind("0x12: 0x", 0), 0u) << reg.out;
}

// The main job: frames to distance and gray files, a point cloud and a preview, with a summary.
TEST_F(ToolTest, CaptureWritesEveryOutput) {
  const Result r =
      run({"capture", "--virtual", "--frames", "4", "--out", "out"}, "scene=flat,noise=0,fps=max");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "frames        4 in ")) << r.out;
  // An unthrottled camera outruns the decoding, so frames may be lost; the count is reported.
  EXPECT_TRUE(contains(r.out, "lost frames   ")) << r.out;
  EXPECT_TRUE(contains(r.out, "size          320 x 240")) << r.out;
  // Dead and stuck pixels (amplitude 0) are neither counted nor part of the range: a flat wall
  // at 2 m without noise spans a few centimetres.
  EXPECT_TRUE(contains(r.out, "(76794 of 76800 in the last frame)")) << r.out;
  float lo = 0, hi = 0;
  ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("depth range   ")).c_str(),
                        "depth range   %f m to %f m", &lo, &hi),
            2)
      << r.out;
  EXPECT_GT(lo, 1.8f);
  EXPECT_LT(hi, 2.2f);
  EXPECT_FALSE(contains(r.err, "capturing [")) << "no progress bar without a terminal";

  int w = 0, h = 0;
  const auto dist = load_all(dir_ / "out" / "distance.vxd", true, &w, &h);
  ASSERT_EQ(dist.size(), 4u);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(slurp(dir_ / "out" / "distance.vxd").rfind("VX_DIST,F32,320,240\n", 0), 0u);
  std::vector<float> sorted = dist.back();
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  EXPECT_NEAR(sorted[sorted.size() / 2], 2.0f, 0.15f) << "a flat wall at 2 m";

  const auto gray = load_all(dir_ / "out" / "gray.vxg", false, &w, &h);
  ASSERT_EQ(gray.size(), 4u);
  EXPECT_EQ(slurp(dir_ / "out" / "gray.vxg").rfind("VX_GRAY,U16,320,240\n", 0), 0u);

  const Ply ply = read_ply(dir_ / "out" / "cloud.ply");
  const std::vector<std::string> want = {
      "ply",
      "format binary_little_endian 1.0",
      "comment written by vxtof",
      "element vertex " + std::to_string(measured_pixels(dist.back(), gray.back())),
      "property float x",
      "property float y",
      "property float z",
      "property uchar red",
      "property uchar green",
      "property uchar blue"};
  EXPECT_EQ(ply.header, want);
  EXPECT_GT(ply.vertices, 70000u);
  ASSERT_EQ(ply.body.size(), ply.vertices * 15);
  // The point on the optical axis lies 2 m ahead (off the axis z shrinks with the angle).
  float z = 0, best = 1e9f;
  for (size_t i = 0; i < ply.vertices; ++i) {
    float p[3];
    std::memcpy(p, ply.body.data() + 15 * i, 12);
    if (p[0] * p[0] + p[1] * p[1] < best) {
      best = p[0] * p[0] + p[1] * p[1];
      z = p[2];
    }
  }
  EXPECT_NEAR(z, 2.0f, 0.02f);

  const Png png = read_png(dir_ / "out" / "preview.png");
  EXPECT_EQ(png.width, 320u);
  EXPECT_EQ(png.height, 240u);
  EXPECT_TRUE(contains(r.out, "wrote         out/preview.png")) << r.out;
}

// From an empty directory, with the camera's calibration uploaded into the work directory, a flat
// wall at 2 m reads 2 m: the calibration files are found where the package put them.
TEST_F(ToolTest, FlatWallReadsTwoMetresFromAnEmptyDirectory) {
  const Result r = run({"capture", "--virtual", "--frames", "3", "--out", "out"},
                       "scene=flat,distance=2,noise=0,fps=max");
  ASSERT_EQ(r.code, 0) << r.err;
  int w = 0, h = 0;
  const auto dist = load_all(dir_ / "out" / "distance.vxd", true, &w, &h);
  ASSERT_EQ(dist.size(), 3u);
  for (const auto& img : dist) {
    std::vector<float> valid;
    for (float v : img)
      if (v > 0 && v < 60) valid.push_back(v);
    ASSERT_GT(valid.size(), img.size() * 9 / 10);
    std::nth_element(valid.begin(), valid.begin() + valid.size() / 2, valid.end());
    EXPECT_NEAR(valid[valid.size() / 2], 2.0f, 0.005f);
  }
  // The calibration files stay in the work directory, none lands in the working directory.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find("drnu"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "vxtof" / "mdl_ex_drnu_param_W005_C017_10.bin"));
}

TEST_F(ToolTest, CaptureOptionsChooseFormatsAndClouds) {
  const Result r = run({"capture", "--virtual", "--frames", "3", "--out", "o", "--dist-format",
                        "u16", "--gray-format", "u8", "--ply", "all", "--no-png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(dir_ / "o" / "distance.vxd").size(), 20 + 3 * 320 * 240 * 2u);
  EXPECT_EQ(slurp(dir_ / "o" / "gray.vxg").rfind("VX_GRAY,U8,320,240\n", 0), 0u);
  for (const char* name : {"cloud_0000.ply", "cloud_0001.ply", "cloud_0002.ply"}) {
    EXPECT_GT(read_ply(dir_ / "o" / name).vertices, 0u) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "o" / "cloud.ply"));
  EXPECT_FALSE(fs::exists(dir_ / "o" / "preview.png"));
  EXPECT_TRUE(contains(r.out, "wrote         o/cloud_0000.ply to o/cloud_0002.ply (3 files)\n"))
      << r.out;

  const Result timed =
      run({"capture", "--virtual", "--duration", "0.3", "--out", "t", "--ply", "none"});
  ASSERT_EQ(timed.code, 0) << timed.err;
  int w = 0, h = 0;
  EXPECT_GE(load_all(dir_ / "t" / "distance.vxd", true, &w, &h).size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "t" / "cloud.ply"));
}

TEST_F(ToolTest, CaptureFailuresExitNonZero) {
  std::ofstream(dir_ / "afile") << "x";
  const Result unwritable = run({"capture", "--virtual", "--frames", "1", "--out", "afile/sub"});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_TRUE(contains(unwritable.err, "cannot create the output directory afile/sub"))
      << unwritable.err;

  // A stalled stream delivers nothing: the error is named and no empty files stay behind.
  const Result stall =
      run({"capture", "--virtual", "--frames", "2", "--out", "s"}, "faults=stall,calib=0");
  EXPECT_EQ(stall.code, 1);
  EXPECT_TRUE(contains(stall.err, "capture failed: VXTOF_ERR_CAP_STALL")) << stall.err;
  EXPECT_TRUE(contains(stall.out, "frames        0 in")) << stall.out;
  EXPECT_FALSE(fs::exists(dir_ / "s" / "distance.vxd"));

  // A camera unplugged mid-capture keeps the frames that arrived, says so, and still fails.
  const Result gone =
      run({"capture", "--virtual", "--frames", "10", "--out", "g"}, "faults=unplug:3,calib=0");
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(contains(gone.err, "vxtof: camera unplugged\n")) << gone.err;
  int w = 0, h = 0;
  const size_t kept = load_all(dir_ / "g" / "distance.vxd", true, &w, &h).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 10u);
  EXPECT_TRUE(fs::exists(dir_ / "g" / "preview.png"));
}

// Ctrl-C stops a capture: what arrived is written, the tool says "interrupted" and exits 130.
TEST_F(ToolTest, InterruptedCaptureKeepsWhatArrived) {
  const fs::path file = dir_ / "i" / "distance.vxd";
  const Result r =
      run({"capture", "--virtual", "--frames", "100000", "--out", "i", "--ply", "none"},
          "calib=0,fps=30", [&](pid_t pid) {
            // Once two frames are in the file.
            std::error_code ec;
            for (int i = 0; i < 400 && !(fs::file_size(file, ec) > 2 * 307220 && !ec); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            kill(pid, SIGINT);
          });
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_TRUE(contains(r.err, "vxtof: interrupted\n")) << r.err;
  int w = 0, h = 0;
  const size_t frames = load_all(file, true, &w, &h).size();
  EXPECT_GE(frames, 2u);
  EXPECT_TRUE(contains(r.out, "frames        " + std::to_string(frames) + " in ")) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "i" / "preview.png"));
}

// On a terminal, long calls without progress of their own show an activity line with the time.
TEST_F(ToolTest, LongWorkShowsProgressOnATerminal) {
  const Result read = run_on_terminal({"data-read", "--virtual", "--type", "1", "-o", "d.bin"});
  EXPECT_EQ(read.code, 0) << read.out;
  EXPECT_TRUE(contains(read.out, "reading data type 1  done after ")) << read.out;
  const Result cap = run_on_terminal({"capture", "--virtual", "--frames", "3", "--out", "c"});
  EXPECT_EQ(cap.code, 0) << cap.out;
  EXPECT_TRUE(contains(cap.out, "capturing [")) << cap.out;
}

// The DRNU calibration takes about 40 s of frames: run on request only.
TEST_F(ToolTest, DrnuCalibrationIsJudgedAgainstTheOneBefore) {
  if (!std::getenv("VXTOF_TOOL_DRNU")) {
    std::printf("skipped: set VXTOF_TOOL_DRNU=1 to run the DRNU calibration (about 40 s)\n");
    GTEST_SKIP();
  }
  const Result r = run({"calibrate", "drnu", "--virtual", "--out", "cal", "--work-dir", "cal/lib"},
                       "scene=flat,calib=0,fps=max");
  // The verdict compares the flatness of the same scene before and after; worse fails.
  EXPECT_TRUE(contains(r.out, "distance spread ")) << r.out << r.err;
  const bool worse = contains(r.out, "the new calibration is WORSE");
  EXPECT_TRUE(worse || contains(r.out, "the new calibration is better") ||
              contains(r.out, "the new calibration is as good as the one before"))
      << r.out;
  EXPECT_EQ(r.code, worse ? 1 : 0) << r.err;
  EXPECT_TRUE(contains(r.out, "wrote         cal/mdl_ex_drnu_param_W005_C017_10.bin\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "vxtof.log")) << r.out;
}

// convert against the library's loaders: a known two-image file with codes and invalid pixels.
class ConvertTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    for (int k = 0; k < 2; ++k) {
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) dist_[k].push_back(1.0f + 0.25f * x + 0.5f * y + k);
      }
      for (int i = 0; i < kW * kH; ++i) gray_[k].push_back(float(i * 7 + k));
    }
    dist_[0][1] = 65.3f;  // a pipeline code
    dist_[0][2] = 0.0f;   // no distance
    save(dir_ / "d.vxd", true);
    save(dir_ / "g.vxg", false);
  }
  void save(const fs::path& p, bool distance) {
    const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < 2; ++k) {
      const int ok =
          distance ? vxtof_frame_save_distance(fd, VXTOF_SAVE_F32, dist_[k].data(), kW * kH, kW, kH)
                   : vxtof_frame_save_gray(fd, VXTOF_SAVE_U16, gray_[k].data(), kW * kH, kW, kH);
      ASSERT_EQ(ok, 1);
    }
    close(fd);
  }
  static std::vector<float> parse_csv(const std::string& s, int* rows) {
    std::vector<float> v;
    *rows = 0;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line); ++*rows) {
      std::istringstream cells(line);
      for (std::string c; std::getline(cells, c, ',');) v.push_back(std::stof(c));
    }
    return v;
  }
  static constexpr int kW = 6, kH = 4;
  std::vector<float> dist_[2], gray_[2];
};

TEST_F(ConvertTest, CsvRoundTripsBothKindsAndFrames) {
  struct Case {
    const char* in;
    const char* frame;
    bool distance;
    int k;
  } cases[] = {{"d.vxd", "0", true, 0}, {"d.vxd", "1", true, 1}, {"g.vxg", "1", false, 1}};
  for (const Case& c : cases) {
    const Result r = run({"convert", c.in, "-o", "out.csv", "--frame", c.frame});
    ASSERT_EQ(r.code, 0) << c.in << " " << r.err;
    int rows = 0;
    const std::vector<float> got = parse_csv(slurp(dir_ / "out.csv"), &rows);
    EXPECT_EQ(rows, kH);
    EXPECT_EQ(got, c.distance ? dist_[c.k] : gray_[c.k]) << c.in << " frame " << c.frame;
  }
}

TEST_F(ConvertTest, PngAndPlyFromImageFiles) {
  const Result dpng = run({"convert", "d.vxd", "-o", "d.png"});
  ASSERT_EQ(dpng.code, 0) << dpng.err;
  const Png a = read_png(dir_ / "d.png");
  EXPECT_EQ(a.width, uint32_t(kW));
  EXPECT_EQ(a.height, uint32_t(kH));
  // Near is red, far is blue under the library's colour map.
  EXPECT_GT(a.rgb[3 * (kW * kH - 1) + 2], a.rgb[3 * (kW * kH - 1)]);

  const Result gpng = run({"convert", "g.vxg", "--to", "png", "-o", "g.img"});
  ASSERT_EQ(gpng.code, 0) << gpng.err;
  const Png b = read_png(dir_ / "g.img");
  ASSERT_EQ(b.width, uint32_t(kW));
  EXPECT_EQ(b.rgb.front(), 0);
  EXPECT_EQ(b.rgb.back(), 255);

  const Result ply = run({"convert", "d.vxd", "-o", "d.ply", "--lens", "2.5,1.5,5,5"});
  ASSERT_EQ(ply.code, 0) << ply.err;
  const Ply p = read_ply(dir_ / "d.ply");
  EXPECT_EQ(p.vertices, valid_pixels(dist_[0]));
  EXPECT_EQ(p.body.size(), p.vertices * 15);
  std::vector<float> want(3 * dist_[0].size() + 3);
  vxtof_pcl_lens_t lens{2.5f, 1.5f, 5.0f, 5.0f, 1.0f};
  ASSERT_EQ(vxtof_depth_to_pcl(want.data(), uint32_t(want.size()), dist_[0].data(), kH, kW, &lens),
            p.vertices);
  for (size_t i = 0; i < p.vertices; ++i) {
    float xyz[3];
    std::memcpy(xyz, p.body.data() + 15 * i, 12);
    EXPECT_EQ(xyz[0], want[3 * i]) << i;
    EXPECT_EQ(xyz[2], want[3 * i + 2]) << i;
  }
}

TEST_F(ConvertTest, BadInputsAndOutputsFail) {
  std::ofstream(dir_ / "junk.vxd") << "not an image\n";
  std::ofstream(dir_ / "huge.vxd") << "VX_DIST,F32,100000,100000\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"convert", "missing.vxd", "-o", "x.csv"}, 1, "cannot open missing.vxd"},
      {{"convert", "junk.vxd", "-o", "x.csv"}, 1, "not a distance or gray image file"},
      {{"convert", "huge.vxd", "-o", "x.csv"}, 1, "unusable image size"},
      {{"convert", "d.vxd", "-o", "x.csv", "--frame", "2"}, 1, "holds only 2 images"},
      {{"convert", "d.vxd", "-o", "nodir/x.png"}, 1, "cannot write nodir/x.png"},
      {{"convert", "d.vxd", "-o", "x.ply"}, 1, "no lens known for 6x4"},
      {{"convert", "g.vxg", "-o", "x.ply"}, 2, "needs a distance file"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.args[3];
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "x.ply"));

  // A FIFO (or any other non-file) is refused at once instead of blocking the open.
  ASSERT_EQ(mkfifo((dir_ / "pipe.vxd").c_str(), 0600), 0);
  const Result fifo = run({"convert", "pipe.vxd", "-o", "x.csv"});
  EXPECT_EQ(fifo.code, 1);
  EXPECT_TRUE(contains(fifo.err, "pipe.vxd is not a regular file")) << fifo.err;
}

TEST_F(ConvertTest, InvalidPixelsAsNan) {
  const Result r = run({"convert", "d.vxd", "-o", "n.csv", "--invalid", "nan"});
  ASSERT_EQ(r.code, 0) << r.err;
  int rows = 0;
  const std::vector<float> got = parse_csv(slurp(dir_ / "n.csv"), &rows);
  ASSERT_EQ(got.size(), dist_[0].size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (i == 1 || i == 2) {
      EXPECT_TRUE(std::isnan(got[i])) << i;  // the code and the pixel without a distance
    } else {
      EXPECT_EQ(got[i], dist_[0][i]) << i;
    }
  }
}

TEST_F(ToolTest, DataReadAndFirmwareErrors) {
  const Result ok = run({"data-read", "--virtual", "--type", "1", "-o", "data.bin"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "data type 1 written to data.bin\n");
  EXPECT_GT(fs::file_size(dir_ / "data.bin"), 0u);

  std::ofstream(dir_ / "image.bin") << std::string(3000, 'i');
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"data-read", "--virtual", "--type", "3", "-o", "none.bin"}, "cannot read data type 3"},
      {{"data-read", "--virtual", "--type", "1", "-o", "nodir/c.bin"}, "cannot read data type 1"},
      {{"firmware", "--virtual", "missing.bin", "--type", "0", "--version", "0x200"},
       "cannot read the image"},
      {{"firmware", "--virtual", "image.bin", "--type", "0", "--version", "0x0101"},
       "the camera holds version 258 and the image given is version 257: it takes only a newer "
       "version (--version 259 or above)"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[3];
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "none.bin"));
}

// The quick procedures; the DRNU and grayscale passes take a minute and seconds of frames.
TEST_F(ToolTest, CalibrateListsBadPixelsAndNeedsTheBrightPhaseFirst) {
  // The library's log lies inside the output folder here and changes during the run: only the
  // procedure's own files are listed.
  const Result bad =
      run({"calibrate", "bad-pixels", "--virtual", "--out", "cal", "--work-dir", "cal/lib"});
  ASSERT_EQ(bad.code, 0) << bad.err;
  EXPECT_FALSE(contains(bad.out, "vxtof.log")) << bad.out;
  const fs::path list = dir_ / "cal" / "calibration" / "PT02_W005_C017_bad_pixels.txt";
  ASSERT_TRUE(fs::exists(list)) << bad.out;
  EXPECT_TRUE(contains(bad.out, "wrote         cal/calibration/PT02_W005_C017_bad_pixels.txt"))
      << bad.out;
  std::istringstream lines(slurp(list));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += !line.empty();
  EXPECT_TRUE(contains(bad.out, "bad pixels    " + std::to_string(count) + "\n")) << bad.out;

  const Result dark = run({"calibrate", "grayscale", "dark", "--virtual", "--out", "cal"});
  EXPECT_EQ(dark.code, 1);
  EXPECT_TRUE(contains(dark.err, "calibrate grayscale bright")) << dark.err;

  std::ofstream(dir_ / "afile") << "x";
  const Result unwritable = run({"calibrate", "bad-pixels", "--virtual", "--out", "afile"});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_TRUE(contains(unwritable.err, "cannot write into afile")) << unwritable.err;
}

}  // namespace
