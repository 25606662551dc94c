/* Stream counters of an open device: what a user looks at when a stream misbehaves. */
#ifndef VXTOF_STATS_H
#define VXTOF_STATS_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Totals since the last capture start (each start begins them at 0).
 *
 * A frame is delivered only when each of its packets followed the previous one with no byte
 * between them and its last packet ended where the next packet header began (or where the
 * camera's transfer ended). Payload bytes changed on the way with the framing intact are not
 * detected: the packets carry no checksum of their payload. */
typedef struct vxtof_cap_stats_s {
  uint64_t bytes_delivered;   /* bytes of the frames taken by the application */
  uint64_t bytes_skipped;     /* stream bytes skipped, and bytes of discarded or dropped frames */
  uint64_t frames_delivered;  /* frames taken by the application */
  uint64_t frames_discarded;  /* damaged frames thrown away, frames lost to a bad header too */
  uint64_t frames_dropped;    /* good frames dropped: the frame buffer was full, or a fetch
                               had nowhere to put them (no buffer and no frame-ready callback) */
  uint64_t checksum_failures; /* packet headers with a bad checksum where a header belonged */
  uint64_t index_gaps;        /* frame indices missing from the camera's numbering */
} vxtof_cap_stats_t;

/* Copies the stream counters of dev into *stats. Returns 0, or a negative number when an
 * argument is none or the device is not open (stats then unchanged). Any thread, also while
 * capture runs. */
VXTOF_API int vxtof_cap_get_stats(vxtof_dev_t* dev, vxtof_cap_stats_t* stats);

VXTOF_EXTERN_C_END

#endif
