// Size checks of the records whose layout callers and files rely on.
#include <vxtof/records.h>

static_assert(sizeof(vxtof_param_item_t) == 24, "parameter item is 24 bytes");
static_assert(sizeof(vxtof_frame_info_t) == 20, "frame information is 20 bytes");
static_assert(sizeof(vx_frame_hdr_t) == 20, "frame header record is five 32-bit words");
static_assert(sizeof(vx_stream_state_t) == 40, "stream state is ten 32-bit words");
static_assert(sizeof(vx_stream_cfg_t) == 4, "stream configuration is one 32-bit word");
static_assert(sizeof(vxtof_driver_op_t) == 13 * sizeof(void*), "driver table has thirteen slots");
