// FLIM timing registers of the EPC chip: the four time windows, the repetition period and count,
// and the flash delay and width, each with its skip bit in R[0x2F].
#include "epc/flim.h"

#include <vxtof/epc_config.h>
#include <vxtof/epc_flim.h>

#include <cmath>

#include "epc/context.h"
#include "epc/i2c.h"

namespace {

constexpr int kSkipRegister = 0x2F;

struct FlimState {
  uint16_t repetitions = 1;
  uint16_t flashWidth = 0;
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_flim (vxtof::epc_state<FlimState, vxtof::EpcSlot::flim>())

struct Window {
  int reg;
  int skip_bit;
};

// Index of flimSetDelay: 1 flash width, 2 flash delay, 3..6 T1..T4, 7 TREP.
constexpr Window kWindows[8] = {{0, 0},    {0xBE, 1}, {0xBC, 2}, {0xB0, 3},
                                {0xB2, 4}, {0xB4, 5}, {0xB6, 6}, {0xB8, 7}};

bool has_skip_bits() {
  int pt = configGetPartType();
  if (pt != 1 && pt != 3) return true;
  return configGetIcVersion() > 2;
}

void set_skip(int bit, bool on) {
  if (bit < 0 || bit > 7) return;
  int addr = configGetDeviceAddress();
  uint8_t mask = static_cast<uint8_t>(1u << bit);
  vxtof::reg_update(addr, kSkipRegister, static_cast<uint8_t>(~mask), on ? mask : 0);
}

int set_window(int index, int count) {
  const Window& w = kWindows[index];
  uint16_t c = static_cast<uint16_t>(count);
  bool skip = has_skip_bits();
  if (c == 0) {
    if (!skip) return -1;
    set_skip(w.skip_bit, true);
    return 0;
  }
  if (skip) set_skip(w.skip_bit, false);
  vxtof::reg_write16(configGetDeviceAddress(), w.reg, static_cast<uint16_t>(c - 1));
  return 0;
}

}  // namespace

namespace vxtof {

void flim_reset() { g_flim = FlimState{}; }

}  // namespace vxtof

extern "C" {

int flimSetT1(int count) { return set_window(3, count); }
int flimSetT2(int count) { return set_window(4, count); }
int flimSetT3(int count) { return set_window(5, count); }
int flimSetT4(int count) { return set_window(6, count); }
int flimSetTREP(int count) { return set_window(7, count); }
int flimSetFlashDelay(int count) { return set_window(2, count); }

int flimSetFlashWidth(int count) {
  g_flim.flashWidth = static_cast<uint16_t>(count);
  return set_window(1, count);
}

int flimSetDelay(int index, int count) {
  if (index < 1 || index > 7) return -1;
  if (index == 1) return flimSetFlashWidth(count);
  return set_window(index, count);
}

int flimSetRepetitions(int count) {
  g_flim.repetitions = static_cast<uint16_t>(count);
  uint16_t value = g_flim.repetitions ? static_cast<uint16_t>(g_flim.repetitions - 1) : 0;
  vxtof::reg_write16(configGetDeviceAddress(), 0xBA, value);
  return value;
}

uint16_t flimGetRepetitions(void) { return g_flim.repetitions; }
uint16_t flimGetFlashWidth(void) { return g_flim.flashWidth; }

void flimSetSkip(int n) { set_skip(n, true); }
void flimResetSkip(int n) { set_skip(n, false); }

uint16_t flimGetStep(void) {
  double ps = configGetTModClk() * 1000.0;
  // Periods beyond the 16-bit range are reported as its limit.
  if (!(ps > 0)) return 0;
  if (ps > 32767.0) return 32767;
  return static_cast<uint16_t>(static_cast<int16_t>(ps));
}

}  // extern "C"
