/* Text for the negative result codes of the public calls. */
#ifndef VXTOF_ERRORS_H
#define VXTOF_ERRORS_H

#include <stdint.h>
#include <vxtof/export.h>

VXTOF_EXTERN_C_BEGIN

/* A short English description of a result code: each negative code a public call returns
 * (-1 bad arguments or failure, -2 not capturing, the capture error codes, the USB transfer
 * statuses), "no error" for 0 and "unknown error code" for any other value. Static storage;
 * any thread. */
VXTOF_API const char *vxtof_strerror(int32_t code);

VXTOF_EXTERN_C_END

#endif
