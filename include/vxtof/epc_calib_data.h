/* EPC calibration data: the DRNU parameter file, lookup tables and distance images of the bound
 * chip in two slots (index 1 and every other frequency index), the phase offsets, the speed of
 * light, the temperature coefficients, and the line reader of the file loaders. */
#ifndef VXTOF_EPC_CALIB_DATA_H
#define VXTOF_EPC_CALIB_DATA_H

#include <stdio.h>
#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Capacity of one slot: up to 50 calibration images of up to 328 x 252 pixels. */
enum { VX_CALIB_MAX_DISTANCES = 50, VX_CALIB_MAX_PIXELS = 82656 };

/* Loaders. Files are named after the wafer and chip numbers of the configuration. The parameter
 * file and lookup tables are read from the working directory, the distance images below the
 * library's path prefix. Return 0, or -1 when a file cannot be opened (or is short, for the
 * distance images). */
VXTOF_API int calibrationLoadDRNU_LUT(void);
VXTOF_API int calibrationLoadDistanceImages(int slot);
/* 0 when the slot's distance image file can be opened, -1 otherwise. */
VXTOF_API int calibrationDataFileCheck(int slot);
/* File names (without directory) into buf (at least 40 bytes); return the slot. */
VXTOF_API int calibrationGetDistanceImagesName(char* buf, int slot);
VXTOF_API int calibrationGetParamName(char* buf, int slot);
/* Re-selects the active slot after a frequency change (when the DRNU correction is on). */
VXTOF_API int calibrationUpdateFrequency(void);
/* The slot in use: 1 when the frequency index is 1, otherwise 0. */
VXTOF_API int calibrationGetActiveSlot(void);

/* Per-pixel data; out-of-range indices read 0. */
VXTOF_API int32_t calibrateGetDRNULutPixel(int distance, int row, int col);
VXTOF_API uint16_t calibrateGetDistImagePixel(uint32_t index); /* active slot, packed images */
/* The active slot's packed images (VX_CALIB_MAX_DISTANCES * VX_CALIB_MAX_PIXELS entries), for
 * per-pixel loops; none before the first image file loaded. */
VXTOF_API const uint16_t* calibrationGetDistImages(void);
/* Per-pixel minimum and maximum over a slot's distance images (VX_CALIB_MAX_PIXELS entries);
 * none for a slot other than 0 or 1. */
VXTOF_API const uint16_t* calibrationGetDistImagesDRNUMin(int slot);
VXTOF_API const uint16_t* calibrationGetDistImagesDRNUMax(int slot);

/* Parameters of the active slot. */
VXTOF_API int calibrationGetOffsetDRNU(void);
VXTOF_API int calibrateGetTempCalib(void);   /* tenths of a degree */
VXTOF_API int calibrateGetIbTempCalib(void); /* tenths of a degree */
VXTOF_API double calibrateGetStepCalMM(void);
/* Set the active slot's parameters in force (the DRNU calibration procedure leaves its result
 * here); the next decoded frame uses them. The slots' stored values and the files stay as they
 * are, so a frequency change or a new start-up brings the stored calibration back. */
VXTOF_API void calibrationSetOffsetDRNU(int offset);
VXTOF_API void calibrateSetTempCalib(int tenths);
VXTOF_API void calibrateSetIbTempCalib(int tenths);
VXTOF_API void calibrateSetStepCalMM(double mm);
/* Writable stores for the DRNU calibration procedure, allocated zeroed on first use; none when
 * memory is short. The active slot's packed distance images (VX_CALIB_MAX_DISTANCES *
 * VX_CALIB_MAX_PIXELS entries; the per-pixel minimum and maximum are not recomputed) and the
 * working lookup table [VX_CALIB_MAX_DISTANCES][252][328]. A load or frequency change replaces or
 * overwrites them; fetch the pointer again after one. */
VXTOF_API uint16_t* calibrationGetDistImagesStore(void);
VXTOF_API int32_t* calibrationGetDRNULutStore(void);

/* Phase offsets (phase units, 30000 per unambiguous range). */
VXTOF_API int calibrationSetOffset(int offset_cm); /* returns the phase */
VXTOF_API int calibrationGetOffset(void);          /* the default offset in cm */
VXTOF_API int calibrationSetOffsetPhase(int phase);
VXTOF_API int calibrationGetOffsetPhase(void);
VXTOF_API int calibrationSetDefaultOffsetPhase(int phase);
VXTOF_API int calibrationGetDefaultOffsetPhase(void);
/* Non-zero: the current phase becomes the default one. Returns the enabled flag. */
VXTOF_API int calibrationEnableDefaultOffset(int on);
VXTOF_API int calibrationIsDefaultEnabled(void);
VXTOF_API int calibrateGetoffsetPhaseDefaultFPN(void); /* 0 */

/* Temperature coefficients, one for part types 4 and 5 and one for the others. */
VXTOF_API void calibrateSetTempCoef(double coef, int part_type);
VXTOF_API double calibrateGetTempCoef(int part_type);
VXTOF_API void calibrateSetIbTempCoef(double coef, int part_type);
VXTOF_API double calibrateGetIbTempCoef(int part_type);
VXTOF_API void calibrateSetSpeedOfLightDiv2(double metres_per_second);
VXTOF_API double calibrateGetSpeedOfLightDiv2(void);

/* Calibration image size and count. */
VXTOF_API void calibrateSetNumDistances(int n);
VXTOF_API int calibrateGetNumDistances(void);
VXTOF_API void calibrateSetWidth(int width);
VXTOF_API int calibrateGetWidth(void);
VXTOF_API void calibrateSetHeight(int height);
VXTOF_API int calibrateGetHeight(void);

/* Settings of the DRNU calibration procedure. */
VXTOF_API void calibrateSetDRNUAverage(int frames);
VXTOF_API int calibrateGetDRNUAverage(void);
VXTOF_API void calibrateSetDRNUCalibrateDelay(int us);
VXTOF_API int calibrateGetDRNUCalibrateDelay(void);
VXTOF_API void calibrateSetDRNUDiffTemp(int tenths);
VXTOF_API int calibrateGetDRNUDiffTemp(void);
/* Limits of the bad-pixel search: count - 8 columns, count - 12 rows. */
VXTOF_API void calibrationSetNumberOfColumnsMax(int count);
VXTOF_API void calibrationSetNumberOfRowsMax(int count);
VXTOF_API uint16_t calibrationGetNumberOfColumnsMax(void);
VXTOF_API uint16_t calibrationGetNumberOfRowsMax(void);

/* Reads up to and including delim into the caller's growable buffer (*line, *capacity; a null
 * buffer is allocated), NUL-terminated. Returns the length, or -1 at the end of the file with
 * nothing read, on a read error or with errno EINVAL, ENOMEM or EOVERFLOW. */
VXTOF_API int64_t vx_getdelim(char** line, size_t* capacity, int delim, FILE* file);
VXTOF_API int64_t vx_getline(char** line, size_t* capacity, FILE* file);
/* Size of a file in bytes, -1 when it cannot be opened. */
VXTOF_API int64_t file_size(const char* path);

VXTOF_EXTERN_C_END

#endif
