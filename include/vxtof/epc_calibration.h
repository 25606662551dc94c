/* EPC calibration procedures: DRNU calibration of the bound camera (measurement pass, lookup
 * tables, step length search, the files and the per-chip record), grayscale gain/offset
 * calibration, and the bad-pixel search with its list file. */
#ifndef VXTOF_EPC_CALIBRATION_H
#define VXTOF_EPC_CALIBRATION_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Everything here runs synchronously on the caller's thread, on the bound camera (g_vx_dev, see
 * vxtof_epc_bind) and its own sensor model; the api* entries hold that camera's lock, so its
 * frames are decoded before or after, never meanwhile. Other cameras go on as they are. Files are written to the working directory. Step lengths are counted
 * in tenths of a millimetre. The DRNU procedure keeps the images, tables and parameters it
 * measured or computed and works on them in later calls; the distance correction takes the new
 * calibration from the written files when the sensor model starts up again. */

/* Per-step report: the mean of each step's lookup table (50 entries) followed by the chip
 * temperature measured at each step (50 entries, tenths of a degree). */
typedef struct vx_drnu_report_s {
  int16_t drnu_mean[50];
  int16_t temperature[50];
} vx_drnu_report_t;

/* ---- DRNU calibration ---- */

/* The whole procedure: steps the chip's delay setting through the calibration distances,
 * averages frames per step, writes every calibration file and the record
 * "calib_and_param_%03i.bin". Returns 0. */
VXTOF_API int calibrationDRNU(void);
/* Measures one step: averages frames distance images (fewer than 1 counts as 1) into image step
 * of the active slot and computes that step's lookup table. */
VXTOF_API void calibrationCreateDRNU_LUT(int step, int frames);
/* Lookup tables from the distance images in the active slot, with the given step length; saves
 * them. Returns 0. */
VXTOF_API int calibrationDRNU_FromFile(int step_tenth_mm);
/* Variance of the per-step lookup table means for a candidate step length over a slot's images. */
VXTOF_API float _calibrationCalcDRNUStd(int candidate_tenth_mm, int slot);
/* Step length search (coarse 2700..3400 by 20, then fine by 1). 1 when a best length was found
 * inside the coarse range, 0 otherwise. */
VXTOF_API int calibrationAutoRenew(void);

/* Writers and readers of the procedure's files. Return 0, or -1 when a file cannot be created. */
VXTOF_API int calibrationSaveDRNU_LUT(void);
VXTOF_API int calibrationSaveDRNU_LUT_TestXY(const char* path);
VXTOF_API int calibrationSaveDRNU_LUT_TestYX(const char* path);
VXTOF_API int calibrationSaveDistanceImages(void);
VXTOF_API int calibrationSaveDistanceImagesTXT(void);
VXTOF_API int calibrationSaveTemperatureDRNU(void);
/* Reads the chip temperature list into the per-step temperatures and sets the calibration
 * temperature to their mean. Returns the per-step temperatures (50 entries), or none when the
 * list cannot be opened. */
VXTOF_API int16_t* calibrationLoadTemperatureDRNU(void);
/* Logs the delay code that the current step length implies; writes no register. */
VXTOF_API void calibrationTestStep(void);
/* Writes the record file: the first 20 bytes of the "_10.bin" parameter file followed by the
 * "_10.bin" distance image file. */
VXTOF_API void _construct_calib_param_pk(void);
/* Appends the frequency suffix ("_20.", "_10." or "_5.") and ext to name in place (name must have
 * room for 5 more characters and ext). Returns name. */
VXTOF_API char* configAddEndFileName(char* name, const char* ext);
/* Recomputes the calibration from the stored files: s < 0 searches the step length first, 0 uses
 * the current one. Returns the report (the bound camera's, valid until its next call). */
VXTOF_API vx_drnu_report_t* calibrateRenewDRNU(int step_tenth_mm);
/* Report of the current lookup tables. */
VXTOF_API vx_drnu_report_t* calibrateShowDRNU(void);
/* The delay of one delay step in ns, as the last procedure read it from R[0xE9]. */
VXTOF_API double calibrationGetDelayCal(void);
/* The per-step illumination temperatures (50 entries). */
VXTOF_API int16_t* calibrationGetIbTemperatureDRNU(void);

/* ---- Grayscale calibration ---- */

/* Phase 1: averages 100 gray images of a bright scene into "./grayscale_temp_image.txt". Any
 * other phase: averages 100 images of a dark scene, computes offsets and gains, applies them and
 * writes "./grayscale660_gain_offset_W%03i_C%03i.txt" (grayscale635_ for part types 4 and 5).
 * Returns 0. */
VXTOF_API int calculationCalibrateGrayscale(int phase);
/* Averages count gray images (fewer than 1 counts as 1) into table (rows x columns values). */
VXTOF_API void calculationGrayscaleMean(int count, int32_t* table);
/* Offsets and gains from the dark and bright images. */
VXTOF_API void calculationGrayscaleGainOffset(void);
/* The temporary bright image file; 0, or -1 when it cannot be opened. */
VXTOF_API int calculateSaveGrayscaleImage(const int32_t* table);
VXTOF_API int calculateLoadGrayscaleImage(int32_t* table);
/* Writes the gain/offset file; 0, or -1 when it cannot be created. */
VXTOF_API int calculateSaveGrayscaleGainOffset(void);
/* The bright and dark images (328 x 252 entries each). */
VXTOF_API int32_t* calculationGetGrayscaleBright(void);
VXTOF_API int32_t* calculationGetGrayscaleDark(void);
/* The computed tables (328 x 252 entries each). */
VXTOF_API const double* calculationGetGrayscaleGains(void);
VXTOF_API const double* calculationGetGrayscaleOffsets(void);

/* ---- Bad pixels ---- */

/* Takes one gray image in a short test readout and lists every pixel outside 2000..2096 in
 * "./calibration/PT%02i_W%03i_C%03i_bad_pixels.txt" (the directory is created when missing).
 * Restores the chip's readout afterwards. Returns the number of bad pixels, or -1. */
VXTOF_API int calibrationSearchBadPixelsWithMin(void);
/* Reads the list into values (column, row of each bad pixel), which must have room for
 * 2 x column maximum x row maximum entries (the whole search area). Returns the number of values
 * stored, or -1 when the list is missing, has a line with more than two numbers or holds more. */
VXTOF_API int calibrationGetBadPixels(int16_t* values);
/* As calibrationGetBadPixels, storing at most capacity values (-1 when the list holds more). */
VXTOF_API int calibrationGetBadPixelsN(int16_t* values, int capacity);

/* ---- Facade entries ---- */

VXTOF_API int apiCalibrateGrayscale(int phase);
VXTOF_API int apiCalibrateDRNU(void);
VXTOF_API vx_drnu_report_t* apiRenewDRNU(int step_tenth_mm);
VXTOF_API vx_drnu_report_t* apiShowDRNU(void);
VXTOF_API int16_t* apiLoadTemperatureDRNU(void);
VXTOF_API int apiGetBadPixels(int16_t* values);

VXTOF_EXTERN_C_END

#endif
