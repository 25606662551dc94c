/* EPC sensor model: FLIM timing registers (time windows, repetition, flash delay and width). */
#ifndef VXTOF_EPC_FLIM_H
#define VXTOF_EPC_FLIM_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Window setters: a register holds count - 1 (low 16 bits of count); a count of 0 switches the
 * window off with its skip bit in R[0x2F]. Return 0, or -1 for a count of 0 on a chip without
 * skip bits (part types 1 and 3 with IC version 2 or less). */
VXTOF_API int flimSetT1(int count);
VXTOF_API int flimSetT2(int count);
VXTOF_API int flimSetT3(int count);
VXTOF_API int flimSetT4(int count);
VXTOF_API int flimSetTREP(int count);
VXTOF_API int flimSetFlashDelay(int count);
VXTOF_API int flimSetFlashWidth(int count);
/* Generic form: 1 flash width, 2 flash delay, 3 T1, 4 T2, 5 T3, 6 T4, 7 TREP; -1 for any other
 * index. */
VXTOF_API int flimSetDelay(int index, int count);
/* Writes count - 1 (0 for 0) to the repetition register; returns the value written. */
VXTOF_API int flimSetRepetitions(int count);
VXTOF_API uint16_t flimGetRepetitions(void);
VXTOF_API uint16_t flimGetFlashWidth(void);
/* Sets or clears bit n (0..7) of R[0x2F]. */
VXTOF_API void flimSetSkip(int n);
VXTOF_API void flimResetSkip(int n);
/* Modulation clock period in picoseconds, limited to 0..32767. */
VXTOF_API uint16_t flimGetStep(void);

VXTOF_EXTERN_C_END

#endif
