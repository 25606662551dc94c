// vxtof: the command-line tool. Picks the global options out of the command line, re-executes
// itself on the virtual camera for --virtual, starts the library and runs one command.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tool.h"

namespace vxtool {

// Turns an argument list into one command call and an exit code. run() sorts the words into global
// settings, a command name and remaining arguments, and answers help and version requests first. A
// virtual run passes through the program twice: the first process sets LD_PRELOAD and a marker
// variable and replaces itself, the second parses the same arguments, finds the marker and carries
// on. Then the log is split from the results, the work directory is prepared, and the command runs
// between vxtof_init and vxtof_uninit.
const char* const kUsageMain =
    "usage: vxtof <command> [options]\n"
    "\n"
    "commands:\n"
    "  list                         cameras on the USB bus\n"
    "  info                         identity, chip, calibration, temperatures, modulation\n"
    "  capture                      frames to distance/gray files, a point cloud and a preview\n"
    "  convert FILE                 a distance or gray file (or a recording's frame) to PNG,\n"
    "                               PLY or CSV\n"
    "  record                       raw frames, identity and calibration to a .vxr recording\n"
    "  play FILE.vxr                the frames of a recording\n"
    "  param get|set                camera parameters\n"
    "  reg read|write               sensor registers\n"
    "  firmware FILE                write a firmware or data image into the camera\n"
    "  data-read                    read data stored in the camera into a file\n"
    "  calibrate drnu|grayscale bright|grayscale dark|bad-pixels\n"
    "                               the camera's calibration procedures\n"
    "  view                         live distance, gray and point view in the browser\n"
    "  help [COMMAND]               this text, or a command's own\n"
    "\n"
    "options of every command:\n"
    "  --camera BUS:PORT            the camera to use (default: the first one found)\n"
    "  --virtual[=CONFIG]           use the virtual camera (CONFIG as in VXTOF_VCAM,\n"
    "                               e.g. --virtual=scene=flat,fps=max)\n"
    "  --log-level LEVEL            console messages: trc, dbg, inf, wrn, err (default) or off\n"
    "  --work-dir DIR               library log of the last run (vxtof.log, at dbg) and\n"
    "                               calibration files\n"
    "                               (default: $XDG_CACHE_HOME/vxtof or ~/.cache/vxtof)\n"
    "  --help                       this text, or a command's own with vxtof <command> --help\n"
    "  --version                    the tool's version\n"
    "\n"
    "exit codes: 0 success, 1 failure, 2 bad arguments, 3 no camera, 130 interrupted\n";

namespace {

// Stays stdout until split_output() succeeds, so results() is usable before the split and after a
// failed one.
FILE* g_out = stdout;

// Gives the tool its own handle on standard output and points descriptor 1, where the library's
// console log is written, at standard error.
void split_output() {
  // Text still buffered in stdout would otherwise come out on standard error once descriptor 1 is
  // switched.
  std::fflush(stdout);
  const int fd = dup(STDOUT_FILENO);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // Closes the duplicated descriptor as well, since the stream owns it after fdopen.
    std::fclose(f);
    return;
  }
  g_out = f;
}

}  // namespace

FILE* results() { return g_out; }

namespace {

const char* const kVirtualMarker = "VXTOF_TOOL_VIRTUAL";

// The index in kNames is the level itself, so "inf" and "2" both give 2. The order of the names
// must match the library's numbering, because run() hands the number on unchanged.
unsigned parse_level(const std::string& s) {
  static const char* const kNames[] = {"trc", "dbg", "inf", "wrn", "err", "off"};
  for (unsigned i = 0; i < 6; ++i) {
    if (s == kNames[i] || s == std::to_string(i)) return i;
  }
  throw UsageError("bad log level '" + s + "' (trc, dbg, inf, wrn, err or off)");
}

// Splits at the first colon and limits both halves to 255: "3:12" gives bus 3, port 12.
std::pair<int, int> parse_location(const std::string& s) {
  const size_t colon = s.find(':');
  if (colon == std::string::npos) throw UsageError("bad camera '" + s + "' (BUS:PORT)");
  const int bus = int(parse_uint(s.substr(0, colon), 255, "camera bus"));
  const int port = int(parse_uint(s.substr(colon + 1), 255, "camera port"));
  return {bus, port};
}

// A variable that is set but empty counts as unset, which avoids building a path such as "/vxtof"
// at the root.
std::string default_work_dir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/vxtof";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache/vxtof";
  return "./";
}

// Empty when the link cannot be read; find_vcam_library() then skips the directories around the
// tool, and reexec_virtual() falls back to argv[0].
std::string self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// A mapped library of this process whose file name starts with stem, or empty.
std::string mapped_library(const std::string& stem) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The last slash starts the file name and the first one starts the path, as the columns before
    // it contain none. With stem "libasan.so", a line ending in /usr/lib/libasan.so.8 matches and
    // yields that whole path. Lines without a slash, such as the heap's, are skipped.
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const size_t start = line.find('/');
    if (line.compare(slash + 1, stem.size(), stem) == 0) return line.substr(start);
  }
  return {};
}

// The virtual bus library: next to the tool, in an installed lib directory, in the build tree.
std::string find_vcam_library() {
  namespace fs = std::filesystem;
  // Ordered by preference, as the first regular file wins. For /usr/bin/vxtof the search covers
  // /usr/bin, /usr/bin/vcam, /usr/lib and then each directory directly below /usr/lib.
  std::vector<fs::path> candidates;
  const fs::path self = self_path();
  if (!self.empty()) {
    const fs::path dir = self.parent_path();
    candidates.push_back(dir / "libvxtof_vcam.so");
    candidates.push_back(dir / "vcam" / "libvxtof_vcam.so");
    candidates.push_back(dir.parent_path() / "lib" / "libvxtof_vcam.so");
    std::error_code ec;
    // With an error code passed in, a missing lib directory gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir.parent_path() / "lib", ec)) {
      if (e.is_directory(ec)) candidates.push_back(e.path() / "libvxtof_vcam.so");
    }
  }
#ifdef VXTOF_VCAM_BUILD_PATH
  candidates.push_back(VXTOF_VCAM_BUILD_PATH);
#endif
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return fs::absolute(c, ec).string();
  }
  return "libvxtof_vcam.so";  // left to the dynamic loader's search path
}

// Runs the tool again with the virtual bus preloaded. Returns only on failure.
int reexec_virtual(char** argv, const std::optional<std::string>& config) {
  const std::string lib = find_vcam_library();
  // The dynamic loader splits LD_PRELOAD at spaces and colons, so such a path would be read as
  // several names.
  if (lib.find_first_of(" :") != std::string::npos) {
    error("cannot preload a path with a space or a colon: " + lib);
    return kExitFailed;
  }
  // A tool built with a sanitizer needs the sanitizer's runtime ahead of the preloaded bus.
  std::string preload = lib;
  // Each runtime found is put in front, and an LD_PRELOAD the user already had goes to the end:
  // runtime, virtual bus, earlier entries.
  for (const char* rt : {"libasan.so", "libtsan.so"}) {
    const std::string path = mapped_library(rt);
    if (!path.empty()) preload = path + " " + preload;
  }
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(" ") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // Without a configuration, a VXTOF_VCAM value already in the environment stays in force.
  if (config) setenv("VXTOF_VCAM", config->c_str(), 1);
  // Tells the new process that the preload has been done; without it, run() would execute itself
  // again without end.
  setenv(kVirtualMarker, "1", 1);
  const std::string self = self_path();
  // The arguments go over unchanged, so the new process parses the same command line. execv
  // returns only when it fails.
  execv(self.empty() ? argv[0] : self.c_str(), argv);
  error(std::string("cannot run the virtual camera: ") + std::strerror(errno));
  return kExitFailed;
}

using Command = int (*)(const Global&, const std::vector<std::string>&);

// Gives nullptr for an unknown name. "help" is not in the table because run() handles it before
// looking up a command.
Command find_command(const std::string& name) {
  static const std::pair<const char*, Command> kCommands[] = {
      {"list", cmd_list},         {"info", cmd_info},           {"capture", cmd_capture},
      {"convert", cmd_convert},   {"param", cmd_param},         {"reg", cmd_reg},
      {"firmware", cmd_firmware}, {"data-read", cmd_data_read}, {"calibrate", cmd_calibrate},
      {"view", cmd_view},         {"record", cmd_record},       {"play", cmd_play}};
  for (const auto& [n, c] : kCommands) {
    if (name == n) return c;
  }
  return nullptr;
}

// For the commands named here, --virtual alone does not cause a re-execution; run() does that only
// when a recording is to be replayed.
bool needs_camera(const std::string& command) { return command != "convert" && command != "play"; }

// The one-line pointer printed after a usage error instead of the whole text.
void usage_hint(const std::string& command) {
  std::cerr << "see vxtof " << (command.empty() ? "" : command + " ") << "--help\n";
}

// The virtual bus's own parser, present when the bus is preloaded: it says which key or value
// of a configuration it does not understand.
}  // namespace
}  // namespace vxtool
namespace vcam {
// Weak, so the tool links without the virtual bus. The address is null when no loaded library
// defines the function, which is why run() tests it before the call.
__attribute__((weak)) bool configure(const std::string& text, std::string* error);
}
namespace vxtool {
namespace {

int run(int argc, char** argv) {
  Global g;
  std::optional<std::string> virtual_config;
  std::string command;
  std::vector<std::string> rest;
  bool help = false, version = false, positional_only = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string w = argv[i];
      // Accepts both spellings: "--camera=1:4" gives the text after the equals sign, while
      // "--camera 1:4" takes the next word and advances i past it. Call it only after is() has
      // matched the same name.
      auto value = [&](const std::string& name) -> std::string {
        if (w.size() > name.size() && w[name.size()] == '=') return w.substr(name.size() + 1);
        if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
        return argv[++i];
      };
      // Requires the exact name or the name followed by '=', so a longer option such as
      // "--cameras" is not mistaken for "--camera" and goes on to the command.
      auto is = [&](const std::string& name) { return w == name || w.rfind(name + "=", 0) == 0; };
      if (positional_only) {
        rest.push_back(w);
      } else if (w == "--") {
        positional_only = true;
        // The separator is passed on too, so the command can tell that the words after it are not
        // options. Global options after it are no longer recognised here.
        rest.push_back(w);
      } else if (w == "--virtual") {
        // Takes no separate value: in "--virtual capture" the second word is the command. A
        // configuration needs the equals sign.
        g.is_virtual = true;
      } else if (w.rfind("--virtual=", 0) == 0) {
        g.is_virtual = true;
        // Ten is the length of "--virtual=", so "--virtual=scene=flat" leaves "scene=flat".
        virtual_config = w.substr(10);
      } else if (is("--camera")) {
        g.camera = parse_location(value("--camera"));
      } else if (is("--log-level")) {
        g.log_level = parse_level(value("--log-level"));
      } else if (is("--work-dir")) {
        g.work_dir = value("--work-dir");
        if (g.work_dir.empty()) throw UsageError("empty --work-dir");
      } else if (w == "--help" || w == "-h") {
        help = true;
      } else if (w == "--version" && command.empty()) {
        version = true;
      } else if (command.empty() && !w.empty() && w[0] != '-') {
        command = w;
      } else {
        // Options unknown here are not errors yet; they are kept in order for the command to
        // judge.
        rest.push_back(w);
      }
    }
  } catch (const UsageError& e) {
    error(e.what());
    usage_hint(command);
    return kExitUsage;
  }

  if (version && command.empty()) {
    std::printf("vxtof %s (library %s)\n", VXTOF_TOOL_VERSION, vxtof_version());
    return kExitOk;
  }
  if (command == "help") {
    if (rest.size() > 1) {
      error("help takes at most one command");
      usage_hint("help");
      return kExitUsage;
    }
    if (rest.empty()) {
      std::fputs(kUsageMain, stdout);
      return kExitOk;
    }
    if (!find_command(rest[0])) {
      error("unknown command '" + rest[0] + "'");
      usage_hint("");
      return kExitUsage;
    }
    std::fputs(usage_of(rest[0]), stdout);
    return kExitOk;
  }
  if (command.empty()) {
    if (help) {
      std::fputs(kUsageMain, results());
      return kExitOk;
    }
    // With no command to claim them, leftover words are reported by the first one.
    error(rest.empty() ? "no command given" : "unknown option " + rest.front());
    std::cerr << kUsageMain;
    return kExitUsage;
  }
  const Command cmd = find_command(command);
  if (!cmd) {
    error("unknown command '" + command + "'");
    usage_hint("");
    return kExitUsage;
  }
  // Comes after the name check, so help for an unknown command is an error, and before any camera
  // or library setup, which help does not need.
  if (help) {
    std::fputs(usage_of(command), results());
    return kExitOk;
  }

  // A recording is decoded on its own camera, replayed on the virtual bus.
  std::optional<std::string> replay;
  try {
    replay = recording_replay_config(command, rest);
  } catch (const UsageError& e) {
    error(e.what());
    return kExitUsage;
  }
  if (replay) {
    // The replay configuration replaces one given with --virtual=, and it sends even convert and
    // play, which otherwise need no camera, to the virtual bus.
    g.is_virtual = true;
    virtual_config = replay;
  }
  if (g.is_virtual && (needs_camera(command) || replay)) {
    const char* marker = std::getenv(kVirtualMarker);
    // The first process leaves here. The second finds the marker, computes the same replay value
    // again and goes on to the checks below.
    if (!marker || std::strcmp(marker, "1") != 0) return reexec_virtual(argv, virtual_config);
    // The loader only warns about a library it cannot preload and starts the program anyway, so
    // the mapping and the function are both checked.
    if (mapped_library("libvxtof_vcam.so").empty() || !vcam::configure) {
      error("the virtual camera library could not be loaded (libvxtof_vcam.so)");
      return kExitFailed;
    }
    // Applied here rather than left to the bus's first use, so that a key or value it does not
    // understand is a usage error and not a camera that silently differs from the one asked for.
    const char* text = std::getenv("VXTOF_VCAM");
    std::string why;
    if (!vcam::configure(text ? text : "", &why)) {
      error("bad --virtual configuration: " + why);
      usage_hint("");
      return kExitUsage;
    }
  }
  // Child processes inherit the environment; one that started this tool with --virtual would find
  // the marker and skip its own re-execution.
  unsetenv(kVirtualMarker);

  // Has to come before vxtof_init, so that no console message of the library lands among the
  // results.
  split_output();
  if (g.work_dir.empty()) g.work_dir = default_work_dir();
  std::error_code ec;
  std::filesystem::create_directories(g.work_dir, ec);
  // This test decides, not the error code of create_directories.
  if (!std::filesystem::is_directory(g.work_dir, ec)) {
    error("cannot use the work directory " + g.work_dir);
    return kExitFailed;
  }
  // Absolute, so that it stays valid when a command works in another directory.
  g.work_dir = std::filesystem::absolute(g.work_dir, ec).string();
  // File names are appended directly, as for the log below: "/tmp/x" becomes "/tmp/x/" and gives
  // "/tmp/x/vxtof.log".
  if (g.work_dir.back() != '/') g.work_dir += '/';

  // The log holds the last run only, so that it cannot grow without bound.
  const std::string log_file = g.work_dir + "vxtof.log";
  std::remove(log_file.c_str());
  vxtof_init(log_file.c_str());
  // The console gets the requested level and the log file stays at debug whatever the user chose.
  // The third level follows the request only below warning and is off from there on, so the
  // default of err passes VX_LOG_OFF.
  vxtof_log_cfg(g.log_level, VX_LOG_DBG,
                g.log_level >= unsigned(VX_LOG_WRN) ? unsigned(VX_LOG_OFF) : g.log_level);
  if (vxtof_path_cfg(g.work_dir.c_str()) != 0) {
    error("cannot use the work directory " + g.work_dir);
    vxtof_uninit();
    return kExitFailed;
  }
  int rc;
  try {
    rc = cmd(g, rest);
  } catch (const UsageError& e) {
    // A command's own argument errors arrive here after the library has started, so they set rc
    // instead of returning and vxtof_uninit still runs.
    error(e.what());
    usage_hint(command);
    rc = kExitUsage;
  }
  vxtof_uninit();
  std::fflush(stdout);
  // Buffered output may fail only when flushed, for example on a full disk. Such a failure turns
  // success into 1 but keeps an earlier code, so an interrupted run still ends with 130.
  if (std::fflush(results()) != 0) {
    error("cannot write the results to standard output");
    if (rc == kExitOk) rc = kExitFailed;
  }
  return rc;
}

}  // namespace
}  // namespace vxtool

// Last stop for exceptions that run() does not turn into an exit code itself: the message is
// printed and the process ends with kExitFailed instead of being aborted.
int main(int argc, char** argv) {
  try {
    return vxtool::run(argc, argv);
  } catch (const std::exception& e) {
    vxtool::error(e.what());
    return vxtool::kExitFailed;
  }
}
