// Facade entries of the calibration procedures: grayscale and DRNU calibration, the DRNU reports
// and temperatures, and the bad-pixel list.
#include <vxtof/epc_calibration.h>

static_assert(sizeof(vx_drnu_report_t) == 200, "the DRNU report is 200 bytes");

extern "C" {

int apiCalibrateGrayscale(int phase) { return calculationCalibrateGrayscale(phase); }
int apiCalibrateDRNU(void) { return calibrationDRNU(); }
vx_drnu_report_t* apiRenewDRNU(int step_tenth_mm) { return calibrateRenewDRNU(step_tenth_mm); }
vx_drnu_report_t* apiShowDRNU(void) { return calibrateShowDRNU(); }
int16_t* apiLoadTemperatureDRNU(void) { return calibrationLoadTemperatureDRNU(); }
int apiGetBadPixels(int16_t* values) { return calibrationGetBadPixels(values); }

}  // extern "C"
