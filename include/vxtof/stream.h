/* Stream parser: cuts the bulk byte stream of a camera into verified frames and keeps the complete
 * ones in a bounded list. */
#ifndef VXTOF_STREAM_H
#define VXTOF_STREAM_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Creates a parser whose frame capacity is cfg->capacity, with empty lists and zero counters;
 * the start time is taken. Returns none when cfg is none or memory runs out. Any thread. */
VXTOF_API vx_stream_t* vx_stream_create(const vx_stream_cfg_t* cfg);

/* Frees the pending and the complete frames and the parser itself. None is ignored. Call only
 * while nothing feeds or fetches. */
VXTOF_API void vx_stream_destroy(vx_stream_t* stream);

/* Copies the frame capacity in from cfg, or out into cfg. Return 1, or 0 when an argument is
 * none. Any thread; a smaller capacity takes effect with the next completed frame. */
VXTOF_API int vx_stream_set_cfg(vx_stream_t* stream, const vx_stream_cfg_t* cfg);
VXTOF_API int vx_stream_get_cfg(vx_stream_t* stream, vx_stream_cfg_t* cfg);

/* Empties both lists, zeroes the counters, forgets the current packet header (the next input
 * starts with a header search) and takes the start time. The capacity and the skipping flag stay.
 * Call only while nothing feeds. */
VXTOF_API void vx_stream_reset(vx_stream_t* stream);

/* Parses len bytes of the stream (nothing for len <= 0). Broken input is never an error: it shows
 * in the counters and the log. Returns 1 (0 only when stream is none, or data is none with len
 * above 0). One feeding thread at a time. */
VXTOF_API int vx_stream_feed_input(vx_stream_t* stream, const uint8_t* data, int32_t len);

/* Takes up to count complete frames, oldest first: their bytes are copied one after another into
 * dst (each cut to the dst_len bytes left; nothing copied when dst is none) and the header of the
 * first one into hdr (if given). With peek 0 the frames leave the list and are freed; with peek
 * non-zero they stay, and nothing is done when dst is none. Returns the number of frames taken.
 * Any thread, concurrently with feeding. */
VXTOF_API int vx_stream_fetch_frames(vx_stream_t* stream, uint8_t* dst, uint32_t dst_len,
                                     int32_t count, vx_frame_hdr_t* hdr, int peek);

/* Copies the ten counters into state. Returns 1, or 0 when an argument is none. Any thread. */
VXTOF_API int vx_stream_get_state(vx_stream_t* stream, vx_stream_state_t* state);

VXTOF_EXTERN_C_END

#endif
