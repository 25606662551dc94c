// CRC-32 of the recording records: table-driven, eight bytes per step, so that checking a full
// frame costs a small fraction of writing it.
#include "record/format.h"

#include <array>
#include <bit>
#include <cstring>

namespace vxtof::record {

// Tables computed at compile time turn a CRC into lookups and XORs. The byte order matters to the
// checksum too: memcpy must put the first data byte in the low bits of lo.
static_assert(std::endian::native == std::endian::little,
              "the recording records are written as they lie in memory");

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    // t[s][i] is the CRC state after byte i and s zero bytes, so row s - 1 must be filled first.
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

// Inverting on entry undoes the previous call's final inversion, so calls chain over split data.
uint32_t crc32(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (len >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The old state reaches only the first four bytes; byte 0, with seven after it, takes table 7.
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace vxtof::record
