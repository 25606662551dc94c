// A recording (.vxr) as the source of a virtual camera: the recorded camera's identity and
// calibration package, and its frames in order, at the recorded pace or as fast as the host reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vcam/stream_writer.h"

namespace vcam {

struct CameraConfig;

struct ReplayOptions {
  std::string path;
  bool loop = false;      // start again after the last frame (otherwise the camera goes quiet)
  bool max_rate = false;  // frames as fast as the host reads them, not at the recorded pace
};

class Replay {
 public:
  Replay();
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Opens the recording. False with *error set when it cannot be read.
  bool open(const ReplayOptions& options, std::string* error);
  // Gives a camera configuration the recorded camera's identity.
  void describe(CameraConfig* config) const;
  const std::vector<uint8_t>& calibration() const;

  // The next frame: false when the recording is over (and not looping) or the frame is damaged
  // beyond reading (then the frames after it follow).
  bool next(FrameMeta* meta, uint16_t* frame_idx, std::vector<uint8_t>* data);
  // Time from the frame last given to the next one at the recorded pace (0 at max rate).
  double gap_ms() const;
  bool finished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gives config the identity of the recording config->replay names. False with *error set when
// the recording cannot be read.
bool apply_replay_identity(CameraConfig* config, std::string* error);

}  // namespace vcam
