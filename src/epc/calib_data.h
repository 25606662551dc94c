// Calibration data internals: the phase arithmetic of the offsets (pure), the slot count and the
// reset to the initial values for tests.
#pragma once

#include <cstdint>

namespace vxtof {

// Unambiguous range in cm for a speed of light / 2 (m/s) and a frequency in kHz (taken as a signed
// 16-bit number, as the chip's table holds it); 0 when the frequency gives no range.
uint16_t max_distance_cm(double speed_div2, int freq_khz);
// Phase of 29.5 cm, and the offset that the slot's offsetDRNU leaves: trunc(boxLSB - offset).
double box_lsb(uint16_t max_cm);
int32_t new_offset_lsb(uint16_t max_cm, int32_t offset_drnu);

void calib_data_reset();

}  // namespace vxtof
