// Restarts of a chip on the stand-alone evaluation board: switch between TOF and FLIM operation,
// then re-initialise. The board steps are hooks that do nothing on a USB camera.
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_config.h>

#include "base/log.h"
#include "epc/i2c.h"

namespace {

// Board support of the evaluation board; a USB camera has none of these lines.
void board_reset_chip() {}
void board_read_identity() {}
void board_normal_mode() {}
void board_illumination(bool) {}

// Writes the switch code through the information window when the part type has the other mode.
void restart(uint8_t code) {
  if (code) {
    const uint8_t bytes[2] = {0xFA, code};
    vxtof::reg_write_block(configGetDeviceAddress(), 0x11, 2, bytes);
  }
  board_reset_chip();
  board_read_identity();
  board_normal_mode();
  board_illumination(false);
  configInit(configGetDeviceAddress());
  board_illumination(true);
}

}  // namespace

extern "C" {

int configRestartTOF(void) {
  VX_DBG("---------------restart TOF--------------\n");
  int pt = configGetPartType();
  restart(pt == 3 ? 2 : pt == 5 ? 4 : 0);
  return 0;
}

int configRestartFLIM(void) {
  VX_DBG("------------------restart FLIM---------------------\n");
  int pt = configGetPartType();
  restart(pt == 2 ? 3 : pt == 4 ? 5 : 0);
  return 0;
}

}  // extern "C"
