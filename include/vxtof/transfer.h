/* Firmware and data images into the camera, stored data back out. */
#ifndef VXTOF_TRANSFER_H
#define VXTOF_TRANSFER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
