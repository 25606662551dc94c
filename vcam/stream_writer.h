// The device side of the frame stream: cuts frames into packets with 36-byte headers, and can
// damage its output on request so that tests see what a broken link looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcam {

constexpr size_t kPacketHeaderSize = 36;
constexpr uint16_t kSync = 0x98FB;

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

class StreamWriter {
 public:
  // max_payload: the most payload bytes one packet carries (at most 0xFFFFF).
  explicit StreamWriter(uint32_t max_payload = 0xFFFFF);

  void set_max_payload(uint32_t bytes);
  uint32_t max_payload() const { return max_payload_; }

  // Appends the packets of one frame (len bytes) to out. Packet indices continue across frames;
  // the frame index advances by one.
  void write_frame(const FrameMeta& meta, const uint8_t* data, size_t len, std::vector<uint8_t>& out);

  // Appends one packet carrying `count` whole frames of frame_len bytes each (data holds them one
  // after another); the frame index advances by count.
  void write_frames_in_packet(const FrameMeta& meta, const uint8_t* data, size_t frame_len,
                              size_t count, std::vector<uint8_t>& out);

  uint16_t next_frame_index() const { return frame_index_; }
  void set_next_frame_index(uint16_t idx) { frame_index_ = idx; }
  uint16_t next_packet_index() const { return packet_index_; }
  void set_next_packet_index(uint16_t idx) { packet_index_ = idx; }

  // Damage, each applied once to what is written next.
  void flip_checksum_once();             // the next packet header carries a wrong checksum
  void skip_packet_index_once();         // the next packet's index jumps by two
  void drop_bytes_once(size_t offset, size_t count);    // drop count bytes at offset into the next write
  void insert_bytes_once(size_t offset, size_t count);  // insert count garbage bytes likewise
  void cut_next_frame(size_t keep_bytes);  // the next frame is cut short after keep_bytes of payload

 private:
  uint32_t max_payload_;
  uint16_t frame_index_ = 0;
  uint16_t packet_index_ = 0;
  bool flip_checksum_ = false;
  bool skip_index_ = false;
  size_t drop_offset_ = 0, drop_count_ = 0;
  size_t insert_offset_ = 0, insert_count_ = 0;
  bool cut_ = false;
  size_t cut_keep_ = 0;
};

}  // namespace vcam
