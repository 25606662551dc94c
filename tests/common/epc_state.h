// One reset of the sensor model's process-wide state, shared by the tests and benchmarks that
// drive it: every module back to its start-up values.
#pragma once

#include <filesystem>
#include <string>

#include "epc/adapter.h"
#include "epc/api.h"
#include "epc/calculation.h"
#include "epc/calib_data.h"
#include "epc/calibration_drnu.h"
#include "epc/config.h"
#include "epc/correction.h"
#include "epc/filter.h"
#include "epc/flim.h"
#include "epc/pru.h"
#include "epc/temperature.h"

namespace vxtest {

// Resets every module, so no test sees what an earlier one left behind. The arctangent table is
// cleared too: a test that computes distances builds it again (atan2lut_Init).
inline void reset_epc_state() {
  vxtof::config_reset();
  vxtof::pru_reset();
  vxtof::calib_data_reset();
  vxtof::temperature_reset();
  vxtof::calculation_reset();
  vxtof::correction_reset();
  vxtof::filter_reset();
  vxtof::api_reset();
  vxtof::adapter_reset();
  vxtof::calibration_drnu_reset();
  vxtof::flim_reset();
}

// Removes the calibration files an earlier run left in the working directory, so a test starts on
// the path without DRNU and grayscale correction.
inline void remove_calibration_files() {
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("mdl_ex_", 0) == 0 || name.rfind("grayscale", 0) == 0) {
      std::filesystem::remove(e.path());
    }
  }
}

}  // namespace vxtest
