// Temperature readout internals: conversions of the register readouts (pure) and the state that
// the readout files share.
#pragma once

#include <cstdint>

namespace vxtof {

// Register readout of epc660/epc635 sensor k: raw value of a high/low register pair.
int16_t temperature_raw(uint8_t high, uint8_t low);
// Tenths of a degree from a raw value and its trim pair (0xFF: untrimmed), as the register
// readout converts them; epc635 selects the epc635 constants.
int16_t temperature_from_register(int16_t raw, uint8_t offset_trim, uint8_t slope_trim,
                                  bool epc635);
// Pixel readout (temperatureGetTemperatureROI) of one sensor's raw mean.
int16_t temperature_from_pixels(int32_t raw, uint8_t offset_trim, uint8_t slope_trim);

// The last chip readout's mean (tenths of a degree), shared by the readouts.
void set_last_chip_temperature(int16_t t);
// The grayscale snapshot of the capture readouts.
uint16_t* grayscale_snapshot();
constexpr int kGrayscalePixels = 82656;

// Reads camera parameter 15 whole (as many bytes as its length byte says): the chip sensors'
// temperatures, then, as the fifth value when the camera sends it, the illumination's. Copies up
// to max of them into dest and returns how many the camera sent (0 when the read fails).
int temperature_param15(int16_t* dest, int max);

void temperature_reset();

}  // namespace vxtof
