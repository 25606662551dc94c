// The virtual camera as its USB plugs see it: identity, the command protocol of the control
// endpoint, the parameter and flash stores, and the frame stream of bulk endpoint 0x81.
//
// A Camera is not thread-safe by itself: the bus calls it only while holding the bus lock, and
// CameraRef takes that lock too; only the render of a frame (render_pending) runs without it. It
// has no thread of its own; it makes bytes when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcam/flash.h"
#include "vcam/replay.h"
#include "vcam/sensor.h"
#include "vcam/stream_writer.h"
#include "vcam/vcam.h"

namespace vcam {

// How a control transfer ends on the device side.
enum class ControlOutcome : uint8_t {
  Done,         // completed; `length` bytes of data stage transferred
  Stall,        // the device stalled the request (unsupported standard request)
  Hang,         // no answer: the transfer ends on its own time-out
  HangForever,  // no answer at all: only a cancel ends it
};

struct ControlResult {
  ControlOutcome outcome = ControlOutcome::Done;
  uint32_t length = 0;
};

class Camera {
 public:
  Camera(const CameraConfig& config, uint8_t port, uint8_t address, double now_ms);

  uint8_t bus() const { return config_.bus; }
  uint8_t port() const { return port_; }
  uint8_t address() const { return address_; }
  uint8_t speed() const { return config_.speed; }
  bool attached() const { return attached_; }
  void unplug();
  // The unplug fault: true once the camera sent the frames it was to send before going away.
  bool wants_unplug() const {
    return attached_ && faults_.unplug_after_frames != 0 &&
           frames_sent_ >= faults_.unplug_after_frames;
  }

  // USB device level.
  int set_configuration(int value);  // 0 or a negative libusb error
  int configuration() const { return configuration_; }
  bool interface_claimable(int iface) const;
  const std::string& product_text() const { return config_.product; }
  std::string serial_text() const;
  void device_descriptor(uint8_t out[18]) const;

  // One control transfer: setup holds the 8 setup bytes; data the data stage (OUT: wLength bytes
  // from the host; IN: room for wLength bytes, filled here).
  ControlResult control(const uint8_t* setup, uint8_t* data, double now_ms);

  // Bulk IN endpoint 0x81.
  bool bulk_stalled() const { return faults_.bulk_stall; }
  // Makes the frame that is due at bus time now_ms when the stream buffer is empty and the frame
  // needs no rendering (the calibration package, a recorded frame).
  void pump(double now_ms);
  size_t read_stream(uint8_t* dst, size_t cap);
  bool stream_empty() const { return out_pos_ >= out_.size(); }
  // Bus time at which pump() makes the next frame; +inf when nothing will come.
  double next_frame_due_ms() const;

  // A rendered frame in three steps, so that the costly render runs without the bus lock and
  // cameras stream independently: begin_frame (bus lock held) says whether a frame is due and
  // takes what it needs from the camera, render_pending (no bus lock) renders it, end_frame (bus
  // lock held) writes it into the stream. While a frame is being rendered pump() makes none.
  struct PendingFrame {
    Sensor::Job job;
    uint32_t extra = 0;
    uint64_t generation = 0;
    SensorFrame frame;  // the camera's frame buffer, lent for the render
    uint64_t digest = 0;  // frame_digest of the rendered frame
  };
  bool begin_frame(double now_ms, PendingFrame* p);
  void render_pending(PendingFrame& p);
  void end_frame(PendingFrame& p);

  // Run-time configuration and observation (CameraRef).
  const Faults& faults() const { return faults_; }
  void set_faults(const Faults& f) { faults_ = f; }
  void set_scene(const SceneConfig& scene) { sensor_.set_scene(scene); }
  void set_fps(double fps);
  void set_calibration(bool valid);
  uint8_t sensor_register(uint8_t addr) const;
  std::vector<uint8_t> parameter(uint8_t id, double now_ms);
  void set_parameter(uint8_t id, const std::vector<uint8_t>& value, double now_ms);
  uint32_t register_value(uint8_t target, uint32_t reg) const;
  FlashImage flash(uint8_t type);
  void set_flash(uint8_t type, const FlashImage& image);
  std::vector<CommandRecord> commands() const { return {log_.begin(), log_.end()}; }
  void clear_commands() { log_.clear(); }
  bool capturing() const { return capturing_; }
  uint8_t mode() const { return mode_; }
  uint64_t frames_sent() const { return frames_sent_; }
  std::vector<SentFrame> sent_frames() const { return {sent_.begin(), sent_.end()}; }
  uint32_t resets(uint8_t target) const;
  Sensor& sensor() { return sensor_; }

 private:
  struct Setup {
    uint8_t request_type, request;
    uint16_t value, index, length;
  };
  struct LastStatus {
    uint8_t status = 0;
    uint8_t code = 0;
    uint8_t value = 0;
    std::string text;
  };

  ControlResult standard_request(const Setup& s, uint8_t* data);
  void status_reply(const Setup& s, uint8_t* data, uint32_t* len);
  // Each command handler returns the failure text, or nothing on success.
  std::optional<std::string> cmd_reset(const Setup& s, const uint8_t* data, double now_ms);
  std::optional<std::string> cmd_param_set(const Setup& s, const uint8_t* data, double now_ms);
  std::optional<std::string> cmd_param_get(const Setup& s, uint8_t* data, double now_ms);
  std::optional<std::string> cmd_register(const Setup& s, uint8_t* data, double now_ms);
  std::optional<std::string> cmd_data_image(const Setup& s, uint8_t* data);
  std::optional<std::string> apply_parameter(uint8_t id, const uint8_t* value, uint8_t len,
                                             double now_ms);
  std::optional<std::vector<uint8_t>> param_value(uint8_t id, double now_ms);
  void start_capture(double now_ms);
  void stop_capture();
  // digest: frame_digest of data when the caller has it already (worked out off the bus lock).
  void write_frame(const FrameMeta& meta, const std::vector<uint8_t>& data,
                   const uint64_t* digest = nullptr);
  void pump_replay(double now_ms);
  void record(const Setup& s, const uint8_t* data, uint32_t len, uint8_t status);
  double sensor_time_s(double now_ms) const { return (now_ms - born_ms_) / 1000.0; }
  bool calibration_valid();
  void load_calibration();

  CameraConfig config_;
  uint8_t port_, address_;
  double born_ms_;
  bool attached_ = true;
  int configuration_ = 1;
  Faults faults_;
  Sensor sensor_;
  FlashStore flash_;
  bool calib_loaded_ = false;

  // Command channel state.
  LastStatus last_;
  std::vector<uint8_t> pending_get_ids_;  // parameter get: ids of the OUT phase
  bool reg_read_pending_ = false;
  uint8_t reg_read_target_ = 0;
  uint32_t reg_read_base_ = 0;
  uint16_t reg_read_bytes_ = 0;
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> registers_;  // targets other than 1
  std::map<uint8_t, std::vector<uint8_t>> params_;              // parameters kept as they were set
  std::map<uint8_t, std::vector<uint8_t>> overrides_;           // identity values a test replaced
  uint8_t info_type_ = 0;  // data type of the last information request
  bool info_pending_ = false;
  bool ack_pending_ = false;
  uint32_t read_pending_ = 0;  // bytes asked for by the last read-back request
  uint8_t mode_ = 0;
  uint32_t param12_ = 30;
  std::vector<uint8_t> sync_ = {0, 0, 0};
  std::map<uint8_t, uint32_t> resets_;
  std::deque<CommandRecord> log_;

  // Stream state.
  StreamWriter writer_;
  bool capturing_ = false;
  bool package_sent_ = false;
  bool rendering_ = false;          // a frame is being rendered without the bus lock
  uint64_t stream_generation_ = 0;  // counts capture starts and stops
  SensorFrame spare_frame_;         // kept from frame to frame: no page faults per frame
  double next_due_ms_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t frames_written_since_damage_ = 0;
  std::deque<SentFrame> sent_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;

  // Playback of a recording in place of the sensor's frames (none: the sensor renders).
  std::unique_ptr<Replay> replay_;
  bool replay_broken_ = false;  // the recording named in the configuration cannot be read
  std::vector<uint8_t> replay_frame_;
};

}  // namespace vcam
