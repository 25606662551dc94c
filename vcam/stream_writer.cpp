// The device side of the frame stream: packets with 36-byte headers carrying frames, and the
// damage a broken link does to them when a test asks for it.
#include "vcam/stream_writer.h"

#include <algorithm>

namespace vcam {

namespace {

// Least significant byte first, whatever the host's byte order: kSync 0x98FB goes out as FB 98.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Reducing both sums at every step keeps them at 254 or less, so no length overflows them. Bytes
// 1, 2 give a = 1, 3 and b = 1, 4, hence 0x0403; empty input gives 0.
uint16_t fletcher16(const uint8_t* data, size_t len) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < len; ++i) {
    a = (a + data[i]) % 255;
    b = (b + a) % 255;
  }
  return static_cast<uint16_t>((b << 8) | a);
}

void fill_packet_header(const PacketFields& f, uint8_t* out) {
  // Bytes 28 to 31 and 33 are not written below, yet the checksum covers them, so they must be
  // zeroed first.
  std::fill(out, out + kPacketHeaderSize, uint8_t{0});
  put16(out + 0, kSync);
  put16(out + 2, f.packet_idx);
  put32(out + 4, f.payload_len);
  put32(out + 8, f.frame_len);
  put16(out + 12, f.frame_idx);
  put16(out + 14, f.meta.format);
  put16(out + 16, f.meta.width);
  put16(out + 18, f.meta.height);
  put16(out + 20, f.meta.temp1);
  put16(out + 22, f.meta.temp2);
  put32(out + 24, f.meta.extra);
  out[32] = f.starts_frame ? 1 : 0;
  // Has to come last: it sums bytes 0 to 33 as they stand.
  put16(out + 34, fletcher16(out, 34));
}

StreamWriter::StreamWriter(uint32_t max_payload) { set_max_payload(max_payload); }

void StreamWriter::set_max_payload(uint32_t bytes) {
  // The lower bound of 1 keeps the loop in write_frame advancing; with 0 it would never end.
  max_payload_ = std::clamp<uint32_t>(bytes, 1, kMaxPayload);
}

void StreamWriter::set_garbage_seed(uint32_t seed) { garbage_state_ = seed ? seed : 1; }

void StreamWriter::put_packet(const FrameMeta& meta, uint32_t frame_len, uint16_t frame_idx,
                              bool starts, const uint8_t* payload, size_t payload_len,
                              std::vector<uint8_t>& out) {
  // After packet 7 a skip sends 9, then 10. Indices wrap from 65535 to 0.
  if (skip_index_) {
    packet_index_ = static_cast<uint16_t>(packet_index_ + 1);
    skip_index_ = false;
  }
  PacketFields f;
  f.meta = meta;
  f.packet_idx = packet_index_;
  f.payload_len = static_cast<uint32_t>(payload_len);
  f.frame_len = frame_len;
  f.frame_idx = frame_idx;
  f.starts_frame = starts;
  uint8_t hdr[kPacketHeaderSize];
  fill_packet_header(f, hdr);
  // Done after the checksum is computed, so only its low byte is wrong and the other fields stay
  // readable.
  if (flip_checksum_) {
    hdr[34] ^= 0xFF;
    flip_checksum_ = false;
  }
  out.insert(out.end(), hdr, hdr + kPacketHeaderSize);
  if (payload_len) out.insert(out.end(), payload, payload + payload_len);
  packet_index_ = static_cast<uint16_t>(packet_index_ + 1);
}

void StreamWriter::write_frame(const FrameMeta& meta, const uint8_t* data, size_t len,
                               std::vector<uint8_t>& out) {
  // Collected apart from out, which may already hold earlier writes, so that damage offsets count
  // from this write's first byte.
  std::vector<uint8_t> bytes;
  size_t carried = len;
  if (cut_) {
    carried = std::min(len, cut_keep_);
    cut_ = false;
  }
  // A frame always gets its starting packet, even when a cut keeps none of its payload.
  size_t pos = 0;
  bool first = true;
  // With 10 bytes and max_payload_ 4 the packets carry 4, 4 and 2 bytes, and only the first is
  // marked as starting the frame.
  do {
    const size_t n = std::min<size_t>(carried - pos, max_payload_);
    put_packet(meta, static_cast<uint32_t>(len), frame_index_, first, data ? data + pos : nullptr,
               n, bytes);
    pos += n;
    first = false;
  } while (pos < carried);
  frame_index_ = static_cast<uint16_t>(frame_index_ + 1);
  finish_write(bytes, out);
}

void StreamWriter::write_frames_in_packet(const FrameMeta& meta, const uint8_t* data,
                                          size_t frame_len, size_t count,
                                          std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  size_t payload = frame_len * count;
  // The cut applies to the joint payload: keeping 150 of 3 x 100 bytes leaves one and a half
  // frames, while the frame index still advances by 3.
  if (cut_) {
    payload = std::min(payload, cut_keep_);
    cut_ = false;
  }
  put_packet(meta, static_cast<uint32_t>(frame_len), frame_index_, true, data, payload, bytes);
  frame_index_ = static_cast<uint16_t>(frame_index_ + count);
  finish_write(bytes, out);
}

uint8_t StreamWriter::next_garbage() {
  // The state carries over between writes, so a second insertion continues the sequence rather
  // than repeating it.
  garbage_state_ = garbage_state_ * 1103515245u + 12345u;
  return static_cast<uint8_t>(garbage_state_ >> 16);
}

void StreamWriter::finish_write(std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
  // Dropping 20 bytes at offset 40 of 50 removes 10. The request is used up even if nothing was in
  // range.
  if (drop_count_) {
    const size_t at = std::min(drop_offset_, bytes.size());
    const size_t n = std::min(drop_count_, bytes.size() - at);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    drop_count_ = 0;
  }
  // Runs after the drop, so insert_offset_ refers to the already shortened bytes.
  if (insert_count_) {
    const size_t at = std::min(insert_offset_, bytes.size());
    std::vector<uint8_t> garbage(insert_count_);
    for (auto& b : garbage) b = next_garbage();
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), garbage.begin(), garbage.end());
    insert_count_ = 0;
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void StreamWriter::flip_checksum_once() { flip_checksum_ = true; }
void StreamWriter::skip_packet_index_once() { skip_index_ = true; }

// A second request before the next write replaces the first; a count of 0 cancels it.
void StreamWriter::drop_bytes_once(size_t offset, size_t count) {
  drop_offset_ = offset;
  drop_count_ = count;
}

void StreamWriter::insert_bytes_once(size_t offset, size_t count) {
  insert_offset_ = offset;
  insert_count_ = count;
}

// Needs its own flag because keeping 0 bytes is a valid cut.
void StreamWriter::cut_next_frame(size_t keep_bytes) {
  cut_ = true;
  cut_keep_ = keep_bytes;
}

}  // namespace vcam
