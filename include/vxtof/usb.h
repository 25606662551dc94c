/* Low-level USB transport: discovery, sessions, command channel and bulk ring. */
#ifndef VXTOF_USB_H
#define VXTOF_USB_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
