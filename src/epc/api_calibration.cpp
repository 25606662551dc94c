// Facade entries of the calibration procedures: grayscale and DRNU calibration, the DRNU reports
// and temperatures, and the bad-pixel list.
#include <vxtof/epc_calibration.h>

#include "epc/context.h"

static_assert(sizeof(vx_drnu_report_t) == 200, "the DRNU report is 200 bytes");

extern "C" {

// Each procedure works on the bound camera from start to end, holding its lock: a camera bound
// meanwhile, or a decode of the same camera on another thread, waits for it.
int apiCalibrateGrayscale(int phase) {
  vxtof::EpcFacadeScope in;
  return calculationCalibrateGrayscale(phase);
}
int apiCalibrateDRNU(void) {
  vxtof::EpcFacadeScope in;
  return calibrationDRNU();
}
vx_drnu_report_t* apiRenewDRNU(int step_tenth_mm) {
  vxtof::EpcFacadeScope in;
  return calibrateRenewDRNU(step_tenth_mm);
}
vx_drnu_report_t* apiShowDRNU(void) {
  vxtof::EpcFacadeScope in;
  return calibrateShowDRNU();
}
int16_t* apiLoadTemperatureDRNU(void) {
  vxtof::EpcFacadeScope in;
  return calibrationLoadTemperatureDRNU();
}
int apiGetBadPixels(int16_t* values) {
  vxtof::EpcFacadeScope in;
  return calibrationGetBadPixels(values);
}

}  // extern "C"
