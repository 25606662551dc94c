/* EPC depth pipeline: the five filter stages of a distance frame (bad-pixel replacement,
 * neighbourhood mean, running average, background difference, per-pixel Kalman smoothing). */
#ifndef VXTOF_EPC_FILTER_H
#define VXTOF_EPC_FILTER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Each stage works in place on the distance plane at *samples (rows x columns of the current
 * geometry) and does nothing while it is switched off; all are off initially. State is
 * the bound camera's (see vxtof_epc_bind), unlocked. */

/* Bad-pixel records: lines "CCC RRR NN" (sensor column, sensor row, neighbour W, NW, N, NE, E,
 * SE, S or SW), at most 1024. Returns 0; a file that cannot be opened leaves no records. */
VXTOF_API int imageCorrectionLoad(const char* path);
VXTOF_API int imageCorrectionEnable(int on);
/* Maps the records into the current region of interest; records whose neighbour would fall
 * outside the image are reported and left out. Returns the number kept. */
VXTOF_API int imageCorrectionTransform(void);
VXTOF_API void imageCorrect(uint16_t** samples);

/* 0 none, 1 four-neighbour mean, 2 eight-neighbour mean, 3 none; clamped to 0..3. */
VXTOF_API int imageSetProcessing(int mode);
VXTOF_API void imageProcess(uint16_t** samples);

/* Running average over n frames (runs from 2 up; 0 is stored as 1). */
VXTOF_API uint32_t imageSetNumberOfPicture(uint32_t n);
VXTOF_API void imageAverage(uint16_t** samples);

/* Background difference: pixels that moved less than the threshold since the reference frame
 * become 65300. Setting the threshold or Init forgets the reference. */
VXTOF_API void imageDifferenceInit(void);
VXTOF_API int imageDifferenceSetThreshold(int threshold);
VXTOF_API int imageDifference(uint16_t** samples);

/* Temporal smoothing: 1 simple, 2 Kalman with measured variance, 3 adaptive gain, other off. */
VXTOF_API void calculationEnableKalman(int mode);
VXTOF_API void calculationInitKalman(void);
VXTOF_API void calculationSetKalmanK(double k); /* also the largest gain of mode 3 */
VXTOF_API void calculationSetKalmanKdiff(double k);
VXTOF_API void calculationSetKalmanQ(double q);
/* which 1: threshold of the simple filter; any other: threshold of the Kalman filter. */
VXTOF_API int calculationSetKalmanThreshold(int which, int value);
VXTOF_API int calculationSetKalmanNumCheck(int n);
VXTOF_API void calculationFalmanFiltering(uint16_t** samples);
VXTOF_API double calculationSimpleKalmanFilter(double value, int pixel, double gain);
VXTOF_API double calculationKalmanFilter(int value, int pixel, double q, double r);

VXTOF_EXTERN_C_END

#endif
