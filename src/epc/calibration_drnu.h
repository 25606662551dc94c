// DRNU calibration internals for tests: the file names the procedure writes, the image store it
// works on, and the reset to the initial values.
#pragma once

#include <cstdint>
#include <string>

namespace vxtof {

// Frequency suffix of the procedure's files at f kHz: "_20.", "_10." or "_5.".
const char* drnu_frequency_suffix(int khz);
// Name of one of the procedure's files: base ("images_drnu_", "drnu_", "temperature_drnu_", ...)
// for the bound chip, then the frequency suffix and ext.
std::string drnu_file_name(const char* base, const char* ext);
// The DRNU parameter file ("_10.bin" at every frequency) and the record file.
std::string drnu_param_file_name();
std::string drnu_record_file_name();
// The procedure works in the calibration data's stores of the active slot. Its distance images;
// none for the other slot or before any were loaded or measured.
const uint16_t* drnu_images(int slot);
// Puts images into the active slot's store (count images of width x height), for tests.
void drnu_set_images(int slot, const uint16_t* images, int count);
// Working lookup table entry [step][row][col] (fixed pitch of 328).
int32_t drnu_lut(int step, int row, int col);
// Current parameters of the calibration data.
int32_t drnu_offset();
int32_t drnu_temp_cal();
int32_t drnu_ib_temp_cal();
double drnu_step_mm();
void drnu_set_params(int32_t offset, int32_t temp_cal, double step_mm, int32_t ib_temp_cal);
// The unambiguous range in mm at the current frequency as 16 bits (0 without a frequency).
uint16_t drnu_range16();

void calibration_drnu_reset();

}  // namespace vxtof
