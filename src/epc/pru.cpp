// Raw image layout of the EPC sensor: geometry, the hand-over of decoded frames to the pipeline
// (with a stand-alone capture when none was pushed), the two pixel iterators, the readout mode
// flags and the chip's readout registers.
#include "epc/pru.h"

#include <vxtof/capture.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "epc/context.h"
#include "epc/i2c.h"

namespace {

// Room for the largest raw frame of the sensor: 328 x 252 pixels, 16 DCS-sized planes.
constexpr size_t kCaptureBytes = 2644992;

// Position in a raw frame read in order: n is the raw sample, x the place within the raw line and
// y the line. With two halves, one raw line holds a row of the upper half followed by a row of the
// lower half.
struct DefaultCursor {
  uint32_t total = 0, cols = 0, line = 0;  // line = halves * cols
  uint32_t n = 0, x = 0, y = 0;
  uint8_t rows = 0;
  int halves = 2;
};

// Like DefaultCursor, but every second raw line is skipped: r is the raw sample and jumps over
// those lines, k counts the pixels handed out without gaps, and m is the number of the line pair.
struct MgxCursor {
  uint32_t total = 0, cols = 0, line = 0;
  uint32_t r = 0, x = 0, m = 0, k = 0;
  uint8_t rows = 0;
  int halves = 2;
};

// Geometry, readout flags and iterator positions of one camera. nCols and nRowsPerHalf are the
// sensor size divided by the reduction factors, so whoever changes a size or a factor has to call
// recompute_size.
struct PruState {
  int32_t numberOfHalves = 2;
  uint32_t colReduction = 1;
  uint32_t rowReduction = 1;
  int32_t nDCS = 4;
  int32_t sensorCols = 320;
  int32_t nCols = 320;
  int32_t sensorRowsPerHalf = 120;
  int32_t nRowsPerHalf = 120;
  int32_t minAmplitude = 0;
  // Borrowed from the caller of pruSetImage and given up again by the next pruGetImage.
  vx_epc_raw_image_t* pushed = nullptr;
  uint8_t framePushed = 0;
  // Frames the pipeline reads from here: stand-alone captures and zero-padded short frames.
  std::vector<uint16_t> capture;
  int piDelay = 1, dualMGX = 0, pn = 0, hdr = 0;
  // The initial region is inclusive at both ends: columns 4 to 323 are 320, and rows 6 to 125 are
  // 120.
  uint16_t topLeftX = 4, bottomRightX = 323;
  uint8_t topLeftY = 6, bottomRightY = 125;
  DefaultCursor def;
  MgxCursor mgx;
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_pru (vxtof::epc_state<PruState, vxtof::EpcSlot::pru>())

void recompute_size() {
  g_pru.nCols = static_cast<int32_t>(static_cast<uint32_t>(g_pru.sensorCols) / g_pru.colReduction);
  g_pru.nRowsPerHalf =
      static_cast<int32_t>(static_cast<uint32_t>(g_pru.sensorRowsPerHalf) / g_pru.rowReduction);
}

uint32_t reduction_factor(int n) {
  // 2^n of the chip's settings; a factor below 1 would divide the size by zero.
  if (n < 0) return 1;
  // 2^31 is the largest power of two that fits the 32-bit result.
  if (n > 31) n = 31;
  return static_cast<uint32_t>(std::pow(2.0, n));
}

// The capture buffer, at least large enough for one frame of the current geometry.
uint16_t* capture_buffer(size_t samples) {
  // The minimum is 1322496 samples. The buffer only grows, and growing can move it, so pointers
  // taken before this call must not be used after it.
  size_t want = std::max(kCaptureBytes / 2, samples);
  if (g_pru.capture.size() < want) g_pru.capture.resize(want);
  return g_pru.capture.data();
}

// Clears the whole buffer rather than the first samples only, so nothing of an earlier, larger
// frame remains.
void zero_capture(size_t samples) {
  uint16_t* buf = capture_buffer(samples);
  std::memset(buf, 0, g_pru.capture.size() * sizeof(uint16_t));
}

// Stand-alone use: no frame was pushed, so take one from the bound camera.
void capture_frame(uint32_t samples, uint32_t expected_bytes) {
  uint16_t* buf = capture_buffer(samples);
  uint32_t buf_bytes = static_cast<uint32_t>(g_pru.capture.size() * sizeof(uint16_t));
  vxtof_dev_t* dev = vxtof::epc_device();
  int got = 0;
  vxtof_frame_info_t info{};
  if (dev) {
    if (!vxtof_cap_is_ongoing(dev)) vxtof_cap_start(dev);
    got = vxtof_cap_get_frames(dev, 1, reinterpret_cast<uint8_t*>(buf), buf_bytes, &info);
  }
  if (got == 1) {
    VX_DBG(" get one frame #%d: %dx%d, size=%d\n", info.frame_idx, info.width, info.height,
           info.frame_size);
    vxtof_cap_stop(dev);
    if (info.frame_size != expected_bytes) {
      VX_ERR(" wrong frame size: expect %d, get %d\n", expected_bytes, info.frame_size);
      // A frame of another size does not match the current geometry, so the pipeline gets a full
      // frame of zeros in its place.
      zero_capture(samples);
    }
  } else {
    VX_ERR(" get frame failed\n");
    if (dev) vxtof_cap_stop(dev);
    zero_capture(samples);
  }
}

}  // namespace

namespace vxtof {

uint32_t pru_sensor_cols() { return static_cast<uint32_t>(g_pru.sensorCols); }
uint32_t pru_sensor_rows_per_half() { return static_cast<uint32_t>(g_pru.sensorRowsPerHalf); }

uint32_t pru_frame_samples() {
  // The initial geometry gives 320 * 4 * 120 * 2 = 307200 samples, which is 614400 bytes.
  return static_cast<uint32_t>(g_pru.nCols) * static_cast<uint32_t>(g_pru.nDCS) *
         static_cast<uint32_t>(g_pru.nRowsPerHalf) * static_cast<uint32_t>(g_pru.numberOfHalves);
}

void pru_reset() { g_pru = PruState{}; }

}  // namespace vxtof

extern "C" {

// Takes the geometry from the part type and the number of DCS planes from the FLIM setting as they
// are at this moment, so both have to be configured before the call. An image pushed earlier and
// not yet fetched is forgotten.
int pruInit(void) {
  int pt = configGetPartType();
  if (pt == 4 || pt == 5) {
    g_pru.nCols = g_pru.sensorCols = 160;
    g_pru.nRowsPerHalf = g_pru.sensorRowsPerHalf = 60;
    g_pru.numberOfHalves = 1;
  } else {
    g_pru.nCols = g_pru.sensorCols = 320;
    g_pru.nRowsPerHalf = g_pru.sensorRowsPerHalf = 120;
    g_pru.numberOfHalves = 2;
  }
  g_pru.nDCS = configIsFLIM() ? 2 : 4;
  g_pru.pushed = nullptr;
  g_pru.framePushed = 0;
  return 0;
}

// Takes the size before reduction; the current factors still apply. 328 x 126 with both factors at
// 2 gives 164 columns and 63 rows per half.
void pruSetSize(uint32_t cols, uint32_t rows_per_half) {
  g_pru.sensorCols = static_cast<int32_t>(cols);
  g_pru.sensorRowsPerHalf = static_cast<int32_t>(rows_per_half);
  recompute_size();
}

// n is an exponent: 0 keeps all columns, 1 halves them and 2 leaves a quarter. The size is worked
// out again from the sensor size, so repeated calls do not add up.
void pruSetColReduction(int n) {
  g_pru.colReduction = reduction_factor(n);
  recompute_size();
}

void pruSetRowReduction(int n) {
  g_pru.rowReduction = reduction_factor(n);
  recompute_size();
}

uint32_t pruGetColReduction(void) { return g_pru.colReduction; }
uint32_t pruGetRowReduction(void) { return g_pru.rowReduction; }
int pruGetNumberOfHalves(void) { return g_pru.numberOfHalves; }
int pruGetNCols(void) { return g_pru.nCols; }
int pruGetNRowsPerHalf(void) { return g_pru.nRowsPerHalf; }
int pruGetNDCS(void) { return g_pru.nDCS; }
int pruSetDCS(int count) { return g_pru.nDCS = count; }
int pruSetMinAmplitude(int amplitude) { return g_pru.minAmplitude = amplitude; }
int pruGetMinAmplitude(void) { return g_pru.minAmplitude; }
int pruRelease(void) { return 0; }

// Stores the pointer without copying, so the image and its samples must stay alive until the frame
// has been fetched and used. Null withdraws a pushed image, and the next pruGetImage then captures
// one itself.
vx_epc_raw_image_t* pruSetImage(vx_epc_raw_image_t* image) {
  g_pru.pushed = image;
  g_pru.framePushed = image ? 1 : 0;
  return image;
}

// Returns the sample count of the current geometry, whatever arrived. The samples lie either in
// the pushed image's own memory or in the capture buffer, where a later capture or padded frame
// overwrites them.
int pruGetImage(uint16_t** samples) {
  uint32_t s = vxtof::pru_frame_samples();
  uint32_t expected = 2 * s;
  uint16_t* out = nullptr;
  if (g_pru.framePushed && g_pru.pushed) {
    vx_epc_raw_image_t* img = g_pru.pushed;
    uint32_t bytes = img->frame_info.frame_size;
    uint32_t have = img->data ? bytes / 2 : 0;
    if (bytes != expected) VX_ERR(" wrong frame size: expect %d, get %d\n", expected, bytes);
    // A frame that is too long is used in place, and the samples beyond s are ignored.
    if (have >= s) {
      out = img->data;
    } else {
      // Never read past the pushed samples: the missing ones are zeros.
      zero_capture(s);
      out = g_pru.capture.data();
      if (have) std::memcpy(out, img->data, have * sizeof(uint16_t));
    }
    // A pushed frame is handed out once. Clearing all three marks makes the next call capture a
    // frame unless a new image is pushed.
    img->data = nullptr;
    g_pru.pushed = nullptr;
    g_pru.framePushed = 0;
  } else {
    capture_frame(s, expected);
    out = g_pru.capture.data();
  }
  if (samples) *samples = out;
  return static_cast<int>(s);
}

// rows counts the rows of both halves together. The number of halves is copied here, so a later
// change of the geometry does not disturb a running iteration.
void iteratorDefaultInit(uint32_t total, uint32_t cols, uint32_t rows) {
  DefaultCursor& c = g_pru.def;
  c = DefaultCursor{};
  c.total = total;
  c.cols = cols;
  c.rows = static_cast<uint8_t>(rows);
  c.halves = g_pru.numberOfHalves;
  c.line = static_cast<uint32_t>(c.halves) * cols;
}

int iteratorDefaultHasNext(void) { return g_pru.def.n < g_pru.def.total; }

// Raw lines run from the middle of the image outwards. With 320 columns and 240 rows, sample 0 is
// column 0 of row 119, sample 320 is column 0 of row 120, and sample 640 is back on the upper side
// in row 118. Call it only while iteratorDefaultHasNext holds, as it does not check the end
// itself.
void iteratorDefaultNext(vx_epc_pixel_pos_t* pos) {
  DefaultCursor& c = g_pru.def;
  uint32_t col;
  uint8_t row;
  if (c.halves == 2) {
    uint8_t half = static_cast<uint8_t>(c.rows >> 1);
    if (c.x < c.cols) {
      col = c.x;
      row = static_cast<uint8_t>(half - 1 - c.y);
    } else {
      col = c.x - c.cols;
      row = static_cast<uint8_t>(half + c.y);
    }
  } else {
    col = c.x;
    // With a single half the last row comes first: of 60 rows, the order is 59 down to 0.
    row = static_cast<uint8_t>(c.rows - 1 - c.y);
  }
  pos->col = static_cast<uint16_t>(col);
  pos->row = row;
  pos->sortedIndex = col + row * c.cols;
  pos->rawIndex = c.n;
  if (c.x + 1 == c.line) {
    c.x = 0;
    ++c.y;
  } else {
    ++c.x;
  }
  ++c.n;
}

// total and rows describe the raw data, in which two lines belong to one image line, so the image
// has half as many rows as are passed here.
void iteratorMGXInit(uint32_t total, uint32_t cols, uint32_t rows) {
  MgxCursor& c = g_pru.mgx;
  c = MgxCursor{};
  c.total = total;
  c.cols = cols;
  c.rows = static_cast<uint8_t>(rows);
  c.halves = g_pru.numberOfHalves;
  c.line = static_cast<uint32_t>(c.halves) * cols;
}

int iteratorMGXHasNext(void) { return g_pru.mgx.r < g_pru.mgx.total; }

// With 320 columns and 240 raw rows the image has 120 rows. Pixel 0 lies in row 59 and pixel 320
// in row 60. After raw sample 639 the index jumps by 641 to 1280, where row 58 begins, while seq
// simply goes on to 640.
void iteratorMGXNext(vx_epc_pixel_pos_t* pos) {
  MgxCursor& c = g_pru.mgx;
  uint32_t col;
  uint8_t row;
  uint8_t top = 1;
  if (c.halves == 2) {
    uint8_t quarter = static_cast<uint8_t>(c.rows >> 2);
    if (c.x < c.cols) {
      col = c.x;
      row = static_cast<uint8_t>(quarter - 1 - c.m);
    } else {
      col = c.x - c.cols;
      row = static_cast<uint8_t>(quarter + c.m);
      top = 0;
    }
  } else {
    col = c.x;
    // A single half of 60 raw rows gives 30 image rows, starting at row 29, and topHalf stays 1.
    row = static_cast<uint8_t>((c.rows >> 1) - 1 - c.m);
  }
  pos->col = static_cast<uint16_t>(col);
  pos->row = row;
  pos->sortedIndex = col + row * c.cols;
  pos->rawIndex = c.r;
  pos->seq = c.k;
  pos->topHalf = top;
  if (c.x + 1 == c.line) {
    c.x = 0;
    ++c.m;
    c.r += c.line + 1;  // the odd raw line holds the pair's second DCS
  } else {
    ++c.x;
    ++c.r;
  }
  ++c.k;
}

// These switches only store a flag and return it. The readOut functions further down change the
// chip's registers and leave the flags alone, so a mode that needs both has to be set in both
// places.
int calculationEnablePiDelay(int on) { return g_pru.piDelay = on; }
int calculationIsPiDelay(void) { return g_pru.piDelay; }
int calculationEnableDualMGX(int on) { return g_pru.dualMGX = on; }
int calculationIsDualMGX(void) { return g_pru.dualMGX; }
int calculationEnablePN(int on) { return g_pru.pn = on; }
int calculationIsPN(void) { return g_pru.pn; }
int calculationEnableHDR(int on) { return g_pru.hdr = on; }
int calculationIsHDR(void) { return g_pru.hdr; }
void calculationEnableLinear(int) {}

void readOutSetROI(uint16_t x0, uint16_t x1, uint8_t y0, uint8_t y1, int addr) {
  g_pru.topLeftX = x0;
  g_pru.bottomRightX = x1;
  g_pru.topLeftY = y0;
  g_pru.bottomRightY = y1;
  // The six registers from 0x96 take each column as two bytes, high byte first, and each row as
  // one: 323 is sent as 0x01 0x43.
  uint8_t b[6] = {static_cast<uint8_t>(x0 >> 8),
                  static_cast<uint8_t>(x0 & 0xFF),
                  static_cast<uint8_t>(x1 >> 8),
                  static_cast<uint8_t>(x1 & 0xFF),
                  y0,
                  y1};
  vxtof::reg_write_block(addr, 0x96, 6, b);
}

// Answers from the stored copy, without asking the chip.
uint16_t readOutGetTopLeftX(void) { return g_pru.topLeftX; }
uint16_t readOutGetBottomRightX(void) { return g_pru.bottomRightX; }
uint8_t readOutGetTopLeftY(void) { return g_pru.topLeftY; }
uint8_t readOutGetBottomRightY(void) { return g_pru.bottomRightY; }

void readOutEnableHorizontalBinning(int on, int addr) {
  // Bits 0 and 4 of 0x94 switch together; the query below tests bit 4 alone.
  vxtof::reg_update(addr, 0x94, 0xEE, on ? 0x11 : 0x00);
}
int readOutIsHorizontalBinning(int addr) { return (vxtof::reg_read(addr, 0x94) >> 4) & 1; }

void readOutEnableVerticalBinning(int on, int addr) {
  vxtof::reg_update(addr, 0x94, 0xDF, on ? 0x20 : 0x00);
}
int readOutIsVerticalBinning(int addr) { return (vxtof::reg_read(addr, 0x94) >> 5) & 1; }

void readOutSetRowReduction(int n, int addr) {
  // The two-bit setting sits in bits 2 and 3, so n = 2 writes 0x08, and higher bits of n are
  // dropped.
  vxtof::reg_update(addr, 0x94, 0xF3, static_cast<uint8_t>((n & 3) << 2));
}

void readOutEnableDualMGX(int on, int addr) {
  vxtof::reg_update(addr, 0x94, 0x7F, on ? 0x80 : 0x00);
  vxtof::reg_update(addr, 0x22, 0xF0, on ? 0x4 : 0x0);
  vxtof::reg_update(addr, 0x25, 0xF0, on ? 0xE : 0x5);
}

// Shares bit 7 of 0x94 and the low halves of 0x22 and 0x25 with readOutEnableDualMGX, so the later
// of the two calls decides them. Switching HDR off leaves 0x4 and 0x1 there, not the 0x0 and 0x5
// that switching dual MGX off writes.
void readOutEnableHDR(int on, int addr) {
  static const uint8_t kOn[4] = {0x0, 0x5, 0xA, 0xF};
  static const uint8_t kOff[4] = {0x4, 0x1, 0xE, 0xB};
  static const int kRegs[4] = {0x22, 0x25, 0x28, 0x2B};
  vxtof::reg_update(addr, 0x94, 0x7F, on ? 0x80 : 0x00);
  for (int i = 0; i < 4; ++i) vxtof::reg_update(addr, kRegs[i], 0xF0, on ? kOn[i] : kOff[i]);
  vxtof::reg_update(addr, 0x92, 0xF7, on ? 0x08 : 0x00);
}

}  // extern "C"
