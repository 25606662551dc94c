// The camera commands of the tool: list, info, param, reg, firmware and data-read, and the open
// camera they share.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "tool.h"

namespace vxtool {

// The output streams are flushed first, so that on a shared terminal the message appears after the
// results printed before it.
void error(const std::string& message) {
  std::fflush(results());
  std::fflush(stdout);
  std::cerr << "vxtof: " << message << "\n";
}

// record_usage is asked first, so a command it knows takes its text from there. A name that
// matches nothing gets the main usage text, so the result is not null for an unknown command.
const char* usage_of(const std::string& command) {
  if (const char* u = record_usage(command)) return u;
  if (command == "list")
    return "usage: vxtof list\n  Lists the cameras on the USB bus: BUS:PORT, address and speed.\n";
  if (command == "info") {
    return "usage: vxtof info\n"
           "  Opens the camera and prints its identity, chip, calibration state, temperatures and\n"
           "  modulation frequency.\n";
  }
  if (command == "capture") {
    return "usage: vxtof capture [--frames N | --duration SECONDS] [--out DIR] [options]\n"
           "  --frames N           frames to capture (default 10)\n"
           "  --duration SECONDS   capture for this long instead\n"
           "  --out DIR            output directory (default capture); created when missing\n"
           "  --dist-format F      distance file samples: f32 (metres, default), u32 or u16 (mm)\n"
           "  --gray-format F      gray file samples: u16 (default) or u8\n"
           "  --ply last|all|none  point cloud of the last frame (default), of every frame, or "
           "none\n"
           "  --no-png             no preview image\n"
           "  --range LO:HI        colour range of the preview and cloud in metres (default: the\n"
           "                       depth range of the last frame)\n"
           "  Writes DIR/distance.vxd, DIR/gray.vxg, DIR/cloud.ply (or cloud_NNNN.ply) and\n"
           "  DIR/preview.png.\n";
  }
  if (command == "convert") {
    return "usage: vxtof convert FILE -o OUTPUT [--to png|ply|csv] [--frame K] [options]\n"
           "  FILE is a distance (VX_DIST) or gray (VX_GRAY) file; the output kind follows the\n"
           "  extension of OUTPUT unless --to says it. FILE may be a recording (.vxr): frame K is\n"
           "  decoded on the recorded camera, replayed; it may also go to a distance file (.vxd).\n"
           "  --frame K            image K of the file, from 0 (default 0)\n"
           "  --range LO:HI        colour range (metres for distance, sample values for gray)\n"
           "  --lens CX,CY,FX,FY   lens for PLY (default: the camera's lens for the image size)\n"
           "  --invalid code|nan   CSV of a distance file: keep the invalid-pixel codes 65.3,\n"
           "                       65.4, 65.5 and 0 as they are (default) or write nan\n";
  }
  if (command == "param") {
    return "usage: vxtof param get ID [ID...]\n"
           "       vxtof param set ID VALUE [--len 1|2|4]\n"
           "  VALUE is a number (little-endian in --len bytes; default the fewest of 1, 2, 4 that\n"
           "  hold it) or hex:BYTES (up to 18 bytes, e.g. hex:0a00ff).\n";
  }
  if (command == "reg") {
    return "usage: vxtof reg read REG [COUNT] [--target T]\n"
           "       vxtof reg write REG VALUE [VALUE...] [--target T]\n"
           "  Target 1 (default) is the sensor chip's registers.\n";
  }
  if (command == "firmware") {
    return "usage: vxtof firmware FILE --type T --version V\n"
           "  Writes the image FILE into the camera as data type T (0 and 1 firmware, 2 and 3\n"
           "  data) with version V; the camera must hold an older version.\n";
  }
  if (command == "data-read") {
    return "usage: vxtof data-read --type T -o FILE\n"
           "  Reads the data of type T stored in the camera into FILE.\n";
  }
  if (command == "calibrate") {
    return "usage: vxtof calibrate drnu|grayscale bright|grayscale dark|bad-pixels [--out DIR]\n"
           "  Runs a calibration procedure of the EPC camera and writes its files into DIR\n"
           "  (default: the current directory):\n"
           "  drnu               distance calibration over the calibration distances\n"
           "  grayscale bright   first phase, with a bright uniform scene in front of the camera\n"
           "  grayscale dark     second phase, covered lens; writes the gain/offset file\n"
           "  bad-pixels         lists the sensor's bad pixels\n";
  }
  if (command == "view") {
    return "usage: vxtof view [--port N] [--bind ADDR]\n"
           "  Serves a page with the live distance image (coloured, with a colour bar in metres),\n"
           "  the gray image, a point view to turn with the mouse, the pixel under the cursor,\n"
           "  frame rate, lost frames, temperatures and stream counters, and controls for\n"
           "  integration time, modulation frequency, min amplitude and undistortion.\n"
           "  --port N       port to serve on (default: a free one, printed)\n"
           "  --bind ADDR    address to serve on (default 127.0.0.1, this computer only); any\n"
           "                 other address lets everyone who reaches it see and change the camera\n"
           "  Ctrl-C stops the viewer.\n";
  }
  return kUsageMain;
}

namespace {

// The text of the first error the library logged, the cause of what failed after it (its
// function name dropped); empty when none.
std::string first_logged_error(const std::string& log_file) {
  // When the log cannot be opened, getline fails at once and the result is empty; Camera::open
  // then points to the log file instead.
  std::ifstream f(log_file);
  std::string line, last;
  while (last.empty() && std::getline(f, line)) {
    if (line.find("[ERR]") != std::string::npos) last = line;
  }
  if (last.empty()) return {};
  // Skips the five characters of the tag, then blanks, then one bracketed word. "[ERR] [usb_open]
  // access denied" becomes "access denied"; without a closing bracket the text is kept from the
  // opening one.
  size_t at = last.find("[ERR]") + 5;
  while (at < last.size() && last[at] == ' ') ++at;
  if (at < last.size() && last[at] == '[') {
    const size_t close = last.find(']', at);
    if (close != std::string::npos) at = close + 1;
  }
  while (at < last.size() && last[at] == ' ') ++at;
  return last.substr(at);
}

}  // namespace

// Returns an empty string on success, else the reason. found tells the two kinds of failure apart:
// it stays false while no matching camera is on the bus and is true once one was there to be
// opened. It may be null.
std::string Camera::open(const Global& g, bool* found) {
  if (found) *found = false;
  vxtof_dev_t list[16];
  const int n = vxtof_dev_list(list, 16);
  if (n <= 0) return "no camera found";
  vxtof_dev_t* want = nullptr;
  if (g.camera) {
    for (int i = 0; i < n; ++i) {
      if (list[i].bus == g.camera->first && list[i].port == g.camera->second) want = &list[i];
    }
    if (!want) {
      return "no camera at " + std::to_string(g.camera->first) + ":" +
             std::to_string(g.camera->second) + " (see vxtof list)";
    }
    // The entry is copied into the member because list ends with this function, while the device
    // is opened from the address of record_.
    record_ = *want;
  } else {
    std::memset(&record_, 0, sizeof record_);  // no location: the first camera that opens
  }
  if (found) *found = true;
  dev_ = vxtof_dev_open(&record_);
  if (!dev_) {
    // The library gives only a null pointer here, so the reason is fetched from its log in the
    // work directory.
    std::string reason = first_logged_error(g.work_dir + "vxtof.log");
    if (reason.empty()) reason = "see " + g.work_dir + "vxtof.log";
    return "cannot open the camera: " + reason;
  }
  return {};
}

// Shared by the camera commands: prints the reason and turns it into an exit code, so that a
// missing camera can be told from one that did not open. kExitOk must be 0, since callers return
// at once on a nonzero value.
int open_camera(Camera& cam, const Global& g) {
  bool found = false;
  const std::string why = cam.open(g, &found);
  if (why.empty()) return kExitOk;
  error(why);
  return found ? kExitFailed : kExitNoCamera;
}

// Shared between the owner and its thread. It sits on the heap behind state_, so its address holds
// while the thread runs; done is atomic because one side writes it while the other reads.
struct Activity::State {
  std::string label;
  std::atomic<bool> done{false};
  std::thread thread;
};

Activity::Activity(std::string label) : state_(std::make_unique<State>()) {
  state_->label = std::move(label);
  // Without a terminal on stderr no thread is started, so log files and pipes get no spinner
  // lines. The destructor allows for this with its joinable test.
  if (!isatty(STDERR_FILENO)) return;
  State* st = state_.get();
  // Captures the plain State pointer, not the Activity. That is valid because the destructor joins
  // the thread before state_ is freed.
  st->thread = std::thread([st] {
    static const char kSpin[] = "|/-\\";
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; !st->done.load(); ++i) {
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "\r%s  %c %.1f s ", st->label.c_str(), kSpin[i % 4], secs);
      std::fflush(stderr);
      // Sets the redraw rate and also the longest usual wait in the destructor, which cannot wake
      // the thread early.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "\r%s  done after %.1f s\n", st->label.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  });
}

// The flag must be set before the join, or the join would wait forever. Leaving out the join would
// end the program, as destroying a std::thread that is still joinable calls std::terminate. The
// closing line is therefore printed before the code after the scope goes on.
Activity::~Activity() {
  state_->done.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

// Asks the camera which data of the given type it holds. False means no session or no answer, and
// *info is then untouched. True does not mean there is data: callers still compare size with
// VXTOF_DATA_NO_DATA.
bool data_info(const Camera& cam, uint8_t type, DataInfo* info) {
  if (!cam.get() || !cam.get()->session) return false;
  // The USB location is the first member of every session.
  auto* ll = reinterpret_cast<vxtof_ll_dev_t*>(cam.get()->session);
  // The buffer serves both ways: it goes out with the type in its first byte and comes back filled
  // with the record.
  uint8_t rec[VXTOF_DATA_INFO_LEN] = {type};
  if (al_get_data_info(ll, VXTOF_DATA_ACT_INFO, rec, sizeof rec) != 1) return false;
  // Both numbers are little-endian, the version in bytes 2 and 3 and the size in bytes 4 to 7.
  // Version bytes 05 01 give 0x0105, which is 261.
  info->version = uint16_t(rec[2] | rec[3] << 8);
  info->size = rec[4] | uint32_t(rec[5]) << 8 | uint32_t(rec[6]) << 16 | uint32_t(rec[7]) << 24;
  return true;
}

// Looks at the bus again, because an unplugged camera explains the failure better than the error
// code. The camera is recognised by bus and port; without a device the code's name is used
// directly.
std::string capture_failure(const Camera& cam, int32_t code) {
  const vxtof_dev_t* d = cam.get();
  vxtof_dev_t list[16];
  const int n = vxtof_dev_list(list, 16);
  bool present = false;
  for (int i = 0; d && i < n; ++i) present |= list[i].bus == d->bus && list[i].port == d->port;
  if (d && !present) return "camera unplugged";
  return std::string("capture failed: ") + vxtof_error_name(code);
}

void Camera::close() {
  if (dev_) vxtof_dev_close(dev_);
  // Cleared so that a second close does nothing, and driver and is_epc then answer as for a camera
  // that is not open.
  dev_ = nullptr;
}

std::string Camera::driver() const {
  if (!dev_) return {};
  const vxtof_driver_t* row = vxtof_dev_get_drv(dev_);
  return row && row->name ? row->name : "";
}

// Compares the driver's table of operations and not its name. cmd_info asks this before it reads
// the modulation frequency.
bool Camera::is_epc() const {
  const vxtof_driver_t* row = dev_ ? vxtof_dev_get_drv(dev_) : nullptr;
  return row && row->ops == &g_vxtof_driver_op_epc;
}

namespace {

const char* speed_name(uint8_t s) {
  static const char* const kNames[] = {"unknown", "low", "full", "high", "super"};
  // The table has entries for 0 to 4; the test keeps larger values from reading past it.
  return s < 5 ? kNames[s] : "unknown";
}

// Assembled byte by byte, so it works at any alignment and on any host byte order. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Example: bytes bc 02 give 188 + 2 * 256 = 700.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  // Room for a blank, two digits and the final NUL. The first byte is printed without the blank.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// Text of a parameter value when it is printable up to its first NUL; empty otherwise.
std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i]; ++i) {
    // One byte outside printable ASCII rejects the whole value, so binary data is not shown as
    // broken text and only its hex form remains.
    if (p[i] < 0x20 || p[i] > 0x7e) return {};
    s += char(p[i]);
  }
  return s;
}

uint32_t le_value(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  // Bytes after the fourth are ignored, since the result has 32 bits and a wider shift would be
  // undefined.
  for (size_t i = 0; i < n && i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Camera parameters the library knows, with their meaning decoded.
struct ParamInfo {
  // decode may be null, and it may return an empty string when the value is too short or not
  // readable. In both cases describe_param shows the bytes in hex alone.
  uint32_t id;
  const char* name;
  std::string (*decode)(const uint8_t* v, size_t n);
};

std::string as_text(const uint8_t* v, size_t n) {
  const std::string t = printable(v, n);
  return t.empty() ? std::string() : "\"" + t + "\"";
}
std::string as_number(const uint8_t* v, size_t n) {
  return n ? std::to_string(le_value(v, n)) : "";
}

const ParamInfo kParams[] = {
    {PARAM_MODE, "mode", as_number},
    {PARAM_IDENT2, "identity", as_text},
    {PARAM_PRODUCT, "product", as_text},
    {PARAM_IDENT5, "identity 5", nullptr},
    {PARAM_IDENT6, "serial", as_text},
    {PARAM_CHIP_INFO, "chip info",
     [](const uint8_t* v, size_t n) -> std::string {
       // Three 16-bit numbers need 6 bytes; a shorter answer falls back to hex.
       if (n < 6) return {};
       return "part " + std::to_string(le16(v)) + ", chip " + std::to_string(le16(v + 2)) +
              ", wafer " + std::to_string(le16(v + 4));
     }},
    {PARAM_CALIB_INFO, "calibration info",
     [](const uint8_t* v, size_t n) -> std::string {
       // Byte 0 is 1 for a valid calibration, the version starts at byte 3 and the size at byte 7,
       // so 11 bytes are needed. cmd_info reads the same layout and has to change with it.
       if (n < 11) return {};
       if (v[0] != 1) return "no valid calibration";
       return "valid, version " + std::to_string(le32(v + 3)) + ", " + std::to_string(le32(v + 7)) +
              " bytes";
     }},
    {PARAM_IMAGING_MODE, "imaging mode", as_number},
    {PARAM_12, "temperature step", as_number},
    {PARAM_INTEG_TIME, "integration time",
     [](const uint8_t* v, size_t n) -> std::string {
       return n >= 2 ? std::to_string(le16(v)) + " us" : std::string();
     }},
    {PARAM_TEMPERATURE, "temperatures",
     [](const uint8_t* v, size_t n) -> std::string {
       std::string s;
       char b[16];
       // Up to four signed 16-bit values in tenths of a degree; an odd last byte is left out.
       // Bytes fa 00 give 25.0, and f6 ff is -10, so -1.0.
       for (size_t i = 0; i + 1 < n && i < 8; i += 2) {
         std::snprintf(b, sizeof b, "%s%.1f", s.empty() ? "" : " ", int16_t(le16(v + i)) / 10.0);
         s += b;
       }
       return s.empty() ? s : s + " °C";
     }},
    {PARAM_SYNC, "sync", nullptr},
};

// "13 integration time: 700 us [bc 02]", or "42: [..]" for a parameter without a name.
std::string describe_param(const vxtof_param_item_t& it) {
  // The length comes from the camera, so it is capped at the size of the array before any byte is
  // read.
  const size_t n = std::min<size_t>(it.param_val_len, sizeof it.param_val);
  const std::string hex = "[" + hex_bytes(it.param_val, n) + "]";
  for (const ParamInfo& p : kParams) {
    if (p.id != it.param_id) continue;
    const std::string value = p.decode ? p.decode(it.param_val, n) : std::string();
    return std::to_string(it.param_id) + " " + p.name + ": " + (value.empty() ? "" : value + " ") +
           hex;
  }
  // An id that is not in the table is still shown as text when its bytes are printable.
  const std::string text = as_text(it.param_val, n);
  return std::to_string(it.param_id) + ": " + (text.empty() ? "" : text + " ") + hex;
}

// Args collects words that are not options; commands call this to refuse a word they would
// otherwise ignore.
void no_extra_words(const Args& a, size_t allowed) {
  if (a.positional().size() > allowed)
    throw UsageError("unexpected argument '" + a.positional()[allowed] + "'");
}

}  // namespace

int cmd_list(const Global&, const std::vector<std::string>& words) {
  Args a(words, {}, {});
  no_extra_words(a, 0);
  vxtof_dev_t list[16];
  const int n = vxtof_dev_list(list, 16);
  if (n <= 0) {
    error("no camera found");
    return kExitNoCamera;
  }
  // Prints BUS:PORT first, the pair by which Camera::open picks a camera when one is asked for.
  for (int i = 0; i < n; ++i) {
    std::fprintf(results(), "%u:%u  address %u  %s speed\n", list[i].bus, list[i].port,
                 list[i].address, speed_name(list[i].speed));
  }
  return kExitOk;
}

int cmd_info(const Global& g, const std::vector<std::string>& words) {
  // A recording is handled before the arguments are parsed, because the file name would be refused
  // below as an extra word, and no camera is needed for it.
  if (!words.empty() && is_recording_path(words[0])) return cmd_info_recording(words);
  Args a(words, {}, {});
  no_extra_words(a, 0);
  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  vxtof_dev_t* d = cam.get();
  std::fprintf(results(), "camera       %u:%u  address %u  %s speed\n", d->bus, d->port, d->address,
               speed_name(d->speed));
  // The precision stops the output after 32 characters even when no NUL ends the text.
  std::fprintf(results(), "product      %.32s\n", d->product);
  std::fprintf(results(), "ident        %.32s\n", d->ident2);
  std::fprintf(results(), "ident5       %s\n", hex_bytes(d->ident5, 4).c_str());
  // Shown as text when printable, else as hex. The temporary strings live until the end of the
  // whole call, so the pointers from c_str stay valid while it prints.
  std::fprintf(results(), "serial       %s\n",
               printable(d->ident6, 8).empty() ? hex_bytes(d->ident6, 8).c_str()
                                               : printable(d->ident6, 8).c_str());
  std::fprintf(results(), "driver       %s\n", cam.driver().c_str());

  // One query fetches all three values, and the code below finds them by position, so the order
  // here must match the indexes used there.
  vxtof_param_item_t items[3] = {};
  items[0].param_id = PARAM_CHIP_INFO;
  items[1].param_id = PARAM_CALIB_INFO;
  items[2].param_id = PARAM_TEMPERATURE;
  if (!vxtof_param_batch_get(d, items, 3)) {
    error("the camera did not answer the information query");
    return kExitFailed;
  }
  const uint8_t* chip = items[0].param_val;
  std::fprintf(results(), "chip         part %u, chip %u, wafer %u\n", le16(chip), le16(chip + 2),
               le16(chip + 4));
  const uint8_t* cal = items[1].param_val;
  if (cal[0] == 1) {
    std::fprintf(results(), "calibration  valid, version %" PRIu32 ", %" PRIu32 " bytes\n",
                 le32(cal + 3), le32(cal + 7));
  } else {
    std::fprintf(results(), "calibration  none on the camera\n");
  }
  std::fprintf(results(), "temperatures");
  // Two bytes for each temperature and at most four of them; a length of 0 or 1 gives none.
  const int nt = std::min<int>(items[2].param_val_len, 8) / 2;
  for (int i = 0; i < nt; ++i) {
    std::fprintf(results(), " %.1f", int16_t(le16(items[2].param_val + 2 * i)) / 10.0);
  }
  std::fprintf(results(), nt ? " °C\n" : " none reported\n");
  if (cam.is_epc()) {
    std::fprintf(results(), "modulation   %d kHz\n", configGetModulationFrequency());
  }
  DataInfo fw;
  // An unanswered firmware query is only noted in its line. The rest of the information is already
  // printed, so the command still succeeds.
  if (!data_info(cam, 0, &fw)) {
    std::fprintf(results(), "firmware     unknown (the camera did not answer)\n");
  } else if (fw.size == VXTOF_DATA_NO_DATA) {
    std::fprintf(results(), "firmware     none reported\n");
  } else {
    std::fprintf(results(), "firmware     version %u (%" PRIu32 " bytes)\n", fw.version, fw.size);
  }
  return kExitOk;
}

// Both forms check all their words before the camera is opened, so a typing error costs no camera
// access and nothing is written halfway through a bad command line.
int cmd_param(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--len"}, {});
  const auto& p = a.positional();
  if (p.empty()) throw UsageError("param needs get or set");
  if (p[0] == "get") {
    if (p.size() < 2) throw UsageError("param get needs at least one id");
    if (a.has("--len")) throw UsageError("--len belongs to param set");
    // One item for each id after the word get. They are queried in a single batch, so one refusal
    // fails the whole command and nothing is printed.
    std::vector<vxtof_param_item_t> items(p.size() - 1);
    for (size_t i = 1; i < p.size(); ++i)
      items[i - 1].param_id = uint32_t(parse_uint(p[i], 255, "parameter id"));
    Camera cam;
    if (int rc = open_camera(cam, g)) return rc;
    if (!vxtof_param_batch_get(cam.get(), items.data(), int32_t(items.size()))) {
      error("the camera refused the parameter query");
      return kExitFailed;
    }
    for (const auto& it : items) std::fprintf(results(), "%s\n", describe_param(it).c_str());
    return kExitOk;
  }
  if (p[0] == "set") {
    if (p.size() != 3) throw UsageError("param set needs an id and a value");
    vxtof_param_item_t item{};
    item.param_id = uint32_t(parse_uint(p[1], 255, "parameter id"));
    const std::string& v = p[2];
    if (v.rfind("hex:", 0) == 0) {
      if (a.has("--len")) throw UsageError("--len does not apply to hex: values");
      const std::string h = v.substr(4);
      // The limit is the size of the value array. An odd number of digits is refused because the
      // last byte would be incomplete.
      if (h.empty() || h.size() % 2 || h.size() / 2 > sizeof item.param_val) {
        throw UsageError("hex value needs 1 to 18 whole bytes");
      }
      for (size_t i = 0; i < h.size() / 2; ++i) {
        // Two digits at a time, in the order typed: hex:0a00ff stores 0a, 00, ff. No byte order is
        // applied, unlike for a number.
        item.param_val[i] = uint8_t(parse_uint("0x" + h.substr(2 * i, 2), 255, "hex value"));
      }
      item.param_val_len = uint8_t(h.size() / 2);
    } else {
      const uint64_t n = parse_uint(v, 0xFFFFFFFFu, "parameter value");
      // The shortest length that holds the value: 300 is above 255, so it takes 2 bytes and is
      // stored as 2c 01.
      unsigned len = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 4;
      if (auto l = a.value("--len")) {
        len = unsigned(parse_uint(*l, 4, "--len"));
        if (len != 1 && len != 2 && len != 4) throw UsageError("--len must be 1, 2 or 4");
        // Any bits left above the chosen length mean the value would be cut: 300 with --len 1
        // leaves 1 after the shift and is refused. A length of 4 always fits, as the number was
        // parsed with a 32-bit limit.
        if (len < 4 && n >> (8 * len))
          throw UsageError("value " + v + " does not fit in " + *l + " bytes");
      }
      for (unsigned i = 0; i < len; ++i) item.param_val[i] = uint8_t(n >> (8 * i));
      item.param_val_len = uint8_t(len);
    }
    Camera cam;
    if (int rc = open_camera(cam, g)) return rc;
    if (!vxtof_param_batch_set(cam.get(), &item, 1)) {
      error("the camera refused parameter " + p[1]);
      return kExitFailed;
    }
    // Read back: the camera may take a write and keep another value.
    vxtof_param_item_t back{};
    back.param_id = item.param_id;
    if (!vxtof_param_batch_get(cam.get(), &back, 1)) {
      error("parameter " + p[1] + " was written, but the camera did not answer the read-back");
      return kExitFailed;
    }
    const size_t want = item.param_val_len;
    // Only the bytes written are compared, so a longer answer passes when it begins with them. A
    // shorter one fails before memcmp looks at it.
    if (back.param_val_len < want || std::memcmp(back.param_val, item.param_val, want) != 0) {
      error("parameter " + p[1] + " was written as [" + hex_bytes(item.param_val, want) +
            "] but reads back as " + describe_param(back));
      return kExitFailed;
    }
    std::fprintf(results(), "set %s\n", describe_param(back).c_str());
    return kExitOk;
  }
  throw UsageError("param needs get or set, not '" + p[0] + "'");
}

// Reads or writes consecutive registers from a base address. Values are parsed and ranges checked
// before the camera is opened.
int cmd_reg(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--target"}, {});
  const auto& p = a.positional();
  if (p.empty()) throw UsageError("reg needs read or write");
  const uint8_t target = uint8_t(parse_uint(a.value_or("--target", "1"), 255, "target"));
  if (p[0] == "read") {
    if (p.size() < 2 || p.size() > 3)
      throw UsageError("reg read needs a register and an optional count");
    const uint32_t base = uint32_t(parse_uint(p[1], 0xFFFFFFFFu, "register"));
    const uint16_t count = p.size() == 3 ? uint16_t(parse_uint(p[2], 0xFFFF, "count")) : 1;
    if (count == 0) throw UsageError("count must be at least 1");
    // Added in 64 bits, since a 32-bit sum would wrap and pass. Base 0xffffffff with count 1 is
    // allowed, with count 2 it is refused.
    if (uint64_t(base) + count - 1 > 0xFFFFFFFFu) throw UsageError("registers past 0xffffffff");
    std::vector<uint32_t> values(count);
    Camera cam;
    if (int rc = open_camera(cam, g)) return rc;
    if (!vxtof_reg_batch_read(cam.get(), target, base, values.data(), count)) {
      error("the camera refused the register read");
      return kExitFailed;
    }
    for (uint16_t i = 0; i < count; ++i)
      std::fprintf(results(), "0x%02" PRIx32 ": 0x%02" PRIx32 "\n", base + i, values[i]);
    return kExitOk;
  }
  if (p[0] == "write") {
    if (p.size() < 3) throw UsageError("reg write needs a register and at least one value");
    // The count is handed to the library as 16 bits, so a longer list would be cut short without
    // this check.
    if (p.size() - 2 > 0xFFFF) throw UsageError("too many values");
    const uint32_t base = uint32_t(parse_uint(p[1], 0xFFFFFFFFu, "register"));
    std::vector<uint32_t> values;
    for (size_t i = 2; i < p.size(); ++i)
      values.push_back(uint32_t(parse_uint(p[i], 0xFFFFFFFFu, "register value")));
    if (uint64_t(base) + values.size() - 1 > 0xFFFFFFFFu)
      throw UsageError("registers past 0xffffffff");
    Camera cam;
    if (int rc = open_camera(cam, g)) return rc;
    if (!vxtof_reg_batch_write(cam.get(), target, base, values.data(), uint16_t(values.size()))) {
      error("the camera refused the register write");
      return kExitFailed;
    }
    std::vector<uint32_t> back(values.size());
    if (!vxtof_reg_batch_read(cam.get(), target, base, back.data(), uint16_t(back.size()))) {
      error("the registers were written, but the camera did not answer the read-back");
      return kExitFailed;
    }
    int differ = 0;
    // Goes through all registers instead of stopping at the first difference. Matching ones are
    // printed as results, differing ones as errors, and a single difference makes the command fail
    // although the write was accepted.
    for (size_t i = 0; i < values.size(); ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "0x%02" PRIx32 ": 0x%02" PRIx32, uint32_t(base + i),
                    back[i]);
      if (back[i] == values[i]) {
        std::fprintf(results(), "%s\n", line);
      } else {
        ++differ;
        // The lambda formats the expected value on the spot, only when there is a difference to
        // report.
        error(std::string(line) + " reads back, not the 0x" + [&] {
          char b[16];
          std::snprintf(b, sizeof b, "%02" PRIx32, values[i]);
          return std::string(b);
        }() + " written");
      }
    }
    return differ ? kExitFailed : kExitOk;
  }
  throw UsageError("reg needs read or write, not '" + p[0] + "'");
}

int cmd_firmware(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--type", "--version"}, {});
  if (a.positional().size() != 1) throw UsageError("firmware needs one image file");
  if (!a.has("--type") || !a.has("--version"))
    throw UsageError("firmware needs --type and --version");
  const uint8_t type = uint8_t(parse_uint(*a.value("--type"), 255, "--type"));
  if (type > 3) throw UsageError("--type must be 0 or 1 (firmware) or 2 or 3 (data)");
  const uint16_t version = uint16_t(parse_uint(*a.value("--version"), 0xFFFF, "--version"));
  const std::string& file = a.positional()[0];
  uint32_t size = 0;
  // Reads the image before the camera is opened, so a missing or empty file is reported without a
  // camera. The size is used in the message below; the upgrade itself is given the file name.
  if (al_data_build_file_buffer(file.c_str(), &size) != 1) {
    error("cannot read the image " + file + " (missing, empty or unreadable)");
    return kExitFailed;
  }
  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  // The camera compares a new image with the version of what it holds as firmware (type 0).
  DataInfo held;
  // An equal version is refused too: with 5 held, 5 fails and the message names 6 as the lowest.
  // When the query fails or no firmware is reported, the upgrade is tried and the camera decides.
  if (data_info(cam, 0, &held) && held.size != VXTOF_DATA_NO_DATA && held.version >= version) {
    error("the camera holds version " + std::to_string(held.version) +
          " and the image given is "
          "version " +
          std::to_string(version) + ": it takes only a newer version (--version " +
          std::to_string(held.version + 1) + " or above)");
    return kExitFailed;
  }
  std::fprintf(results(), "writing %s (%" PRIu32 " bytes) as type %u version %u ...\n",
               file.c_str(), size, type, version);
  // The results may be buffered, so this line is pushed out before the spinner begins to write to
  // stderr.
  std::fflush(results());
  int ok;
  {
    // The inner block ends the spinner before anything else is printed; otherwise the result or
    // error would land in the middle of its line.
    Activity busy(type <= 1 ? "writing the firmware and waiting for the camera's restart"
                            : "writing the data and waiting for the camera");
    ok = vxtof_firmware_upgrade(cam.get(), type, version, file.c_str());
  }
  // Success is exactly 1; any other value counts as refused.
  if (ok != 1) {
    error("the camera did not take the image (see " + g.work_dir + "vxtof.log for the reason)");
    return kExitFailed;
  }
  std::fprintf(results(), "done\n");
  return kExitOk;
}

int cmd_data_read(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--type", "-o", "--output"}, {});
  no_extra_words(a, 0);
  if (!a.has("--type")) throw UsageError("data-read needs --type");
  // -o wins when both spellings are given. An empty name counts as missing.
  const std::string out = a.value_or("-o", a.value_or("--output", ""));
  if (out.empty()) throw UsageError("data-read needs -o FILE");
  // Any type up to 255 is passed on here, unlike in cmd_firmware, which stops at 3; for a type
  // without data the call below does not return 1.
  const uint8_t type = uint8_t(parse_uint(*a.value("--type"), 255, "--type"));
  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  int ok;
  {
    Activity busy("reading data type " + std::to_string(type));
    // The library writes the file itself, so a problem on the camera and one on the disk both come
    // back as a value other than 1, and the message names both.
    ok = vxtof_data_upload(cam.get(), type, out.c_str());
  }
  if (ok != 1) {
    error("cannot read data type " + std::to_string(type) + " into " + out +
          " (no valid data on the camera, or the file cannot be written)");
    return kExitFailed;
  }
  std::fprintf(results(), "data type %u written to %s\n", type, out.c_str());
  return kExitOk;
}

}  // namespace vxtool
