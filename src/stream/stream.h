// The stream parser's record and frame nodes. Internal: the public header only names
// vx_stream_t; tests and the fuzz target include this to check the lists directly.
#pragma once

#include <vxtof/records.h>
#include <vxtof/stream.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace vxtof {

constexpr size_t kStreamHeaderSize = 36;
constexpr uint8_t kStreamSync0 = 0xFB;
constexpr uint8_t kStreamSync1 = 0x98;
constexpr uint32_t kStreamMaxPayload = 0xFFFFF;
constexpr uint32_t kStreamMaxFrameLen = 0x7FFFFFF;
constexpr uint32_t kStreamMaxSpare = 8;  // fetched frames a stream keeps for reuse
constexpr uint16_t kStreamMaxFormat = 0x3FF;

// Fletcher-16 over len bytes as the packet header stores it: b * 256 + a.
uint16_t stream_fletcher16(const uint8_t* data, size_t len);

// The fields of a packet header, decoded from its 36 little-endian bytes.
struct PacketHeader {
  uint16_t sync;
  uint16_t packet_idx;
  uint32_t payload_len;
  uint32_t frame_len;
  uint16_t frame_idx;
  uint16_t frame_format;
  uint16_t width;
  uint16_t height;
  uint16_t temp1;
  uint16_t temp2;
  uint32_t extra;
  uint8_t flags;
  uint16_t checksum;
};

PacketHeader decode_packet_header(const uint8_t* bytes);
// Sync, checksum and bounds. A zero frame length is refused too: such a packet cannot carry a
// frame, and accepting it would mean dividing by it.
bool packet_header_valid(const uint8_t* bytes);
// Sync and bounds hold but the checksum does not: a header that was damaged on the way.
bool packet_header_bad_checksum(const uint8_t* bytes);

// One frame: a single allocation holding these fields followed by `capacity` frame bytes.
struct FrameNode {
  FrameNode* next;
  FrameNode* prev;
  vx_frame_hdr_t hdr;
  uint32_t filled;
  uint32_t capacity;

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  bool full() const { return filled >= capacity; }
};

// What a user looks at when a stream misbehaves: 64-bit totals since the last create or reset.
struct StreamStats {
  uint64_t bytes_delivered = 0;    // bytes of frames taken out of the list
  uint64_t bytes_skipped = 0;      // stream bytes skipped and bytes of discarded or dropped frames
  uint64_t frames_delivered = 0;   // frames taken out of the list (not peeked)
  uint64_t frames_discarded = 0;   // damaged frames thrown away, lost headers included
  uint64_t frames_dropped = 0;     // good frames dropped: list full, or fetched with no destination
  uint64_t checksum_failures = 0;  // packet headers with a bad checksum where a header belonged
  uint64_t index_gaps = 0;         // frame indices missing between consecutive frame starts
};

// Copies the totals under the list lock. Returns false when stream is none. Any thread.
bool stream_get_stats(const vx_stream_t* stream, StreamStats* stats);

// Allocates a node for frame_len bytes; nullptr when memory runs out.
FrameNode* frame_node_alloc(uint32_t frame_len);
void frame_node_free(FrameNode* node);

// The allocator behind frame_node_alloc (std::malloc by default); tests replace it to see how the
// parser copes with memory running out. Pass nullptr to restore std::malloc.
using NodeAllocFn = void* (*)(size_t bytes);
void stream_set_node_alloc(NodeAllocFn fn);

// Doubly linked list of owned nodes, oldest at the head.
class FrameList {
 public:
  FrameList() = default;
  FrameList(const FrameList&) = delete;
  FrameList& operator=(const FrameList&) = delete;
  ~FrameList() { clear(); }

  FrameNode* head() const { return head_; }
  FrameNode* tail() const { return tail_; }
  bool empty() const { return head_ == nullptr; }
  uint32_t size() const { return size_; }

  void push_back(FrameNode* node);
  // Unlinks and returns the oldest node (the caller owns it), or nullptr.
  FrameNode* pop_front();
  // Unlinks node, which must be in this list; the caller owns it.
  void unlink(FrameNode* node);
  // Moves up to n nodes from the head of this list to the end of dst; returns how many.
  uint32_t move_front_to(FrameList& dst, uint32_t n);
  void clear();

 private:
  FrameNode* head_ = nullptr;
  FrameNode* tail_ = nullptr;
  uint32_t size_ = 0;
};

}  // namespace vxtof

// The parser. The header state and the pending and held lists belong to the feeding thread; the
// complete list and the counters are shared with fetching threads under list_lock.
//
// What the framing can vouch for: a frame is listed only when each of its packets followed the
// previous one with no byte between them, and the packet that completed it ended exactly where
// the next header begins (or where the input ended: the camera ends a transfer after a frame).
// Frames completed by a packet wait in `held` until that is known. Payload bytes changed on the
// way with the framing intact cannot be told apart from good ones: packets carry no checksum of
// their payload.
struct vx_stream_s {
  std::atomic<uint32_t> capacity{0};
  vxtof::FrameList complete;
  mutable std::shared_mutex list_lock;
  uint8_t header[vxtof::kStreamHeaderSize] = {};
  uint8_t skipping = 0;
  uint8_t payload_done = 0;
  uint32_t header_bytes = 0;
  uint32_t payload_used = 0;
  uint16_t frames_in_packet = 0;
  int32_t last_packet_idx = -1;
  int32_t last_frame_idx = -1;
  uint16_t index_step = 1;
  vxtof::FrameList pending;
  vxtof::FrameList held;  // completed by the current packet, waiting for its end to be checked
  int32_t lost_frame_idx = -1;      // frame already counted as lost; its further packets are not
  int32_t expected_frame_idx = -1;  // index the next frame start should carry (for the gap count)
  vx_stream_state_t state{};
  vxtof::StreamStats stats{};
  vxtof::PacketHeader current{};  // decoded `header` while header_bytes is 36
  // Frames already fetched, kept to take the next frames of the same length without an
  // allocation; at most kStreamMaxSpare (and the capacity).
  std::mutex spare_lock;
  vxtof::FrameList spare;
};

namespace vxtof {

// Checks what must hold between two calls: the list within its capacity and in step with the
// counters, every listed or held frame full and of its announced length, at most one pending
// frame and that one not full. Returns nullptr when all holds, else a short description of what
// failed. Call while nothing feeds.
const char* stream_check_invariants(const vx_stream_t* stream);

}  // namespace vxtof
