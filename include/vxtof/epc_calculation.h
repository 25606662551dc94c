/* EPC depth pipeline: distance and amplitude per pixel from the DCS values (sine and PN models),
 * the ADC overflow, saturation and hysteresis tests, the arctangent table, the eight computation
 * variants, the stage order of one frame, the grayscale readouts and the PN polynomial. */
#ifndef VXTOF_EPC_CALCULATION_H
#define VXTOF_EPC_CALCULATION_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Special pixel codes; every valid distance lies below 30001. */
enum {
  VX_EPC_LOW_AMPLITUDE = 65300, /* amplitude too low, or no valid value */
  VX_EPC_SATURATED = 65400,     /* a DCS value is saturated */
  VX_EPC_ADC_OVERFLOW = 65500   /* a DCS value is outside the ADC limits, or beyond calibration */
};

/* Everything here acts on the bound camera's sensor model (see vxtof_epc_bind) and does not
 * lock it: one pipeline run at a time per camera, on the caller's thread. The entry points take the location of a sample pointer; they replace its content by
 * the address of the pipeline's output image (valid until the next run) and return the number of
 * values in it. */

/* One distance frame through the whole pipeline: computation, filters, corrections, offset. */
VXTOF_API int calculationDistanceSorted(uint16_t** samples);
/* As calculationDistanceSorted; the distance plane is followed by the amplitude plane. */
VXTOF_API int calculationDistanceAndAmplitudeSorted(uint16_t** samples);
/* Amplitude only: the computation variant, no hysteresis, filters or corrections. */
VXTOF_API int calculationAmplitudeSorted(uint16_t** samples);

/* Computation variants, one per readout mode (dual MGX, pi delay, PN). mode 0 distance, 1
 * amplitude, 2 distance then amplitude; other modes write nothing. */
VXTOF_API int calcDefNoPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcDefPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcMGXNoPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcMGXPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcPNDefNoPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcPNDefPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcPNMGXNoPiDelayGetDataSorted(int mode, uint16_t** samples);
VXTOF_API int calcPNMGXPiDelayGetDataSorted(int mode, uint16_t** samples);

/* The per-pixel calculator: set the pixel's DCS values, then ask for the result. Distance and
 * amplitude come as one word: amplitude in the high 16 bits, distance in the low 16 bits. */
VXTOF_API void calculatorInit(int divider); /* 1 for 2 DCS, 2 for 4 DCS */
VXTOF_API void calculatorSetArgs2DCS(uint16_t dcs0, uint16_t dcs1, uint32_t raw_index,
                                     uint32_t seq);
VXTOF_API void calculatorSetArgs4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3,
                                     uint32_t raw_index, uint32_t seq);
VXTOF_API uint16_t calculatorGetAmpSine(void);
VXTOF_API uint32_t calculatorGetDistAndAmpSine(void);
VXTOF_API uint16_t calculatorGetAmpPN(void);
VXTOF_API uint32_t calculatorGetDistAndAmpPN(void);
VXTOF_API uint16_t calculatorSetPixelMask(uint16_t mask); /* initially 0x0FFF */
VXTOF_API uint16_t calculatorGetPixelMask(void);

/* ADC overflow detection: a DCS value below the minimum or above the maximum (1 and 4094
 * initially). The checks return 1 only while detection is enabled. */
VXTOF_API uint16_t adcOverflowSetMin(uint16_t value);
VXTOF_API uint16_t adcOverflowGetMin(void);
VXTOF_API uint16_t adcOverflowSetMax(uint16_t value);
VXTOF_API uint16_t adcOverflowGetMax(void);
VXTOF_API int adcOverflowEnable(int on);
VXTOF_API int adcOverflowIsEnabled(void);
VXTOF_API int adcOverflowCheck1DCS(uint16_t dcs0);
VXTOF_API int adcOverflowCheck2DCS(uint16_t dcs0, uint16_t dcs1);
VXTOF_API int adcOverflowCheck4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3);

/* Saturation: a raw (unmasked) DCS value of 0x0FFF. The set functions remember the test of the
 * last pixel; saturationCheck reports it while detection is enabled. */
VXTOF_API void saturationSet1DCS(uint16_t dcs0);
VXTOF_API void saturationSet2DCS(uint16_t dcs0, uint16_t dcs1);
VXTOF_API void saturationSet4DCS(uint16_t dcs0, uint16_t dcs1, uint16_t dcs2, uint16_t dcs3);
VXTOF_API int saturationEnable(int on);
VXTOF_API int saturationCheck(void);
VXTOF_API void saturationSetSaturationBit(void); /* no effect */

/* Amplitude hysteresis per pixel: valid from the upper threshold up, invalid below the lower one
 * (upper - width), unchanged in between. Both setters clear the per-pixel state. */
VXTOF_API int hysteresisSetThresholds(int threshold, int width); /* returns width */
VXTOF_API void hysteresisUpdateThresholds(int threshold);
VXTOF_API int hysteresisUpdate(uint32_t index, int amplitude); /* 1 valid, 0 invalid */
VXTOF_API int hysteresisIsEnabled(uint32_t index);

/* Phase of (x, y) in 30000 units per turn, counter-clockwise from the positive x axis, through a
 * 4096-entry table that atan2lut_Init builds (returns 0). */
VXTOF_API int atan2lut_Init(void);
VXTOF_API int atan2_lut(int y, int x);

/* Programs the PN polynomial: length code 1..7 into R[0x92] bits 0-2, the polynomial of the
 * length code and choice (0..4) into R[0x8C]-R[0x8D]. Returns the polynomial. */
VXTOF_API int pnSelectPolynomial(int length_code, int choice, int addr);

/* Grayscale conversion of the pushed frame in place; returns the frame's sample count. */
VXTOF_API int calculationBW(uint16_t** samples);
/* Grayscale readout: every DCS plane sorted into output order with the codes applied. */
VXTOF_API int calcBWSorted(uint16_t** samples);
/* calcBWSorted and the grayscale gain/offset correction when one of its switches is on. */
VXTOF_API int calculationBWSorted(uint16_t** samples);
/* As calculationBWSorted, with the whole-image ambient light correction when that is on. */
VXTOF_API int calculationDCSSorted(uint16_t** samples);
VXTOF_API int setEnableImaging(int on); /* no effect; returns the low 16 bits of on */

VXTOF_EXTERN_C_END

#endif
