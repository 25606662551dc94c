/* EPC sensor model: register bridge to the camera, version numbers, text helpers and the board
 * hooks (which do nothing on a USB camera). */
#ifndef VXTOF_EPC_I2C_H
#define VXTOF_EPC_I2C_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* The camera the flat facade acts on (the EPC camera opened or bound most recently, see
 * vxtof_epc_bind); none when no camera is bound. Each camera's own register and parameter
 * traffic goes to that camera, whichever is bound. Written by the library when it binds or
 * unbinds a camera; with no EPC camera open, the model's traffic goes to the device set here. */
extern VXTOF_API vxtof_dev_t* g_vx_dev;

/* Chip register access in I2C style. dev_addr must be below 128 and reg_addr below 256; only the
 * low byte of op counts: 'r' reads count registers into *buffer, 'w' writes count bytes from
 * *buffer, 's' resets the sensor chip, 'd' lists the one device (0x20, 0xFF), 'l' is a no-op.
 * Returns 0, or -1 on any failure (a plain line on standard output says why). A failed read
 * leaves *buffer unchanged. Caller's thread; blocks for the USB command. */
VXTOF_API int i2c(int dev_addr, int op, int reg_addr, int count, uint8_t** buffer);

/* Version of the sensor model: major * 10000 + minor * 100 + patch. */
VXTOF_API int getVersion(void);
VXTOF_API int getMajor(void);
VXTOF_API int getMinor(void);
VXTOF_API int getPatch(void);

/* Text conversion helpers of the calibration file readers. Text without a number gives 0
 * (-1 for the hex helper). */
VXTOF_API int helperStringToInteger(const char* text); /* "%i": decimal, 0x hex, 0 octal */
VXTOF_API double helperStringToDouble(const char* text);
VXTOF_API int helperStringToHex(const char* text); /* -1 above 255 */
/* Splits text at blanks in place and copies each word (at most 49 characters, NUL-terminated)
 * into consecutive rows of table, at most 256 words. Returns the number of words minus 1. */
VXTOF_API int helperParseCommand(char* text, char (*table)[50]);
/* True when interval is non-zero and (now - start), in unsigned 32 bits, reaches it. */
VXTOF_API int helperIntervalCheck(uint64_t start, uint64_t now, uint64_t interval);

/* Board hooks of the stand-alone evaluation board: no effect here. All return 0 except
 * gpio_get_dir, which returns 1. */
VXTOF_API int gpio_export(int gpio);
VXTOF_API int gpio_unexport(int gpio);
VXTOF_API int gpio_open_dir(int gpio);
VXTOF_API int gpio_set_dir(int gpio, int dir);
VXTOF_API int gpio_get_dir(int gpio);
VXTOF_API int gpio_close_dir(int gpio);
VXTOF_API int gpio_open_val(int gpio);
VXTOF_API int gpio_set_val(int gpio, int val);
VXTOF_API int gpio_get_val(int gpio);
VXTOF_API int gpio_close_val(int gpio);
VXTOF_API int bbbLEDEnable(int on);
/* Formatted text to standard output; returns the characters printed. */
VXTOF_API int print_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

VXTOF_EXTERN_C_END

#endif
