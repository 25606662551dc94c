// Register bridge internals: the size of one register transfer and the register helpers that the
// sensor model modules share (reads start from 0, so a failed read yields 0).
#pragma once

#include <cstdint>

namespace vxtof {

// Register values per USB register command: the bridge splits larger counts.
constexpr int kI2cTransferMax = 261;

// The chip's register target on the camera.
constexpr uint8_t kSensorTarget = 1;

// One register read through i2c; 0 when the read fails.
uint8_t reg_read(int addr, int reg);
// count registers from reg into out; out is zeroed first.
void reg_read_block(int addr, int reg, int count, uint8_t* out);
void reg_write(int addr, int reg, uint8_t value);
void reg_write_block(int addr, int reg, int count, const uint8_t* values);
// A 16-bit value as two registers, high byte first.
void reg_write16(int addr, int reg, uint16_t value);
// Read-modify-write of one register: (value & keep) | set.
void reg_update(int addr, int reg, uint8_t keep, uint8_t set);

// Sends one camera parameter (value little-endian, len bytes) to the bound camera; false when no
// camera is bound or the camera refused it.
bool send_param(uint32_t id, uint8_t len, uint32_t value);

}  // namespace vxtof
