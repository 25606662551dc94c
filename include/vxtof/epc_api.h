/* EPC sensor model: the flat facade over configuration, register bridge, temperatures, raw image
 * readout, computation, corrections, filters, calibration data and FLIM timing. */
#ifndef VXTOF_EPC_API_H
#define VXTOF_EPC_API_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* "addr" is the chip's bus address (32). Process-wide and unlocked; caller's thread. Argument
 * errors print a line to standard output and return -1. */

/* Readout window in sensor columns x0..x1 (x0 even, x1 odd, 5 <= x1 <= 327) and rows y0..y1 of
 * one sensor half (y0 even, y1 odd, 1 <= y1 <= 125), at least 6 columns and 2 rows per reduction
 * step. Returns 0 or -1. */
VXTOF_API int apiSetROI(int x0, int x1, int y0, int y1, int addr);
/* Frequency index 0..5; -1 for any other. */
VXTOF_API int apiSetModulationFrequency(int index, int addr);
VXTOF_API const int16_t* apiGetModulationFrequencies(void);
VXTOF_API int apiEnableABS(int on, int addr);
/* Minimum amplitude of a valid distance pixel; moves the hysteresis thresholds with it. */
VXTOF_API int apiSetMinAmplitude(int amplitude);
VXTOF_API int apiGetMinAmplitude(void);
VXTOF_API int apiSetHysteresis(int width);

/* Readout modes; each keeps chip, raw image geometry and pipeline consistent. Return 1 or 0. */
VXTOF_API int apiEnablePiDelay(int on, int addr);
VXTOF_API int apiEnableDualMGX(int on, int addr);
VXTOF_API int apiEnableHDR(int on, int addr);
VXTOF_API int apiEnableHorizontalBinning(int on, int addr);
VXTOF_API int apiEnableVerticalBinning(int on, int addr);
VXTOF_API int apiSetRowReduction(int n, int addr); /* clamped to 0..3 */
VXTOF_API int apiSelectMode(int mode, int addr);   /* 1 PN modulation, 0 sine */
VXTOF_API int apiLoadConfig(int mode, int addr);   /* imaging mode 1 (3D) or other (2D) */

/* Chip registers: count on success, -1 when the read fails. */
VXTOF_API int apiReadRegister(int reg, int count, uint8_t* buffer, int addr);
VXTOF_API int apiWriteRegister(int reg, int count, uint8_t* buffer, int addr);

/* Integration times in microseconds (the second argument is not used). */
VXTOF_API int apiSetIntegrationTime2D(int us, int addr);
VXTOF_API int apiSetIntegrationTime3D(int us, int addr);
VXTOF_API int apiSetIntegrationTime3DHDR(int us, int addr);
VXTOF_API int apiGetImagingTime(void);
VXTOF_API int apiSetEnableImaging(int on);

/* DCS-addition threshold. */
VXTOF_API int apiEnableAddArgThreshold(int on);
VXTOF_API int apiSetAddArgThreshold(int threshold);
VXTOF_API int apiSetAddArgMin(int threshold);
VXTOF_API int apiSetAddArgMax(int threshold);

/* Phase offset in cm, and the calibration's default offset. */
VXTOF_API int apiSetOffset(int offset_cm, int addr);
VXTOF_API int apiGetOffset(void);
VXTOF_API int apiEnableDefaultOffset(int on);

/* Identity and temperatures. */
VXTOF_API int apiGetTemperature(int addr, int16_t* dest);
VXTOF_API uint16_t apiGetAveragedTemperature(int addr); /* tenths of a degree */
VXTOF_API int apiGetChipInfo(int addr, uint16_t* info);
VXTOF_API int apiGetIcVersion(void);
VXTOF_API int apiGetPartVersion(void);
VXTOF_API int apiGetVersion(void);
VXTOF_API int apiSelectPolynomial(int length_code, int choice, int addr);

/* Filters. */
VXTOF_API int apiEnableImageCorrection(int on);
VXTOF_API uint32_t apiSetImageAveraging(uint32_t frames);
VXTOF_API int apiSetImageProcessing(int mode);
VXTOF_API int apiSetImageDifferenceThreshold(int threshold);
VXTOF_API int apiEnableKalman(int mode);
VXTOF_API int apiSetKalmanKdiff(double k);
VXTOF_API int apiSetKalmanK(double k);
VXTOF_API int apiSetKalmanQ(double q);
VXTOF_API int apiSetKalmanNumCheck(int n);
VXTOF_API int apiSetKalmanThreshold(int threshold);  /* simple filter */
VXTOF_API int apiSetKalmanThreshold2(int threshold); /* Kalman filter */

/* Detection. */
VXTOF_API int apiEnableSaturation(int on);
VXTOF_API int apiEnableAdcOverflow(int on);

/* Images (see calculation*Sorted): the sample-pointer location receives the output image. */
VXTOF_API int apiGetBWSorted(uint16_t** samples);
VXTOF_API int apiGetDCSSorted(uint16_t** samples);
VXTOF_API int apiGetDistanceSorted(uint16_t** samples);
VXTOF_API int apiGetAmplitudeSorted(uint16_t** samples);
VXTOF_API int apiGetDistanceAndAmplitudeSorted(uint16_t** samples);

/* Corrections; the setters return 0. */
VXTOF_API int apiCorrectGrayscaleOffset(int on);
VXTOF_API int apiCorrectGrayscaleGain(int on);
VXTOF_API int apiCorrectDRNU(int mode);
VXTOF_API int apiCorrectTemperature(int on);
VXTOF_API int apiCorrectAmbientLight(int on);
VXTOF_API int apiIsEnabledDRNUCorrection(void);
VXTOF_API int apiIsEnabledGrayscaleCorrection(void);
VXTOF_API int apiIsEnabledTemperatureCorrection(void);
VXTOF_API int apiIsEnabledAmbientLightCorrection(void);
/* base / sqrt(3D integration time) becomes the ambient light factor, which is returned. */
VXTOF_API double apiSetAmbientLightFactor(double base);

/* Calibration settings. */
VXTOF_API int apiSetSpeedOfLight(double metres_per_second);
VXTOF_API double apiGetSpeedOfLightDev2(void);
VXTOF_API int apiSetDRNUDelay(int seconds);
VXTOF_API int apiSetDRNUDiffTemp(double degrees);
VXTOF_API int apiSetDRNUAverage(int frames);
VXTOF_API int apiSetTempCoef(double coef);
VXTOF_API int apiPrint(int level);

/* FLIM timing and operation. The FLIM correction entries have nothing to act on here and
 * return 0. */
VXTOF_API int apiIsFLIM(void);
VXTOF_API int apiFLIMSetT1(int count);
VXTOF_API int apiFLIMSetT2(int count);
VXTOF_API int apiFLIMSetT3(int count);
VXTOF_API int apiFLIMSetT4(int count);
VXTOF_API int apiFLIMSetTREP(int count);
VXTOF_API int apiFLIMSetRepetitions(int count);
VXTOF_API int apiFLIMSetFlashDelay(int count);
VXTOF_API int apiFLIMSetFlashWidth(int count);
VXTOF_API uint16_t apiFLIMGetStep(void);
VXTOF_API int apiCalibrateFlim(void);
VXTOF_API int apiIsFlimCorrectionAvailable(void);
VXTOF_API int apiCorrectFlimOffset(int on);
VXTOF_API int apiCorrectFlimGain(int on);
VXTOF_API int apiTOF(void);
VXTOF_API int apiFLIM(void);

/* Prints "test... " and returns value as 16 bits. */
VXTOF_API uint16_t apiTest(int value);

VXTOF_EXTERN_C_END

#endif
