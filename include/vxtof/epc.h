/* The sensor model and its helpers, outside the prefixed interface of <vxtof/vxtof.h>: the EPC
 * configuration state, register bridge (i2c), temperatures, raw image layout, calibration data
 * (file_size, the line reader), depth pipeline, corrections, filters, the flat api facade, the
 * calibration procedures, the vector and matrix library and the single data transfer actions.
 * Their names are not prefixed: a program that includes this header shares those names with the
 * library. */
#ifndef VXTOF_EPC_H
#define VXTOF_EPC_H

#include <vxtof/vxtof.h>

#include <vxtof/vxmath.h>
#include <vxtof/transfer_actions.h>

#include <vxtof/epc_config.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_temperature.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_flim.h>
#include <vxtof/epc_calculation.h>
#include <vxtof/epc_correction.h>
#include <vxtof/epc_filter.h>
#include <vxtof/epc_api.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_driver.h>
#include <vxtof/epc_calibration.h>

#endif
