// The public calls of the data image transfer: on a device, on a USB session, and the image file
// check.
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <new>

#include "base/fileio.h"
#include "base/log.h"
#include "base/session.h"
#include "transfer/transfer_internal.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

extern "C" {

int vxtof_firmware_upgrade(vxtof_dev_t* dev, uint8_t data_type, uint16_t version,
                           const char* file_name) {
  vxtof::CallScope call(dev);
  if (!call.ok()) {
    VX_DBG("Wrong params\n");
    return -1;
  }
  // The whole transfer is one conversation with the camera: no other command goes between.
  vxtof::CmdLock cmd_lock(call.session()->ctl);
  if (!cmd_lock.held()) return -1;
  return vxtof_ll_firmware_upgrade(&call.session()->usb, data_type, version, file_name);
}

int vxtof_data_download(vxtof_dev_t* dev, const char* file_name, uint8_t data_type,
                        uint16_t version, uint32_t reserved) {
  vxtof::CallScope call(dev);
  if (!call.ok()) {
    VX_DBG("Wrong params\n");
    return -1;
  }
  // The whole transfer is one conversation with the camera: no other command goes between.
  vxtof::CmdLock cmd_lock(call.session()->ctl);
  if (!cmd_lock.held()) return -1;
  return vxtof_bin_data_write(&call.session()->usb, data_type, version, reserved, file_name);
}

int vxtof_data_upload(vxtof_dev_t* dev, uint8_t data_type, const char* file_name) {
  vxtof::CallScope call(dev);
  if (!call.ok()) {
    VX_DBG("Wrong params\n");
    return -1;
  }
  // The whole transfer is one conversation with the camera: no other command goes between.
  vxtof::CmdLock cmd_lock(call.session()->ctl);
  if (!cmd_lock.held()) return -1;
  return vxtof_bin_data_read(&call.session()->usb, data_type, file_name);
}

int vxtof_ll_firmware_upgrade(vxtof_ll_dev_t* dev, uint8_t data_type, uint16_t version,
                              const char* file_name) {
  return vxtof_bin_data_write(dev, data_type, version, 0, file_name);
}

int vxtof_bin_data_write(vxtof_ll_dev_t* dev, uint8_t data_type, uint16_t version,
                         uint32_t /*reserved*/, const char* file_name) {
  vxtof::UsbActionPort port(dev);
  return vxtof::data_write(port, data_type, version, file_name);
}

int vxtof_bin_data_read(vxtof_ll_dev_t* dev, uint8_t data_type, const char* file_name) {
  vxtof::UsbActionPort port(dev);
  return vxtof::data_read(port, data_type, file_name);
}

int al_data_build_file_buffer(const char* file_name, uint32_t* size) {
  VX_INF("Loading data image file:%s\n", file_name ? file_name : "(null)");
  std::unique_ptr<std::FILE, FileCloser> f(file_name ? vxtof::open_regular_read(file_name)
                                                     : nullptr);
  if (!f) return -1;
  off_t len = -1;
  if (fseeko(f.get(), 0, SEEK_END) == 0) len = ftello(f.get());
  if (len < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) return -1;
  VX_INF("File size:%d\n", static_cast<int>(len));
  auto fail = [&] {
    if (size) *size = 0;
    VX_FN_LOG(INF, "al_data_build_file_buffer", "Data image file loading failed.\n");
    return -1;
  };
  // An empty file is no image, and an image size must fit its 32-bit field.
  if (len == 0 || static_cast<uint64_t>(len) > UINT32_MAX) return fail();
  const auto n = static_cast<uint32_t>(len);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n]);
  if (!buf) return fail();
  const size_t got = std::fread(buf.get(), 1, n, f.get());
  VX_INF("File read ok,%d,%x\n", static_cast<int>(got), got ? static_cast<unsigned>(buf[0]) : 0u);
  if (got != n) return fail();
  if (size) *size = n;
  VX_INF("Data image file loaded.\n");
  return 1;
}

}  // extern "C"
