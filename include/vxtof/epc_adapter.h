/* EPC sensor model: start-up and camera binding (the adapter between the EPC driver and the
 * sensor model), the full (re-)initialisation and the built-in tuning parameters. */
#ifndef VXTOF_EPC_ADAPTER_H
#define VXTOF_EPC_ADAPTER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Binds the sensor model to device: reads the chip information (parameter 7), runs configInit
 * and applies the camera defaults (offset, ABS, ADC overflow detection, frequency index 1,
 * minimum amplitude 30, region of interest 4..323 x 6..125, hysteresis 20). Without a device it
 * starts the library and opens the first camera itself (which epc_adapter_uninit then closes).
 * Returns 1, or 0 when the chip information cannot be read or no camera opens. */
VXTOF_API int epc_adapter_init(vxtof_dev_t* device);
/* Forgets the bound camera; closes it only when epc_adapter_init opened it. */
VXTOF_API void epc_adapter_uninit(void);

/* Every open EPC camera has a sensor model of its own (configuration, temperatures, calibration
 * tables, correction and filter state); frames are decoded with the model of the camera they
 * came from, and decodes of different cameras run in parallel. The flat facade of the sensor
 * model (the functions of the epc_*.h headers) and the calibration procedures act on one camera,
 * process-wide: the EPC camera opened or bound most recently. vxtof_epc_bind chooses that camera
 * (and makes it the current device of vxtof_raw2dist and vxtof_raw2gray); g_vx_dev names it.
 * Closing the bound camera leaves none bound until the next open or bind.
 * The facade entries of the calibration procedures (apiCalibrateGrayscale, apiCalibrateDRNU,
 * apiRenewDRNU, apiShowDRNU, apiLoadTemperatureDRNU, apiGetBadPixels) hold the bound camera's
 * lock for their duration, so no decode of that camera overlaps them; the other flat functions
 * do not lock: an application that calls them while another thread decodes frames of the bound
 * camera serialises the two itself.
 * Returns 0, or -1 when dev is not an open EPC camera. Any thread. */
VXTOF_API int vxtof_epc_bind(vxtof_dev_t* dev);

/* Full (re-)initialisation of the sensor model at the chip's bus address: chip set-up, clocks,
 * calibration files, temperatures and every pipeline stage. Missing calibration files only
 * leave their correction off. Returns 0. */
VXTOF_API int configInit(int addr);
/* Built-in tuning parameters (ambient light factor, print level, DRNU calibration settings,
 * temperature coefficients, speed of light). Returns 0. */
VXTOF_API int configLoadParameters(void);

VXTOF_EXTERN_C_END

#endif
