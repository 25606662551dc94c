/* EPC depth pipeline: per-pixel corrections (DRNU by lookup table or calibration images,
 * temperature compensation, phase offset, ambient light) and the grayscale gain/offset tables. */
#ifndef VXTOF_EPC_CORRECTION_H
#define VXTOF_EPC_CORRECTION_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Process-wide and unlocked, like the rest of the pipeline. Images hold 16-bit phase values
 * (30000 per unambiguous range); values from 65300 up are codes and pass every correction. */

/* DRNU mode 0 off, 1 lookup tables, 2 calibration distance images. Clears R[0x71]-R[0x73] and
 * sets R[0xAE] (4 with a mode, 1 without); with a mode the default and current phase offsets
 * become the calibration's offset, which is returned (0 without a mode). */
VXTOF_API int calculationSetEnableDRNU(int mode);
VXTOF_API int calculationGetEnableDRNU(void);
/* Temperature terms on or off; the same register writes as calculationSetEnableDRNU. */
VXTOF_API int calculationSetEnableTemperature(int on);
VXTOF_API int calculationGetEnableTemperature(void);
/* Ambient light correction of DCS0 and DCS1; while on, the stored temperature difference replaces
 * the measured one. */
VXTOF_API int calculationSetEnableAmbientLight(int on);
VXTOF_API int calculationGetEnableAmbientLight(void);
VXTOF_API int calculationSetDiffTemp(int tenths); /* stored as 16 bits */

/* DRNU mode 1 on the image at *samples, in place. Returns 0. */
VXTOF_API int calculationCorrectDRNU(uint16_t** samples);
/* DRNU mode 2: reads in, writes out (the pipeline passes one image twice). Returns 0. */
VXTOF_API int calculationCorrectDRNU2_opt(uint16_t* out, const uint16_t* in);
/* Temperature compensation without DRNU correction, when the temperature correction is on. */
VXTOF_API int calculationTemperatureCompensation(uint16_t** samples);
/* Adds the phase offset to every valid value, modulo 30000. */
VXTOF_API void calculationAddOffset(uint16_t** samples);

/* Ambient light: one DCS value against its gray value, and the whole-image form over a sorted
 * DCS image whose second plane starts per_dcs values later. */
VXTOF_API uint16_t calculationAmbientDCSCorrectionPixel(uint16_t dcs, uint16_t gray);
VXTOF_API void calculationAmbientDCSCorrection(uint16_t** samples, int per_dcs);
VXTOF_API double calculationSetAmbientLightFactor(double factor); /* 250.0 initially */
VXTOF_API double calculationGetAmbientLightFactor(void);
VXTOF_API double calculationSetAmbientLightFactorOrg(double factor);
VXTOF_API double calculationGetAmbientLightFactorOrg(void);

/* Grayscale gain/offset: loads "./grayscale660_gain_offset_W%03i_C%03i.txt" (grayscale635_ for
 * part types 4 and 5). Returns 0, or -1 when the file cannot be opened (gains 1, offsets 0). */
VXTOF_API int calculateLoadGrayscaleGainOffset(void);
VXTOF_API int setCorrectGrayscaleOffset(int on);
VXTOF_API int setCorrectGrayscaleGain(int on);
/* Applies the switched-on parts to the first rows x columns values of image. */
VXTOF_API void calculateGrayscaleCorrection(uint16_t* image);

VXTOF_EXTERN_C_END

#endif
