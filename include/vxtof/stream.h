/* Stream parser: cuts the bulk byte stream into verified frames. */
#ifndef VXTOF_STREAM_H
#define VXTOF_STREAM_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

VXTOF_EXTERN_C_END

#endif
