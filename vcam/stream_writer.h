// The device side of the frame stream: cuts frames into packets with 36-byte headers, and can
// damage its output on request so that tests see what a broken link looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcam {

constexpr size_t kPacketHeaderSize = 36;
constexpr uint16_t kSync = 0x98FB;
constexpr uint32_t kMaxPayload = 0xFFFFF;

// Fletcher-16 as the packet header carries it: b * 256 + a.
uint16_t fletcher16(const uint8_t* data, size_t len);

// What the packets of a frame say about it.
struct FrameMeta {
  uint16_t format = 2;
  uint16_t width = 320;
  uint16_t height = 240;
  uint16_t temp1 = 0;  // chip temperature word
  uint16_t temp2 = 0;  // illumination temperature word
  uint32_t extra = 0;
};

// Every field of one packet header, for tests that build packets by hand.
struct PacketFields {
  FrameMeta meta;
  uint16_t packet_idx = 0;
  uint32_t payload_len = 0;
  uint32_t frame_len = 0;
  uint16_t frame_idx = 0;
  bool starts_frame = true;
};

// Writes the 36 header bytes of f into out, checksum included.
void fill_packet_header(const PacketFields& f, uint8_t* out);

class StreamWriter {
 public:
  // max_payload: the most payload bytes one packet carries (clamped to 1 .. 0xFFFFF).
  explicit StreamWriter(uint32_t max_payload = 0xFFFFF);

  void set_max_payload(uint32_t bytes);
  uint32_t max_payload() const { return max_payload_; }

  // Appends the packets of one frame (len bytes) to out. Packet indices continue across frames;
  // the frame index advances by one.
  void write_frame(const FrameMeta& meta, const uint8_t* data, size_t len,
                   std::vector<uint8_t>& out);

  // Appends one packet carrying `count` whole frames of frame_len bytes each (data holds them one
  // after another); the frame index advances by count. max_payload does not apply: the caller
  // keeps count * frame_len within 0xFFFFF.
  void write_frames_in_packet(const FrameMeta& meta, const uint8_t* data, size_t frame_len,
                              size_t count, std::vector<uint8_t>& out);

  uint16_t next_frame_index() const { return frame_index_; }
  void set_next_frame_index(uint16_t idx) { frame_index_ = idx; }
  uint16_t next_packet_index() const { return packet_index_; }
  void set_next_packet_index(uint16_t idx) { packet_index_ = idx; }

  // Damage, each applied once to what is written next (the next write_frame or
  // write_frames_in_packet call). Offsets count from the start of that write's bytes; a range
  // beyond its end is cut to it.
  void flip_checksum_once();      // the next packet header carries a wrong checksum
  void skip_packet_index_once();  // the next packet's index jumps by two
  void drop_bytes_once(size_t offset,
                       size_t count);  // drop count bytes at offset into the next write
  void insert_bytes_once(size_t offset, size_t count);  // insert count garbage bytes likewise
  // The next frame carries only keep_bytes of payload; its header still announces the whole length.
  void cut_next_frame(size_t keep_bytes);

  // Seed of the garbage that insert_bytes_once writes (a fixed sequence per seed).
  void set_garbage_seed(uint32_t seed);

 private:
  void put_packet(const FrameMeta& meta, uint32_t frame_len, uint16_t frame_idx, bool starts,
                  const uint8_t* payload, size_t payload_len, std::vector<uint8_t>& out);
  void finish_write(std::vector<uint8_t>& bytes, std::vector<uint8_t>& out);
  uint8_t next_garbage();

  uint32_t max_payload_;
  uint16_t frame_index_ = 0;
  uint16_t packet_index_ = 0;
  bool flip_checksum_ = false;
  bool skip_index_ = false;
  size_t drop_offset_ = 0, drop_count_ = 0;
  size_t insert_offset_ = 0, insert_count_ = 0;
  bool cut_ = false;
  size_t cut_keep_ = 0;
  uint32_t garbage_state_ = 1;
};

}  // namespace vcam
