// The camera's flash memory: one stored image per data type, the download state machine of the
// data image actions (announcement, erase, checked chunks, acknowledgements) and the read-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vcam/vcam.h"

namespace vcam {

constexpr uint32_t kChunkSize = 1018;
constexpr uint32_t kMaxImageSize = 16u << 20;  // the flash holds at most 16 MiB per image
constexpr uint32_t kMaxReadPiece = 4096;       // most bytes one read-back reply carries
constexpr int kEraseQueries = 3;               // acknowledgements that report "erasing"

// Acknowledgement status values.
constexpr uint8_t kAckIdle = 0;
constexpr uint8_t kAckReady = 1;
constexpr uint8_t kAckAnnounced = 3;
constexpr uint8_t kAckErasing = 4;

class FlashStore {
 public:
  FlashImage image(uint8_t type) const;
  void set_image(uint8_t type, const FlashImage& image);
  bool has(uint8_t type) const;

  // Action 0: the 16-byte information record of a type; read-back continues from its start.
  void info(uint8_t type, uint8_t out[16]);
  // Action 17: the next n bytes of the type last asked about. Error text on failure.
  std::optional<std::string> read(uint32_t n, uint8_t* out);

  // Action 1: announcement of a new image.
  std::optional<std::string> announce(uint8_t type, uint16_t version, uint32_t size);
  // Action 7: erase and download request; must match the announcement.
  std::optional<std::string> erase(uint8_t type, uint32_t size, uint32_t chunk);
  // Action 6: one chunk (crc, length, data); a bad checksum or a wrong length leaves the
  // expected chunk index where it is, so the acknowledgement asks for the chunk again.
  std::optional<std::string> chunk(uint16_t crc, uint32_t len, const uint8_t* data);
  // Actions 4 and 5: the acknowledgement record (13 bytes; action 5 sends the first 9). With
  // erase_may_end false an erase in progress stays in progress.
  void ack(uint8_t out[13], bool erase_may_end = true);
  // Index of the chunk accepted since the last acknowledgement, if any.
  std::optional<uint32_t> unacknowledged_chunk() const { return dl_.fresh_chunk; }

  // Firmware images (types 0 and 1) take effect at the next whole-camera reset; data images
  // as soon as their last chunk arrived.
  void apply_pending();
  bool pending(uint8_t type) const { return pending_.count(type) != 0; }
  void abort_download() { dl_ = {}; }

 private:
  enum class State : uint8_t { Idle, Announced, Erasing, Downloading, Done };
  struct Download {
    State state = State::Idle;
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0;
    uint32_t chunk_size = kChunkSize;
    uint32_t next = 0;
    int erase_left = 0;
    std::optional<uint32_t> fresh_chunk;
    std::vector<uint8_t> data;
  };
  void finish();

  std::map<uint8_t, FlashImage> images_;
  std::map<uint8_t, FlashImage> pending_;
  Download dl_;
  uint8_t read_type_ = 0;
  uint32_t read_pos_ = 0;
};

// Address at which the flash keeps an image of a type.
uint32_t flash_address(uint8_t type);

}  // namespace vcam
