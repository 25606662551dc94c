// Descriptions of the result codes the public calls return.
#include <vxtof/errors.h>
#include <vxtof/records.h>

// Maps a result code to a fixed English text for messages. Codes without a case of their own share
// the default text, so the result is never null; the strings are literals and must not be freed.
extern "C" const char* vxtof_strerror(int32_t code) {
  switch (code) {
    case 0:
      return "no error";
    case -1:
      return "bad arguments, no open device, or the operation failed";
    case -2:
      return "capture is not running";
    case -3:
      return "transfer cancelled";
    case VXTOF_ERR_CAP_TIMEOUT:
      return "capture timed out: no data from the camera";
    case VXTOF_ERR_CAP_STALL:
      return "capture stalled: the camera's endpoint halted";
    case VXTOF_ERR_CAP_ERROR:
      return "capture failed";
    case VXTOF_ERR_CAP_UNKNOWN:
      return "USB transfer failed";
    default:
      return "unknown error code";
  }
}
