// The recording commands of the tool: record (a session to a .vxr file, with a progress bar and a
// summary), play (the frames of a recording), and the recording side of info and convert.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "tool.h"

namespace fs = std::filesystem;

namespace vxtool {

namespace {

constexpr uint32_t kRawBuffer = 8u << 20;  // the largest frame the stream can carry is smaller
// 328 * 252 is 82,656 pixels. load_recording_frame() rejects a larger frame before it sizes the
// sample buffer from the recorded width and height.
constexpr uint32_t kMaxPixels = 328 * 252;

// Set by the signal handler and polled by the loop in cmd_record(), which does all the real work
// of ending a recording, since very little is allowed inside a handler.
std::atomic<bool> g_stop{false};
extern "C" void on_record_interrupt(int) { g_stop.store(true); }

// unique_ptr skips its deleter for a null pointer, so a Play whose open failed is simply empty and
// is never passed to vxtof_play_close().
struct PlayCloser {
  void operator()(vxtof_play_t* p) const { vxtof_play_close(p); }
};
using Play = std::unique_ptr<vxtof_play_t, PlayCloser>;

std::string lower_ext(const std::string& path) {
  // The extension keeps its dot and comes from the last path component only: "runs.d/Desk.VXR"
  // gives ".vxr", while a file named just ".vxr" has no extension at all.
  std::string ext = fs::path(path).extension().string();
  // std::tolower is undefined for negative values other than EOF, and a plain char from a UTF-8
  // name can be negative, hence the cast.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Binary units with one decimal: 1,572,864 bytes gives "1.5 MiB".
std::string mib(uint64_t bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
  return b;
}

const char* speed_text(uint8_t s) {
  switch (s) {
    case 1:
      return "low";
    case 2:
      return "full";
    case 3:
      return "high";
    case 4:
      return "super";
    default:
      return "unknown";
  }
}

// Prints the reason itself and returns an empty Play on failure, so callers only have to return
// kExitFailed.
Play open_recording(const std::string& path) {
  Play p(vxtof_play_open(path.c_str()));
  if (!p)
    error("cannot read the recording " + path + " (see " + "vxtof.log in the work directory)");
  return p;
}

// Progress on standard error while recording, when it is a terminal.
void show_progress(uint32_t frames, uint32_t wanted, double elapsed, double duration,
                   uint64_t bytes) {
  // A nonzero wanted selects progress by frame count, otherwise by time. 30 of 120 frames is 0.25,
  // which fills 7 of the 30 cells and shows 25%. The share is capped at 1 below because the
  // elapsed time can run past the duration.
  const double done = wanted ? double(frames) / wanted : duration > 0 ? elapsed / duration : 0;
  const int width = 30, filled = int(std::min(1.0, done) * width);
  // The carriage return redraws the same line. The precision cuts the row of hashes to the filled
  // cells and the field width pads the rest with blanks, so the bar keeps its length.
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %" PRIu32 " frames  %s ", filled,
               "##############################", width - filled, "", int(std::min(1.0, done) * 100),
               frames, mib(bytes).c_str());
  std::fflush(stderr);
}

}  // namespace

bool is_recording_path(const std::string& path) { return lower_ext(path) == ".vxr"; }

std::optional<std::string> recording_replay_config(const std::string& command,
                                                   const std::vector<std::string>& words) {
  if (command != "convert") return std::nullopt;
  // The first word that is not empty and does not start with a dash decides: either it is a
  // recording to replay, or there is no replay configuration.
  for (const std::string& w : words) {
    if (w.empty() || w[0] == '-') continue;
    if (!is_recording_path(w)) return std::nullopt;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no recording instead
    // of throwing a filesystem error.
    if (!fs::is_regular_file(w, ec)) throw UsageError("no recording " + w);
    const std::string abs = fs::absolute(w, ec).string();
    // Commas separate the fields of the configuration string built below, so one inside the path
    // would cut the path short.
    if (abs.find(',') != std::string::npos) {
      throw UsageError("the virtual camera cannot replay a path with a comma: " + abs);
    }
    return "replay=" + abs + ",rate=max";
  }
  return std::nullopt;
}

const char* record_usage(const std::string& command) {
  if (command == "record") {
    return "usage: vxtof record (--frames N | --duration SECONDS) -o FILE.vxr [--compress]\n"
           "                    [--force]\n"
           "  Records the camera's raw frames with their information and host time stamps,\n"
           "  the camera's identity, sensor configuration and calibration package.\n"
           "  --frames N           frames to record\n"
           "  --duration SECONDS   record for this long instead\n"
           "  --compress           zstd per frame (smaller files, more CPU)\n"
           "  --force              replace FILE.vxr when it exists\n"
           "  Ctrl-C ends the recording early; the frames so far are kept.\n"
           "  Replay it as a camera: VXTOF_VCAM=replay=FILE.vxr[,loop][,rate=recorded|max].\n";
  }
  if (command == "play") {
    return "usage: vxtof play FILE.vxr [--from K] [--frames N]\n"
           "  Prints the information of the recorded frames, from frame K (default 0), N of\n"
           "  them (default all): number, frame index, format, size, time, camera counter,\n"
           "  temperature words, bytes stored. See also vxtof info FILE.vxr and\n"
           "  vxtof convert FILE.vxr -o OUT.png|.ply|.csv|.vxd --frame K.\n";
  }
  return nullptr;
}

// Checks the options and the output path before it opens the camera, so a usage mistake or an
// existing file is reported without touching the device. Once the recorder is open, failures are
// collected in a string instead of returning, so that capture, signal handlers and file all go
// through the same shutdown.
int cmd_record(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--frames", "--duration", "-o", "--output"}, {"--compress", "--force"});
  if (!a.positional().empty()) throw UsageError("unexpected word '" + a.positional()[0] + "'");
  // -o wins when both spellings are given.
  const std::string out = a.value_or("-o", a.value_or("--output", ""));
  if (out.empty()) throw UsageError("record needs -o FILE.vxr");
  // Equal answers mean both options or neither were given; exactly one is required.
  if (a.has("--frames") == a.has("--duration")) {
    throw UsageError("record needs --frames N or --duration SECONDS");
  }
  std::error_code ec;
  if (fs::exists(out, ec) && !a.flag("--force")) {
    error(out + " exists; give --force to replace it");
    return kExitFailed;
  }
  // Zero means "record by time" in the loop and in the progress bar, which is why --frames 0 is
  // refused.
  uint32_t wanted = 0;
  double duration = 0;
  if (a.has("--frames")) {
    wanted = uint32_t(parse_uint(*a.value("--frames"), 100000000, "--frames"));
    if (wanted == 0) throw UsageError("--frames must be at least 1");
  } else {
    duration = parse_double(*a.value("--duration"), "--duration");
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(duration > 0) || duration > 1e7) throw UsageError("--duration must be positive");
  }
  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  vxtof_dev_t* dev = cam.get();
  vxtof_rec_t* rec =
      vxtof_rec_open(dev, out.c_str(), a.flag("--compress") ? VXTOF_REC_COMPRESS : 0);
  if (!rec) {
    error("cannot record to " + out);
    return kExitFailed;
  }
  std::vector<uint8_t> raw(kRawBuffer);
  // Cleared before the handlers are installed; clearing it afterwards could lose an early Ctrl-C.
  g_stop.store(false);
  auto old_int = std::signal(SIGINT, on_record_interrupt);
  auto old_term = std::signal(SIGTERM, on_record_interrupt);
  const bool progress = isatty(STDERR_FILENO) != 0;
  // A steady clock keeps the duration right when the system time is changed. It starts before the
  // capture does, so the camera's start-up counts towards the duration and the frame rate.
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::string failure;
  uint32_t frames = 0;
  uint64_t dropped = 0;
  int prev_idx = -1;
  if (vxtof_cap_start(dev) != 1) failure = "cannot start capture";
  // An empty failure string is part of the loop condition, so a capture that did not start skips
  // straight to the shutdown. The limits are tested between fetches, so a timed recording can
  // overrun by the length of one fetch.
  while (failure.empty() && !g_stop.load() && (wanted ? frames < wanted : elapsed() < duration)) {
    vxtof_frame_info_t info{};
    vxtof_frame_meta_t meta{};
    const int32_t r = vxtof_cap_get_frames_meta(dev, 1, raw.data(), kRawBuffer, &info, &meta);
    if (r < 0) {
      failure = "capture ended: " + capture_failure(cam, r);
      break;
    }
    // No frame this time: go back to the loop condition, so that Ctrl-C and the time limit still
    // work while nothing arrives.
    if (r == 0) continue;
    // The difference is taken modulo 65536 so that the index may wrap: after 65534, index 2 gives
    // 3 lost frames (65535, 0 and 1), and 0 after 65535 gives none. The initial -1 keeps the first
    // frame from counting as a gap.
    if (prev_idx >= 0) dropped += uint16_t(info.frame_idx - prev_idx - 1);
    prev_idx = info.frame_idx;
    if (vxtof_rec_write_meta(rec, raw.data(), kRawBuffer, &info, &meta) != 1) {
      failure = "cannot write to " + out + " (disk full?)";
      break;
    }
    ++frames;
    vxtof_rec_stats_t st{};
    vxtof_rec_get_stats(rec, &st);
    if (progress) show_progress(frames, wanted, elapsed(), duration, st.bytes_written);
  }
  // Taken before the shutdown so that stopping and closing do not lower the reported frame rate.
  const double secs = elapsed();
  vxtof_cap_stop(dev);
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  if (progress) std::fputc('\n', stderr);
  // The summary needs these counters, and they must be fetched while the recorder is still open.
  vxtof_rec_stats_t st{};
  vxtof_rec_get_stats(rec, &st);
  // Closing can fail as well, but an earlier failure is kept because it is the more likely cause.
  if (vxtof_rec_close(rec) != 1 && failure.empty()) failure = "cannot finish " + out;
  std::fprintf(results(), "recorded      %" PRIu32 " frames in %.2f s (%.1f frames/s)\n", frames,
               secs, secs > 0 ? frames / secs : 0.0);
  std::fprintf(results(),
               "dropped       %" PRIu64 " frames (frame index gaps), %" PRIu32 " not written\n",
               dropped, st.failed);
  std::fprintf(results(), "bytes         %s of frames, %s written", mib(st.bytes_in).c_str(),
               mib(st.bytes_written).c_str());
  // Testing bytes_stored avoids a division by zero when nothing was stored. 3,000,000 bytes in and
  // 1,500,000 stored prints 2.00 : 1.
  if (a.flag("--compress") && st.bytes_stored) {
    std::fprintf(results(), " (frames compressed %.2f : 1)",
                 double(st.bytes_in) / double(st.bytes_stored));
  }
  std::fprintf(results(), "\nwrote         %s\n", out.c_str());
  if (!failure.empty()) {
    error(failure);
    return kExitFailed;
  }
  // A recording without frames counts as failed, even when the user ended it with Ctrl-C.
  return frames == 0 ? kExitFailed : kExitOk;
}

int cmd_play(const Global&, const std::vector<std::string>& words) {
  Args a(words, {"--from", "--frames"}, {});
  if (a.positional().size() != 1) throw UsageError("play needs one recording");
  const std::string path = a.positional()[0];
  const uint32_t from = uint32_t(parse_uint(a.value_or("--from", "0"), 0xFFFFFFFFu, "--from"));
  // Zero stands for all frames, so an explicit --frames 0 also lists everything.
  const uint64_t n = parse_uint(a.value_or("--frames", "0"), 0xFFFFFFFFu, "--frames");
  Play p = open_recording(path);
  if (!p) return kExitFailed;
  const uint32_t count = vxtof_play_count(p.get());
  // An empty recording passes whatever --from says: it prints the heading with no rows and
  // succeeds.
  if (from >= count && count > 0) {
    error("no frame " + std::to_string(from) + " (the recording holds " + std::to_string(count) +
          ")");
    return kExitFailed;
  }
  vxtof_play_info_t info{};
  vxtof_play_info(p.get(), &info);
  if (count) vxtof_play_seek(p.get(), from);
  std::vector<uint8_t> raw(kRawBuffer);
  std::fprintf(results(), "%8s %6s %6s %9s %12s %10s %6s %6s %10s\n", "frame", "index", "format",
               "size", "time_ms", "counter", "t_chip", "t_ill", "stored");
  int rc = kExitOk;
  // The 64-bit counter makes from + i a 64-bit sum that cannot wrap near the top of the 32-bit
  // range. With 10 frames, from 7 and n 5, it lists frames 7, 8 and 9.
  for (uint64_t i = 0; from + i < count && (n == 0 || i < n); ++i) {
    vxtof_play_frame_t f{};
    const int32_t r = vxtof_play_read(p.get(), raw.data(), kRawBuffer, &f);
    if (r < 0) {
      error("frame " + std::to_string(from + i) + " cannot be read (damaged)");
      // One unreadable frame does not end the listing, but the exit code remembers it.
      rc = kExitFailed;
      continue;
    }
    // Times are relative to the first recorded frame: 33,000,000 ns after it prints as 33.000 ms.
    const double t = double(f.host_time_ns - info.first_time_ns) / 1e6;
    char size[24];
    std::snprintf(size, sizeof size, "%ux%u", f.frame_info.width, f.frame_info.height);
    // The temperature words are reinterpreted as signed, so 0xFFF6 prints as -10 rather than
    // 65526.
    std::fprintf(results(), "%8u %6u %6u %9s %12.3f %10u %6d %6d %10u\n", f.sequence,
                 f.frame_info.frame_idx, f.frame_info.frame_format, size, t, f.camera_counter,
                 int16_t(f.temp_chip), int16_t(f.temp_illum), f.stored_size);
  }
  return rc;
}

// Works from the recording alone and opens no camera, which is why it takes no global options.
int cmd_info_recording(const std::vector<std::string>& words) {
  Args a(words, {}, {});
  if (a.positional().size() != 1) throw UsageError("info takes one recording");
  const std::string path = a.positional()[0];
  Play p = open_recording(path);
  if (!p) return kExitFailed;
  vxtof_play_info_t i{};
  vxtof_play_info(p.get(), &i);
  FILE* o = results();
  std::fprintf(o, "recording    %s (format version %u, %s)\n", path.c_str(), i.version,
               mib(i.file_size).c_str());
  const time_t start = time_t(i.start_time_ns / 1000000000u);
  char when[64] = "?";
  // gmtime_r returns null when the year cannot be represented; the text then stays "?".
  if (tm t{}; gmtime_r(&start, &t)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &t);
  std::fprintf(o, "started      %s\n", when);
  // The precision stops reading after 32 characters, so a field filled to the end needs no
  // terminator.
  std::fprintf(o, "product      %.32s\n", i.product);
  std::fprintf(o, "ident        %.32s\n", i.ident2);
  std::fprintf(o, "chip         %u  wafer %u  part type %u  part version %u\n", i.chip_id,
               i.wafer_id, i.part_type, i.part_version);
  std::fprintf(o, "usb          %s speed\n", speed_text(i.usb_speed));
  if (i.firmware_version) {
    std::fprintf(o, "firmware     version %u\n", i.firmware_version);
  } else {
    std::fprintf(o, "firmware     version not known\n");
  }
  std::fprintf(o, "modulation   %d kHz (index %d)\n", i.mod_freq_khz, i.mod_freq_index);
  std::fprintf(o, "integration  3D %d us, 2D %d us; imaging mode %u\n", i.integration_time_3d_us,
               i.integration_time_2d_us, i.imaging_mode);
  // The temporary string lives until the end of the whole call, so its c_str() stays valid while
  // fprintf reads it.
  std::fprintf(o, "calibration  %s\n",
               i.calib_size ? (std::to_string(i.calib_size) + " bytes of package").c_str()
                            : "none recorded");
  std::fprintf(o, "frames       %u%s\n", i.frame_count, i.compressed ? ", zstd-compressed" : "");
  if (i.frame_count > 1) {
    // Frames are counted by the intervals between them: 31 frames spanning 1 s are 30 intervals,
    // so 30.0 frames/s. A single frame has no interval and is left out by the test above.
    const double secs = double(i.last_time_ns - i.first_time_ns) / 1e9;
    std::fprintf(o, "duration     %.3f s (%.1f frames/s)\n", secs,
                 secs > 0 ? (i.frame_count - 1) / secs : 0.0);
  }
  std::fprintf(o, "index        %s\n",
               i.recovered ? "missing or damaged: rebuilt by scanning the frames" : "complete");
  return kExitOk;
}

// Reads the raw frame from the file, then opens a camera to decode it. Errors come back as text
// instead of being printed. The width and height are written only on success, while the samples
// may already have been overwritten when decoding fails.
std::string load_recording_frame(const Global& g, const std::string& path, uint32_t k,
                                 std::vector<float>* samples, int* width, int* height) {
  Play p(vxtof_play_open(path.c_str()));
  if (!p) return "cannot read the recording " + path;
  const uint32_t count = vxtof_play_count(p.get());
  if (k >= count) {
    return path + " holds " + std::to_string(count) + " frame" + (count == 1 ? "" : "s") +
           ": no frame " + std::to_string(k);
  }
  std::vector<uint8_t> raw(kRawBuffer);
  vxtof_play_frame_t f{};
  vxtof_play_seek(p.get(), k);
  if (vxtof_play_read(p.get(), raw.data(), kRawBuffer, &f) <= 0) {
    return "frame " + std::to_string(k) + " of " + path + " is damaged";
  }
  // Widened before multiplying so that the product cannot wrap and slip under the limit. The limit
  // also makes the later narrowing to 32 bits lossless.
  const uint64_t n = uint64_t(f.frame_info.width) * f.frame_info.height;
  if (n == 0 || n > kMaxPixels) return "frame " + std::to_string(k) + " has no usable size";
  // The camera on the bus is the recording itself; its calibration goes into a folder of its
  // own, so that files of another camera with the same chip number cannot stand in for it.
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the string must be writable, and afterwards it holds the
  // real folder name. An empty TMPDIR is treated like an unset one.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxtof-replay-XXXXXX";
  if (!mkdtemp(dir.data())) return "cannot make a temporary folder for the calibration";
  // Runs on every return from here on. It must be declared before the camera: locals are destroyed
  // in reverse order, so the camera closes first, and only then is the library's path put back and
  // the folder deleted.
  struct Cleanup {
    std::string dir, restore;
    ~Cleanup() {
      vxtof_path_cfg(restore.c_str());
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir, g.work_dir};
  // Must come before the camera is opened, so that the open already works with the temporary
  // folder.
  vxtof_path_cfg((dir + "/").c_str());
  Global replay = g;
  // A --camera BUS:PORT choice is dropped from the copy, so the first camera found is opened; the
  // caller's options stay as they were.
  replay.camera.reset();
  Camera cam;
  if (std::string why = cam.open(replay); !why.empty()) return why + " (the recording's camera)";
  samples->assign(size_t(n), 0.0f);
  // The decoder returns the number of samples, so anything but the full frame counts as a failure.
  if (vxtof_play_decode(cam.get(), VXTOF_DECODE_DISTANCE, samples->data(), uint32_t(n), raw.data(),
                        kRawBuffer, &f) != n) {
    return "frame " + std::to_string(k) + " cannot be decoded to distances";
  }
  *width = int(f.frame_info.width);
  *height = int(f.frame_info.height);
  return {};
}

std::string write_vxd(const std::string& path, const std::vector<float>& samples, int width,
                      int height) {
  // An existing file is emptied at once, so a failed save does not leave the old contents behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
  const int ok = vxtof_frame_save_distance(fd, VXTOF_SAVE_F32, samples.data(),
                                           uint32_t(samples.size()), width, height);
  // close() stands first so that the descriptor is released even when saving failed; its own
  // result matters because some write errors are reported only then.
  if (::close(fd) != 0 || ok != 1) return "cannot write " + path;
  return {};
}

}  // namespace vxtool
