// Stand-alone chip temperature readouts that switch the sensor's temperature pixels on and take
// a grayscale image: the epc635 and epc660 sensor readouts and the readout from image pixels.
#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "epc/i2c.h"
#include "epc/pru.h"
#include "epc/temperature.h"

namespace {

// Saves what a capture readout changes and puts it back on destruction.
class CaptureReadout {
 public:
  // The integration time changes here, before enter_2d or capture runs, so both old values must be
  // read before anything is written. They stay in the object until the destructor writes them
  // back.
  explicit CaptureReadout(int addr) : addr_(addr) {
    time2d_ = configGetIntegrationTime2D();
    configSetIntegrationTime2D(100);
    r92_ = vxtof::reg_read(addr_, 0x92);
  }
  // Mode 1 is left for the 2D capture and restored afterwards.
  void enter_2d() {
    // was_3d_ also tells the destructor what to undo. It stays false when the mode was not 1 or
    // enter_2d was not called, and then configuration 1 is not loaded at the end.
    was_3d_ = configGetCurrentMode() == 1;
    if (was_3d_) apiLoadConfig(0, addr_);
  }
  // One raw image of the temperature window into the grayscale snapshot.
  void capture() {
    vxtof::reg_write(addr_, 0x92, 0xC4);
    vxtof::reg_write(addr_, 0x3C, 0x26);
    uint16_t* samples = nullptr;
    int n = pruGetImage(&samples);
    uint16_t* snap = vxtof::grayscale_snapshot();
    // The copy is capped at the snapshot's 82656 pixels. A shorter image overwrites only the front
    // and leaves the older samples behind it, while a null image or a count of zero or less leaves
    // the whole snapshot as it was.
    int copy = n < vxtof::kGrayscalePixels ? n : vxtof::kGrayscalePixels;
    if (samples && copy > 0) std::memcpy(snap, samples, size_t(copy) * sizeof(uint16_t));
  }
  ~CaptureReadout() {
    // The register and the integration time go back first and configuration 1 is loaded last. This
    // runs when the readout's block closes, after the caller's own register writes at the end of
    // that block.
    vxtof::reg_write(addr_, 0x92, r92_);
    configSetIntegrationTime2D(time2d_);
    if (was_3d_) apiLoadConfig(1, addr_);
  }
  CaptureReadout(const CaptureReadout&) = delete;
  CaptureReadout& operator=(const CaptureReadout&) = delete;

 private:
  int addr_;
  int time2d_ = 0;
  uint8_t r92_ = 0;
  bool was_3d_ = false;
};

// Converts a count to tenths of a degree around the midpoint 8192, with the offset in degrees. A
// count of 8192 leaves just the offset, so an offset of 25 gives 250. The cast to int cuts toward
// zero and does not round.
int16_t sensor_temperature(int v, double offset) {
  return static_cast<int16_t>(static_cast<int>(((v - 8192) * 0.134 + offset) * 10));
}

// Turns a reduction factor into the exponent that the setters take: 2, 4 and 8 become 1, 2 and 3.
// Another factor gives 0 with ok false. ok is rewritten on each call and must not be null.
int reduction_setting(uint32_t factor, bool* ok) {
  *ok = true;
  switch (factor) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      *ok = false;
      return 0;
  }
}

}  // namespace

extern "C" {

// Returns the number of sensors, 1. With a null dest the whole readout still runs and its value is
// dropped. The inner block makes the destructor of readout restore the chip before the return.
int temperatureGetTemperature635(int addr, int16_t* dest) {
  {
    CaptureReadout readout(addr);
    // Bits 5 and 6 of 0xD3 are set and the upper half of 0xD5 is cleared for the capture. The two
    // writes after the readout reverse this with the opposite masks: a GX of 0x05 is written as
    // 0x65 here and as 0x05 there.
    vxtof::reg_write(addr, 0xD3, static_cast<uint8_t>(configGetGX() | 0x60));
    vxtof::reg_write(addr, 0xD5, static_cast<uint8_t>(configGetGY() & 0x0F));
    readout.enter_2d();
    readout.capture();
    uint8_t v[2];
    vxtof::reg_read_block(addr, 0x60, 2, v);
    // The high byte comes first, so the bytes 0x20 and 0x00 give 8192, the midpoint of
    // sensor_temperature.
    int16_t raw = static_cast<int16_t>(v[0] * 256 + v[1]);
    int16_t t = sensor_temperature(raw, configGetGZ());
    if (dest) dest[0] = t;
    vxtof::reg_write(addr, 0xD3, static_cast<uint8_t>(configGetGX() & 0x1F));
    vxtof::reg_write(addr, 0xD5, static_cast<uint8_t>(configGetGY() | 0x30));
  }
  return 1;
}

// Reads four sensors in one capture, so a dest that is not null needs room for four values. It
// differs from the epc635 readout in taking the register values and the offsets from the chip, not
// from the configuration.
int temperatureGetTemperatureROI_EPC660_CHIP7(int addr, int16_t* dest) {
  {
    CaptureReadout readout(addr);
    // These must be read before the masks below are written, because both the switching and the
    // restoring writes are built from the saved values.
    uint8_t d3 = vxtof::reg_read(addr, 0xD3);
    uint8_t d5 = vxtof::reg_read(addr, 0xD5);
    uint8_t da = vxtof::reg_read(addr, 0xDA);
    uint8_t dc = vxtof::reg_read(addr, 0xDC);
    vxtof::reg_write(addr, 0x3A, 0);
    double offset[4];
    for (int k = 0; k < 4; ++k) {
      // Only the even registers from 0xE8 are used, one per sensor. The cast drops the fraction
      // toward zero, so a register value of 100 gives 100 / 4.7 - 299 = -277.7 and is kept as
      // -277.
      offset[k] = static_cast<int>(vxtof::reg_read(addr, 0xE8 + 2 * k) / 4.7 - 299);
    }
    vxtof::reg_write(addr, 0xD3, static_cast<uint8_t>(d3 | 0x60));
    vxtof::reg_write(addr, 0xDA, static_cast<uint8_t>(da | 0x60));
    vxtof::reg_write(addr, 0xD5, static_cast<uint8_t>(d5 & 0x0F));
    vxtof::reg_write(addr, 0xDC, static_cast<uint8_t>(dc & 0x0F));
    readout.enter_2d();
    readout.capture();
    uint8_t v[8];
    vxtof::reg_read_block(addr, 0x60, 8, v);
    for (int k = 0; k < 4; ++k) {
      int16_t t = sensor_temperature(v[2 * k] * 256 + v[2 * k + 1], offset[k]);
      if (dest) dest[k] = t;
    }
    vxtof::reg_write(addr, 0xD3, static_cast<uint8_t>(d3 & 0x1F));
    vxtof::reg_write(addr, 0xDA, static_cast<uint8_t>(da & 0x1F));
    vxtof::reg_write(addr, 0xD5, static_cast<uint8_t>(d5 | 0x30));
    vxtof::reg_write(addr, 0xDC, static_cast<uint8_t>(dc | 0x30));
  }
  return 4;
}

int temperatureGetTemperatureROI(int addr, int16_t* dest) {
  int pt = configGetPartType();
  bool epc635 = pt == 4 || pt == 5;
  int sensors = epc635 ? 1 : 4;

  bool was_3d = configGetCurrentMode() == 1;
  // Saved before pruSetDCS(1) replaces it, and handed back once the readout is over.
  int dcs = pruGetNDCS();
  if (was_3d) {
    pruSetDCS(1);
    configLoad(0, addr);
  }
  uint8_t r94 = vxtof::reg_read(addr, 0x94);
  uint8_t window[6];
  vxtof::reg_read_block(addr, 0x96, 6, window);
  uint32_t col_red = pruGetColReduction();
  uint32_t row_red = pruGetRowReduction();
  if (col_red >= 2) pruSetColReduction(0);
  if (row_red >= 2) pruSetRowReduction(0);
  vxtof::reg_write(addr, 0x94, 0);
  // The size has to be taken after the reductions are off and before pruSetSize below shrinks the
  // image. Read any later, it would be the small readout size that gets restored at the end.
  uint32_t cols = vxtof::pru_sensor_cols();
  uint32_t rows = vxtof::pru_sensor_rows_per_half();

  static const uint8_t kWindow660[6] = {0x00, 0x00, 0x01, 0x47, 0x7C, 0x7D};
  static const uint8_t kWindow635[6] = {0x00, 0x9C, 0x00, 0xA7, 0x40, 0x41};
  // The image size and the window table are picked by the same flag and have to be changed
  // together.
  pruSetSize(epc635 ? 12 : 328, 2);
  vxtof::reg_write_block(addr, 0x96, 6, epc635 ? kWindow635 : kWindow660);

  uint16_t* img = nullptr;
  int n = calculationBW(&img);
  int32_t raw[4] = {};
  if (!epc635) {
    static const int kPixels[4][4] = {
        {0, 1, 656, 657}, {326, 327, 982, 983}, {328, 329, 984, 985}, {654, 655, 1310, 1311}};
    for (int k = 0; k < 4; ++k) {
      int32_t sum = 0;
      // A sensor's value comes from two neighbouring pixels and the same two 656 samples, or two
      // rows of 328, further on. A missing image or an index past n counts as 0.
      for (int p : kPixels[k]) sum += (img && p < n) ? img[p] : 0;
      // Takes 2048 off each of the four pixels, then the shift averages them: four pixels of 2148
      // sum to 8592, leave 400 and give 100. The mask keeps 18 bits, enough for four full 16-bit
      // samples.
      if (!configIsFLIM()) sum -= 8192;
      raw[k] = (sum & 0x3FFFF) >> 2;
    }
  }
  uint8_t trims[8];
  vxtof::reg_read_block(addr, 0xE8, 8, trims);
  int sum = 0;
  for (int k = 0; k < sensors; ++k) {
    int16_t t = vxtof::temperature_from_pixels(raw[k], trims[2 * k], trims[2 * k + 1]);
    if (dest) dest[k] = t;
    sum += t;
  }
  // The readout's mean.
  vxtof::set_last_chip_temperature(static_cast<int16_t>(sum / sensors));

  if (was_3d) {
    pruSetDCS(dcs);
    configLoad(1, addr);
  }
  bool ok = true;
  // The getter delivered a factor but the setter takes an exponent, hence the conversion. The test
  // matches the one that switched the reduction off, so smaller factors are not touched at either
  // end.
  if (col_red >= 2) pruSetColReduction(reduction_setting(col_red, &ok));
  if (!ok) VX_WRN("Invalid reduction.\n");
  if (row_red >= 2) pruSetRowReduction(reduction_setting(row_red, &ok));
  if (!ok) VX_WRN("Invalid reduction.\n");
  pruSetSize(cols, rows);
  vxtof::reg_write(addr, 0x94, r94);
  vxtof::reg_write_block(addr, 0x96, 6, window);
  return sensors;
}

double temperatureGetAveragedChipTemperature(int addr) {
  int16_t t[4] = {};
  temperatureGetTemperatureROI(addr, t);
  // Dividing by 40 averages four readings and turns tenths into degrees in one step: 250, 252, 254
  // and 256 give 25.3.
  return (t[0] + t[1] + t[2] + t[3]) / 40.0;
}

}  // extern "C"
