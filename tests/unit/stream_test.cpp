// The stream parser against the stream writer's output: frames reassembled across arbitrary cuts,
// every discard rule, the list limit, fetching, reset, memory running out, and feeding on one
// thread while another fetches.
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "vcam/stream_writer.h"

namespace {

using vcam::FrameMeta;
using vcam::PacketFields;
using vcam::StreamWriter;
using Bytes = std::vector<uint8_t>;

struct StreamDeleter {
  void operator()(vx_stream_t* s) const { vx_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<vx_stream_t, StreamDeleter>;

StreamPtr make_stream(uint32_t capacity) {
  vx_stream_cfg_t cfg{capacity};
  return StreamPtr(vx_stream_create(&cfg));
}

Bytes pattern(size_t len, uint32_t frame) {
  Bytes v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(frame * 31 + i * 7 + (i >> 8));
  return v;
}

// One packet built field by field, for the numbering rules.
Bytes packet(uint16_t packet_idx, uint16_t frame_idx, bool starts, uint32_t frame_len,
             const Bytes& payload) {
  PacketFields f;
  f.packet_idx = packet_idx;
  f.frame_idx = frame_idx;
  f.starts_frame = starts;
  f.frame_len = frame_len;
  f.payload_len = static_cast<uint32_t>(payload.size());
  Bytes out(vcam::kPacketHeaderSize);
  vcam::fill_packet_header(f, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Frame {
  vx_frame_hdr_t hdr;
  Bytes data;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtof::set_log_sink([this](unsigned, const char*, const std::string& text) {
      // Messages start with "[function] "; the tests read what follows.
      const size_t at = text.find("] ");
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(at == std::string::npos ? text : text.substr(at + 2));
    });
    stream_ = make_stream(10);
    ASSERT_TRUE(stream_);
  }
  void TearDown() override { vxtof::set_log_sink({}); }

  // Feeds bytes cut into pieces whose sizes cycle through `cuts`, and checks the parser after
  // every piece.
  void feed(const Bytes& bytes, const std::vector<size_t>& cuts = {SIZE_MAX}) {
    size_t pos = 0, i = 0;
    while (pos < bytes.size()) {
      const size_t n = std::min(cuts[i++ % cuts.size()], bytes.size() - pos);
      ASSERT_EQ(vx_stream_feed_input(stream_.get(), bytes.data() + pos, static_cast<int32_t>(n)),
                1);
      pos += n;
      const char* broken = vxtof::stream_check_invariants(stream_.get());
      ASSERT_EQ(broken, nullptr) << broken << " after " << pos << " bytes";
    }
  }

  std::vector<Frame> fetch_all() {
    std::vector<Frame> out;
    Bytes buf(1 << 20);
    for (;;) {
      vx_frame_hdr_t hdr{};
      const int n = vx_stream_fetch_frames(stream_.get(), buf.data(),
                                           static_cast<uint32_t>(buf.size()), 1, &hdr, 0);
      if (n == 0) break;
      EXPECT_EQ(n, 1);
      out.push_back(
          {hdr, Bytes(buf.begin(), buf.begin() + std::min<size_t>(hdr.frame_len, buf.size()))});
    }
    return out;
  }

  vx_stream_state_t state() {
    vx_stream_state_t st{};
    EXPECT_EQ(vx_stream_get_state(stream_.get(), &st), 1);
    return st;
  }

  size_t count_log(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return static_cast<size_t>(std::count(log_.begin(), log_.end(), text));
  }
  size_t count_log_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return static_cast<size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  void clear_log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.clear();
  }

  StreamPtr stream_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// ---------------------------------------------------------------------------------------------
// Clean streams come out whole, however the transfers cut them.

struct CutCase {
  const char* name;
  size_t frame_len;
  uint32_t max_payload;
  std::vector<size_t> cuts;
};

class StreamCutTest : public StreamTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(StreamCutTest, ReassemblesEveryFrame) {
  const CutCase& c = GetParam();
  constexpr uint32_t kFrames = 5;
  StreamWriter w(c.max_payload);
  w.set_next_packet_index(0xFFFD);  // packet indices wrap inside the run
  Bytes stream;
  for (uint32_t f = 0; f < kFrames; ++f) {
    FrameMeta meta;
    meta.format = static_cast<uint16_t>(f);
    meta.temp1 = static_cast<uint16_t>(400 + f);
    meta.temp2 = static_cast<uint16_t>(-15 - static_cast<int>(f));
    meta.extra = 0xA5000000u + f;
    const Bytes data = pattern(c.frame_len, f);
    w.write_frame(meta, data.data(), data.size(), stream);
  }
  feed(stream, c.cuts);

  const auto frames = fetch_all();
  ASSERT_EQ(frames.size(), kFrames);
  for (uint32_t f = 0; f < kFrames; ++f) {
    const vx_frame_hdr_t& h = frames[f].hdr;
    EXPECT_EQ(h.frame_len, c.frame_len);
    EXPECT_EQ(h.frame_idx, f);
    EXPECT_EQ(h.frame_format, f);
    EXPECT_EQ(h.width, 320);
    EXPECT_EQ(h.height, 240);
    EXPECT_EQ(h.temp1, 400 + f);
    EXPECT_EQ(h.temp2, static_cast<uint16_t>(-15 - static_cast<int>(f)));
    EXPECT_EQ(h.extra, 0xA5000000u + f);
    EXPECT_TRUE(frames[f].data == pattern(c.frame_len, f)) << "frame " << f;
  }
  const auto st = state();
  EXPECT_EQ(st.frames_completed, kFrames);
  EXPECT_EQ(st.frames_moved, kFrames);
  EXPECT_EQ(st.frames_discarded, 0u);
  EXPECT_EQ(st.frames_dropped, 0u);
  EXPECT_EQ(st.frames_in_list, 0u);
  EXPECT_EQ(st.bytes_discarded, 0u);
  EXPECT_EQ(st.reserved1, 0u);
  EXPECT_EQ(st.reserved2, 0u);
  EXPECT_EQ(count_log_prefix("discard"), 0u);
  EXPECT_EQ(count_log_prefix("missing frame"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, StreamCutTest,
                         ::testing::Values(CutCase{"OneByteAtATime", 3000, 700, {1}},
                                           CutCase{"HeaderSplit20And16", 3000, 700, {20, 16}},
                                           CutCase{"OddPieces", 3000, 700, {1, 35, 36, 37, 999, 2}},
                                           CutCase{"WholeStream", 3000, 700, {SIZE_MAX}},
                                           CutCase{"OnePacketPerFrame", 3000, 0xFFFFF, {4096}},
                                           CutCase{"CameraSizedFrames", 614400, 0x40000, {131072}},
                                           CutCase{"OneByteFrames", 1, 1, {3}}),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(StreamTest, HeaderSplitAcrossTransfersIsReassembled) {
  StreamWriter w(100);
  Bytes stream;
  const Bytes data = pattern(100, 0);
  w.write_frame(FrameMeta{}, data.data(), data.size(), stream);
  feed(Bytes(stream.begin(), stream.begin() + 20));
  EXPECT_EQ(count_log("partial stream hdr found: 20 bytes, need more bytes.\n"), 1u);
  feed(Bytes(stream.begin() + 20, stream.end()));
  EXPECT_EQ(count_log("stream hdr found: idx = 0 (dlen=100,fridx=0)\n"), 1u);
  const auto frames = fetch_all();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, data);
}

TEST_F(StreamTest, TrailingSyncByteStartsTheNextHeader) {
  StreamWriter w(100);
  const Bytes a = pattern(100, 1), b = pattern(100, 2);
  Bytes stream;
  w.write_frame(FrameMeta{}, a.data(), a.size(), stream);
  const size_t second = stream.size();
  w.write_frame(FrameMeta{}, b.data(), b.size(), stream);
  ASSERT_EQ(stream[second], 0xFB);
  feed(Bytes(stream.begin(), stream.begin() + second + 1));
  EXPECT_EQ(count_log("partial stream hdr found: 1 bytes, need more bytes.\n"), 1u);
  feed(Bytes(stream.begin() + second + 1, stream.end()));
  const auto frames = fetch_all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].data, b);
  EXPECT_EQ(state().bytes_discarded, 0u);
}

// A sync start that turns out to be no header must not swallow a real header behind it, also
// when the real one begins inside the held bytes or right at the start of the next transfer.
TEST_F(StreamTest, FalseSyncStartDoesNotHideARealHeader) {
  StreamWriter w(100);
  const Bytes data = pattern(100, 4);
  Bytes frame;
  w.write_frame(FrameMeta{}, data.data(), data.size(), frame);
  struct Case {
    const char* name;
    Bytes first, second;
  } cases[] = {
      {"lone sync byte", {0x00, 0xFB}, frame},
      {"sync pair", {0x11, 0xFB, 0x98, 0x01}, frame},
      {"inside held bytes",
       cat({{0xFB, 0x98, 0x00, 0xFB}, Bytes(frame.begin(), frame.begin() + 20)}),
       Bytes(frame.begin() + 20, frame.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx_stream_reset(stream_.get());
    feed(c.first);
    feed(c.second);
    const auto frames = fetch_all();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, data);
  }
}

// Bytes between two packets of a frame mean the stream was not what the camera sent: the parser
// had to resynchronise inside the frame, so the frame goes, counted; the next one is whole.
TEST_F(StreamTest, GarbageBetweenPacketsCostsThatFrame) {
  StreamWriter w(100);
  w.set_garbage_seed(3);
  const Bytes data = pattern(300, 7), next = pattern(300, 8);
  Bytes stream;
  w.insert_bytes_once(136, 50);  // between the first and the second packet
  w.write_frame(FrameMeta{}, data.data(), data.size(), stream);
  w.write_frame(FrameMeta{}, next.data(), next.size(), stream);
  feed(stream, {4096});
  EXPECT_EQ(count_log("sync hdr: skip 50 bytes\n"), 1u);
  EXPECT_EQ(count_log("discard frame: idx = 0\n"), 1u);
  const auto frames = fetch_all();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hdr.frame_idx, 1);
  EXPECT_EQ(frames[0].data, next);
  EXPECT_EQ(state().frames_discarded, 1u);
  vxtof::StreamStats stats;
  ASSERT_TRUE(vxtof::stream_get_stats(stream_.get(), &stats));
  EXPECT_EQ(stats.frames_discarded, 1u);
  EXPECT_EQ(stats.frames_delivered, 1u);
  EXPECT_EQ(stats.bytes_delivered, 300u);
  // The first packet's payload, the garbage, and the payloads of the two packets skipped while
  // waiting for a frame start.
  EXPECT_EQ(stats.bytes_skipped, 100u + 50u + 2u * 100u);
  EXPECT_EQ(stats.bytes_skipped, state().bytes_discarded);
}

// ---------------------------------------------------------------------------------------------
// Broken streams: what is discarded, what is counted and what the log says.

TEST_F(StreamTest, InvalidHeaderDiscardsTheFrameAndSkipsToTheNextStart) {
  const Bytes first = packet(0, 0, true, 200, pattern(100, 0));
  Bytes bad_sum = packet(1, 0, false, 200, pattern(100, 1));
  bad_sum[34] ^= 0x01;
  PacketFields big;
  big.packet_idx = 1;
  big.frame_len = 0x8000000;  // one above the largest frame
  big.payload_len = 100;
  big.starts_frame = false;
  Bytes too_long(36);
  vcam::fill_packet_header(big, too_long.data());
  too_long = cat({too_long, pattern(100, 1)});
  Bytes zero_len = packet(1, 0, false, 0, pattern(100, 1));

  for (const Bytes& broken : {bad_sum, too_long, zero_len}) {
    vx_stream_reset(stream_.get());
    clear_log();
    feed(first);
    feed(broken);  // nothing valid follows in this transfer
    EXPECT_EQ(count_log("discard frame: stream hdr verify failed\n"), 1u);
    EXPECT_EQ(count_log("discard frame: idx = 0\n"), 1u);
    // A continuation is skipped; the next frame start is taken.
    feed(packet(2, 0, false, 200, pattern(100, 2)));
    const Bytes next = pattern(200, 3);
    feed(packet(3, 1, true, 200, next));
    const auto frames = fetch_all();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].hdr.frame_idx, 1);
    EXPECT_EQ(frames[0].data, next);
    const auto st = state();
    EXPECT_EQ(st.frames_discarded, 1u);
    // The frame's 100 bytes, the broken packet and the skipped continuation's payload.
    EXPECT_EQ(st.bytes_discarded, 100u + 136u + 100u);
  }
}

TEST_F(StreamTest, NumberingRules) {
  const Bytes p100 = pattern(100, 0);
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::string> messages;
    std::vector<uint16_t> delivered;  // frame indices that come out
    uint32_t discarded;
  } cases[] = {
      {"packet index 7 then 9",
       {packet(7, 3, true, 300, p100), packet(9, 3, false, 300, p100),
        packet(10, 3, false, 300, p100), packet(11, 4, true, 200, p100),
        packet(12, 4, false, 200, p100)},
       {"discard frame: stream hdr idx not correct (prev=7, cur=9)\n", "discard frame: idx = 3\n"},
       {4},
       1},
      {"frame start before the previous frame is complete",
       {packet(0, 0, true, 300, p100), packet(1, 1, true, 200, p100),
        packet(2, 1, false, 200, p100)},
       {"discard frame: frame bound met, prev not complete\n", "discard frame: idx = 0\n"},
       {1},
       1},
      // Frame 5 misses its end and frame 6 its start: two frames lost.
      {"continuation of another frame",
       {packet(0, 5, true, 300, p100), packet(1, 6, false, 300, p100)},
       {"discard frame: frame idx not consist (prev=5, cur=6)\n", "discard frame: idx = 5\n",
        "discard frame: idx = 6\n"},
       {},
       2},
      // A stream that begins inside a frame: that frame's packets never become a frame, and the
      // frame is counted once however many of its packets go by.
      {"continuation with no frame started",
       {packet(4, 7, false, 300, p100), packet(5, 7, false, 300, p100),
        packet(6, 8, true, 100, p100)},
       {"discard frame: idx = 7\n"},
       {8},
       1},
      {"frame index jump is only logged",
       {packet(0, 5, true, 100, p100), packet(1, 9, true, 100, p100)},
       {"missing frame: jumpping frame idx (prev=6, cur=9)\n"},
       {5, 9},
       0},
      {"frame index wraps at 16 bits",
       {packet(0, 0xFFFF, true, 100, p100), packet(1, 0, true, 100, p100)},
       {},
       {0xFFFF, 0},
       0},
      {"a new frame may restart packet numbering",
       {packet(40, 1, true, 100, p100), packet(3, 2, true, 100, p100)},
       {},
       {1, 2},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vx_stream_reset(stream_.get());
    clear_log();
    for (const auto& p : c.packets) feed(p, {13});
    for (const auto& m : c.messages) EXPECT_EQ(count_log(m), 1u) << m;
    if (c.messages.empty()) {
      EXPECT_EQ(count_log_prefix("discard"), 0u);
      EXPECT_EQ(count_log_prefix("missing"), 0u);
    }
    std::vector<uint16_t> got;
    for (const auto& f : fetch_all()) got.push_back(f.hdr.frame_idx);
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(state().frames_discarded, c.discarded);
  }
}

// Damage to frame 1 of four. Every frame comes out intact or is counted: as discarded, or as a
// gap in the numbering when not one byte of it could be recognised.
TEST_F(StreamTest, WriterDamageCostsOnlyTheDamagedFrames) {
  struct Case {
    const char* name;
    uint32_t max_payload;  // 100: three packets per frame; 1000: one
    void (*damage)(StreamWriter&);
    std::vector<uint16_t> delivered;
    uint32_t discarded;
    uint32_t gaps;
    uint32_t checksum;
  } cases[] = {
      {"cut short", 100, [](StreamWriter& w) { w.cut_next_frame(150); }, {0, 2, 3}, 1, 0, 0},
      {"bytes dropped",
       100,
       [](StreamWriter& w) { w.drop_bytes_once(200, 30); },
       {0, 2, 3},
       1,
       0,
       0},
      {"bytes inserted",
       100,
       [](StreamWriter& w) { w.insert_bytes_once(150, 30); },
       {0, 2, 3},
       1,
       0,
       0},
      {"start checksum flipped",
       100,
       [](StreamWriter& w) { w.flip_checksum_once(); },
       {0, 2, 3},
       1,
       0,
       1},
      // The last packet is the one that completes the frame: only where it ends tells.
      {"bytes inserted into the last packet",
       100,
       [](StreamWriter& w) { w.insert_bytes_once(350, 30); },
       {0, 2, 3},
       1,
       0,
       0},
      // Frame 1 is filled up with frame 2's start; frame 2's other packets are recognised.
      {"bytes dropped from the last packet",
       100,
       [](StreamWriter& w) { w.drop_bytes_once(350, 30); },
       {0, 3},
       2,
       0,
       0},
      {"one-packet frame, bytes inserted",
       1000,
       [](StreamWriter& w) { w.insert_bytes_once(150, 30); },
       {0, 2, 3},
       1,
       0,
       0},
      // Frame 2 is swallowed whole: only the numbering shows it.
      {"one-packet frame, bytes dropped",
       1000,
       [](StreamWriter& w) { w.drop_bytes_once(150, 30); },
       {0, 3},
       1,
       1,
       0},
      {"one-packet frame, checksum flipped",
       1000,
       [](StreamWriter& w) { w.flip_checksum_once(); },
       {0, 2, 3},
       1,
       0,
       1},
  };
  for (const auto& c : cases) {
    for (const size_t cut : {size_t{64}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", cut " + std::to_string(cut));
      vx_stream_reset(stream_.get());
      StreamWriter w(c.max_payload);
      Bytes stream;
      for (uint32_t f = 0; f < 4; ++f) {
        const Bytes data = pattern(300, f);
        if (f == 1) c.damage(w);
        w.write_frame(FrameMeta{}, data.data(), data.size(), stream);
      }
      feed(stream, {cut});
      std::vector<uint16_t> got;
      for (const auto& f : fetch_all()) {
        got.push_back(f.hdr.frame_idx);
        EXPECT_EQ(f.data, pattern(300, f.hdr.frame_idx));
      }
      EXPECT_EQ(got, c.delivered);
      EXPECT_EQ(state().frames_discarded, c.discarded);
      vxtof::StreamStats stats;
      ASSERT_TRUE(vxtof::stream_get_stats(stream_.get(), &stats));
      EXPECT_EQ(stats.frames_discarded, c.discarded);
      EXPECT_EQ(stats.index_gaps, c.gaps);
      EXPECT_EQ(stats.checksum_failures, c.checksum);
      EXPECT_EQ(stats.frames_delivered + stats.frames_discarded + stats.index_gaps, 4u);
    }
  }
}

// One packet holding several frames: each gets its own index, and the next frame start is
// expected after the last of them.
TEST_F(StreamTest, SeveralFramesInOnePacket) {
  struct Case {
    uint16_t first_idx;
    uint16_t next_start;
    bool jump_logged;
  } cases[] = {{10, 14, false}, {0xFFFE, 2, false}, {10, 12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_idx);
    vx_stream_reset(stream_.get());
    clear_log();
    StreamWriter w;
    w.set_next_frame_index(c.first_idx);
    Bytes data;
    for (uint32_t f = 0; f < 4; ++f) {
      const Bytes one = pattern(64, f);
      data.insert(data.end(), one.begin(), one.end());
    }
    Bytes stream;
    w.write_frames_in_packet(FrameMeta{}, data.data(), 64, 4, stream);
    w.set_next_frame_index(c.next_start);
    const Bytes last = pattern(64, 9);
    w.write_frame(FrameMeta{}, last.data(), last.size(), stream);
    feed(stream, {1});

    const auto frames = fetch_all();
    ASSERT_EQ(frames.size(), 5u);
    for (uint32_t f = 0; f < 4; ++f) {
      EXPECT_EQ(frames[f].hdr.frame_idx, static_cast<uint16_t>(c.first_idx + f));
      EXPECT_EQ(frames[f].data, pattern(64, f));
    }
    EXPECT_EQ(frames[4].hdr.frame_idx, c.next_start);
    EXPECT_EQ(count_log_prefix("missing frame: jumpping frame idx"), c.jump_logged ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// The frame list: its limit, fetching and reset.

TEST_F(StreamTest, ListLimitDropsTheOldestFrames) {
  struct Case {
    uint32_t capacity;
    uint32_t frames;
    std::vector<uint16_t> kept;
    std::vector<std::string> messages;
  } cases[] = {
      {2, 3, {1, 2}, {"discard frames: frame buffer is full (1/1)\n", "discard frame: idx = 0\n"}},
      {0,
       2,
       {},
       {"discard frames: frame buffer is full (1/1)\n",
        "discard frames: frame buffer is full (1/2)\n"}},
      {3, 3, {0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    stream_ = make_stream(c.capacity);
    clear_log();
    StreamWriter w(50);
    Bytes stream;
    for (uint32_t f = 0; f < c.frames; ++f) {
      const Bytes data = pattern(120, f);
      w.write_frame(FrameMeta{}, data.data(), data.size(), stream);
    }
    feed(stream);
    for (const auto& m : c.messages) EXPECT_EQ(count_log(m), 1u) << m;
    const uint32_t dropped = c.frames - static_cast<uint32_t>(c.kept.size());
    auto st = state();
    EXPECT_EQ(st.frames_in_list, c.kept.size());
    EXPECT_EQ(st.frames_dropped, dropped);
    EXPECT_EQ(st.bytes_discarded, dropped * 120u);
    EXPECT_EQ(st.frames_discarded, 0u);
    std::vector<uint16_t> got;
    for (const auto& f : fetch_all()) got.push_back(f.hdr.frame_idx);
    EXPECT_EQ(got, c.kept);
  }
}

TEST_F(StreamTest, FetchCopiesPeeksAndCuts) {
  StreamWriter w;
  Bytes stream;
  const Bytes a = pattern(100, 1), b = pattern(100, 2), c = pattern(100, 3);
  for (const Bytes* f : {&a, &b, &c}) w.write_frame(FrameMeta{}, f->data(), f->size(), stream);
  feed(stream);

  Bytes buf(150, 0xEE);
  vx_frame_hdr_t hdr{};
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), buf.data(), 150, 0, &hdr, 0), 0);
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), nullptr, 0, 2, &hdr, 1), 0);

  // Peek: two frames, the second cut to the space left; both stay in the list.
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), buf.data(), 150, 2, &hdr, 1), 2);
  EXPECT_EQ(hdr.frame_idx, 0);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 50, buf.begin() + 100));
  EXPECT_EQ(state().frames_in_list, 3u);

  // Removal without a buffer drops the frame; asking for more than there is takes what is left.
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), nullptr, 0, 1, &hdr, 0), 1);
  EXPECT_EQ(hdr.frame_idx, 0);
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), buf.data(), 60, 5, &hdr, 0), 2);
  EXPECT_EQ(hdr.frame_idx, 1);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 60, buf.begin()));
  EXPECT_EQ(buf[60], 0xEE);  // nothing written beyond the space given
  EXPECT_EQ(state().frames_in_list, 0u);
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), buf.data(), 150, 1, &hdr, 0), 0);
}

TEST_F(StreamTest, ResetEmptiesEverythingAndKeepsTheCapacity) {
  StreamWriter w(100);
  Bytes stream;
  const Bytes a = pattern(150, 1);
  w.write_frame(FrameMeta{}, a.data(), a.size(), stream);
  const size_t second = stream.size();
  w.write_frame(FrameMeta{}, a.data(), a.size(), stream);
  // The first frame complete, the second one's first packet fed to its very last byte.
  feed(Bytes(stream.begin(), stream.begin() + second + 136));
  ASSERT_EQ(state().frames_in_list, 1u);

  vx_stream_cfg_t cfg{7};
  ASSERT_EQ(vx_stream_set_cfg(stream_.get(), &cfg), 1);
  vx_stream_reset(stream_.get());
  auto st = state();
  EXPECT_EQ(st.frames_completed + st.frames_moved + st.frames_discarded + st.frames_dropped +
                st.frames_in_list + st.bytes_discarded,
            0u);
  vx_frame_hdr_t hdr{};
  Bytes buf(200);
  EXPECT_EQ(vx_stream_fetch_frames(stream_.get(), buf.data(), 200, 1, &hdr, 0), 0);
  cfg.capacity = 0;
  ASSERT_EQ(vx_stream_get_cfg(stream_.get(), &cfg), 1);
  EXPECT_EQ(cfg.capacity, 7u);

  // The stream after a reset is read from its first packet on.
  StreamWriter fresh(100);
  const Bytes b = pattern(150, 2);
  Bytes next;
  fresh.write_frame(FrameMeta{}, b.data(), b.size(), next);
  feed(next);
  const auto frames = fetch_all();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, b);
}

TEST_F(StreamTest, CreateTakesTheStartTime) {
  vxtof::set_clock([](vx_timeval_t* tv) {
    tv->tv_sec = 1700000000;
    tv->tv_usec = 123000;
  });
  auto s = make_stream(3);
  vxtof::set_clock(nullptr);
  vx_stream_state_t st{};
  ASSERT_EQ(vx_stream_get_state(s.get(), &st), 1);
  EXPECT_EQ(st.start_sec, 1700000000u);
  EXPECT_EQ(st.start_usec, 123000u);
  vx_stream_cfg_t cfg{};
  ASSERT_EQ(vx_stream_get_cfg(s.get(), &cfg), 1);
  EXPECT_EQ(cfg.capacity, 3u);
}

TEST_F(StreamTest, NullArgumentsAreRefused) {
  vx_stream_state_t st{};
  vx_stream_cfg_t cfg{};
  const uint8_t byte = 0;
  EXPECT_EQ(vx_stream_create(nullptr), nullptr);
  EXPECT_EQ(vx_stream_feed_input(nullptr, &byte, 1), 0);
  EXPECT_EQ(vx_stream_feed_input(stream_.get(), nullptr, 1), 0);
  EXPECT_EQ(vx_stream_feed_input(stream_.get(), nullptr, 0), 1);
  EXPECT_EQ(vx_stream_feed_input(stream_.get(), &byte, -5), 1);
  EXPECT_EQ(vx_stream_fetch_frames(nullptr, nullptr, 0, 1, nullptr, 0), 0);
  EXPECT_EQ(vx_stream_get_state(nullptr, &st), 0);
  EXPECT_EQ(vx_stream_get_state(stream_.get(), nullptr), 0);
  EXPECT_EQ(vx_stream_set_cfg(stream_.get(), nullptr), 0);
  EXPECT_EQ(vx_stream_get_cfg(nullptr, &cfg), 0);
  vx_stream_reset(nullptr);
  vx_stream_destroy(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Memory running out while a frame is assembled.

TEST_F(StreamTest, AllocationFailureLosesOnlyThatFrame) {
  StreamWriter w(100);
  Bytes stream;
  const Bytes a = pattern(250, 1), b = pattern(250, 2), c = pattern(250, 3);
  w.write_frame(FrameMeta{}, a.data(), a.size(), stream);
  const size_t second = stream.size();
  w.write_frame(FrameMeta{}, b.data(), b.size(), stream);
  w.write_frame(FrameMeta{}, c.data(), c.size(), stream);

  feed(Bytes(stream.begin(), stream.begin() + second));
  vxtof::stream_set_node_alloc([](size_t) -> void* { return nullptr; });
  feed(Bytes(stream.begin() + second, stream.begin() + second + 100));
  vxtof::stream_set_node_alloc(nullptr);
  feed(Bytes(stream.begin() + second + 100, stream.end()));

  const std::string msg =
      "malloc failed: " + std::to_string(250 + sizeof(vxtof::FrameNode)) + " bytes\n";
  EXPECT_EQ(count_log(msg), 1u);
  std::vector<uint16_t> got;
  for (const auto& f : fetch_all()) {
    got.push_back(f.hdr.frame_idx);
    EXPECT_EQ(f.data, pattern(250, f.hdr.frame_idx + 1));
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{0, 2}));
  const auto st = state();
  EXPECT_EQ(st.frames_discarded, 1u);
  // Every payload byte of frame 1: 64 in the failed call, the rest skipped while waiting for the
  // next frame start.
  EXPECT_EQ(st.bytes_discarded, 250u);
}

// Fetched frames carry the next frames of their length: streaming allocates once per frame the
// consumer holds, not per frame, and a reused frame carries only its own bytes. A frame of
// another length gets memory of its own.
TEST_F(StreamTest, FetchedFramesAreReusedForTheNextOnes) {
  static std::atomic<int> allocs{0};
  vxtof::stream_set_node_alloc([](size_t n) -> void* {
    ++allocs;
    return std::malloc(n);
  });
  StreamWriter w(100);
  struct Step {
    size_t frames, len;
    int allocs;  // allocations while feeding and fetching them one by one
  } steps[] = {{1, 250, 1}, {6, 250, 0}, {1, 180, 1}, {3, 180, 0}, {2, 250, 1}};
  uint32_t next = 0;
  for (const Step& st : steps) {
    Bytes stream;
    for (size_t f = 0; f < st.frames; ++f) {
      const Bytes data = pattern(st.len, next + static_cast<uint32_t>(f));
      w.write_frame(FrameMeta{}, data.data(), data.size(), stream);
    }
    allocs = 0;
    std::vector<Frame> got;
    for (size_t f = 0, pos = 0; f < st.frames; ++f) {
      // One frame and the next header's first bytes, so that the frame is confirmed.
      const size_t end = std::min(stream.size(), pos + 36 * ((st.len + 99) / 100) + st.len + 2);
      feed(Bytes(stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(end)));
      pos = end;
      for (auto& fr : fetch_all()) got.push_back(std::move(fr));
    }
    for (auto& fr : fetch_all()) got.push_back(std::move(fr));
    EXPECT_EQ(allocs.load(), st.allocs) << st.len;
    ASSERT_EQ(got.size(), st.frames) << st.len;
    for (size_t f = 0; f < st.frames; ++f) {
      EXPECT_EQ(got[f].data, pattern(st.len, next + static_cast<uint32_t>(f))) << f;
    }
    next += static_cast<uint32_t>(st.frames);
  }
  vxtof::stream_set_node_alloc(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Feeding on one thread while others fetch, peek and read the counters.

TEST_F(StreamTest, FeedAndFetchOnDifferentThreads) {
  constexpr uint32_t kFrames = 300;
  constexpr size_t kLen = 2000;
  stream_ = make_stream(4);
  StreamWriter w(700);
  Bytes stream;
  for (uint32_t f = 0; f < kFrames; ++f) {
    const Bytes data = pattern(kLen, f);
    w.write_frame(FrameMeta{}, data.data(), data.size(), stream);
  }
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (size_t pos = 0; pos < stream.size(); pos += 1000) {
      const size_t n = std::min<size_t>(1000, stream.size() - pos);
      vx_stream_feed_input(stream_.get(), stream.data() + pos, static_cast<int32_t>(n));
    }
    fed = true;
  });
  std::thread peeker([&] {
    Bytes buf(kLen);
    while (!fed) {
      vx_frame_hdr_t hdr{};
      if (vx_stream_fetch_frames(stream_.get(), buf.data(), kLen, 1, &hdr, 1) == 1) {
        EXPECT_EQ(buf, pattern(kLen, hdr.frame_idx));
      }
      vx_stream_state_t st{};
      vx_stream_get_state(stream_.get(), &st);
      EXPECT_LE(st.frames_in_list, 4u);
    }
  });
  std::vector<uint16_t> got;
  Bytes buf(kLen);
  for (;;) {
    const bool done = fed;
    vx_frame_hdr_t hdr{};
    while (vx_stream_fetch_frames(stream_.get(), buf.data(), kLen, 1, &hdr, 0) == 1) {
      got.push_back(hdr.frame_idx);
      EXPECT_EQ(buf, pattern(kLen, hdr.frame_idx));
    }
    if (done) break;
    std::this_thread::yield();
  }
  feeder.join();
  peeker.join();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  const auto st = state();
  EXPECT_EQ(st.frames_completed, kFrames);
  EXPECT_EQ(got.size() + st.frames_dropped, kFrames);
  EXPECT_EQ(st.frames_discarded, 0u);
}

}  // namespace
