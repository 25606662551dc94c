// The flat facade of the EPC sensor model: forwards to the module functions and combines them
// where chip registers, raw image geometry and pipeline must change together.
#include "epc/api.h"

#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_flim.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "epc/context.h"

namespace {

// Turns single requests into matching changes of chip readout, raw image geometry and pipeline.
// Entries that alter the readout pass the new setting to each of these and then re-derive the
// state that depended on the old image, so that later frames are not compared with a stale
// reference. The DCS count is the one value kept here, per camera context. The tuning entries near
// the end store a parameter and then save the parameter set, while many of the others forward
// directly.
struct ApiState {
  // Starts as pi delay without dual MGX. apiLoadConfig reads it back when it returns to mode 1, so
  // it must hold the count even while the pipeline runs with another one.
  int32_t dcsCount = 4;
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_api (vxtof::epc_state<ApiState, vxtof::EpcSlot::api>())

// DCS images per frame: 4 with pi delay, halved again by dual MGX.
int dcs_for(bool pi_delay, bool dual_mgx) {
  // Pi delay alone gives 4, pi delay with dual MGX 2, neither of them 2, and dual MGX alone 1.
  if (pi_delay) return dual_mgx ? 2 : 4;
  return dual_mgx ? 1 : 2;
}

// After any change of the readout geometry the bad-pixel records and the difference reference
// no longer match the image.
void rederive_geometry_state() {
  imageCorrectionTransform();
  imageDifferenceInit();
}

}  // namespace

namespace vxtof {

int api_dcs_count() { return g_api.dcsCount; }
void api_reset() { g_api = ApiState{}; }

}  // namespace vxtof

extern "C" {

// Both ends are inclusive; starts must be even and ends odd, which makes width and height even.
// Every check comes before the first change, so a rejected region returns -1 with the former one
// still in place. The start-up call with 4, 323, 6, 125 gives 320 x 120.
int apiSetROI(int x0, int x1, int y0, int y1, int addr) {
  if (x0 < 0 || x0 > x1 || (x0 & 1) || x1 < 5 || x1 > 327 || !(x1 & 1)) {
    VX_ERR("bad x coordinates\n");
    return -1;
  }
  if (y0 < 0 || y0 > y1 || (y0 & 1) || y1 < 1 || y1 > 125 || !(y1 & 1)) {
    VX_ERR("bad y coordinates\n");
    return -1;
  }
  // The smallest region grows with the reduction factors: a column factor of 2 asks for 12 columns
  // instead of 6.
  const int min_cols = 6 * static_cast<int>(pruGetColReduction());
  const int min_rows = 2 * static_cast<int>(pruGetRowReduction());
  if (x1 - x0 + 1 < min_cols || y1 - y0 + 1 < min_rows) {
    VX_ERR("size too small: min size = %i x %i\n", min_cols, min_rows);
    return -1;
  }
  // The narrowing casts lose nothing, because the checks above limit x to 327 and y to 125.
  readOutSetROI(static_cast<uint16_t>(x0), static_cast<uint16_t>(x1), static_cast<uint8_t>(y0),
                static_cast<uint8_t>(y1), addr);
  pruSetSize(static_cast<uint32_t>(x1 - x0 + 1), static_cast<uint32_t>(y1 - y0 + 1));
  rederive_geometry_state();
  return 0;
}

// An index outside the frequency table is refused before anything changes. The calibration update
// comes last because it has to follow the switch to the new frequency.
int apiSetModulationFrequency(int index, int addr) {
  if (index < 0 || index >= configGetModFreqCount()) return -1;
  configSetModulationFrequency(index, addr);
  imageDifferenceInit();
  calibrationUpdateFrequency();
  return 0;
}

const int16_t* apiGetModulationFrequencies(void) { return configGetModulationFrequencies(); }

int apiEnableABS(int on, int addr) {
  configEnableABS(on, addr);
  imageDifferenceInit();
  return on;
}

// The hysteresis has its own copy of this threshold, so both must be set together. Its width is
// kept and the pixel states are cleared: amplitude 30 with width 20 gives an upper threshold of 30
// and a lower one of 10.
int apiSetMinAmplitude(int amplitude) {
  pruSetMinAmplitude(amplitude);
  hysteresisUpdateThresholds(amplitude);
  return amplitude;
}

int apiGetMinAmplitude(void) { return pruGetMinAmplitude(); }

// Takes the minimum amplitude in force as the upper threshold, so at start-up the amplitude is set
// before the width.
int apiSetHysteresis(int width) { return hysteresisSetThresholds(pruGetMinAmplitude(), width); }

// Combines the new flag with the current dual MGX setting. The count and the pipeline flag have to
// change together: the flag selects the computation variant, which divides the raw block by its
// own number of DCS images to find the planes.
int apiEnablePiDelay(int on, int addr) {
  const int flag = on ? 1 : 0;
  g_api.dcsCount = dcs_for(flag, calculationIsDualMGX() != 0);
  configSetDCS(g_api.dcsCount, addr);
  pruSetDCS(g_api.dcsCount);
  calculationEnablePiDelay(flag);
  imageDifferenceInit();
  return flag;
}

int apiEnableDualMGX(int on, int addr) {
  const int flag = on ? 1 : 0;
  g_api.dcsCount = dcs_for(calculationIsPiDelay() != 0, flag);
  readOutEnableDualMGX(flag, addr);
  // The 3D integration time goes back through its setter with its value unchanged, after the
  // readout has switched.
  configSetIntegrationTime3D(configGetIntegrationTime3D());
  calculationEnableDualMGX(flag);
  configSetDCS(g_api.dcsCount, addr);
  pruSetDCS(g_api.dcsCount);
  rederive_geometry_state();
  return flag;
}

// The two steps of rederive_geometry_state run apart here, with the HDR integration times set in
// between, so that the difference reference is restarted last.
int apiEnableHDR(int on, int addr) {
  const int flag = on ? 1 : 0;
  readOutEnableHDR(flag, addr);
  calculationEnableHDR(flag);
  imageCorrectionTransform();
  configSetIntegrationTimesHDR();
  imageDifferenceInit();
  return flag;
}

// The readout and the pipeline's column reduction must agree, as the column count sets the length
// of a raw line in the decode. It also raises or lowers the minimum width that apiSetROI accepts.
int apiEnableHorizontalBinning(int on, int addr) {
  const int flag = on ? 1 : 0;
  readOutEnableHorizontalBinning(flag, addr);
  pruSetColReduction(flag);
  rederive_geometry_state();
  return flag;
}

int apiEnableVerticalBinning(int on, int addr) {
  const int flag = on ? 1 : 0;
  if (flag) {
    // Binning needs at least the first row reduction step.
    if (pruGetRowReduction() < 4) {
      // A reduction of 4 or more already satisfies binning and is left as it is.
      readOutSetRowReduction(1, addr);
      pruSetRowReduction(1);
      rederive_geometry_state();
    }
  } else {
    // Switching binning off also drops any row reduction set through apiSetRowReduction; a caller
    // who still wants one must set it again afterwards.
    readOutSetRowReduction(0, addr);
    pruSetRowReduction(0);
    rederive_geometry_state();
  }
  readOutEnableVerticalBinning(flag, addr);
  rederive_geometry_state();
  return flag;
}

// Out-of-range steps are clamped, not refused, and the step in force is returned: 5 becomes 3 and
// -1 becomes 0.
int apiSetRowReduction(int n, int addr) {
  if (n < 0) n = 0;
  if (n > 3) n = 3;
  readOutSetRowReduction(n, addr);
  pruSetRowReduction(n);
  rederive_geometry_state();
  return n;
}

// Any positive mode selects the PN model and anything else the sine model; chip and calculator
// must use the same one.
int apiSelectMode(int mode, int addr) {
  const int m = mode > 0 ? 1 : 0;
  configSetMode(m, addr);
  calculationEnablePN(m);
  imageDifferenceInit();
  return m;
}

int apiLoadConfig(int mode, int addr) {
  if (mode == 1) {
    pruSetDCS(g_api.dcsCount);
    configLoad(1, addr);
  } else {
    // One image per frame in this configuration. The stored count is deliberately not touched, so
    // that mode 1 can restore it.
    pruSetDCS(1);
    configLoad(0, addr);
  }
  return mode;
}

int apiReadRegister(int reg, int count, uint8_t* buffer, int addr) {
  return i2c(addr, 'r', reg, count, &buffer) == 0 ? count : -1;
}

int apiWriteRegister(int reg, int count, uint8_t* buffer, int addr) {
  i2c(addr, 'w', reg, count, &buffer);
  return count;
}

int apiSetIntegrationTime2D(int us, int) { return configSetIntegrationTime2D(us); }
int apiSetIntegrationTime3D(int us, int) { return configSetIntegrationTime3D(us); }
int apiSetIntegrationTime3DHDR(int us, int) { return configSetIntegrationTime3DHDR(us); }
int apiGetImagingTime(void) { return configGetImagingTime(); }
int apiSetEnableImaging(int on) { return setEnableImaging(on); }

int apiEnableAddArgThreshold(int on) { return configEnableAddArg(on); }
int apiSetAddArgThreshold(int threshold) { return configSetDcsAdd_threshold(threshold); }
int apiSetAddArgMin(int threshold) { return configSetAddArgMin(threshold); }
int apiSetAddArgMax(int threshold) { return configSetAddArgMax(threshold); }

int apiSetOffset(int offset_cm, int) { return calibrationSetOffset(offset_cm); }
int apiGetOffset(void) { return calibrationGetOffset(); }
int apiEnableDefaultOffset(int on) { return calibrationEnableDefaultOffset(on); }

int apiGetTemperature(int addr, int16_t* dest) { return temperatureGetTemperatures(addr, dest); }

// Ten times the temperature, cut toward zero and returned as the bits of a signed 16-bit number:
// 36.57 gives 365, and -5.25 gives -52, which reads as 65484 until cast back to int16_t.
uint16_t apiGetAveragedTemperature(int addr) {
  double t = temperatureGetAveragedChipTemperature(addr) * 10;
  // Written as a negated range test so that NaN also ends here; converting such a value to int32_t
  // would be undefined.
  if (!(t > -2147483648.0 && t < 2147483648.0)) return 0;
  return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int32_t>(t)));
}

int apiGetChipInfo(int addr, uint16_t* info) { return chipInfoGetInfo(addr, info); }
int apiGetIcVersion(void) { return configGetIcVersion(); }
int apiGetPartVersion(void) { return configGetPartVersion(); }
int apiGetVersion(void) { return getVersion(); }
// Length codes are clamped to 1..7 and choices to 0..4, and the polynomial written to the chip is
// returned.
int apiSelectPolynomial(int length_code, int choice, int addr) {
  return pnSelectPolynomial(length_code, choice, addr);
}

int apiEnableImageCorrection(int on) { return imageCorrectionEnable(on); }
uint32_t apiSetImageAveraging(uint32_t frames) { return imageSetNumberOfPicture(frames); }
int apiSetImageProcessing(int mode) { return imageSetProcessing(mode); }
int apiSetImageDifferenceThreshold(int threshold) { return imageDifferenceSetThreshold(threshold); }

int apiEnableKalman(int mode) {
  calculationEnableKalman(mode);
  return 0;
}
int apiSetKalmanKdiff(double k) {
  calculationSetKalmanKdiff(k);
  return 0;
}
int apiSetKalmanK(double k) {
  calculationSetKalmanK(k);
  return 0;
}
int apiSetKalmanQ(double q) {
  calculationSetKalmanQ(q);
  return 0;
}
int apiSetKalmanNumCheck(int n) {
  calculationSetKalmanNumCheck(n);
  return 0;
}
int apiSetKalmanThreshold(int threshold) {
  calculationSetKalmanThreshold(1, threshold);
  return 0;
}
int apiSetKalmanThreshold2(int threshold) {
  calculationSetKalmanThreshold(2, threshold);
  return 0;
}

int apiEnableSaturation(int on) { return saturationEnable(on); }
int apiEnableAdcOverflow(int on) { return adcOverflowEnable(on); }

// Grayscale and DCS readouts share one output buffer of the camera's context, so the samples of
// one call last only until the next.
int apiGetBWSorted(uint16_t** samples) { return calculationBWSorted(samples); }
int apiGetDCSSorted(uint16_t** samples) { return calculationDCSSorted(samples); }
// Runs the whole stage order: calculator, image filters, corrections and offset.
int apiGetDistanceSorted(uint16_t** samples) { return calculationDistanceSorted(samples); }
// Runs the calculator alone, without hysteresis or the later stages. It writes to the same output
// image as the distance calls, so copy an earlier result first.
int apiGetAmplitudeSorted(uint16_t** samples) { return calculationAmplitudeSorted(samples); }
// The amplitude plane follows the distance plane in the same buffer, so the count covers both.
int apiGetDistanceAndAmplitudeSorted(uint16_t** samples) {
  return calculationDistanceAndAmplitudeSorted(samples);
}

int apiCorrectGrayscaleOffset(int on) {
  setCorrectGrayscaleOffset(on);
  return 0;
}
int apiCorrectGrayscaleGain(int on) {
  setCorrectGrayscaleGain(on);
  return 0;
}
// 0 switches the correction off; 1 and 2 choose between the two DRNU methods of the distance
// frame.
int apiCorrectDRNU(int mode) {
  calculationSetEnableDRNU(mode);
  return 0;
}
// The separate temperature stage is skipped while DRNU mode 1 or 2 is active.
int apiCorrectTemperature(int on) {
  calculationSetEnableTemperature(on);
  return 0;
}
// Switching this on moves sine frames in default order from the direct loop to the slower pixel
// iterator. The PN variants do not apply it.
int apiCorrectAmbientLight(int on) {
  calculationSetEnableAmbientLight(on);
  return 0;
}
int apiIsEnabledDRNUCorrection(void) { return configIsEnabledDRNUCorrection(); }
int apiIsEnabledGrayscaleCorrection(void) { return configIsEnabledGrayscaleCorrection(); }
int apiIsEnabledTemperatureCorrection(void) { return configIsEnabledTemperatureCorrection(); }
int apiIsEnabledAmbientLightCorrection(void) { return configIsEnabledAmbientLightCorrection(); }

// The unscaled base is what gets stored; the factor in use is divided by the root of the 3D
// integration time, so base 250 at a time of 400 gives 12.5.
double apiSetAmbientLightFactor(double base) {
  calculationSetAmbientLightFactorOrg(base);
  configSaveParameters();
  return calculationSetAmbientLightFactor(base / std::sqrt(configGetIntegrationTime3D()));
}

// Takes the full speed but stores half, since light covers the distance twice: 299792458 becomes
// 149896229, the start-up value.
int apiSetSpeedOfLight(double metres_per_second) {
  VX_DBG("apiSetSpeedOflight: %2.2f\n", metres_per_second);
  calibrateSetSpeedOfLightDiv2(metres_per_second / 2);
  configSaveParameters();
  return 0;
}

double apiGetSpeedOfLightDev2(void) { return calibrateGetSpeedOfLightDiv2(); }

// Stored in milliseconds: 5 seconds become 5000.
int apiSetDRNUDelay(int seconds) {
  calibrateSetDRNUCalibrateDelay(seconds * 1000);
  configSaveParameters();
  return 0;
}

int apiSetDRNUDiffTemp(double degrees) {
  // Stored in tenths of a degree and cut toward zero: 0.75 becomes 7.
  calibrateSetDRNUDiffTemp(static_cast<int>(std::trunc(degrees * 10)));
  configSaveParameters();
  return 0;
}

int apiSetDRNUAverage(int frames) {
  calibrateSetDRNUAverage(frames);
  configSaveParameters();
  return frames;
}

// The coefficient is stored for the current part type, so the part type must be set first.
int apiSetTempCoef(double coef) {
  calibrateSetTempCoef(coef, configGetPartType());
  configSaveParameters();
  return 0;
}

int apiPrint(int level) {
  configSetPrint(level);
  configSaveParameters();
  return level;
}

int apiIsFLIM(void) { return configIsFLIM(); }
int apiFLIMSetT1(int count) { return flimSetT1(count); }
int apiFLIMSetT2(int count) { return flimSetT2(count); }
int apiFLIMSetT3(int count) { return flimSetT3(count); }
int apiFLIMSetT4(int count) { return flimSetT4(count); }
int apiFLIMSetTREP(int count) { return flimSetTREP(count); }
int apiFLIMSetRepetitions(int count) { return flimSetRepetitions(count); }
int apiFLIMSetFlashDelay(int count) { return flimSetFlashDelay(count); }
int apiFLIMSetFlashWidth(int count) { return flimSetFlashWidth(count); }
uint16_t apiFLIMGetStep(void) { return flimGetStep(); }

// The camera runs in TOF operation only; there is no FLIM calibration to run or apply.
int apiCalibrateFlim(void) { return 0; }
int apiIsFlimCorrectionAvailable(void) { return 0; }
int apiCorrectFlimOffset(int on) {
  print(1, 1, "correctFlimOffset %d\n", on);
  return 0;
}
int apiCorrectFlimGain(int on) {
  print(1, 1, "correctFlimGain %d\n", on);
  return 0;
}

int apiTOF(void) { return configRestartTOF(); }
int apiFLIM(void) { return configRestartFLIM(); }

// Returns the low 16 bits of the argument: 70000 comes back as 4464.
uint16_t apiTest(int value) {
  VX_DBG("test... \n");
  return static_cast<uint16_t>(value);
}

}  // extern "C"
