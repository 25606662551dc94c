// Configuration state of the one EPC chip the library drives: identity, clocks and modulation
// frequency, integration times, DCS count, ABS and PN bits, correction switches and the trace.
#include "epc/config.h"

#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_pru.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "epc/context.h"
#include "epc/i2c.h"

namespace {

// Holds the settings of the context the calling thread works in and passes chip-related ones on as
// register accesses or as parameters through send_param. Many setters just store a value, while a
// 3D time, a frequency change and a load of mode 1 outside HDR meet in apply_3d_time, which also
// refreshes the values derived from the time. The device address has to be stored before the clock
// readers and the HDR writer run, because they take it from the state.
// configFindModulationFrequencies has to run before configSetModulationFrequency, since the
// frequency table starts as zeros.
constexpr uint32_t kMax2DTime = 1000000;
constexpr uint32_t kMax3DTime = 4000;

struct ConfigState {
  int32_t chip_type = 0;
  int32_t icType = 0;
  int32_t partType = 0;
  int32_t partVersion = 0;
  uint16_t waferID = 0;
  uint16_t chipID = 0;
  uint16_t sequencerVersion = 0;
  int32_t devAddress = 0;
  // Decides which new integration time goes out at once: the 2D time in mode 0, the non-HDR 3D
  // time in mode 1.
  int32_t currentMode = 0;
  int32_t currentFreq = 1;
  int32_t modulationFrequency = 12000;
  int16_t modulationFrequencies[6] = {};
  int32_t integrationTime2D = 700;
  int32_t integrationTime3D = 700;
  int32_t integrationTime3DHDR = 700;
  uint8_t nDCSTOF = 4;
  int32_t absEnabled = 1;
  int32_t isFLIM = 0;
  int32_t correctionBGMode = 0;
  int32_t enabledDRNU = 0;
  int32_t enabledDRNU2 = 0;
  int32_t enabledGrayscale = 0;
  int32_t enabledTemperatureCorrection = 0;
  int32_t enabledAmbientLightCorrection = 0;
  int32_t addArgEnabled = 0;
  // This start value stands until apply_3d_time first runs outside HDR, which replaces it with a
  // value from the line below.
  int32_t dcsAddThreshold = 8000;
  int32_t addArgMinValue = 80;
  int32_t addArgMinTime = 150;
  int32_t addArgMaxValue = 280;
  int32_t addArgMaxTime = 2000;
  // Slope of the line through the two points above: (280 - 80) / (2000 - 150) = 0.10811 per
  // microsecond.
  double addArgGain = 0.10811;
  int32_t gPrint = 0;
  uint8_t gX = 0, gY = 0, gM = 0, gC = 0, gL = 0;
  int32_t gZ = 0;
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_cfg (vxtof::epc_state<ConfigState, vxtof::EpcSlot::config>())

// Type 3 with version 7 gives 37. Both part setters call this, so the combined number never lags
// behind its two halves.
void update_chip_type() { g_cfg.chip_type = g_cfg.partVersion + 10 * g_cfg.partType; }

void send_integration_time(int32_t us) {
  vxtof::send_param(PARAM_INTEG_TIME, 2, static_cast<uint32_t>(us) & 0xFFFF);
}

// Steps shared by configSetIntegrationTime3D and the frequency change; t is in range.
void apply_3d_time(int32_t t) {
  // In HDR the time has to be stored first, because configSetIntegrationTimesHDR takes both times
  // from the state. The add threshold is left as it was on this path.
  if (calculationIsHDR()) {
    g_cfg.integrationTime3D = t;
    configSetIntegrationTimesHDR();
  } else {
    if (g_cfg.currentMode == 1) send_integration_time(t);
    g_cfg.integrationTime3D = t;
    if (t > g_cfg.addArgMinTime) {
      // With the initial values, 700 us gives 80 + 550 * 0.10811 = 139.46, stored as 139. Times up
      // to addArgMinTime take the minimum itself, so the line is not extended downwards.
      g_cfg.dcsAddThreshold =
          static_cast<int32_t>(g_cfg.addArgMinValue + (t - g_cfg.addArgMinTime) * g_cfg.addArgGain);
    } else {
      g_cfg.dcsAddThreshold = g_cfg.addArgMinValue;
    }
  }
  // Starts from the Org factor and not from the current one, so repeated calls do not compound.
  // 250 at 700 us becomes about 9.45.
  calculationSetAmbientLightFactor(calculationGetAmbientLightFactorOrg() / std::sqrt(t));
  // std::sqrt(t));
}

// The current 3D time is one end of the threshold line; the other end stays.
void update_add_arg_gain(const char* fn, int32_t value_span, int32_t time_span) {
  // Equal times would mean a division by zero, so the earlier gain stays. A new gain reaches
  // dcsAddThreshold only when apply_3d_time next runs outside HDR.
  if (time_span == 0) {
    vx_log(VX_LOG_DBG, "DBG", "[%s] both calibration points at %d us, gain %2.4f kept\n", fn,
           g_cfg.integrationTime3D, g_cfg.addArgGain);
    return;
  }
  g_cfg.addArgGain = static_cast<double>(value_span) / time_span;
  vx_log(VX_LOG_DBG, "DBG", "[%s] gain: %2.4f \n", fn, g_cfg.addArgGain);
}

}  // namespace

namespace vxtof {

// With r82 = 0x0B and r81 = 0x10 this is 12 * 4000 >> 1 = 24000. The result lies between 500 and
// 128000, so callers can divide by it.
int sys_clk_khz(uint8_t r81, uint8_t r82) {
  return (((r82 & 0x1F) + 1) * 4000) >> ((r81 >> 4) & 3);
}

// The divider is the code plus one: 40000 kHz with code 1 gives 20000 kHz, a period of 50 ns.
double tmod_clk_ns(uint8_t r81, uint8_t r82, uint8_t r85) {
  return 1000000.0 / (static_cast<double>(sys_clk_khz(r81, r82)) / ((r85 & 0x1F) + 1));
}

void modulation_table(int sys_clk, int16_t out[6]) {
  for (int i = 0; i < 6; ++i) {
    // 48000 gives 12000, 6000, 3000, 1500, 750 and 375. The fastest clock of 128000 gives 32000,
    // which still fits int16_t.
    out[i] = static_cast<int16_t>(static_cast<double>(sys_clk) / ((1 << i) * 4.0));
  }
}

uint8_t divider_code(int index, int* table_index) {
  // Each code is 2^i - 1, so the divider is 2^i, the same factor modulation_table uses for entry
  // i. The two have to change together.
  static const uint8_t kCodes[6] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F};
  // An index out of range falls back to entry 1, and table_index reports the entry really used so
  // that the caller reads the matching frequency.
  if (index < 0 || index > 5) index = 1;
  if (table_index) *table_index = index;
  return kCodes[index];
}

HdrCodes hdr_codes(double t_ns, int time3d_us, int time_hdr_us) {
  // The longest time in microseconds that 65536 periods cover with multiplier 1. At 50 ns it is
  // 3276.8.
  double g = t_ns * 65536.0 / 1000.0;
  uint32_t n3 = static_cast<uint32_t>(time3d_us / g + 1);
  uint32_t nh = static_cast<uint32_t>(time_hdr_us / g + 1);
  HdrCodes c{};
  // Both times share one multiplier, so the longer one sets it. At 50 ns, 700 us needs 1 and 4000
  // us needs 2, so 2 is used for both.
  c.multiplier = n3 > nh ? n3 : nh;
  auto code = [&](int us) -> uint32_t {
    if (us <= 0) return 0;
    // Continuing that example, 700 us becomes 350 * 20 - 1 = 6999 and 4000 us becomes 2000 * 20 -
    // 1 = 39999. The multiplier exceeds time / g, which keeps the code below 65536.
    return static_cast<uint32_t>(static_cast<double>(us) / c.multiplier * 1000.0 / t_ns - 1);
  };
  c.code3d = code(time3d_us);
  c.code_hdr = code(time_hdr_us);
  return c;
}

// Resets the stored values of the current context and writes no register, so the chip keeps its
// settings.
void config_reset() { g_cfg = ConfigState{}; }

}  // namespace vxtof

extern "C" {

int configGetChipType(void) { return g_cfg.chip_type; }
int configSetPartType(int part_type) {
  g_cfg.partType = part_type;
  update_chip_type();
  return g_cfg.chip_type;
}
int configGetPartType(void) { return g_cfg.partType; }
int configSetPartVersion(int part_version) {
  g_cfg.partVersion = part_version;
  update_chip_type();
  return g_cfg.chip_type;
}
int configGetPartVersion(void) { return g_cfg.partVersion; }
int configSetIcVersion(int ic_version) { return g_cfg.icType = ic_version; }
int configGetIcVersion(void) { return g_cfg.icType; }
uint16_t configSetWaferID(uint16_t wafer) { return g_cfg.waferID = wafer; }
uint16_t configGetWaferID(void) { return g_cfg.waferID; }
uint16_t configSetChipID(uint16_t chip) { return g_cfg.chipID = chip; }
uint16_t configGetChipID(void) { return g_cfg.chipID; }
uint16_t configSetSequencerVersion(uint16_t version) { return g_cfg.sequencerVersion = version; }
uint16_t configGetSequencerVersion(void) { return g_cfg.sequencerVersion; }
int configSetDeviceAddress(int addr) { return g_cfg.devAddress = addr; }
int configGetDeviceAddress(void) { return g_cfg.devAddress; }
int configSetFLIM(int on) { return g_cfg.isFLIM = on; }
int configIsFLIM(void) { return g_cfg.isFLIM; }

uint8_t configSetGX(uint8_t v) { return g_cfg.gX = v; }
uint8_t configGetGX(void) { return g_cfg.gX; }
uint8_t configSetGY(uint8_t v) { return g_cfg.gY = v; }
uint8_t configGetGY(void) { return g_cfg.gY; }
uint8_t configSetGM(uint8_t v) { return g_cfg.gM = v; }
uint8_t configGetGM(void) { return g_cfg.gM; }
uint8_t configSetGC(uint8_t v) { return g_cfg.gC = v; }
uint8_t configGetGC(void) { return g_cfg.gC; }
uint8_t configSetGL(uint8_t v) { return g_cfg.gL = v; }
uint8_t configGetGL(void) { return g_cfg.gL; }
int configSetGZ(int v) { return g_cfg.gZ = v; }
int configGetGZ(void) { return g_cfg.gZ; }

int configEnableDRNUCorrection(int on) { return g_cfg.enabledDRNU = on; }
int configIsEnabledDRNUCorrection(void) { return g_cfg.enabledDRNU; }
int configEnableDRNU2Correction(int on) { return g_cfg.enabledDRNU2 = on; }
int configIsEnabledDRNU2Correction(void) { return g_cfg.enabledDRNU2; }
int configEnableGrayscaleCorrection(int on) { return g_cfg.enabledGrayscale = on; }
int configIsEnabledGrayscaleCorrection(void) { return g_cfg.enabledGrayscale; }
int configEnableTemperatureCorrection(int on) { return g_cfg.enabledTemperatureCorrection = on; }
int configIsEnabledTemperatureCorrection(void) { return g_cfg.enabledTemperatureCorrection; }
int configEnableAmbientLightCorrection(int on) { return g_cfg.enabledAmbientLightCorrection = on; }
int configIsEnabledAmbientLightCorrection(void) { return g_cfg.enabledAmbientLightCorrection; }

int configSetPrint(int level) { return g_cfg.gPrint = level; }
int configPrint(void) { return g_cfg.gPrint; }

int print(int enable, int level, const char* format, ...) {
  // Just the low byte of enable counts, so 256 is off. A message needs gPrint at or above its
  // level.
  if ((enable & 0xFF) == 0 || g_cfg.gPrint < level) return 0;
  char text[516];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (n < 0) return 0;
  // The trace goes to the log, one line per completed line (pieces of a line are collected).
  thread_local std::string pending;
  // Text without a newline waits here for later calls of the same thread, so threads do not mix
  // their lines.
  pending += text;
  for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
    vx_log(VX_LOG_DBG, "DBG", "[%s] %.*s\n", "print", static_cast<int>(end), pending.data());
  // A line that never ends is written out in pieces, which bounds the memory it can take.
  if (pending.size() > 4096) {
    vx_log(VX_LOG_DBG, "DBG", "[%s] %s\n", "print", pending.c_str());
    pending.clear();
  }
  // Counts what fits the buffer, at most 515 characters, and not the full length vsnprintf
  // reports.
  return static_cast<int>(std::strlen(text));
}

int configSaveParameters(void) { return 0; }

int configGetSysClk(void) {
  uint8_t r82 = vxtof::reg_read(g_cfg.devAddress, 0x82);
  uint8_t r81 = vxtof::reg_read(g_cfg.devAddress, 0x81);
  return vxtof::sys_clk_khz(r81, r82);
}

double configGetTModClk(void) {
  uint8_t r85 = vxtof::reg_read(g_cfg.devAddress, 0x85);
  uint8_t r82 = vxtof::reg_read(g_cfg.devAddress, 0x82);
  uint8_t r81 = vxtof::reg_read(g_cfg.devAddress, 0x81);
  return vxtof::tmod_clk_ns(r81, r82, r85);
}

double configGetTPLLClk(void) { return 1000000.0 / configGetSysClk(); }

// The frequency comes from the table of the last configFindModulationFrequencies call. Stored
// integration times are applied again afterwards because HDR codes count modulation periods.
int configSetModulationFrequency(int index, int addr) {
  int entry = 1;
  uint8_t code = vxtof::divider_code(index, &entry);
  g_cfg.modulationFrequency = g_cfg.modulationFrequencies[entry];
  g_cfg.currentFreq = index;
  // Has to come before apply_3d_time: in HDR that reads 0x85 back to get the new period.
  vxtof::reg_write(addr, 0x85, code);
  if (static_cast<uint32_t>(g_cfg.integrationTime2D) <= kMax2DTime && g_cfg.currentMode == 0) {
    send_integration_time(g_cfg.integrationTime2D);
  }
  if (static_cast<uint32_t>(g_cfg.integrationTime3D) > kMax3DTime) return 0;
  apply_3d_time(g_cfg.integrationTime3D);
  return 0;
}

int configGetModulationFrequency(void) {
  if (g_cfg.gPrint > 0) VX_DBG("---- modulation frequency = %i ----\n", g_cfg.modulationFrequency);
  return g_cfg.modulationFrequency;
}

// Changes the stored number alone, without the divider register or the HDR codes. The maximum
// distance in the corrections is computed from it.
int configSetModulationFrequencyValue(int khz) { return g_cfg.modulationFrequency = khz; }
int configGetModFreqMode(void) { return g_cfg.currentFreq; }
// Points into the context's own state, so it is valid while that context lives, and a later
// configFindModulationFrequencies changes the values in place.
const int16_t* configGetModulationFrequencies(void) { return g_cfg.modulationFrequencies; }

// Reads the clock registers and refills the table. The result is its lowest entry, 375 for a clock
// of 48000.
int configFindModulationFrequencies(void) {
  vxtof::modulation_table(configGetSysClk(), g_cfg.modulationFrequencies);
  return g_cfg.modulationFrequencies[5];
}

int configGetModFreqCount(void) { return 6; }
int configGetModeCount(void) { return 3; }
int configGetImagingTime(void) { return 15000; }

int configSetIntegrationTime2D(int us) {
  // The unsigned comparison also rejects negative times, since -1 becomes 4294967295. A rejected
  // time changes nothing.
  if (static_cast<uint32_t>(us) > kMax2DTime) return -1;
  if (g_cfg.currentMode == 0) send_integration_time(us);
  g_cfg.integrationTime2D = us;
  return 0;
}
int configGetIntegrationTime2D(void) { return g_cfg.integrationTime2D; }

int configSetIntegrationTime3D(int us) {
  if (static_cast<uint32_t>(us) > kMax3DTime) return -1;
  apply_3d_time(us);
  return 0;
}
int configGetIntegrationTime3D(void) { return g_cfg.integrationTime3D; }

// Writes the HDR registers at once, whatever calculationIsHDR or the current mode says.
int configSetIntegrationTime3DHDR(int us) {
  if (static_cast<uint32_t>(us) > kMax3DTime) return -1;
  g_cfg.integrationTime3DHDR = us;
  configSetIntegrationTimesHDR();
  return 0;
}
int configGetIntegrationTime3DHDR(void) { return g_cfg.integrationTime3DHDR; }

// Depends on the clock registers as well as on both stored times, so it has to run again after any
// of them changes.
void configSetIntegrationTimesHDR(void) {
  vxtof::HdrCodes c =
      vxtof::hdr_codes(configGetTModClk(), g_cfg.integrationTime3D, g_cfg.integrationTime3DHDR);
  vxtof::reg_write16(g_cfg.devAddress, 0xA0, static_cast<uint16_t>(c.multiplier));
  vxtof::reg_write16(g_cfg.devAddress, 0xA2, static_cast<uint16_t>(c.code3d));
  vxtof::reg_write16(g_cfg.devAddress, 0x9E, static_cast<uint16_t>(c.code_hdr));
}

// Neither checks nor stores the time, so the next time sent from the state replaces it.
int configSetIntegrationTime(int us) {
  send_integration_time(us);
  return 0;
}

int configEnableAddArg(int on) { return g_cfg.addArgEnabled = on; }
int configStatusEnableAddArg(void) { return g_cfg.addArgEnabled; }
// A threshold set by hand lasts until apply_3d_time next computes one outside HDR.
int configSetDcsAdd_threshold(int threshold) { return g_cfg.dcsAddThreshold = threshold; }
int configGetDcsAdd_threshold(void) { return g_cfg.dcsAddThreshold; }

// The 3D time has to be set beforehand, since it becomes the time of this point. A threshold of
// 100 at 700 us with the initial maximum gives (280 - 100) / (2000 - 700) = 0.1385.
int configSetAddArgMin(int threshold) {
  g_cfg.addArgMinTime = g_cfg.integrationTime3D;
  g_cfg.addArgMinValue = threshold;
  update_add_arg_gain(__func__, g_cfg.addArgMaxValue - threshold,
                      g_cfg.addArgMaxTime - g_cfg.addArgMinTime);
  return g_cfg.addArgMinValue;
}

// The counterpart for the upper point: 135 at 700 us with the initial minimum gives (135 - 80) /
// (700 - 150) = 0.1.
int configSetAddArgMax(int threshold) {
  g_cfg.addArgMaxTime = g_cfg.integrationTime3D;
  g_cfg.addArgMaxValue = threshold;
  update_add_arg_gain(__func__, threshold - g_cfg.addArgMinValue,
                      g_cfg.addArgMaxTime - g_cfg.addArgMinTime);
  return g_cfg.addArgMaxValue;
}

void configEnableABS(int on, int addr) {
  static const int kRegs[4] = {0x22, 0x25, 0x28, 0x2B};
  for (int reg : kRegs) vxtof::reg_update(addr, reg, on ? 0xFF : 0xCF, on ? 0x30 : 0x00);
  g_cfg.absEnabled = on ? 1 : 0;
}

// Asks the chip and not absEnabled. The first of the four registers stands for the rest, and both
// bits have to be set.
int configIsABS(int addr) { return (vxtof::reg_read(addr, 0x22) & 0x30) == 0x30 ? 1 : 0; }

void configSetDCS(int count, int addr) {
  g_cfg.nDCSTOF = static_cast<uint8_t>(count);
  // The field in bits 4 and 5 holds the count less one: 4 becomes 0x30 and 1 becomes 0x00.
  // configSetMode uses bit 6 of the same register, so each keeps to its own mask.
  vxtof::reg_update(addr, 0x92, 0xCF, static_cast<uint8_t>(((count - 1) & 3) << 4));
}
int configGetDCS(void) { return g_cfg.nDCSTOF; }

void configSetMode(int on, int addr) { vxtof::reg_update(addr, 0x92, 0xBF, on ? 0x40 : 0x00); }

int configLoad(int mode, int addr) {
  if (mode == 1) {
    vxtof::reg_update(addr, 0x92, 0xCF, static_cast<uint8_t>(((g_cfg.nDCSTOF - 1) & 3) << 4));
    // Has to be set before the 3D time below, because apply_3d_time sends the time only in mode 1.
    g_cfg.currentMode = 1;
    if (calculationIsHDR()) {
      configSetIntegrationTimesHDR();
    } else {
      configSetIntegrationTime3D(g_cfg.integrationTime3D);
    }
  } else if (mode == 2) {
    g_cfg.currentMode = 2;
  } else {
    g_cfg.currentMode = 0;
  }
  vxtof::send_param(PARAM_IMAGING_MODE, 1, static_cast<uint32_t>(mode) & 0xFF);
  return 0;
}
int configGetCurrentMode(void) { return g_cfg.currentMode; }

void configInitRegisters(int value) {
  if (value != 2) return;
  // Part type, version and device address have to be stored before this runs, or the two extra
  // registers are skipped or go to the wrong address.
  if (g_cfg.partType == 3 && g_cfg.partVersion == 7) {
    vxtof::reg_write(g_cfg.devAddress, 0xD1, 0x0F);
    vxtof::reg_write(g_cfg.devAddress, 0xD8, 0x0F);
  }
  vxtof::reg_write(g_cfg.devAddress, 0x88, 0x3F);
}

// info needs room for 8 entries. With a null info the register traffic still takes place and the
// result is the same.
int chipInfoGetInfo(int addr, uint16_t* info) {
  uint8_t id[2];
  vxtof::reg_read_block(addr, 0x00, 2, id);
  vxtof::reg_write(addr, 0x11, 0xF5);
  uint8_t b[7];
  // One register is read seven times and each result is used as a different byte, so the reads
  // have to stay single, in order and after the write to 0x11.
  for (uint8_t& v : b) v = vxtof::reg_read(addr, 0x12);
  if (!info) return 8;
  info[0] = id[0];
  info[1] = id[1];
  info[2] = b[0];
  // High byte first: 0x01 and 0x2C give 300.
  info[3] = static_cast<uint16_t>((b[1] << 8) | b[2]);
  info[4] = static_cast<uint16_t>((b[3] << 8) | b[4]);
  info[5] = b[5];
  info[6] = b[6];
  info[7] = configGetSequencerVersion();
  return 8;
}

// dest needs 256 entries, one 16-bit value per 8-bit register.
void dumpAllRegisters(int addr, uint16_t* dest) {
  uint8_t regs[256];
  vxtof::reg_read_block(addr, 0x00, 256, regs);
  if (!dest) return;
  for (int i = 0; i < 256; ++i) dest[i] = regs[i];
}

void printChipParam(void) {
  // One reference serves the whole dump, which saves a context lookup per field.
  const ConfigState& c = g_cfg;
  VX_DBG("*** device type and IDs: \n");
  VX_DBG("chip_type: %d \n", c.chip_type);
  VX_DBG("icType: %d \n", c.icType);
  VX_DBG("partVersion: %d \n", c.partVersion);
  VX_DBG("waferID: %d \n", c.waferID);
  VX_DBG("chipID: %d \n", c.chipID);
  VX_DBG("sequencerVersion: %d \n", c.sequencerVersion);
  VX_DBG("devAddress: 0x%x \n", static_cast<unsigned>(c.devAddress));
  VX_DBG("currentMode: %d \n", c.currentMode);
  VX_DBG("currentFreq: %d \n", c.currentFreq);
  VX_DBG("modulationFrequency: %d \n", c.modulationFrequency);
  for (int i = 0; i < 6; ++i)
    VX_DBG("modulationFrequencies[%d]: %d \n", i, c.modulationFrequencies[i]);
  VX_DBG("*** runtime settings: \n");
  VX_DBG("integrationTime2D: %d \n", c.integrationTime2D);
  VX_DBG("integrationTime3D: %d \n", c.integrationTime3D);
  VX_DBG("integrationTime3DHDR: %d \n", c.integrationTime3DHDR);
  VX_DBG("nDCSTOF: %d \n", c.nDCSTOF);
  VX_DBG("absEnabled: %d \n", c.absEnabled);
  VX_DBG("isFLIM: %d \n", c.isFLIM);
  VX_DBG("*** calibration/correction settings: \n");
  VX_DBG("correctionBGMode: %d \n", c.correctionBGMode);
  VX_DBG("enabledDRNU: %d \n", c.enabledDRNU);
  VX_DBG("enabledDRNU2: %d \n", c.enabledDRNU2);
  VX_DBG("enabledGrayscale: %d \n", c.enabledGrayscale);
  VX_DBG("enabledTemperatureCorrection: %d \n", c.enabledTemperatureCorrection);
  VX_DBG("enabledAmbientLightCorrection: %d \n", c.enabledAmbientLightCorrection);
  VX_DBG("*** Print level: \n");
  VX_DBG("gPrint: %d \n", c.gPrint);
  VX_DBG("*** trimming values for temperature readout level: \n");
  VX_DBG("gX: 0x%x \n", c.gX);
  VX_DBG("gY: 0x%x \n", c.gY);
  VX_DBG("gM: %d \n", c.gM);
  VX_DBG("gC: %d \n", c.gC);
  VX_DBG("gL: %d \n", c.gL);
  VX_DBG("gZ: %d \n", c.gZ);
}

}  // extern "C"
