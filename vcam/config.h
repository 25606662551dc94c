// The text form of a virtual bus (the VXTOF_VCAM variable): cameras, scene, frame rate, identity,
// calibration and faults, parsed into camera configurations.
#pragma once

#include <string>
#include <vector>

#include "vcam/vcam.h"

namespace vcam {

struct BusConfig {
  std::vector<CameraConfig> cameras;
  double time_scale = 1.0;
};

// Parses "key=value,key=value,..." (syntax in vcam/vcam.h). Everything understood is applied to
// *out, which starts as one default camera; each problem is appended to *errors. Returns true
// when there was none.
bool parse_bus_config(const std::string& text, BusConfig* out, std::vector<std::string>* errors);

// What sets camera i of a bus apart from camera 0 beyond its chip number: its own system phase
// (so its own calibration package) and its own view of the scene. Camera 0 stays as configured.
void vary_camera(int i, CameraConfig* c);

}  // namespace vcam
