// Fuzz target for the camera's replies to the data image actions: the write and read-back flows
// run against a scripted camera whose answers (success or failure of each half, and the bytes of
// every reply: information record, acknowledgements, stored data) come from the input. Aborts
// when the library sends a malformed request, reports success for data it did not get, or leaves
// a file behind after a failed read.
//
// Input: byte 0 bit 0 selects the flow (0 read-back, 1 write). Read-back: byte 1 the data type.
// Write: bytes 1-2 the image size (modulo 4097), byte 3 the data type, bytes 4-5 the version.
// The rest is the script: every half of an action takes one byte (odd: that half fails); a reply
// that succeeds then takes its bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/transfer_internal.h"

namespace {

namespace fs = std::filesystem;

void fail(const char* what) {
  std::fprintf(stderr, "transfer invariant broken: %s\n", what);
  std::abort();
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class ScriptPort final : public vxtof::ActionPort {
 public:
  ScriptPort(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool send(uint16_t action, const uint8_t* buf, uint16_t len, uint32_t) override {
    check_request(action, buf, len);
    if (!take_ok()) return false;
    if (action == VXTOF_DATA_ACT_CHUNK) {
      chunks_.insert(chunks_.end(), buf + vxtof::kChunkHdrLen, buf + len);
    }
    if (action == VXTOF_DATA_ACT_PAYLOAD) wanted_ = le32(buf + 4);
    return true;
  }

  bool receive(uint16_t action, uint8_t* buf, uint16_t len, uint32_t) override {
    if (action == VXTOF_DATA_ACT_PAYLOAD && (len == 0 || len > vxtof::kPieceSize || len != wanted_))
      fail("payload reply length differs from the request");
    if (!take_ok()) return false;
    if (static_cast<size_t>(end_ - p_) < len) {
      p_ = end_;
      return false;
    }
    std::memcpy(buf, p_, len);
    if (action == VXTOF_DATA_ACT_INFO && len == VXTOF_DATA_INFO_LEN) info_size_ = le32(buf + 4);
    if (action == VXTOF_DATA_ACT_PAYLOAD) served_.insert(served_.end(), buf, buf + len);
    p_ += len;
    return true;
  }

  void reset_camera() override { ++resets_; }

  const std::vector<uint8_t>& chunks() const { return chunks_; }
  const std::vector<uint8_t>& served() const { return served_; }
  uint32_t info_size() const { return info_size_; }
  int resets() const { return resets_; }

 private:
  bool take_ok() {
    if (p_ == end_) return false;
    return (*p_++ & 1) == 0;
  }

  static void check_request(uint16_t action, const uint8_t* buf, uint16_t len) {
    switch (action) {
      case VXTOF_DATA_ACT_INFO:
        if (len != VXTOF_DATA_INFO_LEN) fail("information request length");
        break;
      case VXTOF_DATA_ACT_ANNOUNCE:
        if (len != VXTOF_DATA_ANNOUNCE_LEN) fail("announcement length");
        break;
      case VXTOF_DATA_ACT_ACK:
        if (len != VXTOF_DATA_ACK_LEN) fail("acknowledgement request length");
        break;
      case VXTOF_DATA_ACT_ERASE:
        if (len != VXTOF_DATA_ERASE_LEN || le32(buf + 5) != vxtof::kChunkSize)
          fail("erase request");
        break;
      case VXTOF_DATA_ACT_CHUNK: {
        if (len <= vxtof::kChunkHdrLen || len > vxtof::kChunkHdrLen + vxtof::kChunkSize)
          fail("chunk length");
        const uint32_t n = le32(buf + 2);
        if (n + vxtof::kChunkHdrLen != len) fail("chunk header length");
        if ((buf[0] | buf[1] << 8) != vxtof::data_crc(buf + vxtof::kChunkHdrLen, n))
          fail("chunk CRC");
        break;
      }
      case VXTOF_DATA_ACT_PAYLOAD: {
        if (len != VXTOF_DATA_PAYLOAD_REQ_LEN) fail("payload request length");
        const uint32_t n = le32(buf + 4);
        if (n == 0 || n > vxtof::kPieceSize) fail("payload request size");
        break;
      }
      default:
        fail("unknown action sent");
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<uint8_t> chunks_;
  std::vector<uint8_t> served_;
  uint32_t wanted_ = 0;
  uint32_t info_size_ = 0;
  int resets_ = 0;
};

const fs::path& work_dir() {
  static const fs::path dir = [] {
    vx_log_disable();
    vxtof::set_transfer_wait_scale(0);
    fs::path d = fs::temp_directory_path() / ("vxtof_transfer_fuzz_" + std::to_string(getpid()));
    fs::create_directories(d / "read");  // only the read-back's file, to spot leftovers
    fs::create_directories(d / "write");
    std::atexit([] { fs::remove_all(work_dir()); });
    return d;
  }();
  return dir;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

void run_read(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const fs::path out = work_dir() / "read" / "calib.bin";
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  {
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
  }
  ScriptPort port(data + 2, size - 2);
  const int r = vxtof::data_read(port, data[1], out.c_str());
  if (r == 1) {
    if (port.info_size() == VXTOF_DATA_NO_DATA) fail("read of no valid data succeeded");
    if (read_all(out) != port.served() || port.served().size() != port.info_size())
      fail("file differs from the data served");
  } else {
    if (r != -1) fail("read result");
    if (read_all(out) != old) fail("failed read changed the existing file");
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work_dir() / "read")) ++entries;
  if (entries != 1) fail("temporary file left behind");
}

void run_write(const uint8_t* data, size_t size) {
  if (size < 6) return;
  const uint32_t image_size = (data[1] | data[2] << 8) % 4097u;
  std::vector<uint8_t> image(image_size);
  for (uint32_t i = 0; i < image_size; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  const fs::path file = work_dir() / "write" / "image.bin";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image_size));
  }
  const uint8_t type = data[3];
  const auto version = static_cast<uint16_t>(data[4] | data[5] << 8);
  ScriptPort port(data + 6, size - 6);
  const int r = vxtof::data_write(port, type, version, file.c_str());
  if (r == 1) {
    if (port.chunks() != image) fail("write succeeded without sending the whole image in order");
    if (port.resets() != (type <= 1 ? 1 : 0)) fail("reset after write");
  } else {
    if (r != -1) fail("write result");
    if (port.resets() != 0) fail("reset after a failed write");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    run_write(data, size);
  } else {
    run_read(data, size);
  }
  return 0;
}
