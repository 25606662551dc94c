// The virtual camera's stream writer: packet layout, how frames are cut into packets, and the
// damage it does on request.
#include "vcam/stream_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vcam::FrameMeta;
using vcam::StreamWriter;

// Builds the value from single bytes, low byte first, so it gives the same result on any host and
// needs no alignment. The bytes FB 98 read as 0x98FB.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before its shift. As a plain int, a byte of 0x80 or more
// moved up by 24 would run into the sign bit.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// One decoded packet. The numbers are what the header announces, while payload is a copy of the
// bytes that really followed it, so the two can differ in length.
struct Packet {
  uint16_t packet_idx;
  uint32_t payload_len;
  // Length of one whole frame, not of the part in this packet. With several frames in a packet it
  // is smaller than payload_len.
  uint32_t frame_len;
  uint16_t frame_idx;
  bool starts;
  // The checksum covers the first 34 header bytes only, so damage to the payload leaves this true.
  bool checksum_ok;
  std::vector<uint8_t> payload;
};

// Walks an undamaged byte stream packet by packet.
std::vector<Packet> split(const std::vector<uint8_t>& bytes) {
  std::vector<Packet> out;
  size_t pos = 0;
  // A pass starts only when a full header is left, which keeps the fixed offsets below inside the
  // buffer. A shorter tail ends the loop and is reported by the check after it.
  while (pos + vcam::kPacketHeaderSize <= bytes.size()) {
    const uint8_t* h = bytes.data() + pos;
    Packet p{rd16(h + 2),
             rd32(h + 4),
             rd32(h + 8),
             rd16(h + 12),
             (h[32] & 1) != 0,
             rd16(h + 34) == vcam::fletcher16(h, 34),
             {}};
    pos += vcam::kPacketHeaderSize;
    // Limits the copy to the bytes present. A payload cut short is taken as far as it goes and
    // shows up as payload.size() below payload_len.
    const size_t n = std::min<size_t>(p.payload_len, bytes.size() - pos);
    p.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    out.push_back(std::move(p));
  }
  // This check does not stop the test, so callers still get the packets found so far and must
  // check their count before indexing.
  EXPECT_EQ(pos, bytes.size()) << "stream does not end on a packet boundary";
  return out;
}

// Byte i is seed + 7i + i / 256, modulo 256; seed 3 gives 3, 10, 17. Since 7 * 256 is 0 modulo
// 256, the data would repeat every 256 bytes without the last term, and a block moved by that
// distance would go unnoticed.
std::vector<uint8_t> pattern(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

TEST(StreamWriterTest, Fletcher16MatchesKnownValues) {
  // For "abcde" the bytes add up to 495, which is 240 (0xF0) modulo 255 and forms the low byte.
  // The running sums 97, 195, 294, 394 and 495 add up to 1475, which is 200 (0xC8) modulo 255 and
  // forms the high byte.
  struct Case {
    const char* text;
    uint16_t sum;
  } cases[] = {{"", 0x0000}, {"abcde", 0xC8F0}, {"abcdef", 0x2057}, {"abcdefgh", 0x0627}};
  for (const auto& c : cases)
    EXPECT_EQ(vcam::fletcher16(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)),
              c.sum)
        << c.text;
}

TEST(StreamWriterTest, HeaderCarriesEveryField) {
  StreamWriter w;
  w.set_next_packet_index(0x1234);
  w.set_next_frame_index(0x0BCD);
  FrameMeta meta;
  meta.format = 0x3FF;
  meta.width = 328;
  meta.height = 252;
  // The top bit is set here and in temp2, so a value squeezed through a narrower or saturating
  // type would not come back the same.
  meta.temp1 = 0x8001;
  meta.temp2 = 0xFFFE;
  meta.extra = 0xDEADBEEF;
  const auto data = pattern(100, 3);
  std::vector<uint8_t> out;
  w.write_frame(meta, data.data(), data.size(), out);

  // One 36-byte header and 100 payload bytes. The test must stop on a mismatch, since the reads
  // below go up to byte 135.
  ASSERT_EQ(out.size(), 136u);
  const uint8_t* h = out.data();
  EXPECT_EQ(h[0], 0xFB);
  EXPECT_EQ(h[1], 0x98);
  EXPECT_EQ(rd16(h + 2), 0x1234);
  EXPECT_EQ(rd32(h + 4), 100u);
  EXPECT_EQ(rd32(h + 8), 100u);
  EXPECT_EQ(rd16(h + 12), 0x0BCD);
  EXPECT_EQ(rd16(h + 14), 0x3FF);
  EXPECT_EQ(rd16(h + 16), 328);
  EXPECT_EQ(rd16(h + 18), 252);
  EXPECT_EQ(rd16(h + 20), 0x8001);
  EXPECT_EQ(rd16(h + 22), 0xFFFE);
  EXPECT_EQ(rd32(h + 24), 0xDEADBEEFu);
  EXPECT_EQ(rd32(h + 28), 0u);
  EXPECT_EQ(h[32], 1);
  EXPECT_EQ(h[33], 0);
  // a in byte 34, b in byte 35.
  const uint16_t sum = vcam::fletcher16(h, 34);
  EXPECT_EQ(h[34], sum & 0xFF);
  EXPECT_EQ(h[35], sum >> 8);
  EXPECT_EQ(0, std::memcmp(h + 36, data.data(), data.size()));
  // One frame in one packet moves each counter on by exactly one.
  EXPECT_EQ(w.next_packet_index(), 0x1235);
  EXPECT_EQ(w.next_frame_index(), 0x0BCE);
}

TEST(StreamWriterTest, FramesAreCutIntoNumberedPackets) {
  // The 900-byte case is an exact multiple of the maximum and must not end in an empty packet. In
  // the 10-byte case the maximum is far above the frame length, and the packet is not padded.
  struct Case {
    size_t frame_len;
    uint32_t max_payload;
    std::vector<uint32_t> payloads;
  } cases[] = {
      {1000, 300, {300, 300, 300, 100}},
      {900, 300, {300, 300, 300}},
      {10, 0xFFFFF, {10}},
      {5, 0, {1, 1, 1, 1, 1}},  // a zero maximum is raised to one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_len);
    StreamWriter w(c.max_payload);
    w.set_next_packet_index(0xFFFE);  // indices wrap at 16 bits
    const auto a = pattern(c.frame_len, 1);
    const auto b = pattern(c.frame_len, 2);
    std::vector<uint8_t> out;
    w.write_frame(FrameMeta{}, a.data(), a.size(), out);
    w.write_frame(FrameMeta{}, b.data(), b.size(), out);
    const auto packets = split(out);
    // Must be fatal: with more packets than expected, frame would pass 1 and index beyond joined.
    ASSERT_EQ(packets.size(), 2 * c.payloads.size());
    std::vector<uint8_t> joined[2];
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      // With four packets per frame, packets 0 to 3 belong to frame 0 and 4 to 7 to frame 1. A new
      // writer numbers frames from 0, so this is also the expected frame_idx.
      const size_t frame = i / c.payloads.size();
      EXPECT_EQ(p.packet_idx, static_cast<uint16_t>(0xFFFE + i));
      EXPECT_EQ(p.payload_len, c.payloads[i % c.payloads.size()]);
      EXPECT_EQ(p.frame_len, c.frame_len);
      EXPECT_EQ(p.frame_idx, frame);
      EXPECT_EQ(p.starts, i % c.payloads.size() == 0);
      EXPECT_TRUE(p.checksum_ok);
      joined[frame].insert(joined[frame].end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(joined[0], a);
    EXPECT_EQ(joined[1], b);
  }
}

TEST(StreamWriterTest, SeveralFramesShareOnePacket) {
  StreamWriter w;
  w.set_next_frame_index(0xFFFE);
  const auto data = pattern(4 * 50, 9);
  std::vector<uint8_t> out;
  w.write_frames_in_packet(FrameMeta{}, data.data(), 50, 4, out);
  const auto packets = split(out);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].payload_len, 200u);
  EXPECT_EQ(packets[0].frame_len, 50u);
  EXPECT_EQ(packets[0].frame_idx, 0xFFFE);
  EXPECT_TRUE(packets[0].starts);
  EXPECT_EQ(packets[0].payload, data);
  // The packet carries the index of its first frame, but the counter moves on by all four: 0xFFFE
  // + 4 wraps to 2.
  EXPECT_EQ(w.next_frame_index(), 2);
}

// Each kind of damage hits the next write only; the write after it is clean again.
TEST(StreamWriterTest, DamageAppliesOnceToTheNextWrite) {
  const auto data = pattern(600, 5);
  // The undamaged reference stream. With 250 bytes at most per packet the payloads are 250, 250
  // and 100, so the second header starts at offset 286 and the stream is 708 bytes long.
  const std::vector<uint8_t> clean = [&] {
    StreamWriter w(250);
    std::vector<uint8_t> out;
    w.write_frame(FrameMeta{}, data.data(), data.size(), out);
    return out;
  }();
  ASSERT_EQ(clean.size(), 600u + 3 * 36);

  // The lambdas capture nothing, so they convert to plain function pointers. A failed ASSERT
  // inside check leaves only that lambda, and the loop goes on with the next write.
  struct Case {
    const char* name;
    void (*damage)(StreamWriter&);
    void (*check)(const std::vector<uint8_t>& clean, const std::vector<uint8_t>& got);
  } cases[] = {
      {"flip checksum", [](StreamWriter& w) { w.flip_checksum_once(); },
       [](const std::vector<uint8_t>& c, const std::vector<uint8_t>& g) {
         ASSERT_EQ(g.size(), c.size());
         EXPECT_NE(rd16(g.data() + 34), vcam::fletcher16(g.data(), 34));
         // From byte 36 on, the later packets included, nothing differs from the reference, so
         // only the first header is hit.
         EXPECT_EQ(std::vector<uint8_t>(g.begin() + 36, g.end()),
                   std::vector<uint8_t>(c.begin() + 36, c.end()));
       }},
      {"skip packet index", [](StreamWriter& w) { w.skip_packet_index_once(); },
       [](const std::vector<uint8_t>& c, const std::vector<uint8_t>& g) {
         ASSERT_EQ(g.size(), c.size());
         const auto p = split(g);
         EXPECT_EQ(p[0].packet_idx, 1);  // 0 is left out
         EXPECT_EQ(p[1].packet_idx, 2);
         EXPECT_TRUE(p[0].checksum_ok);
       }},
      {"drop bytes", [](StreamWriter& w) { w.drop_bytes_once(40, 10); },
       [](const std::vector<uint8_t>& c, const std::vector<uint8_t>& g) {
         // Offsets count from the start of the write, headers included. Bytes 40 to 49 lie in the
         // first payload, and what follows them moves up.
         std::vector<uint8_t> want = c;
         want.erase(want.begin() + 40, want.begin() + 50);
         EXPECT_EQ(g, want);
       }},
      {"drop beyond the end", [](StreamWriter& w) { w.drop_bytes_once(700, 1000); },
       [](const std::vector<uint8_t>& c, const std::vector<uint8_t>& g) {
         // Only 8 bytes are left after offset 700, so a request for 1000 takes those and stops.
         EXPECT_EQ(g, std::vector<uint8_t>(c.begin(), c.begin() + 700));
       }},
      {"insert bytes", [](StreamWriter& w) { w.insert_bytes_once(36, 17); },
       [](const std::vector<uint8_t>& c, const std::vector<uint8_t>& g) {
         ASSERT_EQ(g.size(), c.size() + 17);
         EXPECT_TRUE(std::equal(c.begin(), c.begin() + 36, g.begin()));
         // The 17 new bytes sit right behind the first header, so reference byte 36 turns up at 36
         // + 17 = 53.
         EXPECT_TRUE(std::equal(c.begin() + 36, c.end(), g.begin() + 53));
       }},
      {"cut frame", [](StreamWriter& w) { w.cut_next_frame(260); },
       [](const std::vector<uint8_t>&, const std::vector<uint8_t>& g) {
         const auto p = split(g);
         ASSERT_EQ(p.size(), 2u);
         // 260 bytes are sent as 250 and 10.
         EXPECT_EQ(p[0].payload_len + p[1].payload_len, 260u);
         EXPECT_EQ(p[0].frame_len, 600u);  // still announces the whole frame
       }},
      {"cut to nothing", [](StreamWriter& w) { w.cut_next_frame(0); },
       [](const std::vector<uint8_t>&, const std::vector<uint8_t>& g) {
         const auto p = split(g);
         // A frame cut to zero still sends one packet, a bare header that marks the frame start.
         ASSERT_EQ(p.size(), 1u);
         EXPECT_EQ(p[0].payload_len, 0u);
         EXPECT_TRUE(p[0].starts);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWriter w(250);
    c.damage(w);
    std::vector<uint8_t> damaged;
    w.write_frame(FrameMeta{}, data.data(), data.size(), damaged);
    c.check(clean, damaged);
    // The next frame comes out whole and correctly numbered.
    std::vector<uint8_t> next;
    w.write_frame(FrameMeta{}, data.data(), data.size(), next);
    const auto p = split(next);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(p[0].checksum_ok && p[1].checksum_ok && p[2].checksum_ok);
    // Compared with its neighbour, not a fixed number, because the first index depends on the
    // damage: 3 after three normal packets, 4 after a skipped index, 2 or 1 after a cut frame.
    EXPECT_EQ(p[1].packet_idx, static_cast<uint16_t>(p[0].packet_idx + 1));
    // The damaged frame used up index 0 in all cases, even when it was cut to nothing.
    EXPECT_EQ(p[0].frame_idx, 1);
  }
}

TEST(StreamWriterTest, GarbageFollowsItsSeed) {
  // A new writer for each call leaves the seed as the only thing that can change the result. The
  // 64 bytes go in at offset 0, ahead of the empty frame's packet, so the first 64 bytes of output
  // are the garbage alone.
  auto garbage = [](uint32_t seed) {
    StreamWriter w;
    w.set_garbage_seed(seed);
    w.insert_bytes_once(0, 64);
    std::vector<uint8_t> out;
    w.write_frame(FrameMeta{}, nullptr, 0, out);
    return std::vector<uint8_t>(out.begin(), out.begin() + 64);
  };
  EXPECT_EQ(garbage(7), garbage(7));
  EXPECT_NE(garbage(7), garbage(8));
}

}  // namespace
