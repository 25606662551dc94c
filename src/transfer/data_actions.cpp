// The single actions of command 0xCC (information, announcement, acknowledgements, chunks, erase
// request, payload pieces), their CRC-16, and the port that carries them over a USB session.
#include <vxtof/usb.h>

#include <array>
#include <cstring>
#include <vector>

#include "transfer/byte_order.h"
#include "transfer/transfer_internal.h"

namespace vxtof {

namespace {

using xfer::get_le16;
using xfer::get_le32;
using xfer::put_le32;

// Each action runs as a send through an ActionPort, followed for the reading calls by a receive
// under the same action code. UsbActionPort turns both into USB commands, and the extern "C" calls
// at the end wrap a device in such a port for one call. Success is 1 throughout, but failures are
// 0 or -1 depending on the function and phase, so callers compare with 1 rather than test for
// non-zero.
constexpr uint32_t kInfoTimeoutMs = 1000;
constexpr uint32_t kAnnounceTimeoutMs = 10000;
constexpr uint32_t kAckTimeoutMs = 5000;
constexpr uint32_t kChunkTimeoutMs = 1000;
constexpr uint32_t kEraseTimeoutMs = 10000;
constexpr uint32_t kPayloadTimeoutMs = 1000;

// Log tags: they carry the names of the C entry points, even when data_write or data_read calls
// the inner functions directly.
constexpr const char* kFnSend = "al_data_send_action_info";
constexpr const char* kFnRead = "al_data_read_action_info";
constexpr const char* kFnInfo = "al_get_data_info";
constexpr const char* kFnPayload = "al_get_data_payload";

// Entry i is the remainder left after shifting byte i, placed in the top half, through eight
// steps. For i = 1, 0x0100 becomes 0x8000 after seven shifts; the eighth drops the top bit and
// leaves 0x1021.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
    }
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace

// Starts at 0 with no final inversion, so an empty range gives 0 and leading zero bytes do not
// change the result. The single byte 0x01 gives 0x1021.
uint16_t data_crc(const uint8_t* data, size_t len) {
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
  }
  return crc;
}

// The status of the last command is queried only if the command itself went through; both must
// return 1.
bool UsbActionPort::send(uint16_t action, const uint8_t* buf, uint16_t len, uint32_t timeout_ms) {
  // The executor only reads the buffer of an OUT command.
  return vxtof_ll_exe_cmd(dev_, 1, VXTOF_DATA_CMD, action, const_cast<uint8_t*>(buf), len,
                          timeout_ms) == 1 &&
         vxtof_ll_check_last_cmd(dev_, VXTOF_DATA_CMD, static_cast<uint8_t>(action)) == 1;
}

bool UsbActionPort::receive(uint16_t action, uint8_t* buf, uint16_t len, uint32_t timeout_ms) {
  return vxtof_ll_exe_cmd(dev_, 0, VXTOF_DATA_CMD, action, buf, len, timeout_ms) == 1 &&
         vxtof_ll_check_last_cmd(dev_, VXTOF_DATA_CMD, static_cast<uint8_t>(action)) == 1;
}

void UsbActionPort::reset_camera() { vxtof_ll_dev_reset(dev_, 0); }

int send_action(ActionPort& port, uint8_t action, const uint8_t* record, const uint8_t* chunk) {
  if (!record) return -1;
  switch (action) {
    case VXTOF_DATA_ACT_ANNOUNCE:
      VX_FN_LOG(INF, kFnSend, "type = %hu, version = %hu, size = %d\n",
                static_cast<unsigned short>(record[0]), get_le16(record + 2),
                static_cast<int>(get_le32(record + 4)));
      return port.send(action, record, VXTOF_DATA_ANNOUNCE_LEN, kAnnounceTimeoutMs) ? 1 : -1;
    case VXTOF_DATA_ACT_ACK:
      return port.send(action, record, VXTOF_DATA_ACK_LEN, kAckTimeoutMs) ? 1 : -1;
    case VXTOF_DATA_ACT_ERASE:
      return port.send(action, record, VXTOF_DATA_ERASE_LEN, kEraseTimeoutMs) ? 1 : -1;
    case VXTOF_DATA_ACT_CHUNK: {
      // The length comes from the caller's record; it must name a real chunk, both for the camera
      // and so that the transfer never reads beyond the caller's data.
      const uint32_t n = get_le32(record + 2);
      // Checked before the copy into the fixed stack buffer, so n can never overrun it.
      if (n == 0 || n > kChunkSize || !chunk) return -1;
      uint8_t buf[kChunkHdrLen + kChunkSize];
      std::memcpy(buf, record, VXTOF_DATA_CHUNK_HDR_LEN);
      std::memcpy(buf + VXTOF_DATA_CHUNK_HDR_LEN, chunk, n);
      // Only the header and the n bytes in use are sent, so a short last chunk is not padded. The
      // sum must fit in 16 bits, which matters if kChunkSize grows.
      return port.send(action, buf, static_cast<uint16_t>(kChunkHdrLen + n), kChunkTimeoutMs) ? 1
                                                                                              : -1;
    }
    default:
      VX_FN_LOG(DBG, kFnSend, "unsupported action %u\n", static_cast<unsigned>(action));
      return -1;
  }
}

// Asks with a zeroed request of the reply's own length, then reads the reply. A failed send
// returns 0 and a failed receive -1, with dst untouched in both cases. Actions other than the two
// acknowledgements return 1 without any traffic, before dst is checked.
int read_action(ActionPort& port, uint8_t action, uint8_t* dst) {
  uint16_t n = 0;
  if (action == VXTOF_DATA_ACT_ACK) {
    n = VXTOF_DATA_ACK_LEN;
  } else if (action == VXTOF_DATA_ACT_ACK_SHORT) {
    n = VXTOF_DATA_ACK_SHORT_LEN;
  } else {
    return 1;
  }
  if (!dst) return -1;
  uint8_t req[VXTOF_DATA_ACK_LEN] = {};
  if (!port.send(action, req, n, kAckTimeoutMs)) {
    VX_FN_LOG(ERR, kFnRead, "Write phase failed\n");
    return 0;
  }
  uint8_t reply[VXTOF_DATA_ACK_LEN] = {};
  if (!port.receive(action, reply, n, kAckTimeoutMs)) {
    VX_FN_LOG(ERR, kFnRead, "Read phase failed\n");
    return -1;
  }
  std::memcpy(dst, reply, n);
  return 1;
}

// The record is both request and reply: data_read puts the type in byte 0 and finds the size at
// offset 4 afterwards.
int get_data_info(ActionPort& port, uint8_t action, uint8_t* record, uint16_t len) {
  if (!record || len == 0) return 0;
  if (!port.send(action, record, len, kInfoTimeoutMs)) {
    VX_FN_LOG(ERR, kFnInfo, "write phase failed\n");
    return 0;
  }
  // A failed reply leaves the caller's record as it was, not half overwritten.
  std::vector<uint8_t> reply(len);
  if (!port.receive(action, reply.data(), len, kInfoTimeoutMs)) {
    VX_FN_LOG(ERR, kFnInfo, "read phase failed\n");
    return 0;
  }
  std::memcpy(record, reply.data(), len);
  return 1;
}

// The request holds a length but no offset, so data_read asks for the pieces strictly in order.
// The reply lands directly in buf, whose contents should not be used after a 0.
int get_data_payload(ActionPort& port, uint8_t* buf, uint16_t len) {
  if (!buf || len == 0) return 0;
  // A request of its own, so no bytes of the previous piece travel in its unused fields.
  uint8_t req[VXTOF_DATA_PAYLOAD_REQ_LEN] = {};
  // For len = 0x0200, bytes 4 to 7 become 00 02 00 00.
  put_le32(req + 4, len);
  if (!port.send(VXTOF_DATA_ACT_PAYLOAD, req, sizeof req, kPayloadTimeoutMs)) {
    VX_FN_LOG(ERR, kFnPayload, "write phase failed\n");
    return 0;
  }
  if (!port.receive(VXTOF_DATA_ACT_PAYLOAD, buf, len, kPayloadTimeoutMs)) {
    VX_FN_LOG(ERR, kFnPayload, "read phase failed\n");
    return 0;
  }
  return 1;
}

}  // namespace vxtof

extern "C" {

int al_data_send_action_info(vxtof_ll_dev_t* dev, uint8_t action, const uint8_t* record,
                             const uint8_t* chunk_data) {
  vxtof::UsbActionPort port(dev);
  return vxtof::send_action(port, action, record, chunk_data);
}

int al_data_read_action_info(vxtof_ll_dev_t* dev, uint8_t action, uint8_t* dst) {
  vxtof::UsbActionPort port(dev);
  return vxtof::read_action(port, action, dst);
}

int al_get_data_info(vxtof_ll_dev_t* dev, uint8_t action, uint8_t* record, uint16_t len) {
  vxtof::UsbActionPort port(dev);
  return vxtof::get_data_info(port, action, record, len);
}

int al_get_data_payload(vxtof_ll_dev_t* dev, uint8_t* buf, uint16_t len) {
  vxtof::UsbActionPort port(dev);
  return vxtof::get_data_payload(port, buf, len);
}

// A null pointer gives 0, the same value as an empty range, so 0 alone does not tell them apart.
uint16_t al_data_calc_crc(const uint8_t* data, uint16_t len) {
  if (!data) return 0;
  return vxtof::data_crc(data, len);
}

}  // extern "C"
