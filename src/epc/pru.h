// Raw image layout internals: the sensor size before reduction (the temperature readout saves and
// restores it) and the reset to the initial values for tests.
#pragma once

#include <cstdint>

namespace vxtof {

uint32_t pru_sensor_cols();
uint32_t pru_sensor_rows_per_half();
// Samples of one raw frame of the current geometry.
uint32_t pru_frame_samples();

void pru_reset();

}  // namespace vxtof
