// The virtual camera's C++ face for tests and tools: attach, configure, damage and observe the
// cameras that the libusb-compatible bus of libvxtof_vcam.so serves in this process.
//
// Every function here is thread-safe: tests may change a camera while the library's event thread
// talks to it. A CameraRef stays usable after its camera was detached (its stores can still be
// read), but the bus no longer lists it and every transfer to it ends with NO_DEVICE.
//
// Environment (read once, at the first libusb call, when no attach() or clear_bus() came first):
//
//   VXTOF_VCAM=key=value,key=value,...
//
//   cameras=N        number of cameras (0 to 8, default 1); camera i sits on bus 1, port i + 1,
//                    has chip number chip + i, a system phase of its own (camera i > 0 is
//                    120 * ceil(i / 2) phase units off camera 0, alternately up and down, so each
//                    has its own calibration package) and stands 24 * i columns to the side of
//                    camera 0 (it sees the scene from another place); cameras stream
//                    independently (each renders its frames on its own event thread)
//   scene=NAME       flat | tilted | boxes | bright | dark            (default boxes)
//   distance=M       reference distance of the scene in metres          (default 2.0)
//   noise=K          noise scale, 0 for noise-free frames               (default 1.0)
//   seed=N           seed of the scene's noise                          (default 1)
//   fps=F            frame rate, or fps=max for unthrottled frames      (default 30)
//   product=TEXT     product text (parameter 3), at most 17 characters  (default VXTOF-E1-320x240)
//   chip=N           chip number of the first camera; camera i gets N + i (default 17)
//   wafer=N          wafer number                                       (default 5)
//   speed=full|high  USB speed                                          (default high)
//   calib=0|1        camera holds a valid calibration package           (default 1)
//   timescale=K      bus time runs K times faster than real time         (default 1)
//   replay=FILE      the camera is the one recorded in FILE (.vxr): its identity, calibration
//                    package and frames; with loop it starts again after the last frame, with
//                    rate=max frames come as fast as the host reads (default rate=recorded)
//   faults=A+B+...   faults of every camera, joined with '+':
//                    stall, timeout, unplug:N (gone after N frames), hang (until the
//                    transfer's time-out), hang:forever (until cancelled), busy:N,
//                    fail:TEXT, echo, short:N, corrupt, drop, insert, checksum, jump,
//                    claim, config, nostop, nocalib, access (opening is refused for lack of
//                    permission, as without the udev rule),
//                    every:N (stream damage on every N-th frame instead of the first only),
//                    ackrepeat:N (the acknowledgement after chunk N names chunk N again, once),
//                    ackskip:N (the acknowledgement after chunk N names chunk N + 2, once),
//                    erasestuck (acknowledgements report "erasing" for ever after an erase),
//                    readfail:N (read-back replies fail once N pieces were served)
//
// Unknown keys or values are reported on stderr and the rest is applied; nothing is fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vcam/scene.h"

namespace vcam {

class Camera;

constexpr uint16_t kVendorId = 0x111B;
constexpr uint16_t kProductId = 0x1238;
constexpr uint8_t kBulkInEndpoint = 0x81;
// The flash data type that holds the calibration package (parameter 8 reports on it, mode 9
// uploads it, command 0xCC action 17 reads it back).
constexpr uint8_t kCalibDataType = 2;

// A control transfer the camera does not answer.
enum class Hang : uint8_t {
  None,
  UntilTimeout,  // ends as LIBUSB_TRANSFER_TIMED_OUT after the transfer's own time-out
  Forever,       // ends only when cancelled (or the camera is unplugged)
};

// A wrong chunk index in a download acknowledgement.
enum class AckFault : uint8_t {
  None,
  Repeat,  // names the chunk just accepted as the one expected next
  Skip,    // names the chunk after the one expected next
};

// Faults on demand. Persistent ones hold until changed; one-shot counters count down.
struct Faults {
  bool bulk_stall = false;    // bulk IN transfers complete as STALL until the fault is cleared
  bool bulk_timeout = false;  // the camera stops streaming: bulk transfers end on their time-out
  Hang control_hang = Hang::None;
  uint32_t busy_queries = 0;  // the next N status queries (0xB0) answer busy (0xFE)
  std::string fail_text;      // non-empty: commands fail (status 0xFF) with this text
  uint8_t fail_request = 0;   // with fail_text: only this command code fails (0: every command)
  bool wrong_echo = false;    // status replies name wValue + 1 as the last command's value
  uint32_t short_reply = 0;   // IN data stages of commands other than 0xB0 lack this many bytes
  // Stream damage, applied to the next frame written (or every damage_every-th frame when that
  // is not 0); one-shot damage clears itself once applied.
  bool stream_corrupt = false;       // 16 payload bytes of the frame are inverted (header intact)
  bool stream_drop = false;          // 100 bytes from the middle of the frame are dropped
  bool stream_insert = false;        // 100 garbage bytes are inserted into the middle of the frame
  bool stream_bad_checksum = false;  // the first packet header carries a wrong checksum
  bool stream_index_jump = false;    // the packet index jumps by two
  uint32_t damage_every = 0;
  bool open_refused = false;      // libusb_open fails with LIBUSB_ERROR_ACCESS (no permission)
  bool claim_refused = false;     // interface 0 cannot be claimed (interface 1 still can)
  bool config_refused = false;    // libusb_set_configuration fails with LIBUSB_ERROR_BUSY
  bool stop_unconfirmed = false;  // capture stop is executed but its status reports a failure
  bool no_calibration = false;    // parameter 8 reports no valid calibration package
  // The camera is unplugged once it sent this many frames (a calibration package frame counts).
  uint32_t unplug_after_frames = 0;
  // Not 0: the camera sends no frame once it sent this many in all (a calibration package frame
  // counts); bulk transfers then end on their time-out.
  uint64_t send_limit = 0;
  // Data image download (command 0xCC). The acknowledgement read after chunk ack_fault_chunk was
  // accepted names a wrong next chunk, once (the fault then clears itself); the camera itself
  // still expects chunk ack_fault_chunk + 1.
  AckFault ack_fault = AckFault::None;
  uint32_t ack_fault_chunk = 0;
  bool erase_stuck = false;  // after an erase request, acknowledgements keep reporting "erasing"
  // Read-back replies (action 17) fail with "flash read error" once this many more pieces were
  // served; counts down with every piece served. A failed reply does not move the read position.
  std::optional<uint32_t> read_fail_after;
};

struct CameraConfig {
  uint8_t bus = 1;
  uint8_t port = 0;                          // 0: the next free port on the bus
  uint8_t address = 0;                       // 0: the next free address on the bus
  uint8_t speed = 3;                         // libusb_speed: 2 full, 3 high
  std::string product = "VXTOF-E1-320x240";  // parameter 3
  std::string ident2 = "VXCAM-V1.2";         // parameter 2
  std::vector<uint8_t> ident5 = {1, 2, 0, 0};
  std::vector<uint8_t> ident6 = {'S', 'N', '0', '0', '0', '0', '0', '1'};
  ChipId chip;  // parameter 7 and the sensor's information window
  SceneConfig scene;
  ModelParams model;
  double fps = 30.0;               // 0: unthrottled
  bool calibration = true;         // a valid calibration package for this chip in the flash store
  uint32_t max_payload = 0x40000;  // payload bytes per stream packet
  uint16_t firmware_version = 0x0102;  // version of flash data type 0
  Faults faults;
  // A recording (.vxr) the camera plays back instead of rendering frames; the identity fields
  // above should then be the recording's (apply_replay_identity in vcam/replay.h).
  std::string replay;
  bool replay_loop = false;
  bool replay_max_rate = false;
};

// One control request as the camera received it.
struct CommandRecord {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;  // OUT data stage, or the IN reply the camera gave
  uint8_t status = 0;         // the status the camera recorded: 0 done, 0xFF failed
};

// One frame as the camera put it on the stream, for tests that check what the host delivered.
struct SentFrame {
  uint16_t frame_idx = 0;  // the index its packets carry
  uint32_t size = 0;       // frame bytes its headers announce
  uint64_t digest = 0;     // frame_digest of the frame bytes as sent (payload damage included)
  uint64_t intended = 0;   // frame_digest of the frame before any damage
  bool damaged = false;    // a stream fault was applied to this frame
};

// 64-bit FNV-1a of len bytes: the digest SentFrame carries.
uint64_t frame_digest(const uint8_t* data, size_t len);

// One stored image of the flash store.
struct FlashImage {
  bool valid = false;  // false: the information query reports size 0xFFFFFFFF
  uint16_t version = 0;
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

class CameraRef {
 public:
  CameraRef() = default;
  explicit CameraRef(std::shared_ptr<Camera> cam) : cam_(std::move(cam)) {}
  explicit operator bool() const { return cam_ != nullptr; }

  uint8_t bus() const;
  uint8_t port() const;
  uint8_t address() const;
  bool attached() const;
  void detach();  // unplug: pending transfers complete as NO_DEVICE

  // Run-time configuration.
  Faults faults() const;
  void set_faults(const Faults& f);
  void set_scene(const SceneConfig& scene);
  void set_fps(double fps);  // 0: unthrottled
  void set_calibration(bool valid);

  // Observation.
  uint8_t sensor_register(uint8_t addr) const;       // what target 1 holds (no side effects)
  std::vector<uint8_t> parameter(uint8_t id) const;  // the value bytes a get would return
  void set_parameter(uint8_t id, const std::vector<uint8_t>& value);
  uint32_t register_value(uint8_t target, uint32_t reg) const;  // targets other than 1
  // Flash store per data type. A written firmware image (types 0 and 1) takes effect at the next
  // whole-camera reset (command 0xC0, target 0); other types as soon as their last chunk arrived.
  FlashImage flash(uint8_t type) const;
  void set_flash(uint8_t type, const FlashImage& image);
  std::vector<CommandRecord> commands() const;  // control requests, oldest first
  void clear_commands();
  bool capturing() const;
  uint8_t mode() const;  // parameter 0
  uint64_t frames_sent() const;
  // The last 65536 frames sent, oldest first (a calibration package frame included).
  std::vector<SentFrame> sent_frames() const;
  uint32_t resets(uint8_t target) const;  // reset commands received per target
  // Ground truth of the current scene, row-major (see Sensor::truth_distance_image).
  std::vector<float> truth_distance() const;
  int frame_width() const;
  int frame_height() const;
  double range_m() const;

  // The camera itself, without the bus lock: only for tests that run no event thread.
  Camera* get() const { return cam_.get(); }

 private:
  std::shared_ptr<Camera> cam_;
};

// Plugs in a camera. The bus lists cameras in the order they were attached.
CameraRef attach(const CameraConfig& config = {});
// Unplugs every camera and leaves the bus empty (no default camera appears afterwards).
void clear_bus();
// The attached cameras, in bus order.
std::vector<CameraRef> cameras();

// Bus time (transfer time-outs, frame pacing) runs k times faster than real time (k > 0).
void set_time_scale(double k);
double time_scale();

// Applies a VXTOF_VCAM text to the bus: clears it and attaches the cameras it describes.
// Returns false and fills *error (if given) when a key or value is not understood.
bool configure(const std::string& text, std::string* error = nullptr);

}  // namespace vcam
