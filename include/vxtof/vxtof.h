/* libvxtof: the public interface, every name prefixed vxtof_ or vx_ (lifecycle and logging,
 * devices, capture, images, lens, colour map, image files, point clouds, data transfer). An
 * application includes this header; the sensor model's own interface is <vxtof/epc.h>. */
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
#include <vxtof/stats.h>
#include <vxtof/stream.h>
#include <vxtof/driver.h>
#include <vxtof/image.h>
#include <vxtof/lens.h>
#include <vxtof/cmap.h>
#include <vxtof/imgfile.h>
#include <vxtof/pcl.h>
#include <vxtof/record.h>
#include <vxtof/transfer.h>

#endif
