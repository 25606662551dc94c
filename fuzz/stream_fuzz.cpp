// Fuzz target for the stream parser: arbitrary bytes fed in arbitrary cuts, with fetches, peeks
// and resets in between; aborts as soon as the parser's lists and counters disagree.
//
// Input: byte 0 the frame capacity (low 4 bits), byte 1 the seed of the cut and action sequence,
// the rest the stream.
#include <vxtof/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stream/stream.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "stream invariant broken: %s\n", what);
  std::abort();
}

// Frame allocation fails while this is set, so that running out of memory is fuzzed as well.
bool g_alloc_fails = false;
void* fuzz_alloc(size_t bytes) { return g_alloc_fails ? nullptr : std::malloc(bytes); }

// Small deterministic generator so that one input always runs the same way.
struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = vx_log_enable(0, VX_LOG_OFF, nullptr);  // no console flood
  (void)quiet;
  if (size < 2) return 0;
  const uint32_t capacity = data[0] & 0x0F;
  Rng rng{0x9E3779B9u ^ (static_cast<uint32_t>(data[1]) * 0x01000193u)};
  const bool may_reset = (data[1] & 0x80) != 0;
  data += 2;
  size -= 2;

  vxtof::stream_set_node_alloc(fuzz_alloc);
  g_alloc_fails = false;
  vx_stream_cfg_t cfg{capacity};
  vx_stream_t* s = vx_stream_create(&cfg);
  if (!s) fail("create");
  uint64_t removed = 0;  // frames taken out by fetching since the last reset
  std::vector<uint8_t> buf(4096);

  size_t pos = 0;
  while (pos < size) {
    // Pieces from one byte up to a few kilobytes, weighted towards small ones.
    const uint32_t r = rng.next();
    size_t n = 1 + (r % (1u << (1 + (r >> 28) % 13)));
    if (n > size - pos) n = size - pos;
    if (vx_stream_feed_input(s, data + pos, static_cast<int32_t>(n)) != 1) fail("feed result");
    pos += n;
    if (const char* broken = vxtof::stream_check_invariants(s)) fail(broken);

    vx_stream_state_t st{};
    vx_stream_get_state(s, &st);
    if (st.frames_in_list > capacity) fail("list above capacity");
    if (st.frames_moved != st.frames_in_list + st.frames_dropped + removed)
      fail("moved frames unaccounted for");
    if (st.reserved1 != 0 || st.reserved2 != 0) fail("reserved counter used");

    switch (rng.next() % 8) {
      case 0:
      case 1: {  // take one frame, after peeking at it: both must see the same frame
        vx_frame_hdr_t peeked{}, taken{};
        const int p =
            vx_stream_fetch_frames(s, buf.data(), static_cast<uint32_t>(buf.size()), 1, &peeked, 1);
        const int t =
            vx_stream_fetch_frames(s, buf.data(), static_cast<uint32_t>(buf.size()), 1, &taken, 0);
        if (p != t || p < 0 || p > 1) fail("peek and fetch disagree");
        if (t == 1 && (peeked.frame_len != taken.frame_len || peeked.frame_idx != taken.frame_idx))
          fail("peeked another frame");
        if (t == 1 && (taken.frame_len == 0 || taken.frame_len > vxtof::kStreamMaxFrameLen))
          fail("frame length out of bounds");
        removed += static_cast<uint64_t>(t);
        break;
      }
      case 2: {  // drain everything without a buffer
        const int t = vx_stream_fetch_frames(s, nullptr, 0, 100, nullptr, 0);
        if (t < 0 || static_cast<uint32_t>(t) != st.frames_in_list) fail("drain count");
        removed += static_cast<uint64_t>(t);
        break;
      }
      case 3:
        if (may_reset && rng.next() % 4 == 0) {
          vx_stream_reset(s);
          removed = 0;
          vx_stream_get_state(s, &st);
          if (st.frames_in_list != 0 || st.frames_moved != 0) fail("reset left frames");
          if (vx_stream_fetch_frames(s, buf.data(), 1, 1, nullptr, 0) != 0)
            fail("frame after reset");
        }
        break;
      case 4:
        g_alloc_fails = rng.next() % 8 == 0;
        break;
      default:
        break;
    }
  }
  vx_stream_destroy(s);
  return 0;
}
