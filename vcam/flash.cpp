// The camera's flash store and the device side of the data image transfer.
#include "vcam/flash.h"

#include <algorithm>
#include <cstring>

#include "vcam/calib_package.h"

namespace vcam {

namespace {

// Keeps stored images by type, serves them in pieces, and takes in new ones through a small state
// machine. A download must go through announce, erase, enough ack calls to end the erase, and then
// chunk calls in order; the last chunk triggers finish, which files the image. Reading is
// separate: info selects a type and rewinds, and read then advances through it. Multi-byte fields
// in the records are little-endian.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool is_firmware(uint8_t type) { return type <= 1; }

}  // namespace

// Slots lie 1 MiB apart, starting at 0x00100000 for type 0; type 2 gives 0x00300000.
uint32_t flash_address(uint8_t type) { return 0x00100000u * (uint32_t(type) + 1); }

FlashImage FlashStore::image(uint8_t type) const {
  auto it = images_.find(type);
  return it == images_.end() ? FlashImage{} : it->second;
}

void FlashStore::set_image(uint8_t type, const FlashImage& image) { images_[type] = image; }

// An entry alone is not enough, because set_image also stores images marked invalid.
bool FlashStore::has(uint8_t type) const {
  auto it = images_.find(type);
  return it != images_.end() && it->second.valid;
}

void FlashStore::info(uint8_t type, uint8_t out[16]) {
  std::memset(out, 0, 16);
  out[0] = type;
  auto it = images_.find(type);
  if (it != images_.end() && it->second.valid) {
    put16(out + 2, it->second.version);
    put32(out + 4, uint32_t(it->second.data.size()));
    put32(out + 8, it->second.address);
  } else {
    // A size of all ones marks a type without a valid image; the address is still filled in, and
    // the version stays zero.
    put32(out + 4, 0xFFFFFFFFu);
    put32(out + 8, flash_address(type));
  }
  read_type_ = type;
  read_pos_ = 0;
}

std::optional<std::string> FlashStore::read(uint32_t n, uint8_t* out) {
  if (n == 0 || n > kMaxReadPiece) return "bad read length";
  auto it = images_.find(read_type_);
  if (it == images_.end() || !it->second.valid) return "no valid data";
  const std::vector<uint8_t>& d = it->second.data;
  // Subtracting instead of adding n to the position avoids 32-bit wrap-around. A request past the
  // end fails whole and leaves the position alone: 5000 bytes read as 4096 and then 904, not as
  // 4096 twice.
  if (read_pos_ >= d.size() || n > d.size() - read_pos_) return "read beyond end of data";
  std::memcpy(out, d.data() + read_pos_, n);
  read_pos_ += n;
  return std::nullopt;
}

std::optional<std::string> FlashStore::announce(uint8_t type, uint16_t version, uint32_t size) {
  if (size == 0 || size > kMaxImageSize) {
    // A refused size also discards whatever download was under way.
    dl_ = {};
    return "image size out of range";
  }
  dl_ = {};
  dl_.state = State::Announced;
  dl_.type = type;
  dl_.version = version;
  dl_.size = size;
  return std::nullopt;
}

std::optional<std::string> FlashStore::erase(uint8_t type, uint32_t size, uint32_t chunk) {
  if (dl_.state != State::Announced) return "no image announced";
  if (type != dl_.type || size != dl_.size) return "erase request does not match announcement";
  if (chunk == 0 || chunk > kChunkSize) return "bad chunk size";
  dl_.chunk_size = chunk;
  dl_.state = State::Erasing;
  dl_.erase_left = kEraseQueries;
  dl_.next = 0;
  dl_.data.assign(dl_.size, 0xFF);
  return std::nullopt;
}

std::optional<std::string> FlashStore::chunk(uint16_t crc, uint32_t len, const uint8_t* data) {
  if (dl_.state != State::Downloading) return "not ready for data";
  const uint64_t offset = uint64_t(dl_.next) * dl_.chunk_size;
  // The last chunk must have exactly the remaining length: 2500 bytes in chunks of 1018 come as
  // 1018, 1018 and 464. The subtraction cannot go below zero, since finish leaves the Downloading
  // state once the size is covered.
  const uint32_t want = uint32_t(std::min<uint64_t>(dl_.chunk_size, dl_.size - offset));
  if (len != want) return "bad chunk length";
  if (crc16(data, len) != crc) return "chunk checksum mismatch";
  std::memcpy(dl_.data.data() + offset, data, len);
  dl_.fresh_chunk = dl_.next;
  ++dl_.next;
  if (uint64_t(dl_.next) * dl_.chunk_size >= dl_.size) finish();
  return std::nullopt;
}

void FlashStore::finish() {
  FlashImage img;
  img.valid = true;
  img.version = dl_.version;
  img.address = flash_address(dl_.type);
  img.data = std::move(dl_.data);
  dl_.data.clear();
  dl_.state = State::Done;
  if (is_firmware(dl_.type)) {
    pending_[dl_.type] = std::move(img);
  } else {
    images_[dl_.type] = std::move(img);
  }
}

void FlashStore::ack(uint8_t out[13], bool erase_may_end) {
  std::memset(out, 0, 13);
  dl_.fresh_chunk.reset();
  uint8_t status = kAckIdle;
  uint32_t next = 0;
  switch (dl_.state) {
    case State::Idle:
      break;
    case State::Announced:
      status = kAckAnnounced;
      break;
    case State::Erasing:
      status = kAckErasing;
      // The status was set before this step, so the third call still reports erasing and the
      // fourth is the first to report ready. With erase_may_end false the countdown is not
      // touched.
      if (erase_may_end && --dl_.erase_left <= 0) dl_.state = State::Downloading;
      break;
    case State::Downloading:
    case State::Done:
      status = kAckReady;
      // After the last chunk this equals the total number of chunks, 3 in the case of 2500 bytes.
      next = dl_.next;
      break;
  }
  put32(out, next);
  out[4] = status;
}

void FlashStore::apply_pending() {
  for (auto& [type, img] : pending_) images_[type] = std::move(img);
  pending_.clear();
  // Any download still in progress is dropped as well, so the host has to announce it again.
  dl_ = {};
}

}  // namespace vcam
