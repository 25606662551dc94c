// The image checksum: known values of CRC-16/XMODEM, and the table-driven code against the
// bit-by-bit definition the camera uses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transfer/transfer_internal.h"

namespace {

// The definition: each byte into the high half, then eight shift steps with polynomial 0x1021.
uint16_t crc_bitwise(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

TEST(TransferCrc, KnownValues) {
  struct Case {
    const char* text;
    uint16_t crc;
  };
  const Case cases[] = {{"123456789", 0x31C3}, {"", 0}, {"A", 0x58E5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* p = reinterpret_cast<const uint8_t*>(c.text);
    const auto n = static_cast<uint16_t>(std::strlen(c.text));
    EXPECT_EQ(al_data_calc_crc(p, n), c.crc);
  }
  EXPECT_EQ(al_data_calc_crc(nullptr, 0), 0);
}

TEST(TransferCrc, MatchesTheBitwiseDefinition) {
  std::vector<uint8_t> data(4096);
  uint32_t s = 0x12345678;
  for (auto& b : data) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  for (size_t n : {size_t(1), size_t(2), size_t(255), size_t(1017), size_t(1018), size_t(4096)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(vxtof::data_crc(data.data(), n), crc_bitwise(data.data(), n));
  }
  // All zeros keep the register at 0; all ones do not.
  const std::vector<uint8_t> zeros(1018, 0), ones(1018, 0xFF);
  EXPECT_EQ(al_data_calc_crc(zeros.data(), 1018), 0);
  EXPECT_EQ(al_data_calc_crc(ones.data(), 1018), crc_bitwise(ones.data(), 1018));
}

}  // namespace
