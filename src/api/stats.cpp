// The stream counters of an open device, read from its parser.
#include <vxtof/stats.h>

#include "base/session.h"
#include "stream/stream.h"

// Returns -1 for a null argument and -2 when the device is not open or its stream yields no
// counters.
extern "C" int vxtof_cap_get_stats(vxtof_dev_t* dev, vxtof_cap_stats_t* stats) {
  if (!dev || !stats) return -1;
  if (!vxtof::is_open(dev)) return -2;
  vxtof::BusyScope busy(dev);
  vxtof_session_t* s = vxtof::session_of(dev);
  vxtof::StreamStats st;
  // The counters land in a local first, so a failed read leaves the caller's struct untouched.
  if (!s || !vxtof::stream_get_stats(s->stream, &st)) return -2;
  stats->bytes_delivered = st.bytes_delivered;
  stats->bytes_skipped = st.bytes_skipped;
  stats->frames_delivered = st.frames_delivered;
  stats->frames_discarded = st.frames_discarded;
  stats->frames_dropped = st.frames_dropped;
  stats->checksum_failures = st.checksum_failures;
  stats->index_gaps = st.index_gaps;
  return 0;
}
