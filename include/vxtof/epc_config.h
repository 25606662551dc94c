/* EPC sensor model: configuration state of the one chip the library drives (identity, clocks and
 * modulation frequency, integration times, DCS count, ABS and PN, correction switches). */
#ifndef VXTOF_EPC_CONFIG_H
#define VXTOF_EPC_CONFIG_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Everything here acts on the bound camera's sensor model (see vxtof_epc_bind) and does not lock
 * it; "addr" is the chip's bus address (32). Register traffic goes through i2c to that camera; integration times and the imaging mode are sent as camera
 * parameters 13 and 10. */

/* Identity. Setters return what they store; part type and version return the new chip type
 * (partVersion + 10 * partType). */
VXTOF_API int configGetChipType(void);
VXTOF_API int configSetPartType(int part_type);
VXTOF_API int configGetPartType(void);
VXTOF_API int configSetPartVersion(int part_version);
VXTOF_API int configGetPartVersion(void);
VXTOF_API int configSetIcVersion(int ic_version);
VXTOF_API int configGetIcVersion(void);
VXTOF_API uint16_t configSetWaferID(uint16_t wafer);
VXTOF_API uint16_t configGetWaferID(void);
VXTOF_API uint16_t configSetChipID(uint16_t chip);
VXTOF_API uint16_t configGetChipID(void);
VXTOF_API uint16_t configSetSequencerVersion(uint16_t version);
VXTOF_API uint16_t configGetSequencerVersion(void);
VXTOF_API int configSetDeviceAddress(int addr);
VXTOF_API int configGetDeviceAddress(void);
VXTOF_API int configSetFLIM(int on); /* start-up forces 0 */
VXTOF_API int configIsFLIM(void);

/* Temperature trimming values. */
VXTOF_API uint8_t configSetGX(uint8_t v);
VXTOF_API uint8_t configGetGX(void);
VXTOF_API uint8_t configSetGY(uint8_t v);
VXTOF_API uint8_t configGetGY(void);
VXTOF_API uint8_t configSetGM(uint8_t v);
VXTOF_API uint8_t configGetGM(void);
VXTOF_API uint8_t configSetGC(uint8_t v);
VXTOF_API uint8_t configGetGC(void);
VXTOF_API uint8_t configSetGL(uint8_t v);
VXTOF_API uint8_t configGetGL(void);
VXTOF_API int configSetGZ(int v);
VXTOF_API int configGetGZ(void);

/* Correction switches (set by the start-up, read by the pipeline). Setters return the flag. */
VXTOF_API int configEnableDRNUCorrection(int on);
VXTOF_API int configIsEnabledDRNUCorrection(void);
VXTOF_API int configEnableDRNU2Correction(int on); /* distance images loaded */
VXTOF_API int configIsEnabledDRNU2Correction(void);
VXTOF_API int configEnableGrayscaleCorrection(int on);
VXTOF_API int configIsEnabledGrayscaleCorrection(void);
VXTOF_API int configEnableTemperatureCorrection(int on);
VXTOF_API int configIsEnabledTemperatureCorrection(void);
VXTOF_API int configEnableAmbientLightCorrection(int on);
VXTOF_API int configIsEnabledAmbientLightCorrection(void);

/* Print level of the console trace. */
VXTOF_API int configSetPrint(int level);
VXTOF_API int configPrint(void);
/* Console trace: prints the formatted text (at most 515 characters) when the low byte of enable
 * is non-zero and the print level reaches level. Returns the characters printed, else 0. */
VXTOF_API int print(int enable, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Parameters are not persisted; returns 0. */
VXTOF_API int configSaveParameters(void);

/* Clocks, computed from R[0x81], R[0x82] and R[0x85] read now at the device address. */
VXTOF_API int configGetSysClk(void);     /* kHz */
VXTOF_API double configGetTModClk(void); /* ns */
VXTOF_API double configGetTPLLClk(void); /* ns */

/* Modulation frequency. The index (0..5) selects a clock divider written to R[0x85]; an index
 * outside 0..5 is stored as given and acts as 1. Returns 0. */
VXTOF_API int configSetModulationFrequency(int index, int addr);
VXTOF_API int configGetModulationFrequency(void); /* kHz */
/* Sets the current frequency in kHz without touching the chip (start-up); returns it. */
VXTOF_API int configSetModulationFrequencyValue(int khz);
VXTOF_API int configGetModFreqMode(void);                      /* index last selected */
VXTOF_API const int16_t* configGetModulationFrequencies(void); /* six entries, kHz */
/* Recomputes the six-entry table from the chip's clock registers; returns its last entry. */
VXTOF_API int configFindModulationFrequencies(void);
VXTOF_API int configGetModFreqCount(void); /* 6 */
VXTOF_API int configGetModeCount(void);    /* 3 */
VXTOF_API int configGetImagingTime(void);  /* 15000 */

/* Integration times in microseconds. Return 0, or -1 (nothing changed) when out of range:
 * 2D above 1000000, 3D and HDR above 4000 (unsigned, so negative times are refused). */
VXTOF_API int configSetIntegrationTime2D(int us);
VXTOF_API int configGetIntegrationTime2D(void);
VXTOF_API int configSetIntegrationTime3D(int us);
VXTOF_API int configGetIntegrationTime3D(void);
VXTOF_API int configSetIntegrationTime3DHDR(int us);
VXTOF_API int configGetIntegrationTime3DHDR(void);
/* Programs the HDR timing registers (multiplier and both time codes) from the two 3D times. */
VXTOF_API void configSetIntegrationTimesHDR(void);
/* Sends the time to the camera (parameter 13) without storing it; returns 0. */
VXTOF_API int configSetIntegrationTime(int us);

/* DCS-addition threshold: a line through two calibration points over the 3D integration time.
 * The Min/Max setters take the current 3D time as the point's time and return the threshold. */
VXTOF_API int configEnableAddArg(int on);
VXTOF_API int configStatusEnableAddArg(void);
VXTOF_API int configSetDcsAdd_threshold(int threshold);
VXTOF_API int configGetDcsAdd_threshold(void);
VXTOF_API int configSetAddArgMin(int threshold);
VXTOF_API int configSetAddArgMax(int threshold);

/* ABS bits 4-5 of R[0x22], R[0x25], R[0x28], R[0x2B]. */
VXTOF_API void configEnableABS(int on, int addr);
VXTOF_API int configIsABS(int addr);
/* DCS images per distance frame (1, 2 or 4): stored and written to R[0x92] bits 4-5. */
VXTOF_API void configSetDCS(int count, int addr);
VXTOF_API int configGetDCS(void);
/* PN modulation: bit 6 of R[0x92]. */
VXTOF_API void configSetMode(int on, int addr);
/* Imaging mode 0 (2D), 1 (3D) or 2; sends parameter 10. Returns 0. */
VXTOF_API int configLoad(int mode, int addr);
VXTOF_API int configGetCurrentMode(void);
/* Register defaults of the start-up; acts only when value is 2. */
VXTOF_API void configInitRegisters(int value);

/* Restarts of the stand-alone evaluation board (chip switched to TOF or FLIM operation, then
 * re-initialised). Return 0. */
VXTOF_API int configRestartTOF(void);
VXTOF_API int configRestartFLIM(void);

/* Chip information: R[0x00], R[0x01] (IC version), info byte 0xF5, wafer, chip, part type, part
 * version, sequencer version, into eight entries. Returns 8. */
VXTOF_API int chipInfoGetInfo(int addr, uint16_t* info);
/* All 256 registers, each widened to 16 bits, into 256 entries. */
VXTOF_API void dumpAllRegisters(int addr, uint16_t* dest);
/* Logs the whole configuration state at DBG, one line per field. */
VXTOF_API void printChipParam(void);

VXTOF_EXTERN_C_END

#endif
