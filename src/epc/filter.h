// Filter internals for tests: the reset and a view of the transformed bad-pixel records.
#pragma once

#include <cstdint>

namespace vxtof {

// A bad-pixel record after the transform: the pixel and the neighbour code (0 W .. 7 SW).
struct BadPixelRecord {
  uint16_t col;  // sensor columns reach 327, beyond 8 bits
  uint8_t row;
  int32_t index;
  uint8_t neighbour;
};

int filter_loaded_count();
// Transformed record i, or none.
const BadPixelRecord* filter_transformed(int i);

// Back to the values before the first start-up.
void filter_reset();

}  // namespace vxtof
