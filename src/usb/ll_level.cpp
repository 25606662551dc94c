// The process-wide libusb message level and the USB layer's start and stop.
#include "usb/ll_level.h"

#include <atomic>

namespace {

struct LlLevelState {
  std::atomic<int> usb_level{0};  // none until configured
};

LlLevelState g_state;

// Library levels TRC..ERR, then OFF and above: libusb's debug, info, warning, error, none.
int to_usb_level(unsigned level) {
  switch (level) {
    case VX_LOG_TRC:
    case VX_LOG_DBG:
      return 4;
    case VX_LOG_INF:
      return 3;
    case VX_LOG_WRN:
      return 2;
    case VX_LOG_ERR:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

namespace vxtof {

int ll_debug_level() { return g_state.usb_level.load(); }

}  // namespace vxtof

extern "C" {

int vxtof_ll_init(void) { return 1; }

void vxtof_ll_uninit(void) {}

void vxtof_ll_set_debug(unsigned level) { g_state.usb_level.store(to_usb_level(level)); }

}  // extern "C"
