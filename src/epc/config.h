// Configuration state internals: the clock and HDR arithmetic on register values (pure, so they
// can be checked without a chip) and the reset to the initial values for tests.
#pragma once

#include <cstdint>

namespace vxtof {

// System clock in kHz from R[0x81] (shift in bits 4-5) and R[0x82] (multiplier in bits 0-4).
int sys_clk_khz(uint8_t r81, uint8_t r82);
// Modulation clock period in ns with the divider code of R[0x85].
double tmod_clk_ns(uint8_t r81, uint8_t r82, uint8_t r85);
// The six selectable modulation frequencies of a system clock, kHz.
void modulation_table(int sys_clk, int16_t out[6]);
// Divider code of R[0x85] for a frequency index, and the table entry it selects.
uint8_t divider_code(int index, int* table_index);

// HDR timing: multiplier and the two 16-bit time codes for a modulation period of t_ns.
struct HdrCodes {
  uint32_t multiplier;
  uint32_t code3d;
  uint32_t code_hdr;
};
HdrCodes hdr_codes(double t_ns, int time3d_us, int time_hdr_us);

// Back to the values before the first start-up.
void config_reset();

}  // namespace vxtof
