// Temporal and spatial filters of the EPC depth pipeline: bad-pixel replacement, neighbourhood
// means, running average, background difference and the three Kalman-style smoothers.
#include "epc/filter.h"

#include <vxtof/epc_config.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_pru.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/log.h"
#include "epc/calculation.h"
#include "epc/context.h"

namespace {

using vxtof::BadPixelRecord;
using vxtof::kEpcMaxPixels;
using vxtof::round_u16;

// Capacity of both record arrays; loading stops at this many records, so later lines of a longer
// file are ignored.
constexpr int kMaxRecords = 1024;
constexpr int kTracePixel = 4500;
// Values from here up are codes rather than distances. The averaging filters keep them out of
// their sums, and this value is also what filters write into a pixel they reject.
constexpr uint16_t kInvalid = 65300;

// Row and column steps of the neighbour codes W, NW, N, NE, E, SE, S, SW.
constexpr int kNeighbourRow[8] = {0, -1, -1, -1, 0, 1, 1, 1};
// Read together with kNeighbourRow under the same code: code 1 (NW) is row -1, column -1, which in
// an image 320 wide is an index offset of -321.
constexpr int kNeighbourCol[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

// Everything the filters remember between calls. The bad-pixel list goes from pixels (as loaded,
// sensor coordinates) to pixelsTransformed (image indices), and only the latter is applied to
// frames. The three smoothers share estimate, leastValid and checkCount, so a change of mode
// continues from what the previous mode left there.
struct FilterState {
  // Bad-pixel replacement.
  int32_t correctionEnabled = 0;
  BadPixelRecord pixels[kMaxRecords] = {};
  int pixelCount = 0;
  BadPixelRecord pixelsTransformed[kMaxRecords] = {};
  int transformedCount = 0;
  // Spatial filter.
  int32_t processingMode = 0;
  // Unfiltered copy of the frame that the neighbourhood means read from while they write into the
  // frame itself.
  uint16_t processCopy[kEpcMaxPixels] = {};
  // Running average and difference.
  uint32_t numberOfPictures = 0;
  uint16_t average[kEpcMaxPixels] = {};
  int32_t differenceThreshold = 0;
  bool referenceCaptured = false;
  uint16_t reference[kEpcMaxPixels] = {};
  // Kalman.
  int32_t kalmanMode = 0;
  double K = 0.1, Kmax = 0.1, Kdiff = 0.1, Q = 2.0;
  int32_t threshold0 = 500, threshold1 = 500;
  int32_t numCheck = 0;
  double currentGain = 1.0;
  double estimate[kEpcMaxPixels] = {};
  double previousInput[kEpcMaxPixels] = {};
  double leastValid[kEpcMaxPixels] = {};
  int32_t checkCount[kEpcMaxPixels] = {};
  double P[kEpcMaxPixels] = {};
  int32_t sampleCount[kEpcMaxPixels] = {};
  double sum[kEpcMaxPixels] = {};
  double sumOfSquares[kEpcMaxPixels] = {};
  uint16_t adaptiveState[kEpcMaxPixels] = {};
  double adaptivePrevious[kEpcMaxPixels] = {};
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_flt (vxtof::epc_state<FilterState, vxtof::EpcSlot::filter>())

// A null data pointer is the sign for "nothing to filter"; callers test it before they touch the
// pixels.
struct Image {
  uint16_t* data;
  int cols;
  int rows;
  int pixels;
};

// The distance plane at *samples with the current geometry; no data when there is none.
Image image_of(uint16_t** samples) {
  Image im{};
  if (!samples || !*samples) return im;
  im.cols = pruGetNCols();
  im.rows = pruGetNRowsPerHalf() * pruGetNumberOfHalves();
  if (im.cols <= 0 || im.rows <= 0) return im;
  // Multiplied in 64 bits so that the size test below can't be defeated by an int overflow.
  int64_t n = static_cast<int64_t>(im.cols) * im.rows;
  if (n > kEpcMaxPixels) {
    // Larger than any sensor: filter the leading rows that fit.
    im.rows = kEpcMaxPixels / im.cols;
    n = static_cast<int64_t>(im.cols) * im.rows;
  }
  im.pixels = static_cast<int>(n);
  im.data = *samples;
  return im;
}

// Neighbour code of the text at the record's columns 9-10, or -1 when unknown.
int neighbour_code(const std::string& line) {
  if (line.size() < 9) return -1;
  char a = line[8];
  char b = line.size() > 9 ? line[9] : '\0';
  // A one-letter code must end the text or be followed by white space, so "N" and "N " give 2
  // while "N1" gives -1.
  bool single = b == '\0' || b == ' ' || b == '\t' || b == '\r' || b == '\n';
  if (a == 'N' && b == 'W') return 1;
  if (a == 'N' && b == 'E') return 3;
  if (a == 'S' && b == 'E') return 5;
  if (a == 'S' && b == 'W') return 7;
  if (!single) return -1;
  switch (a) {
    case 'W':
      return 0;
    case 'N':
      return 2;
    case 'E':
      return 4;
    case 'S':
      return 6;
    default:
      return -1;
  }
}

// Parses up to three characters from pos as a decimal number. A short line or text that is not a
// number gives 0, and base 10 makes "045" 45 rather than octal.
int field(const std::string& line, size_t pos) {
  if (line.size() <= pos) return 0;
  std::string text = line.substr(pos, 3);
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

void average_four(const Image& im) {
  const uint16_t* c = g_flt.processCopy;
  for (int r = 0; r < im.rows; ++r) {
    for (int col = 0; col < im.cols; ++col) {
      const int i = r * im.cols + col;
      // A pixel that holds a code keeps it; neighbours never fill it in.
      if (c[i] >= kInvalid) continue;
      uint32_t sum = 0;
      int n = 0;
      auto take = [&](int rr, int cc) {
        if (rr < 0 || rr >= im.rows || cc < 0 || cc >= im.cols) return;
        uint16_t v = c[rr * im.cols + cc];
        if (v < kInvalid) {
          sum += v;
          ++n;
        }
      };
      take(r, col);
      take(r - 1, col);
      take(r + 1, col);
      take(r, col - 1);
      take(r, col + 1);
      // The count includes the pixel itself, so at least two valid neighbours are needed. A corner
      // has exactly two, and both must be valid. The mean is truncated: 1000, 1001 and 1001 give
      // 1000.
      im.data[i] = n > 2 ? static_cast<uint16_t>(sum / n) : kInvalid;
    }
  }
}

void average_eight(const Image& im) {
  const uint16_t* c = g_flt.processCopy;
  for (int r = 0; r < im.rows; ++r) {
    for (int col = 0; col < im.cols; ++col) {
      const int i = r * im.cols + col;
      if (c[i] >= kInvalid) continue;
      uint32_t sum = 0;
      int n = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          int rr = r + dr, cc = col + dc;
          if (rr < 0 || rr >= im.rows || cc < 0 || cc >= im.cols) continue;
          uint16_t v = c[rr * im.cols + cc];
          if (v < kInvalid) {
            sum += v;
            ++n;
          }
        }
      }
      // At least six of the nine values, the centre included, must be valid. On an edge only six
      // exist, so all must be valid; a corner has four and therefore becomes kInvalid.
      im.data[i] = n > 5 ? static_cast<uint16_t>(sum / n) : kInvalid;
    }
  }
}

bool valid_pixel(int i) { return i >= 0 && i < kEpcMaxPixels; }

}  // namespace

namespace vxtof {

int filter_loaded_count() { return g_flt.pixelCount; }

// The pointer refers to the live table, so the next transform or reset changes what it shows.
const BadPixelRecord* filter_transformed(int i) {
  return i >= 0 && i < g_flt.transformedCount ? &g_flt.pixelsTransformed[i] : nullptr;
}

// Restores the initial values of FilterState by hand, so a new field or a changed default has to
// be added here too. processCopy is left out because imageProcess overwrites it before each use.
void filter_reset() {
  FilterState& f = g_flt;
  f.correctionEnabled = 0;
  std::memset(f.pixels, 0, sizeof(f.pixels));
  f.pixelCount = 0;
  std::memset(f.pixelsTransformed, 0, sizeof(f.pixelsTransformed));
  f.transformedCount = 0;
  f.processingMode = 0;
  f.numberOfPictures = 0;
  std::memset(f.average, 0, sizeof(f.average));
  f.differenceThreshold = 0;
  f.referenceCaptured = false;
  std::memset(f.reference, 0, sizeof(f.reference));
  f.kalmanMode = 0;
  f.K = f.Kmax = f.Kdiff = 0.1;
  f.Q = 2.0;
  f.threshold0 = f.threshold1 = 500;
  f.numCheck = 0;
  f.currentGain = 1.0;
  for (int i = 0; i < kEpcMaxPixels; ++i) {
    f.estimate[i] = f.previousInput[i] = f.leastValid[i] = f.P[i] = 0;
    f.sum[i] = f.sumOfSquares[i] = f.adaptivePrevious[i] = 0;
    f.checkCount[i] = f.sampleCount[i] = 0;
    f.adaptiveState[i] = 0;
  }
}

}  // namespace vxtof

extern "C" {

// --- bad-pixel replacement ----------------------------------------------------------------------

int imageCorrectionLoad(const char* path) {
  // Cleared before the path is checked, so a missing file leaves an empty list. The return value
  // is 0 in every case; filter_loaded_count tells how many records were read. The transformed list
  // stays as it was until imageCorrectionTransform runs.
  g_flt.pixelCount = 0;
  if (!path) return 0;
  std::ifstream in(path);
  if (!in) return 0;
  // Whole lines, whatever their length: a long line is one record, not several.
  std::string line;
  while (g_flt.pixelCount < kMaxRecords && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    BadPixelRecord& rec = g_flt.pixels[g_flt.pixelCount++];
    // Fixed columns: in "120 045 NW" the column is at offset 0, the row at offset 4 and the
    // neighbour at offset 8, giving 120, 45 and code 1.
    rec.col = static_cast<uint16_t>(field(line, 0) & 0xFFFF);
    rec.row = static_cast<uint8_t>(field(line, 4));
    rec.index = 0;
    int code = neighbour_code(line);
    if (code >= 0) rec.neighbour = static_cast<uint8_t>(code);
    if (code == 0) VX_DBG("strN == W\n");
    if (code == 4) VX_DBG("strN == E\n");
  }
  return 0;
}

int imageCorrectionEnable(int on) { return g_flt.correctionEnabled = on; }

// Maps the loaded sensor coordinates to indices in the current image and returns how many records
// are usable. Must run after a load and again after a change of window, reduction or mode, since
// the indices depend on all of them.
int imageCorrectionTransform(void) {
  const int x0 = readOutGetTopLeftX(), x1 = readOutGetBottomRightX(), y0 = readOutGetTopLeftY();
  const int row_div = calculationIsDualMGX() ? 2 : static_cast<int>(pruGetRowReduction());
  const int col_div = static_cast<int>(pruGetColReduction());
  const int w = pruGetNCols();
  const int rows = pruGetNRowsPerHalf() * pruGetNumberOfHalves();
  g_flt.transformedCount = 0;
  for (int i = 0; i < g_flt.pixelCount; ++i) {
    BadPixelRecord& rec = g_flt.pixels[i];
    const int x = rec.col, y = rec.row;
    const int code = rec.neighbour;
    // The window is symmetric in y: with y0 = 6, rows 6 to 245 are kept. Records outside it are
    // dropped without a warning.
    if (x < x0 || x > x1 || y < y0 || y > 251 - y0) continue;
    bool refused = (x == x0 && (code == 0 || code == 1 || code == 7)) ||
                   (x == x1 && (code == 3 || code == 4 || code == 5)) ||
                   (y == y0 && code != 0 && code != 4);
    // The neighbour must also exist in the image itself (bottom row, last column, reductions).
    const int r = row_div > 0 ? (y - y0) / row_div : 0;
    const int c = col_div > 0 ? (x - x0) / col_div : 0;
    // Guards the step tables, which have eight entries. A record with a higher code passes through
    // here and is skipped with a warning in imageCorrect.
    if (!refused && code < 8) {
      const int nr = r + kNeighbourRow[code], nc = c + kNeighbourCol[code];
      refused = r >= rows || c >= w || nr < 0 || nr >= rows || nc < 0 || nc >= w;
    }
    if (refused) {
      VX_WRN("pixel %i,%i can not be corrected\n", x, y);
      continue;
    }
    // With x0 = 4, y0 = 6, no reduction and w = 320, the sensor pixel 10,8 becomes row 2, column 6
    // and index 646.
    rec.index = w * r + c;
    if (g_flt.transformedCount < kMaxRecords)
      g_flt.pixelsTransformed[g_flt.transformedCount++] = rec;
  }
  return g_flt.transformedCount;
}

void imageCorrect(uint16_t** samples) {
  if (!g_flt.correctionEnabled) return;
  Image im = image_of(samples);
  if (!im.data) return;
  for (int i = 0; i < g_flt.transformedCount; ++i) {
    const BadPixelRecord& rec = g_flt.pixelsTransformed[i];
    if (rec.neighbour > 7) {
      VX_WRN("unknown neighbour, check image_correction.txt\n");
      continue;
    }
    const int64_t p = rec.index;
    const int64_t q = p + static_cast<int64_t>(kNeighbourRow[rec.neighbour]) * im.cols +
                      kNeighbourCol[rec.neighbour];
    // The geometry may have changed since the transform: stay inside this image.
    if (p < 0 || p >= im.pixels || q < 0 || q >= im.pixels) continue;
    // Works in place and in list order, so a neighbour that was itself replaced by an earlier
    // record passes on its replaced value.
    im.data[p] = im.data[q];
  }
}

// --- spatial, average, difference ---------------------------------------------------------------

int imageSetProcessing(int mode) {
  if (mode < 0) mode = 0;
  if (mode > 3) mode = 3;
  return g_flt.processingMode = mode;
}

void imageProcess(uint16_t** samples) {
  if (g_flt.processingMode != 1 && g_flt.processingMode != 2) return;
  Image im = image_of(samples);
  if (!im.data) return;
  std::memcpy(g_flt.processCopy, im.data, static_cast<size_t>(im.pixels) * sizeof(uint16_t));
  if (g_flt.processingMode == 1) {
    average_four(im);
  } else {
    average_eight(im);
  }
}

// 0 is stored as 1, which turns the average off, since imageAverage needs at least 2.
uint32_t imageSetNumberOfPicture(uint32_t n) { return g_flt.numberOfPictures = n == 0 ? 1 : n; }

void imageAverage(uint16_t** samples) {
  const uint64_t n = g_flt.numberOfPictures;
  if (n < 2) return;
  Image im = image_of(samples);
  if (!im.data) return;
  for (int i = 0; i < im.pixels; ++i) {
    uint64_t a = g_flt.average[i];
    uint64_t v = im.data[i];
    // A stored code means there is no usable history, so the average restarts from the current
    // value.
    if (a > 65299) a = v;
    if (v <= 65299) {
      // The new value weighs 1/n and the history the rest: n = 4, history 1000 and input 1100 give
      // (1100 + 3000) / 4 = 1025.
      v = (v + (n - 1) * a) / n;
      im.data[i] = static_cast<uint16_t>(v);
    }
    // Runs for codes as well: a code stays in the image and is stored here, which restarts the
    // average on the next frame.
    g_flt.average[i] = static_cast<uint16_t>(v);
  }
}

void imageDifferenceInit(void) { g_flt.referenceCaptured = false; }

int imageDifferenceSetThreshold(int threshold) {
  g_flt.differenceThreshold = threshold;
  // The next frame that passes through imageDifference becomes the new reference.
  g_flt.referenceCaptured = false;
  return threshold;
}

int imageDifference(uint16_t** samples) {
  const int t = g_flt.differenceThreshold;
  if (t == 0) return 0;
  Image im = image_of(samples);
  if (!im.data) return 0;
  // The first frame after an init or a new threshold is only stored as the reference and leaves
  // unchanged.
  if (!g_flt.referenceCaptured) {
    std::memcpy(g_flt.reference, im.data, static_cast<size_t>(im.pixels) * sizeof(uint16_t));
    g_flt.referenceCaptured = true;
    return 0;
  }
  for (int i = 0; i < im.pixels; ++i) {
    const int v = im.data[i], r = g_flt.reference[i];
    if (v > 65299 || r > 65299) continue;  // a code is never "unchanged"
    // Blanks what is close to the reference. With a threshold of 50 and a reference of 1000, 1030
    // becomes 65300 while 1050 is kept.
    if (std::abs(v - r) < t) im.data[i] = kInvalid;
  }
  return 0;
}

// --- Kalman ---------------------------------------------------------------------------------

void calculationEnableKalman(int mode) {
  g_flt.kalmanMode = mode;
  // A count of 0 makes mode 2 clear its variance sums on the next sample. Estimates and P survive
  // the switch.
  std::memset(g_flt.sampleCount, 0, sizeof(g_flt.sampleCount));
}

void calculationInitKalman(void) {
  for (double& p : g_flt.P) p = 1.0;
}

// K is the fixed gain of mode 1 and Kmax the upper limit of the gain in mode 3, so one call sets
// both.
void calculationSetKalmanK(double k) { g_flt.K = g_flt.Kmax = k; }
void calculationSetKalmanKdiff(double k) { g_flt.Kdiff = k; }
void calculationSetKalmanQ(double q) { g_flt.Q = q; }

// threshold1 serves the simple filter (modes 1 and 3), threshold0 the early samples of mode 2.
// Each value of which other than 1 selects threshold0.
int calculationSetKalmanThreshold(int which, int value) {
  if (which == 1) {
    g_flt.threshold1 = value;
  } else {
    g_flt.threshold0 = value;
  }
  return value;
}

int calculationSetKalmanNumCheck(int n) { return g_flt.numCheck = n; }

double calculationSimpleKalmanFilter(double x, int i, double k) {
  if (!valid_pixel(i)) return x;
  FilterState& f = g_flt;
  // Counts consecutive samples that lie within threshold1 of the one before; a larger step starts
  // again at 0.
  int c = f.threshold1 > std::fabs(x - f.previousInput[i]) ? f.checkCount[i] + 1 : 0;
  f.previousInput[i] = x;
  f.checkCount[i] = c;
  // Moves the estimate by the fraction k towards the input: estimate 1000, input 1200 and k = 0.1
  // give 1020.
  f.estimate[i] = (1 - k) * f.estimate[i] + k * x;
  // Once the input has been steady for numCheck samples, it is compared with the last steady
  // value. If it has moved by more than threshold1, the estimate jumps to it instead of creeping
  // there. With numCheck 0 this happens on every sample.
  if (c >= f.numCheck) {
    f.checkCount[i] = f.numCheck;
    if (std::fabs(x - f.leastValid[i]) > f.threshold1) f.estimate[i] = x;
    f.leastValid[i] = x;
  }
  if (i == kTracePixel) {
    print(1, 2, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d  leastValid: %2.4f \n",
          f.numCheck, c, f.leastValid[i]);
  }
  return f.estimate[i];
}

double calculationKalmanFilter(int z, int i, double q, double r) {
  if (!valid_pixel(i)) return z;
  FilterState& f = g_flt;
  const double e = f.estimate[i];
  const double g = q + f.P[i];
  // With r = 0, as for the first samples, and a positive g the gain is 1 and the input is taken
  // over. With g = 2 and r = 8 it is 0.2, and P becomes 1.6.
  const double gain = g / (g + r);
  const double p_next = g * (1 - gain);
  const double w = e + gain * (z - e);
  // Until more than ten samples have been counted the fixed threshold0 applies; afterwards it is
  // six standard deviations of the measured noise, about 17 for r = 8.
  const double threshold = f.sampleCount[i] > 10 ? 6 * std::sqrt(r) : f.threshold0;
  const bool trace = i == kTracePixel;
  if (trace) {
    print(1, 2, "print test 4500 NumCheck: %d gThresholdCheck[4500]: %d \n", f.numCheck,
          f.checkCount[i]);
  }
  const double jump = std::fabs(z - e);
  double result;
  if (f.numCheck == 0) {
    if (threshold > jump) {
      result = w;
      f.leastValid[i] = w;
      if (trace) print(1, 2, "threshold = %2.4f \n", threshold);
    } else {
      result = z;
      f.leastValid[i] = z;
      f.checkCount[i] = 0;
      // The caller adds 1 after this call, so the count becomes 0 and the variance sums are
      // cleared on the next sample.
      f.sampleCount[i] = -1;
      if (trace) print(1, 2, "reset Kalman 2  \n");
    }
  } else if (threshold > jump) {
    // Every numCheck-th sample of an unbroken run within the threshold is also compared with
    // leastValid. This catches a slow drift that no single step reveals; if it is too large, the
    // filter restarts from the input.
    if (f.checkCount[i] + 1 == f.numCheck) {
      f.checkCount[i] = 0;
      if (threshold > std::fabs(f.leastValid[i] - z)) {
        result = w;
        f.leastValid[i] = w;
      } else {
        result = z;
        f.leastValid[i] = z;
        f.sampleCount[i] = -1;
      }
    } else {
      f.checkCount[i] += 1;
      result = w;
    }
  } else {
    f.checkCount[i] = 0;
    result = w;
  }
  f.P[i] = p_next;
  f.estimate[i] = result;
  return result;
}

void calculationFalmanFiltering(uint16_t** samples) {
  FilterState& f = g_flt;
  if (f.kalmanMode < 1 || f.kalmanMode > 3) return;
  Image im = image_of(samples);
  if (!im.data) return;
  for (int i = 0; i < im.pixels; ++i) {
    const int v = im.data[i];
    // Larger values, codes among them, pass through unfiltered and leave the pixel's filter state
    // untouched.
    if (v > 29999) continue;
    if (f.kalmanMode == 1) {
      f.currentGain = f.K;
      im.data[i] = round_u16(calculationSimpleKalmanFilter(v, i, f.K));
    } else if (f.kalmanMode == 2) {
      const int n = f.sampleCount[i];
      double r = 0;
      if (n == 0) {
        f.sum[i] = f.sumOfSquares[i] = 0;
      } else {
        f.sum[i] += v;
        f.sumOfSquares[i] += static_cast<double>(v) * v;
        // Sample variance of the n values summed since the last restart, used as measurement
        // noise: 1000 and 1004 give (2008016 - 2008008) / 1 = 8. One value alone has no variance,
        // so r stays 0.
        if (n > 1) r = (f.sumOfSquares[i] - f.sum[i] * f.sum[i] / n) / (n - 1);
      }
      im.data[i] = round_u16(calculationKalmanFilter(v, i, f.Q, r));
      f.sampleCount[i] += 1;
    } else {
      // On a pixel's first pass the gain of 1 makes the estimate equal to the input.
      double gain = 1.0;
      if (f.adaptiveState[i] == 2) {
        const double d = f.adaptivePrevious[i] - v;
        // The larger the change, the smaller the gain: with Kdiff = 0.1 a change of 4 gives 0.025.
        // No change gives Kmax, which also avoids a division by zero.
        gain = d != 0 ? f.Kdiff / std::fabs(d) : f.Kmax;
        f.adaptivePrevious[i] = v;
        if (gain > f.Kmax) gain = f.Kmax;
      }
      f.currentGain = gain;
      im.data[i] = round_u16(calculationSimpleKalmanFilter(v, i, gain));
      f.adaptiveState[i] = 2;
      if (i == kTracePixel) print(1, 2, "set gK 4500: %2.4f \n", f.currentGain);
    }
  }
}

}  // extern "C"
