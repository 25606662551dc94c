// State shared by the virtual bus's libusb functions and its C++ API: the one bus lock, the
// attached cameras, the contexts that see them, and bus time.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vcam/camera.h"

namespace vcam {

struct BusState {
  std::mutex lock;                               // guards everything below and every Camera
  std::vector<std::shared_ptr<Camera>> cameras;  // attached, in bus order
  std::vector<libusb_context*> contexts;
  bool populated = false;  // the environment or the C++ API has decided what is attached
  uint8_t next_address[256] = {};
  // Bus time: bus_ms = base_bus_ms + (real - base_real) * scale.
  double scale = 1.0;
  double base_bus_ms = 0;
  double base_real_ms = 0;
};

BusState& bus();
double real_now_ms();
double bus_now_ms(const BusState& b);  // with the lock held
double bus_to_real_ms(const BusState& b, double bus_ms);

// With the lock held: reads VXTOF_VCAM (or attaches the default camera) on first use.
void populate_locked(BusState& b);
// With the lock held: attaches a camera; the bus assigns port and address where they are 0.
std::shared_ptr<Camera> attach_locked(BusState& b, const CameraConfig& config);
// With the lock held: unplugs a camera; its transfers in flight complete as NO_DEVICE.
void detach_locked(BusState& b, const std::shared_ptr<Camera>& cam);
// With the lock held: wakes every event handler so that it looks at the cameras again.
void wake_all_locked(BusState& b);

}  // namespace vcam
