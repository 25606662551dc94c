// Shared pieces of the tool's commands: the global options, the open camera, and the command
// entry points.
#pragma once

#include <vxtof/epc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"

namespace vxtool {

// Options that every command accepts.
struct Global {
  std::optional<std::pair<int, int>> camera;  // --camera BUS:PORT
  bool is_virtual = false;                    // --virtual[=CONFIG]
  unsigned log_level = VX_LOG_ERR;            // --log-level (the log file gets everything)
  std::string work_dir;                       // where the library keeps its log and calibration
};

// An open camera, closed when it goes out of scope.
class Camera {
 public:
  Camera() = default;
  ~Camera() { close(); }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Opens the chosen camera (or the first one). Empty on success, else the reason; *found says
  // whether a camera was there to open.
  std::string open(const Global& g, bool* found = nullptr);
  void close();
  vxtof_dev_t* get() const { return dev_; }
  // The driver's name, empty when none.
  std::string driver() const;
  // True when the EPC chip driver serves the camera.
  bool is_epc() const;

 private:
  vxtof_dev_t record_{};
  vxtof_dev_t* dev_ = nullptr;
};

// Command entry points: the words after the command name; they return an exit code.
int cmd_list(const Global& g, const std::vector<std::string>& words);
int cmd_info(const Global& g, const std::vector<std::string>& words);
int cmd_capture(const Global& g, const std::vector<std::string>& words);
int cmd_convert(const Global& g, const std::vector<std::string>& words);
int cmd_param(const Global& g, const std::vector<std::string>& words);
int cmd_reg(const Global& g, const std::vector<std::string>& words);
int cmd_firmware(const Global& g, const std::vector<std::string>& words);
int cmd_data_read(const Global& g, const std::vector<std::string>& words);
int cmd_calibrate(const Global& g, const std::vector<std::string>& words);
int cmd_view(const Global& g, const std::vector<std::string>& words);

// Opens the camera for a command: kExitOk, or the exit code after printing the reason (no
// camera: kExitNoCamera; a camera that is there but cannot be opened: kExitFailed).
int open_camera(Camera& cam, const Global& g);

// Why a capture ended with the code of a fetching call: "camera unplugged" when the camera
// left the bus, else the code's name.
std::string capture_failure(const Camera& cam, int32_t code);
int cmd_record(const Global& g, const std::vector<std::string>& words);
int cmd_play(const Global& g, const std::vector<std::string>& words);

// Recordings (.vxr), tools/vxtof/record.cpp.
bool is_recording_path(const std::string& path);
// The virtual camera configuration that replays the recording a command works on, if any.
std::optional<std::string> recording_replay_config(const std::string& command,
                                                   const std::vector<std::string>& words);
const char* record_usage(const std::string& command);  // nullptr: not a recording command
int cmd_info_recording(const std::vector<std::string>& words);
// Frame k of a recording decoded to distances on the replayed camera. Empty on success.
std::string load_recording_frame(const Global& g, const std::string& path, uint32_t k,
                                 std::vector<float>* samples, int* width, int* height);
std::string write_vxd(const std::string& path, const std::vector<float>& samples, int width,
                      int height);

// An activity line on standard error while a long library call runs that reports no progress
// of its own: "LABEL  | 12.3 s", redrawn a few times a second while standard error is a terminal.
class Activity {
 public:
  explicit Activity(std::string label);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The stored data of one type as the camera reports it: false when the query failed.
struct DataInfo {
  uint16_t version = 0;
  uint32_t size = 0;  // VXTOF_DATA_NO_DATA when the camera holds none
};
bool data_info(const Camera& cam, uint8_t type, DataInfo* info);

// The tool's results: standard output as the tool was started with. The library's console log
// goes to standard error instead, so that results stay clean for scripts.
FILE* results();

// Messages: "vxtof: ..." on standard error.
void error(const std::string& message);

// Usage texts, printed by --help and after a usage error.
extern const char* const kUsageMain;
const char* usage_of(const std::string& command);

}  // namespace vxtool
