/* EPC sensor model: chip and illumination temperatures (frame header, camera parameter 15 and the
 * stand-alone register readouts), the smoothing filter and the fixed illumination ADC. */
#ifndef VXTOF_EPC_TEMPERATURE_H
#define VXTOF_EPC_TEMPERATURE_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Temperatures are signed tenths of a degree Celsius (361 is 36.1 C). Process-wide, unlocked. */

/* Opens the two illumination ADC channels (2 and 4). */
VXTOF_API void temperatureInit(void);

/* Frame header path: words[0] is the chip temperature, words[1] the illumination temperature. */
VXTOF_API void temperatureSetTemperatureByFrameHeader(const uint16_t* words);
/* The stored values as unsigned 16 bits; read them back as int16_t. */
VXTOF_API uint16_t temperatureGetTemperatureByFrameHeader(void);
VXTOF_API uint16_t temperatureGetIbTemperatureByFrameHeader(void);

/* Reads parameter 15 now: the mean of the four sensors (part types 2 and 3, truncated toward
 * zero) or the first one (other part types); 0 when the read fails. */
VXTOF_API int temperatureGetTemperature(void);
/* Reads parameter 15 and copies its valid value bytes (at most 8: up to four int16) into dest.
 * Returns the number of temperatures, 0 when the read fails. */
VXTOF_API int temperatureGetTemperatures(int addr, int16_t* dest);
VXTOF_API int temperatureGetTemperatureChip(int addr, int16_t* dest);

/* Grayscale snapshot of the register readouts (up to 328 x 252 pixels, zero until one ran).
 * Indices outside the snapshot read 0. */
VXTOF_API uint16_t temperatureGetGrayscalePixel(int index);
VXTOF_API uint16_t* temperatureGetGrayscaleData(void);

/* Stand-alone readouts of the chip's temperature sensors (not used on the camera path). dest
 * takes up to four values; each returns the number of sensors read. */
VXTOF_API int temperatureGetTemperatureRegister(int addr, int16_t* dest);
VXTOF_API int temperatureGetTemperature635(int addr, int16_t* dest);
VXTOF_API int temperatureGetTemperatureROI_EPC660_CHIP7(int addr, int16_t* dest);
VXTOF_API int temperatureGetTemperatureROI(int addr, int16_t* dest);
/* Mean of temperatureGetTemperatureROI in degrees Celsius. */
VXTOF_API double temperatureGetAveragedChipTemperature(int addr);
/* Illumination readout through the ADC; dest takes two values. Returns 2. */
VXTOF_API int temperatureGetTemperatureIllumination(int16_t* dest);
VXTOF_API uint16_t temperatureGetLastTempChip(void);
VXTOF_API uint16_t temperatureGetLastTempIllumination(void);

/* Two-point smoothing of the first count (at most 8) entries: each becomes the mean of its
 * previous output and itself. Returns count. */
VXTOF_API int temperatureKalmanFilter(int16_t* values, int count);

/* The library has no board ADC: fixed values. */
VXTOF_API int adcOpen(int channel);                            /* channel, or -1 from 8 up */
VXTOF_API int adcGetValue(void);                               /* 1024 */
VXTOF_API int adcGetValueMillivolts(void);                     /* 450 */
VXTOF_API int adcGetValueMicroAmpere(int handle, int divisor); /* 450000 / divisor, -1 for 0 */

VXTOF_EXTERN_C_END

#endif
