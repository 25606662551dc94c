// The EPC chip driver's operations table, with simple operations that make an EPC camera usable
// for capture (frame information from the header) until the sensor model is bound here.
#include <vxtof/driver.h>

namespace {

// Keeps only the device pointer and allocates nothing, so uninit has no state to free. Returning 1
// reports success.
int epc_ops_init(vxtof_driver_t* row, vxtof_dev_t* dev) {
  row->dev = dev;
  return 1;
}

void epc_ops_uninit(vxtof_driver_t* row) { row->priv = nullptr; }

// Copies the header's sizes as they are: a zero width or height stays zero, with no default size
// put in. Clearing the whole struct first keeps values of an earlier frame out of fields not set
// here.
int epc_ops_frame_get_info(vxtof_driver_t*, vxtof_frame_info_t* info, const vx_frame_hdr_t* hdr) {
  if (!info || !hdr) return 0;
  *info = vxtof_frame_info_t{};
  info->frame_size = hdr->frame_len;
  info->frame_format = hdr->frame_format;
  info->frame_idx = hdr->frame_idx;
  info->width = hdr->width;
  info->height = hdr->height;
  const uint32_t pixels = uint32_t{hdr->width} * hdr->height;
  // A 320 x 240 frame of 614400 bytes gives 614400 / 76800 = 8. The division drops any remainder,
  // and the zero check avoids dividing by zero for an empty size.
  info->bytes_per_pixel = pixels ? static_cast<uint8_t>(hdr->frame_len / pixels) : 0;
  return 1;
}

int epc_ops_frame_decode(vxtof_driver_t*, float*, uint32_t, int, const uint8_t*, uint32_t,
                         const vxtof_frame_info_t*) {
  // No frame is decoded, and the output buffer stays untouched.
  return -1;
}

int epc_ops_reserved1(vxtof_driver_t*) { return 0; }
// Reports success but leaves the caller's name buffers unwritten.
int epc_ops_calib_names_get(vxtof_driver_t*, vxtof_calib_names_t*, int) { return 1; }
int epc_ops_config_reload(vxtof_driver_t*, void*, int value, int) { return value; }
int epc_ops_calib_load(vxtof_driver_t*, void*, int, int) { return 0; }
int epc_ops_reserved3(vxtof_driver_t*) { return 1; }
// Accepts any filter id without storing it, so decoding is unaffected.
int epc_ops_filter_enable(vxtof_driver_t*, int, void*, int) { return 1; }
int epc_ops_filter_disable(vxtof_driver_t*, int) { return 1; }

}  // namespace

extern "C" {

// Entries are matched by position and must follow the member order of vxtof_driver_op_t.
const vxtof_driver_op_t g_vxtof_driver_op_epc = {
    epc_ops_init,
    epc_ops_uninit,
    epc_ops_frame_get_info,
    epc_ops_frame_decode,
    nullptr,
    epc_ops_reserved1,
    epc_ops_calib_names_get,
    nullptr,
    epc_ops_config_reload,
    epc_ops_calib_load,
    epc_ops_reserved3,
    epc_ops_filter_enable,
    epc_ops_filter_disable,
};

// The paths below repeat this folder literally, so a change here must be made there too.
const char pathdir[] = "./calibration/";
const char* const pathOffset[2] = {"./calibration/PT02_W000_C000_offset_factory_21.bin",
                                   "./calibration/PT02_W000_C000_offset_user_21.bin"};
const char* const pathFPN[2] = {"./calibration/PT02_W000_C000_calibration_factory_21.bin",
                                "./calibration/PT02_W000_C000_calibration_user_21.bin"};
const char* const calib_file_name[2] = {"calib.bin", "calib_usr.bin"};

}  // extern "C"
