// Chip and illumination temperatures: frame header words, camera parameter 15, the register
// readout of the chip's sensors, the fixed illumination ADC and the two-point smoothing filter.
#include "epc/temperature.h"

#include <vxtof/device.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_temperature.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "epc/context.h"
#include "epc/i2c.h"

namespace {

// Collects temperatures from several sources and keeps the latest results for each camera. Frame
// header words are stored as they come and handed back by their getters, while parameter 15 is
// fetched from the camera on every request. The register readout converts raw sensor values with
// their trims into tenths of a degree and remembers the rounded mean as the last chip temperature.
// The illumination path does the same from ADC readings, which are a constant here. The smoothing
// filter is separate: it works on the caller's values and keeps its own history between calls.
struct TemperatureState {
  // Written while frame information is read and read while frames are decoded, which may be two
  // application threads; 16-bit values with no ordering between them.
  std::atomic<int16_t> chip[4] = {};
  std::atomic<uint16_t> illumination = 0;
  int16_t last_chip = 0;
  int16_t last_illumination = 0;
  int32_t adc[2] = {};
  // The previous output for each of the first eight positions; it starts at 0.
  int16_t filter[8] = {};
  uint16_t grayscale[vxtof::kGrayscalePixels] = {};
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_temp (vxtof::epc_state<TemperatureState, vxtof::EpcSlot::temperature>())

bool is_epc635() {
  int pt = configGetPartType();
  return pt == 4 || pt == 5;
}

constexpr int kParam15Bytes = sizeof(vxtof_param_item_t{}.param_val);
// The chip sensors come first in parameter 15; the illumination follows them.
constexpr int kChipSensors = 4;

// Reads parameter 15 whole; returns the number of valid value bytes, 0 on failure.
int read_param15(uint8_t out[kParam15Bytes]) {
  // Zeroed before anything can fail, because temperatureGetTemperature ignores the returned length
  // and reads the bytes regardless.
  std::memset(out, 0, kParam15Bytes);
  if (!vxtof::epc_device()) return 0;
  vxtof_param_item_t item{};
  item.param_id = PARAM_TEMPERATURE;
  if (!vxtof_param_batch_get(vxtof::epc_device(), &item, 1)) return 0;
  // The length comes from the camera, so it is limited to the size of the array before the copy.
  int len = item.param_val_len > kParam15Bytes ? kParam15Bytes : item.param_val_len;
  std::memcpy(out, item.param_val, static_cast<size_t>(len));
  return len;
}

// The bytes 0x2C 0x01 give 300.
int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

}  // namespace

namespace vxtof {

// Uses the low 14 bits of the pair, scaled to a quarter and shifted down by 2048: 0x30 0x00 is
// 12288, which gives 3072.5 - 2048 and is cut to 1024.
int16_t temperature_raw(uint8_t high, uint8_t low) {
  int v = ((high << 8) & 0x3FFF) | low;
  return static_cast<int16_t>(static_cast<int>(v * 0.25 + 0.5 - 2048));
}

// Returns tenths of a degree. A trim of 0xFF leaves the base constant as it is, and 127 is the
// neutral value. Without trims and with epc635 false, a raw value of 1082 equals the offset and
// gives 270.
int16_t temperature_from_register(int16_t raw, uint8_t offset_trim, uint8_t slope_trim,
                                  bool epc635) {
  double offset = epc635 ? 1397.46 : 1082.0;
  double slope = epc635 ? 4.678 : 3.7424012151;
  double offset_div = epc635 ? 1.0859 : 1.0;
  double slope_div = epc635 ? 79.375 : 127.0;
  if (offset_trim != 0xFF) offset -= (offset_trim - 127) / offset_div;
  if (slope_trim != 0xFF) slope -= (slope_trim - 127) / slope_div;
  return static_cast<int16_t>(static_cast<int>(((raw - offset) / slope + 27) * 10));
}

// The same line as above with the constants of the larger chips, but based on 25 instead of 27
// degrees: raw 1082 without trims gives 250.
int16_t temperature_from_pixels(int32_t raw, uint8_t offset_trim, uint8_t slope_trim) {
  double offset = 1082.0;
  double slope = 3.7424012151;
  if (offset_trim != 0xFF) offset -= offset_trim - 127;
  if (slope_trim != 0xFF) slope -= (slope_trim - 127) / 127.0;
  return static_cast<int16_t>(static_cast<int>(((raw - offset) / slope + 25) * 10));
}

// Returns how many values the camera supplied, which can be more than max; only the first max are
// stored. With a null dest it just counts.
int temperature_param15(int16_t* dest, int max) {
  uint8_t v[kParam15Bytes];
  const int count = read_param15(v) / 2;
  for (int i = 0; dest && i < count && i < max; ++i) dest[i] = le16(v + 2 * i);
  return count;
}

void set_last_chip_temperature(int16_t t) { g_temp.last_chip = t; }
// Gives out the stored array itself, so what is written through it is what
// temperatureGetGrayscalePixel returns.
uint16_t* grayscale_snapshot() { return g_temp.grayscale; }

void temperature_reset() {
  for (std::atomic<int16_t>& t : g_temp.chip) t.store(0);
  g_temp.illumination.store(0);
  g_temp.last_chip = 0;
  g_temp.last_illumination = 0;
  std::memset(g_temp.adc, 0, sizeof(g_temp.adc));
  std::memset(g_temp.filter, 0, sizeof(g_temp.filter));
  std::memset(g_temp.grayscale, 0, sizeof(g_temp.grayscale));
}

}  // namespace vxtof

extern "C" {

void temperatureInit(void) {
  g_temp.adc[0] = adcOpen(2);
  g_temp.adc[1] = adcOpen(4);
}

// Needs two words. The header has one chip temperature, so it is stored for all four sensors; the
// second word is the illumination.
void temperatureSetTemperatureByFrameHeader(const uint16_t* words) {
  if (!words) return;
  for (std::atomic<int16_t>& t : g_temp.chip) {
    t.store(static_cast<int16_t>(words[0]), std::memory_order_relaxed);
  }
  g_temp.illumination.store(words[1], std::memory_order_relaxed);
}

uint16_t temperatureGetTemperatureByFrameHeader(void) {
  return static_cast<uint16_t>(g_temp.chip[0].load(std::memory_order_relaxed));
}

uint16_t temperatureGetIbTemperatureByFrameHeader(void) {
  return g_temp.illumination.load(std::memory_order_relaxed);
}

// Part types 2 and 3 answer with the mean of four sensors, the others with the first value. When
// the camera cannot be read the result is 0.
int temperatureGetTemperature(void) {
  uint8_t v[kParam15Bytes];
  read_param15(v);
  int t[4] = {le16(v), le16(v + 2), le16(v + 4), le16(v + 6)};
  int pt = configGetPartType();
  if (pt == 2 || pt == 3) return (t[0] + t[1] + t[2] + t[3]) / 4;
  return t[0];
}

int temperatureGetTemperatures(int, int16_t* dest) {
  // The chip sensors only: callers hold room for four.
  int16_t t[kChipSensors];
  // The count covers everything in the parameter, including the illumination, so it has to be
  // limited before it is used as an index.
  const int n = std::min(vxtof::temperature_param15(t, kChipSensors), kChipSensors);
  for (int i = 0; dest && i < n; ++i) dest[i] = t[i];
  return n;
}

int temperatureGetTemperatureChip(int addr, int16_t* dest) {
  return temperatureGetTemperatures(addr, dest);
}

uint16_t temperatureGetGrayscalePixel(int index) {
  if (index < 0 || index >= vxtof::kGrayscalePixels) return 0;
  return g_temp.grayscale[index];
}

uint16_t* temperatureGetGrayscaleData(void) { return g_temp.grayscale; }

int temperatureGetTemperatureRegister(int addr, int16_t* dest) {
  bool epc635 = is_epc635();
  int sensors = epc635 ? 1 : 4;
  uint8_t values[8];
  // Each sensor takes two registers, high byte first, so a single sensor needs 2 and four need 8.
  vxtof::reg_read_block(addr, 0x60, epc635 ? 2 : 8, values);
  uint8_t trims[8];
  vxtof::reg_read_block(addr, 0xE8, 8, trims);
  double sum = 0;
  for (int k = 0; k < sensors; ++k) {
    int16_t raw = vxtof::temperature_raw(values[2 * k], values[2 * k + 1]);
    // Every sensor has its own trim pair on the same base constants.
    int16_t t = vxtof::temperature_from_register(raw, trims[2 * k], trims[2 * k + 1], epc635);
    if (dest) dest[k] = t;
    sum += t;
  }
  // The mean of the readout, rounded.
  g_temp.last_chip = static_cast<int16_t>(std::lround(sum / sensors));
  return sensors;
}

int temperatureGetTemperatureIllumination(int16_t* dest) {
  int16_t means[2];
  for (int ch = 0; ch < 2; ++ch) {
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += adcGetValue();
    int v = static_cast<int16_t>(sum / 10);
    // A higher reading means a lower temperature. The constant 1024 lies 428.13 below the
    // reference, which adds 97.08 to 25 degrees and gives 1220 tenths.
    means[ch] = static_cast<int16_t>(static_cast<int>((25 - (v - 1452.13) / 4.41) * 10));
    if (dest) dest[ch] = means[ch];
  }
  g_temp.last_illumination = static_cast<int16_t>((means[0] + means[1]) / 2);
  return 2;
}

uint16_t temperatureGetLastTempChip(void) { return static_cast<uint16_t>(g_temp.last_chip); }
uint16_t temperatureGetLastTempIllumination(void) {
  return static_cast<uint16_t>(g_temp.last_illumination);
}

// Replaces each value by the mean of itself and the previous output at the same position, so
// callers must keep the order of their values from call to call. From a fresh state a steady 200
// comes out as 100, 150, 175. Values after the eighth are left unchanged, and count is returned as
// it was passed.
int temperatureKalmanFilter(int16_t* values, int count) {
  if (!values) return count;
  int n = count > 8 ? 8 : count;
  for (int i = 0; i < n; ++i) {
    int16_t v = static_cast<int16_t>(static_cast<int>(g_temp.filter[i] * 0.5 + values[i] * 0.5));
    values[i] = v;
    g_temp.filter[i] = v;
  }
  return count;
}

int adcOpen(int channel) { return channel < 8 ? channel : -1; }
int adcGetValue(void) { return 1024; }
int adcGetValueMillivolts(void) { return 450; }
int adcGetValueMicroAmpere(int, int divisor) { return divisor == 0 ? -1 : 450000 / divisor; }

}  // extern "C"
