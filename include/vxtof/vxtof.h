/* libvxtof: the whole public interface. An application includes this header and nothing else. */
#ifndef VXTOF_VXTOF_H
#define VXTOF_VXTOF_H

#include <vxtof/export.h>
#include <vxtof/records.h>
#include <vxtof/version.h>
#include <vxtof/errors.h>

#include <vxtof/log.h>
#include <vxtof/usb.h>
#include <vxtof/device.h>
#include <vxtof/capture.h>
#include <vxtof/stream.h>
#include <vxtof/driver.h>
#include <vxtof/image.h>
#include <vxtof/lens.h>
#include <vxtof/cmap.h>
#include <vxtof/imgfile.h>
#include <vxtof/pcl.h>
#include <vxtof/record.h>
#include <vxtof/transfer.h>
#include <vxtof/vxmath.h>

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
