/* EPC depth pipeline: raw image layout (geometry, frame hand-over, pixel iterators), readout
 * mode flags and the readout registers of the chip (ROI, binning, row reduction, dual MGX, HDR). */
#ifndef VXTOF_EPC_PRU_H
#define VXTOF_EPC_PRU_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* A raw frame handed to the pipeline: the frame's information (frame_size in bytes) and its
 * 16-bit samples. Owned by the caller; must stay valid until the pipeline run that consumes it
 * returns. */
typedef struct vx_epc_raw_image_s {
  vxtof_frame_info_t frame_info;
  uint16_t* data;
} vx_epc_raw_image_t;

/* Where one raw sample goes in the output image. */
typedef struct vx_epc_pixel_pos_s {
  uint16_t col;
  uint8_t row; /* rows are counted modulo 256 */
  uint32_t rawIndex;
  uint32_t sortedIndex; /* row * cols + col */
  uint32_t seq;         /* dual MGX only: running number from 0 */
  uint8_t topHalf;      /* dual MGX only: 1 top half (or the only half), 0 bottom */
} vx_epc_pixel_pos_t;

/* Geometry. pruInit sets 320 x 120 x 2 halves (160 x 60 x 1 for part types 4 and 5) and 4 DCS
 * (2 in FLIM operation), keeps the reductions and forgets a pushed frame. Returns 0. */
VXTOF_API int pruInit(void);
VXTOF_API void pruSetSize(uint32_t cols, uint32_t rows_per_half);
/* Reductions are 2^n (n from 0 to 31). */
VXTOF_API void pruSetColReduction(int n);
VXTOF_API void pruSetRowReduction(int n);
VXTOF_API uint32_t pruGetColReduction(void);
VXTOF_API uint32_t pruGetRowReduction(void);
VXTOF_API int pruGetNumberOfHalves(void);
VXTOF_API int pruGetNCols(void);
VXTOF_API int pruGetNRowsPerHalf(void);
VXTOF_API int pruGetNDCS(void);
VXTOF_API int pruSetDCS(int count);
VXTOF_API int pruSetMinAmplitude(int amplitude);
VXTOF_API int pruGetMinAmplitude(void);
VXTOF_API int pruRelease(void); /* no effect; 0 */

/* Frame hand-over. pruSetImage pushes a frame (returns it); pruGetImage hands out the pushed
 * frame once, or captures one on g_vx_dev when none is pushed, stores the sample address in
 * *samples and returns the samples of one frame of the current geometry
 * (cols * nDCS * rows per half * halves). A short frame is handed out zero-padded; a failed
 * capture gives a zero frame. */
VXTOF_API vx_epc_raw_image_t* pruSetImage(vx_epc_raw_image_t* image);
VXTOF_API int pruGetImage(uint16_t** samples);

/* Pixel iterators over the raw samples; each keeps one cursor per camera that Init restarts.
 * rows keeps its low 8 bits. */
VXTOF_API void iteratorDefaultInit(uint32_t total, uint32_t cols, uint32_t rows);
VXTOF_API int iteratorDefaultHasNext(void);
VXTOF_API void iteratorDefaultNext(vx_epc_pixel_pos_t* pos);
VXTOF_API void iteratorMGXInit(uint32_t total, uint32_t cols, uint32_t rows);
VXTOF_API int iteratorMGXHasNext(void);
VXTOF_API void iteratorMGXNext(vx_epc_pixel_pos_t* pos);

/* Readout mode flags of the pipeline; setters store and return the flag. */
VXTOF_API int calculationEnablePiDelay(int on); /* initially 1 */
VXTOF_API int calculationIsPiDelay(void);
VXTOF_API int calculationEnableDualMGX(int on);
VXTOF_API int calculationIsDualMGX(void);
VXTOF_API int calculationEnablePN(int on);
VXTOF_API int calculationIsPN(void);
VXTOF_API int calculationEnableHDR(int on);
VXTOF_API int calculationIsHDR(void);
VXTOF_API void calculationEnableLinear(int on); /* no effect */

/* Readout registers of the chip (read-modify-write through i2c at addr). */
VXTOF_API void readOutSetROI(uint16_t x0, uint16_t x1, uint8_t y0, uint8_t y1, int addr);
VXTOF_API uint16_t readOutGetTopLeftX(void);     /* initially 4 */
VXTOF_API uint16_t readOutGetBottomRightX(void); /* 323 */
VXTOF_API uint8_t readOutGetTopLeftY(void);      /* 6 */
VXTOF_API uint8_t readOutGetBottomRightY(void);  /* 125 */
VXTOF_API void readOutEnableHorizontalBinning(int on, int addr);
VXTOF_API int readOutIsHorizontalBinning(int addr);
VXTOF_API void readOutEnableVerticalBinning(int on, int addr);
VXTOF_API int readOutIsVerticalBinning(int addr);
VXTOF_API void readOutSetRowReduction(int n, int addr); /* 0..3 */
VXTOF_API void readOutEnableDualMGX(int on, int addr);
VXTOF_API void readOutEnableHDR(int on, int addr);

VXTOF_EXTERN_C_END

#endif
