// Start-up of the EPC sensor model: binding to a camera, the full (re-)initialisation of chip,
// calibration data, temperatures and pipeline, and the built-in tuning parameters.
#include "epc/adapter.h"

#include <vxtof/capture.h>
#include <vxtof/device.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>
#include <vxtof/log.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "epc/context.h"
#include "epc/i2c.h"

namespace {

constexpr int kChipAddress = 32;
constexpr int kDefaultOffsetPhase = -6600;
constexpr uint32_t kStandaloneFrameBuffer = 6144000;

struct AdapterState {
  uint8_t ownsDevice = 0;
};

// Each camera has its own: this is the one of the context the calling thread works in.
#define g_adapter (vxtof::epc_state<AdapterState, vxtof::EpcSlot::adapter>())

bool is_epc635() {
  int t = configGetPartType();
  return t == 4 || t == 5;
}

uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// The register bridge of the current context talks to dev from now on; g_vx_dev names the
// camera bound most recently.
void bind_device(vxtof_dev_t* dev) {
  vxtof::epc_context().set_device(dev);
  std::atomic_ref<vxtof_dev_t*>(g_vx_dev).store(dev);
}

// Forgets the current context's camera; g_vx_dev forgets it too when it still names it.
void unbind_device() {
  vxtof::EpcContext& ctx = vxtof::epc_context();
  vxtof_dev_t* dev = ctx.device();
  ctx.set_device(nullptr);
  std::atomic_ref<vxtof_dev_t*>(g_vx_dev).compare_exchange_strong(dev, nullptr);
}

// Closes a camera that the stand-alone path opened. Its close ends its context, so nothing of the
// state is touched after it.
void release_owned_device() {
  if (!g_adapter.ownsDevice) return;
  g_adapter.ownsDevice = 0;
  vxtof_dev_t* dev = vxtof::epc_device();
  VX_DBG("close dev..\n");
  vxtof_dev_close(dev);
  vxtof_uninit();
  VX_DBG("uninit done..\n");
}

int init_standalone() {
  if (g_adapter.ownsDevice) {
    release_owned_device();
    unbind_device();
  }
  vxtof_init(nullptr);
  vxtof_log_cfg(1, 1, 5);
  // The open binds the camera's own context, which the stand-alone model works in from now on.
  vxtof_dev_t* dev = vxtof_dev_open(nullptr);
  if (!dev) {
    vxtof_uninit();
    return 0;
  }
  vxtof_cap_set_frame_buffer(dev, nullptr, kStandaloneFrameBuffer);
  g_adapter.ownsDevice = 1;
  return 1;
}

}  // namespace

namespace vxtof {

bool adapter_owns_device() { return g_adapter.ownsDevice != 0; }
void adapter_reset() { g_adapter = AdapterState{}; }

}  // namespace vxtof

extern "C" {

int epc_adapter_init(vxtof_dev_t* device) {
  if (!device) return init_standalone();
  bind_device(device);
  configSetPartType(2);
  vxtof_param_item_t item{};
  item.param_id = PARAM_CHIP_INFO;
  if (!vxtof_param_batch_get(device, &item, 1)) {
    VX_ERR("Get chip info failed\n");
    unbind_device();
    return 0;
  }
  configSetPartVersion(le16(&item.param_val[0]));
  configSetIcVersion(le16(&item.param_val[0]));
  configSetWaferID(le16(&item.param_val[4]));
  configSetChipID(le16(&item.param_val[2]));
  configSetDeviceAddress(kChipAddress);
  configInit(kChipAddress);
  calibrationSetDefaultOffsetPhase(kDefaultOffsetPhase);
  apiEnableDefaultOffset(1);
  apiEnableABS(1, kChipAddress);
  apiEnableAdcOverflow(1);
  apiSetModulationFrequency(1, kChipAddress);
  apiSetMinAmplitude(30);
  apiSetROI(4, 323, 6, 125, kChipAddress);
  apiSetHysteresis(20);
  return 1;
}

void epc_adapter_uninit(void) {
  release_owned_device();
  unbind_device();
}

int configInit(int addr) {
  // DLL preparation: demodulation delay, then the DLL bypassed.
  vxtof::reg_write(addr, 0x8B, 0x02);
  vxtof::reg_write(addr, 0xAE, 0x01);
  vxtof::reg_write(addr, 0xAE, static_cast<uint8_t>(vxtof::reg_read(addr, 0xAE) | 0x01));

  const bool epc635 = is_epc635();
  calibrateSetHeight(epc635 ? 60 : 240);
  calibrateSetWidth(epc635 ? 160 : 320);

  configSetGX(0x10);
  configSetGY(0x39);
  configSetGM(0x34);
  configSetGC(0x8D);
  configSetSequencerVersion(9);
  configSetGZ(-268);
  configSetGL(0);
  configSetFLIM(0);
  configSetModulationFrequencyValue(12000);
  configFindModulationFrequencies();
  calibrateSetNumDistances(30);

  temperatureInit();
  pruInit();

  if (epc635) {
    calculatorSetPixelMask(0xFFFF);
    saturationSetSaturationBit();
    adcOverflowSetMin(16);
    adcOverflowSetMax(65503);
    vxtof::reg_write(addr, 0xCB, 0x63);
    calibrationSetNumberOfColumnsMax(168);
    calibrationSetNumberOfRowsMax(72);
  }

  configEnableGrayscaleCorrection(1);
  if (calculateLoadGrayscaleGainOffset() < 0) configEnableGrayscaleCorrection(0);
  configEnableDRNUCorrection(1);
  calibrationLoadDRNU_LUT();
  configEnableAmbientLightCorrection(0);
  configLoadParameters();
  configEnableDRNU2Correction(1);
  if (calibrationLoadDistanceImages(1) < 0) {
    configEnableDRNU2Correction(0);
    configEnableDRNUCorrection(0);
  }
  calculationInitKalman();
  if (configIsEnabledDRNU2Correction()) {
    calculationSetEnableDRNU(2);
    calculationSetEnableTemperature(1);
    configEnableTemperatureCorrection(1);
  }

  printChipParam();
  if (!configIsFLIM()) atan2lut_Init();
  return 0;
}

int configLoadParameters(void) {
  const double factor_base = 250;
  VX_DBG("ambientLightFactor = %2.4f\n", factor_base);
  calculationSetAmbientLightFactorOrg(factor_base);
  VX_DBG("print = %d\n", 0);
  configSetPrint(0);
  VX_DBG("diffTemp = %d\n", 7);
  calibrateSetDRNUDiffTemp(7);
  VX_DBG("drnuDelay = %d\n", 5000);
  calibrateSetDRNUCalibrateDelay(5000);
  VX_DBG("numAveragedFrames = %d\n", 25);
  calibrateSetDRNUAverage(25);
  VX_DBG("epc635_TemperatureCoeff = %2.6f\n", 1.56131);
  calibrateSetTempCoef(1.56131, 4);
  VX_DBG("epc660_TemperatureCoeff = %2.6f\n", 1.7);
  calibrateSetTempCoef(1.7, 2);
  VX_DBG("speed of light div 2 = %2.2f\n", 149896229.0);
  calibrateSetSpeedOfLightDiv2(149896229.0);
  VX_DBG("epc660_IbTemperatureCoeff = %2.6f\n", 1.6674);
  calibrateSetIbTempCoef(1.6674, 2);
  calculationSetAmbientLightFactor(factor_base / std::sqrt(configGetIntegrationTime3D()));
  return 0;
}

}  // extern "C"
