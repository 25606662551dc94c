// Stream parser: finds and verifies packet headers in the bulk byte stream, reassembles frames of
// the announced length, enforces the numbering rules and keeps complete frames in a bounded list.
#include "stream/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/log.h"

namespace vxtof {

namespace {

std::atomic<NodeAllocFn> g_node_alloc{nullptr};

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint16_t stream_fletcher16(const uint8_t* data, size_t len) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < len; ++i) {
    a = (a + data[i]) % 255;
    b = (b + a) % 255;
  }
  return static_cast<uint16_t>((b << 8) | a);
}

PacketHeader decode_packet_header(const uint8_t* p) {
  PacketHeader h{};
  h.sync = rd16(p + 0);
  h.packet_idx = rd16(p + 2);
  h.payload_len = rd32(p + 4);
  h.frame_len = rd32(p + 8);
  h.frame_idx = rd16(p + 12);
  h.frame_format = rd16(p + 14);
  h.width = rd16(p + 16);
  h.height = rd16(p + 18);
  h.temp1 = rd16(p + 20);
  h.temp2 = rd16(p + 22);
  h.extra = rd32(p + 24);
  h.flags = p[32];
  h.checksum = rd16(p + 34);
  return h;
}

namespace {

bool header_bounds_hold(const uint8_t* p) {
  const uint32_t payload_len = rd32(p + 4);
  const uint32_t frame_len = rd32(p + 8);
  return payload_len <= kStreamMaxPayload && frame_len != 0 && frame_len <= kStreamMaxFrameLen &&
         rd16(p + 14) <= kStreamMaxFormat;
}

}  // namespace

bool packet_header_valid(const uint8_t* p) {
  if (p[0] != kStreamSync0 || p[1] != kStreamSync1) return false;
  if (rd16(p + 34) != stream_fletcher16(p, 34)) return false;
  return header_bounds_hold(p);
}

bool packet_header_bad_checksum(const uint8_t* p) {
  return p[0] == kStreamSync0 && p[1] == kStreamSync1 && header_bounds_hold(p) &&
         rd16(p + 34) != stream_fletcher16(p, 34);
}

bool stream_get_stats(const vx_stream_t* stream, StreamStats* stats) {
  if (!stream || !stats) return false;
  std::shared_lock lock(stream->list_lock);
  *stats = stream->stats;
  return true;
}

void stream_set_node_alloc(NodeAllocFn fn) { g_node_alloc.store(fn); }

FrameNode* frame_node_alloc(uint32_t frame_len) {
  // Bounded here as well as in the header check, so the size below can never wrap.
  if (frame_len > kStreamMaxFrameLen) return nullptr;
  const size_t bytes = sizeof(FrameNode) + static_cast<size_t>(frame_len);
  NodeAllocFn fn = g_node_alloc.load();
  void* mem = fn ? fn(bytes) : std::malloc(bytes);
  if (!mem) return nullptr;
  auto* node = static_cast<FrameNode*>(mem);
  node->next = nullptr;
  node->prev = nullptr;
  node->hdr = vx_frame_hdr_t{};
  node->filled = 0;
  node->capacity = frame_len;
  return node;
}

void frame_node_free(FrameNode* node) { std::free(node); }

void FrameList::push_back(FrameNode* node) {
  node->next = nullptr;
  node->prev = tail_;
  if (tail_)
    tail_->next = node;
  else
    head_ = node;
  tail_ = node;
  ++size_;
}

FrameNode* FrameList::pop_front() {
  FrameNode* node = head_;
  if (node) unlink(node);
  return node;
}

void FrameList::unlink(FrameNode* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    head_ = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    tail_ = node->prev;
  node->next = node->prev = nullptr;
  --size_;
}

uint32_t FrameList::move_front_to(FrameList& dst, uint32_t n) {
  uint32_t moved = 0;
  while (moved < n && head_) {
    dst.push_back(pop_front());
    ++moved;
  }
  return moved;
}

void FrameList::clear() {
  while (FrameNode* node = pop_front()) frame_node_free(node);
}

const char* stream_check_invariants(const vx_stream_t* s) {
  if (!s) return "no parser";
  std::shared_lock lock(s->list_lock);
  if (s->complete.size() != s->state.frames_in_list) return "frames_in_list differs from the list";
  if (s->state.frames_in_list > s->capacity.load()) return "list above capacity";
  if (s->state.frames_completed != s->state.frames_moved) return "completed frames not moved";
  for (const FrameNode* n = s->complete.head(); n; n = n->next) {
    if (n->filled != n->capacity || n->hdr.frame_len != n->capacity)
      return "listed frame not of its announced length";
  }
  for (const FrameNode* n = s->held.head(); n; n = n->next) {
    if (!n->full() || n->hdr.frame_len != n->capacity) return "held frame not complete";
  }
  if (s->pending.size() > 1) return "more than one pending frame";
  if (const FrameNode* n = s->pending.head(); n && n->full()) return "full frame left pending";
  if (s->header_bytes > kStreamHeaderSize) return "header byte count out of range";
  if (s->header_bytes == kStreamHeaderSize && s->payload_used > s->current.payload_len)
    return "payload position beyond the payload";
  return nullptr;
}

}  // namespace vxtof

namespace {

using vxtof::FrameList;
using vxtof::FrameNode;
using vxtof::kStreamHeaderSize;

void take_start_time(vx_stream_s& s) {
  vx_timeval_t tv{};
  vx_gettimeofday(&tv, nullptr);
  s.state.start_sec = tv.tv_sec;
  s.state.start_usec = tv.tv_usec;
}

void forget_header(vx_stream_s& s) {
  std::memset(s.header, 0, sizeof s.header);
  s.header[2] = 0xFF;  // packet index 0xFFFF: nothing seen yet
  s.header[3] = 0xFF;
  s.header_bytes = 0;
}

void add_discarded_bytes(vx_stream_s& s, uint64_t n) {
  if (n == 0) return;
  std::unique_lock lock(s.list_lock);
  s.state.bytes_discarded += static_cast<uint32_t>(n);
  s.stats.bytes_skipped += n;
}

// Counts one frame as lost to damage; called with the list lock held.
void count_discard_locked(vx_stream_s& s, uint64_t bytes) {
  s.state.bytes_discarded += static_cast<uint32_t>(bytes);
  s.state.frames_discarded += 1;
  s.stats.bytes_skipped += bytes;
  s.stats.frames_discarded += 1;
}

void discard_node(vx_stream_s& s, FrameNode* node) {
  {
    std::unique_lock lock(s.list_lock);
    count_discard_locked(s, node->filled);
  }
  s.lost_frame_idx = node->hdr.frame_idx;
  VX_DBG("discard frame: idx = %d\n", node->hdr.frame_idx);
  vxtof::frame_node_free(node);
}

// The newest pending frame, when it is still being filled, is the frame the stream broke in.
void discard_current_frame(vx_stream_s& s) {
  FrameNode* node = s.pending.tail();
  if (!node || node->full()) return;
  s.pending.unlink(node);
  discard_node(s, node);
}

// The packet that completed these frames did not end where a header begins: its length was not
// what the camera sent, so what the frames hold is not what the camera sent either.
void discard_held(vx_stream_s& s) {
  while (FrameNode* node = s.held.pop_front()) discard_node(s, node);
}

// Everything the current packet contributed is lost.
void lose_packet_frames(vx_stream_s& s) {
  discard_held(s);
  discard_current_frame(s);
}

// A frame that the parser saw a packet of but never assembled (its start was lost). Counted once,
// however many of its packets go by.
void note_lost_frame(vx_stream_s& s, uint16_t frame_idx) {
  if (s.lost_frame_idx == frame_idx) return;
  s.lost_frame_idx = frame_idx;
  s.expected_frame_idx = static_cast<uint16_t>(frame_idx + 1);
  {
    std::unique_lock lock(s.list_lock);
    count_discard_locked(s, 0);
  }
  VX_DBG("discard frame: idx = %d\n", frame_idx);
}

// Full pending frames wait in the held list until the end of their packet is checked.
void hold_full_pending(vx_stream_s& s) {
  while (!s.pending.empty() && s.pending.head()->full()) s.held.push_back(s.pending.pop_front());
}

// Moves the held frames to the complete list and applies the list limit, in one locked section
// so that no reader ever sees the list above its capacity.
void confirm_held(vx_stream_s& s) {
  if (s.held.empty()) return;
  FrameList dropped;
  uint32_t total_dropped = 0;
  {
    std::unique_lock lock(s.list_lock);
    const uint32_t moved = s.held.move_front_to(s.complete, s.held.size());
    s.state.frames_completed += moved;
    s.state.frames_moved += moved;
    s.state.frames_in_list += moved;
    const uint32_t cap = s.capacity.load();
    if (s.state.frames_in_list > cap) {
      const uint32_t k = s.complete.move_front_to(dropped, s.state.frames_in_list - cap);
      for (const FrameNode* n = dropped.head(); n; n = n->next) {
        s.state.bytes_discarded += n->hdr.frame_len;
        s.stats.bytes_skipped += n->hdr.frame_len;
      }
      s.state.frames_in_list -= k;
      s.state.frames_dropped += k;
      s.stats.frames_dropped += k;
      total_dropped = s.state.frames_dropped;
    }
  }
  if (dropped.empty()) return;
  VX_DBG("discard frames: frame buffer is full (%d/%d)\n", static_cast<int>(dropped.size()),
         static_cast<int>(total_dropped));
  for (const FrameNode* n = dropped.head(); n; n = n->next)
    VX_DBG("discard frame: idx = %d\n", n->hdr.frame_idx);
}

// A kept frame of exactly frame_len bytes, emptied; nullptr when there is none. Kept frames of
// another length are released.
FrameNode* take_spare(vx_stream_s& s, uint32_t frame_len) {
  std::lock_guard lock(s.spare_lock);
  while (FrameNode* node = s.spare.pop_front()) {
    if (node->capacity != frame_len) {
      vxtof::frame_node_free(node);
      continue;
    }
    node->hdr = vx_frame_hdr_t{};
    node->filled = 0;
    return node;
  }
  return nullptr;
}

// Copies n payload bytes into the pending frames, starting new frames as the current ones fill.
// Returns the bytes placed; fewer than n only when a frame could not be allocated.
size_t fill_nodes(vx_stream_s& s, const uint8_t* p, size_t n) {
  const vxtof::PacketHeader& h = s.current;
  size_t placed = 0;
  while (placed < n) {
    FrameNode* node = s.pending.tail();
    if (node && !node->full()) {
      const size_t k = std::min<size_t>(node->capacity - node->filled, n - placed);
      std::memcpy(node->data() + node->filled, p + placed, k);
      node->filled += static_cast<uint32_t>(k);
      placed += k;
      if (node->full()) ++s.frames_in_packet;
      continue;
    }
    FrameNode* fresh = take_spare(s, h.frame_len);
    if (!fresh) fresh = vxtof::frame_node_alloc(h.frame_len);
    if (!fresh) {
      VX_ERR("malloc failed: %d bytes\n",
             static_cast<int>(static_cast<size_t>(h.frame_len) + sizeof(FrameNode)));
      return placed;
    }
    fresh->hdr.frame_len = h.frame_len;
    fresh->hdr.frame_idx = static_cast<uint16_t>(h.frame_idx + s.frames_in_packet);
    fresh->hdr.frame_format = h.frame_format;
    fresh->hdr.width = h.width;
    fresh->hdr.height = h.height;
    fresh->hdr.temp1 = h.temp1;
    fresh->hdr.temp2 = h.temp2;
    fresh->hdr.extra = h.extra;
    s.pending.push_back(fresh);
  }
  return placed;
}

// Decides what a newly verified header means for the frame being assembled.
void accept_header(vx_stream_s& s) {
  const vxtof::PacketHeader& h = s.current;
  const bool starts = (h.flags & 1) != 0;
  if (s.skipping) {
    if (!starts) {  // its payload is scanned, not stored
      note_lost_frame(s, h.frame_idx);
      return;
    }
    s.skipping = 0;
    s.last_packet_idx = -1;
  }
  if (starts) {
    if (!s.pending.empty()) {
      VX_DBG("discard frame: frame bound met, prev not complete\n");
      discard_current_frame(s);
      s.last_packet_idx = -1;
      return;
    }
    if (s.state.frames_completed > 0 && s.last_frame_idx != -1) {
      const uint16_t expected = static_cast<uint16_t>(s.last_frame_idx + s.index_step);
      if (expected != h.frame_idx)
        VX_DBG("missing frame: jumpping frame idx (prev=%d, cur=%d)\n", expected, h.frame_idx);
    }
  } else {
    if (s.last_frame_idx != -1 && s.last_frame_idx != h.frame_idx) {
      VX_DBG("discard frame: frame idx not consist (prev=%d, cur=%d)\n", s.last_frame_idx,
             h.frame_idx);
      discard_current_frame(s);
      s.last_packet_idx = -1;
    }
    if (s.pending.empty()) {
      // A continuation with no frame being filled: the frame's start was lost, and its payload
      // must not become the beginning of a frame.
      note_lost_frame(s, h.frame_idx);
      s.skipping = 1;
      return;
    }
  }
  const bool in_order = s.last_packet_idx == -1 ||
                        h.packet_idx == static_cast<uint16_t>(s.last_packet_idx + 1) || starts;
  if (!in_order) {
    VX_DBG("discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n", s.last_packet_idx,
           h.packet_idx);
    s.skipping = 1;
    discard_current_frame(s);
  }
}

// The 36 header bytes are complete and valid.
void header_found(vx_stream_s& s) {
  s.header_bytes = kStreamHeaderSize;
  s.current = vxtof::decode_packet_header(s.header);
  s.payload_used = 0;
  s.payload_done = 0;
  s.frames_in_packet = 0;
  VX_TRC("stream hdr found: idx = %d (dlen=%d,fridx=%d)\n", s.current.packet_idx,
         static_cast<int>(s.current.payload_len), s.current.frame_idx);
  // Frames missing from the numbering: never sent, or lost without one recognisable packet.
  if ((s.current.flags & 1) && s.expected_frame_idx != -1 &&
      s.expected_frame_idx != s.current.frame_idx) {
    // A jump backwards (the camera restarted its numbering) is one gap, not thousands.
    const uint16_t missing = static_cast<uint16_t>(s.current.frame_idx - s.expected_frame_idx);
    std::unique_lock lock(s.list_lock);
    s.stats.index_gaps += missing < 0x8000 ? missing : 1;
  }
  accept_header(s);
}

void keep_partial(vx_stream_s& s, const uint8_t* p, size_t n) {
  std::memcpy(s.header, p, n);
  s.header_bytes = static_cast<uint32_t>(n);
  VX_TRC("partial stream hdr found: %d bytes, need more bytes.\n", static_cast<int>(n));
}

// Scans for the next header. Returns the bytes consumed: up to the end of a valid header, or all
// of them when only a partial header (kept) or nothing was found.
size_t search_header(vx_stream_s& s, const uint8_t* p, size_t left, bool reset_trackers) {
  if (reset_trackers) {
    s.last_packet_idx = -1;
    s.last_frame_idx = -1;
    s.index_step = 1;
  }
  size_t i = 0;
  while (i < left) {
    const void* hit = std::memchr(p + i, vxtof::kStreamSync0, left - i);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (at + 1 < left && p[at + 1] != vxtof::kStreamSync1) {
      i = at + 1;
      continue;
    }
    if (left - at < kStreamHeaderSize) {  // also a lone 0xFB as the last byte
      add_discarded_bytes(s, at);
      keep_partial(s, p + at, left - at);
      return left;
    }
    if (!vxtof::packet_header_valid(p + at)) {
      i = at + 1;
      continue;
    }
    if (at > 0) {
      VX_DBG("sync hdr: skip %d bytes\n", static_cast<int>(at));
      add_discarded_bytes(s, at);
    }
    std::memcpy(s.header, p + at, kStreamHeaderSize);
    header_found(s);
    return at + kStreamHeaderSize;
  }
  add_discarded_bytes(s, left);
  if (!s.skipping) {
    VX_DBG("discard frame: stream hdr verify failed\n");
    s.skipping = 1;
    discard_current_frame(s);
  }
  return left;
}

void finish_packet(vx_stream_s& s);

// Where a header belonged, the bytes are not a valid one. A header whose checksum alone fails
// costs the packet behind it: the frame it was to continue, or the frame it started. Anything
// else means the packet before ended somewhere else than its length said: what it contributed
// is lost. Either way the parser waits for the next frame start.
void framing_broken(vx_stream_s& s, const uint8_t* hdr) {
  VX_DBG("discard frame: stream hdr verify failed\n");
  if (vxtof::packet_header_bad_checksum(hdr)) {
    {
      std::unique_lock lock(s.list_lock);
      s.stats.checksum_failures += 1;
    }
    confirm_held(s);
    if (!s.pending.empty())
      discard_current_frame(s);
    else
      note_lost_frame(s, static_cast<uint16_t>(hdr[12] | (hdr[13] << 8)));
  } else {
    lose_packet_frames(s);
  }
  s.skipping = 1;
}

// The payload of a packet has been consumed; the next header must begin right here.
size_t at_boundary(vx_stream_s& s, const uint8_t* p, size_t left) {
  finish_packet(s);
  const bool header_here =
      p[0] == vxtof::kStreamSync0 &&
      (left == 1 || (p[1] == vxtof::kStreamSync1 &&
                     (left < kStreamHeaderSize || vxtof::packet_header_valid(p))));
  if (header_here) {
    confirm_held(s);  // a partial header is judged when it is complete
  } else {
    uint8_t hdr[kStreamHeaderSize] = {};
    std::memcpy(hdr, p, std::min(left, kStreamHeaderSize));
    framing_broken(s, hdr);
  }
  return search_header(s, p, left, false);
}

// Completes a header begun in an earlier input. Returns the bytes consumed; 0 when the held bytes
// turned out not to be a header but contain another sync candidate, which is then tried next.
size_t complete_partial(vx_stream_s& s, const uint8_t* p, size_t left) {
  const size_t held = s.header_bytes;
  const size_t n = std::min(kStreamHeaderSize - held, left);
  std::memcpy(s.header + held, p, n);
  s.header_bytes = static_cast<uint32_t>(held + n);
  if (s.header_bytes < kStreamHeaderSize) {
    VX_TRC("partial stream hdr found: %d bytes, need more bytes.\n",
           static_cast<int>(s.header_bytes));
    return n;
  }
  if (vxtof::packet_header_valid(s.header)) {
    header_found(s);
    return n;
  }
  if (!s.skipping) framing_broken(s, s.header);
  // Not a header. The bytes just copied are scanned again, so a header that begins inside the
  // held bytes or right at the start of this input is not lost.
  for (size_t j = 1; j < held; ++j) {
    if (s.header[j] != vxtof::kStreamSync0) continue;
    const uint8_t next = j + 1 < held ? s.header[j + 1] : p[0];
    if (next != vxtof::kStreamSync1) continue;
    std::memmove(s.header, s.header + j, held - j);
    s.header_bytes = static_cast<uint32_t>(held - j);
    add_discarded_bytes(s, j);
    return 0;
  }
  add_discarded_bytes(s, held);
  s.header_bytes = 0;
  return search_header(s, p, left, true);
}

// Payload of a valid header. Returns the bytes consumed; sets `lost` when a frame could not be
// allocated and the rest of the input was dropped.
size_t consume_payload(vx_stream_s& s, const uint8_t* p, size_t left, bool& lost) {
  const size_t n = std::min<size_t>(left, s.current.payload_len - s.payload_used);
  const size_t placed = fill_nodes(s, p, n);
  hold_full_pending(s);
  if (placed < n) {
    // The frame cannot be kept: count it as lost and wait for the next frame start, so that
    // the bytes that follow are not read out of place. Frames this packet completed before go
    // too: the end of their packet can no longer be checked.
    discard_held(s);
    {
      std::unique_lock lock(s.list_lock);
      count_discard_locked(s, left - placed);
    }
    s.lost_frame_idx = static_cast<uint16_t>(s.current.frame_idx + s.frames_in_packet);
    discard_current_frame(s);
    s.skipping = 1;
    s.header_bytes = 0;
    s.payload_used = 0;
    s.payload_done = 0;
    lost = true;
    return left;
  }
  s.payload_used += static_cast<uint32_t>(n);
  if (s.payload_used == s.current.payload_len) {
    s.payload_done = 1;
    s.payload_used = 0;
  }
  return n;
}

// A packet is over (payload consumed, or skipped): remember its numbering for the next one.
void finish_packet(vx_stream_s& s) {
  const vxtof::PacketHeader& h = s.current;
  s.last_packet_idx = h.packet_idx;
  s.last_frame_idx = h.frame_idx;
  s.index_step = h.frame_len < h.payload_len ? static_cast<uint16_t>(h.payload_len / h.frame_len)
                                             : static_cast<uint16_t>(1);
  s.expected_frame_idx = static_cast<uint16_t>(h.frame_idx + s.index_step);
  if (s.payload_done) {
    s.payload_done = 0;
    s.header_bytes = 0;
  }
}

}  // namespace

extern "C" {

vx_stream_t* vx_stream_create(const vx_stream_cfg_t* cfg) {
  if (!cfg) return nullptr;
  auto* s = new (std::nothrow) vx_stream_s;
  if (!s) return nullptr;
  s->capacity.store(cfg->capacity);
  forget_header(*s);
  take_start_time(*s);
  return s;
}

void vx_stream_destroy(vx_stream_t* stream) { delete stream; }

int vx_stream_set_cfg(vx_stream_t* stream, const vx_stream_cfg_t* cfg) {
  if (!stream || !cfg) return 0;
  stream->capacity.store(cfg->capacity);
  return 1;
}

int vx_stream_get_cfg(vx_stream_t* stream, vx_stream_cfg_t* cfg) {
  if (!stream || !cfg) return 0;
  cfg->capacity = stream->capacity.load();
  return 1;
}

void vx_stream_reset(vx_stream_t* stream) {
  if (!stream) return;
  vx_stream_s& s = *stream;
  s.pending.clear();
  s.held.clear();
  s.lost_frame_idx = -1;
  s.expected_frame_idx = -1;
  {
    std::unique_lock lock(s.list_lock);
    s.complete.clear();
    s.state = vx_stream_state_t{};
    s.stats = vxtof::StreamStats{};
    take_start_time(s);
  }
  forget_header(s);
  s.last_packet_idx = -1;
  s.last_frame_idx = -1;
  s.index_step = 1;
  s.frames_in_packet = 0;
}

int vx_stream_feed_input(vx_stream_t* stream, const uint8_t* data, int32_t len) {
  if (!stream) return 0;
  if (len <= 0) return 1;
  if (!data) return 0;
  vx_stream_s& s = *stream;
  const uint8_t* p = data;
  size_t left = static_cast<size_t>(len);
  while (left > 0) {
    size_t used;
    if (s.header_bytes == kStreamHeaderSize) {
      if (!s.skipping && !s.payload_done) {
        bool lost = false;
        used = consume_payload(s, p, left, lost);
        if (lost) break;
      } else if (s.payload_done && !s.skipping) {
        used = at_boundary(s, p, left);
      } else {
        finish_packet(s);
        used = search_header(s, p, left, false);
      }
    } else if (s.header_bytes > 0) {
      used = complete_partial(s, p, left);
    } else {
      used = search_header(s, p, left, true);
    }
    p += used;
    left -= used;
  }
  // The input ends right after a packet: the camera ended its transfer with the frame.
  if (s.header_bytes == kStreamHeaderSize && s.payload_done && !s.skipping) confirm_held(s);
  return 1;
}

int vx_stream_fetch_frames(vx_stream_t* stream, uint8_t* dst, uint32_t dst_len, int32_t count,
                           vx_frame_hdr_t* hdr, int peek) {
  if (!stream || count <= 0) return 0;
  vx_stream_s& s = *stream;
  auto copy_out = [&](const FrameList& frames, uint32_t n) {
    uint32_t used = 0;
    uint32_t i = 0;
    for (const FrameNode* node = frames.head(); node && i < n; node = node->next, ++i) {
      if (i == 0 && hdr) *hdr = node->hdr;
      if (!dst || used >= dst_len) continue;
      const uint32_t k = std::min(node->filled, dst_len - used);
      std::memcpy(dst + used, node->data(), k);
      used += k;
    }
  };
  if (peek) {
    if (!dst) return 0;
    std::shared_lock lock(s.list_lock);
    const uint32_t n = std::min(s.complete.size(), static_cast<uint32_t>(count));
    copy_out(s.complete, n);
    return static_cast<int>(n);
  }
  // Unlink under the lock, copy outside it: the feeding thread is not held up by the copy.
  FrameList taken;
  {
    std::unique_lock lock(s.list_lock);
    const uint32_t n = s.complete.move_front_to(taken, static_cast<uint32_t>(count));
    s.state.frames_in_list -= n;
    // Frames taken with nowhere to go are dropped, not delivered.
    for (const FrameNode* node = taken.head(); node; node = node->next) {
      if (dst) {
        s.stats.bytes_delivered += node->filled;
        s.stats.frames_delivered += 1;
      } else {
        s.stats.bytes_skipped += node->filled;
        s.stats.frames_dropped += 1;
      }
    }
  }
  copy_out(taken, taken.size());
  const int n = static_cast<int>(taken.size());
  {
    // The fetched frames serve the next ones; those beyond the bound are released with taken.
    const uint32_t keep = std::min(std::max(s.capacity.load(), 1u), vxtof::kStreamMaxSpare);
    std::lock_guard lock(s.spare_lock);
    while (!taken.empty() && s.spare.size() < keep) s.spare.push_back(taken.pop_front());
  }
  return n;
}

int vx_stream_get_state(vx_stream_t* stream, vx_stream_state_t* state) {
  if (!stream || !state) return 0;
  std::shared_lock lock(stream->list_lock);
  *state = stream->state;
  return 1;
}

}  // extern "C"
