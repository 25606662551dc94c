// Internal side of the data image transfer: the camera seen as a port of confirmed actions (so the
// write and read-back flows can also be driven by scripted replies), and the wait setting.
#pragma once

#include <vxtof/log.h>
#include <vxtof/transfer.h>
#include <vxtof/transfer_actions.h>

#include <cstddef>
#include <cstdint>

// Logs under a given function name: the transfer calls report as the public call they serve.
#define VX_FN_LOG(level, fn, fmt, ...) \
  vx_log(VX_LOG_##level, #level, "[%s] " fmt, fn, ##__VA_ARGS__)

namespace vxtof {

// The public sizes as plain integers, for arithmetic.
constexpr uint32_t kChunkSize = VXTOF_DATA_CHUNK_SIZE;
constexpr uint32_t kChunkHdrLen = VXTOF_DATA_CHUNK_HDR_LEN;
constexpr uint32_t kPieceSize = VXTOF_DATA_PIECE_SIZE;

// The halves of a command 0xCC action, each confirmed with the camera's last-command status.
class ActionPort {
 public:
  virtual ~ActionPort() = default;
  // Sends len bytes as action `action`; true when all went and the camera confirmed them.
  virtual bool send(uint16_t action, const uint8_t* buf, uint16_t len, uint32_t timeout_ms) = 0;
  // Reads len bytes of action `action` into buf; true when all came and the camera confirmed.
  virtual bool receive(uint16_t action, uint8_t* buf, uint16_t len, uint32_t timeout_ms) = 0;
  // Restarts the whole camera (after a firmware image).
  virtual void reset_camera() = 0;
};

// The port of an open USB session.
class UsbActionPort final : public ActionPort {
 public:
  explicit UsbActionPort(vxtof_ll_dev_t* dev) : dev_(dev) {}
  bool send(uint16_t action, const uint8_t* buf, uint16_t len, uint32_t timeout_ms) override;
  bool receive(uint16_t action, uint8_t* buf, uint16_t len, uint32_t timeout_ms) override;
  void reset_camera() override;

 private:
  vxtof_ll_dev_t* dev_;
};

// The single actions behind the al_* calls, with the same results and messages.
int send_action(ActionPort& port, uint8_t action, const uint8_t* record, const uint8_t* chunk);
int read_action(ActionPort& port, uint8_t action, uint8_t* dst);
int get_data_info(ActionPort& port, uint8_t action, uint8_t* record, uint16_t len);
int get_data_payload(ActionPort& port, uint8_t* buf, uint16_t len);

// The flows behind vxtof_bin_data_write and vxtof_bin_data_read, with their results and messages.
int data_write(ActionPort& port, uint8_t type, uint16_t version, const char* file_name);
int data_read(ActionPort& port, uint8_t type, const char* file_name);

// CRC-16/XMODEM of any length.
uint16_t data_crc(const uint8_t* data, size_t len);

// The documented wait after a finished write of a type, in milliseconds (0: none).
uint32_t transfer_wait_ms(uint8_t type);
// Scales the waits after a finished write (1: as documented, 0: none); tests shorten them.
// Returns the previous scale.
double set_transfer_wait_scale(double k);

// The most a camera may take to erase its flash before a write gives up, on the library clock.
constexpr uint64_t kEraseGiveUpMs = 60000;

}  // namespace vxtof
