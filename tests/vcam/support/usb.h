// Raw libusb helpers for the virtual camera tests: a fixture with one fresh camera, the command
// protocol spelled out as control transfers, a capture loop and an event thread.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vcam/vcam.h"
#include "vxtof/records.h"

namespace vt {

constexpr uint8_t kOut = 0x22;  // class request to the endpoint, host to device
constexpr uint8_t kIn = 0xA2;

struct Status {
  uint8_t status = 0;
  uint8_t code = 0;
  uint8_t value = 0;
  std::string text;
};

// A command's data stage: result of libusb_control_transfer and the bytes that came back.
struct Reply {
  int result = 0;
  std::vector<uint8_t> data;
};

int out(libusb_device_handle* h, uint8_t code, uint16_t value, const std::vector<uint8_t>& data);
Reply in(libusb_device_handle* h, uint8_t code, uint16_t value, uint16_t len);
Status status(libusb_device_handle* h);
// OUT command followed by its status query; true when the camera reports it done.
bool run(libusb_device_handle* h, uint8_t code, uint16_t value, const std::vector<uint8_t>& data);
// OUT request + status, IN reply + status; empty on any failure.
std::vector<uint8_t> ask(libusb_device_handle* h, uint8_t code, uint16_t value,
                         const std::vector<uint8_t>& request, uint16_t reply_len);

std::vector<uint8_t> param_record(uint8_t id, const std::vector<uint8_t>& value);
bool param_set(libusb_device_handle* h, const std::vector<std::vector<uint8_t>>& records);
// Values of up to three parameters; empty vector on failure.
std::vector<std::vector<uint8_t>> param_get(libusb_device_handle* h,
                                            const std::vector<uint8_t>& ids);
std::vector<uint8_t> reg_header(uint8_t target, uint32_t base, uint16_t count);
bool reg_write(libusb_device_handle* h, uint8_t target, uint32_t base,
               const std::vector<uint32_t>& values);
bool reg_read(libusb_device_handle* h, uint8_t target, uint32_t base, uint16_t count,
              std::vector<uint32_t>* values);
bool capture_start(libusb_device_handle* h);
bool capture_stop(libusb_device_handle* h);

void put16(std::vector<uint8_t>& v, uint16_t x);
void put32(std::vector<uint8_t>& v, uint32_t x);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);

// One parsed frame of the stream.
struct Frame {
  vx_frame_hdr_t hdr{};
  std::vector<uint8_t> data;
};

// Reads the bulk stream synchronously until `count` frames were parsed or `max_reads` bulk
// transfers went by; the parser's counters end up in *state (if given).
std::vector<Frame> capture(libusb_device_handle* h, int count, int max_reads = 400,
                           vx_stream_state_t* state = nullptr, uint32_t max_frame = 8u << 20);

// Runs libusb event handling on its own thread until stopped.
class EventThread {
 public:
  explicit EventThread(libusb_context* ctx);
  ~EventThread();
  void stop();

 private:
  libusb_context* ctx_;
  int exit_ = 0;  // completion flag, accessed atomically
  std::thread thread_;
};

// One fresh camera on an empty bus, opened with configuration 1 and interface 0 claimed.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual vcam::CameraConfig config() const;
  // Opens the camera at bus/port of cam; nullptr when none.
  libusb_device_handle* open(const vcam::CameraRef& cam);

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* h_ = nullptr;
  vcam::CameraRef cam_;
};

}  // namespace vt
