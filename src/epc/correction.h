// Correction internals used by the calculation module and tests: the grayscale switches, the
// pipeline's gray copy for the whole-image ambient light correction, the range quantities and
// the reset.
#pragma once

#include <cstdint>

namespace vxtof {

// True when the grayscale offset or gain switch is on.
bool grayscale_correction_on();
// Copies the grayscale snapshot (up to 328 x 252 values) into the pipeline's gray copy.
void ambient_copy_gray(const uint16_t* snapshot);
// Unambiguous range at the current modulation frequency, 16 bits as the corrections use it;
// 0 when the frequency is not positive.
uint16_t max_distance_mm();
uint16_t max_distance_cm();
// Grayscale tables entry j (gain 1.0 and offset 0.0 outside the table).
double grayscale_gain(int j);
double grayscale_offset(int j);

// Replaces the grayscale tables with count values of each (the rest: gain 1.0, offset 0.0), as
// a new grayscale calibration does.
void set_grayscale_tables(const double* gain, const double* offset, int count);

// Back to the values before the first start-up.
void correction_reset();

}  // namespace vxtof
