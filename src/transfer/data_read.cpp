// Reading data stored in the camera back to a host file, piece by piece. The file appears only
// complete: the pieces go to a temporary file beside it, which replaces it at the end.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "base/fileio.h"
#include "base/path.h"
#include "transfer/byte_order.h"
#include "transfer/transfer_internal.h"

namespace vxtof {

namespace {

using xfer::get_le16;
using xfer::get_le32;

constexpr const char* kFn = "vxtof_bin_data_read";
constexpr const char* kDefaultName = "calib.bin";

}  // namespace

int data_read(ActionPort& port, uint8_t type, const char* file_name) {
  VX_FN_LOG(DBG, kFn, "Get info\n");
  uint8_t info[VXTOF_DATA_INFO_LEN] = {};
  info[0] = type;
  if (get_data_info(port, VXTOF_DATA_ACT_INFO, info, sizeof info) != 1) {
    // Without the size nothing can be read.
    VX_FN_LOG(ERR, kFn, "Data read failed: no data information\n");
    return -1;
  }
  const uint32_t size = get_le32(info + 4);
  VX_FN_LOG(INF, kFn, "Version:%hu,type:%hu, addr:0x%x,data size:%d\n", get_le16(info + 2),
            static_cast<unsigned short>(info[0]), get_le32(info + 8), static_cast<int>(size));
  if (size == VXTOF_DATA_NO_DATA) {
    VX_FN_LOG(ERR, kFn, "No valid data to read, please check\n");
    return -1;
  }

  const std::string dest = file_name ? file_name : vxtof::prefixed_path(kDefaultName);
  // Written under a temporary name and renamed into place: a link at the name is replaced, and
  // a read that fails leaves whatever was there.
  AtomicFile out;
  std::string why;
  if (!out.open(dest, &why)) {
    VX_FN_LOG(ERR, kFn, "File open failed\n");
    VX_FN_LOG(ERR, kFn, "%s\n", why.c_str());
    return -1;
  }
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceSize]);
  if (!piece) return -1;

  uint32_t done = 0;
  while (done < size) {
    const uint32_t left = size - done;
    const uint16_t n = static_cast<uint16_t>(left > kPieceSize ? kPieceSize : left);
    if (get_data_payload(port, piece.get(), n) != 1) {
      VX_FN_LOG(ERR, kFn, "Data read failed at byte %u of %u, %s not written\n", done, size,
                dest.c_str());
      return -1;
    }
    if (!out.write(piece.get(), n)) {
      VX_FN_LOG(ERR, kFn, "File write failed, %s not written\n", dest.c_str());
      return -1;
    }
    done += n;
  }
  if (!out.commit(&why)) {
    VX_FN_LOG(ERR, kFn, "File write failed, %s not written: %s\n", dest.c_str(), why.c_str());
    return -1;
  }
  return 1;
}

}  // namespace vxtof
