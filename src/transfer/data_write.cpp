// Writing a firmware or data image into the camera: version check, announcement, flash erase,
// chunks with their CRC and acknowledgements, then the reset and wait of the image's type.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "base/fileio.h"
#include "base/log.h"
#include "transfer/byte_order.h"
#include "transfer/transfer_internal.h"

namespace vxtof {

namespace {

using xfer::get_le16;
using xfer::get_le32;
using xfer::put_le16;
using xfer::put_le32;

constexpr const char* kFn = "vxtof_bin_data_write";
constexpr uint32_t kFirmwareWaitMs = 20000;
constexpr uint32_t kDataWaitMs = 7000;

struct WriteState {
  std::atomic<double> wait_scale{1.0};
};

WriteState& state() {
  static WriteState s;
  return s;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The whole image in memory, as the chunks are cut from it.
struct Image {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
};

// Reads the image file; logs as the write does. Returns false after the failure is logged.
bool load_image(const char* name, Image* img) {
  std::string why;
  FilePtr f(name ? open_regular_read(name, &why) : nullptr);
  if (!f) {
    VX_FN_LOG(INF, kFn, "File open failed\n");
    if (!why.empty()) VX_FN_LOG(ERR, kFn, "%s\n", why.c_str());
    return false;
  }
  off_t size = -1;
  if (fseeko(f.get(), 0, SEEK_END) == 0) size = ftello(f.get());
  if (size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) {
    VX_FN_LOG(INF, kFn, "File open failed\n");
    return false;
  }
  VX_FN_LOG(INF, kFn, "File size:%d\n", static_cast<int>(size));
  // The image size travels as a 32-bit field.
  if (size == 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
    VX_FN_LOG(ERR, kFn, "data upgrade failed!\n");
    return false;
  }
  img->size = static_cast<uint32_t>(size);
  img->data.reset(new (std::nothrow) uint8_t[img->size]);
  if (!img->data) {
    VX_FN_LOG(ERR, kFn, "data upgrade failed!\n");
    return false;
  }
  const size_t got = std::fread(img->data.get(), 1, img->size, f.get());
  VX_FN_LOG(INF, kFn, "File read ok,%d\n", static_cast<int>(got));
  if (got != img->size) {
    VX_FN_LOG(INF, kFn, "Firmware image file loading failed.\n");
    return false;
  }
  VX_FN_LOG(INF, kFn, "Firmware image file loaded.\n");
  return true;
}

struct Ack {
  uint32_t next;
  uint8_t status;
};

Ack decode_ack(const uint8_t* rec) { return {get_le32(rec), rec[4]}; }

// Sends the image chunk by chunk, each acknowledged with the index of the chunk wanted next.
bool send_chunks(ActionPort& port, const Image& img) {
  const uint32_t count = (img.size + kChunkSize - 1) / kChunkSize;
  uint32_t a = 0;
  for (;;) {
    const uint64_t off = uint64_t(a) * kChunkSize;
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, img.size - off));
    const uint8_t* data = img.data.get() + off;
    uint8_t hdr[VXTOF_DATA_CHUNK_HDR_LEN];
    put_le16(hdr, data_crc(data, len));
    put_le32(hdr + 2, len);
    if (send_action(port, VXTOF_DATA_ACT_CHUNK, hdr, data) != 1) {
      VX_FN_LOG(INF, kFn, "Data transfer failed D.\n");
      return false;
    }
    uint8_t rec[VXTOF_DATA_ACK_LEN];
    if (read_action(port, VXTOF_DATA_ACT_ACK, rec) != 1) {
      VX_FN_LOG(INF, kFn, "Data transfer failed C.\n");
      return false;
    }
    const uint32_t next = decode_ack(rec).next;
    if (next == a) {
      VX_FN_LOG(INF, kFn, "Data transfer failed A.indx%d, %d\n", static_cast<int>(a),
                static_cast<int>(a));
      return false;
    }
    if (next != a + 1) {
      VX_FN_LOG(INF, kFn, "Data transfer failed B.\n");
      return false;
    }
    if (next == count) {
      VX_FN_LOG(INF, kFn, "Data transfer finished.\n");
      return true;
    }
    a = next;
  }
}

// Everything after the version check up to the last chunk. Returns false on any failure.
bool transfer(ActionPort& port, uint8_t type, uint16_t version, const Image& img) {
  VX_FN_LOG(INF, kFn, "send action info\n");
  uint8_t ann[VXTOF_DATA_ANNOUNCE_LEN] = {};
  ann[0] = type;
  put_le16(ann + 2, version);
  put_le32(ann + 4, img.size);
  if (send_action(port, VXTOF_DATA_ACT_ANNOUNCE, ann, nullptr) != 1) return false;
  uint8_t rec[VXTOF_DATA_ACK_LEN];
  if (read_action(port, VXTOF_DATA_ACT_ACK, rec) != 1) return false;
  Ack ack = decode_ack(rec);
  VX_FN_LOG(INF, kFn, "read ack: next=%d, status=%d\n", static_cast<int>(ack.next),
            static_cast<int>(ack.status));
  if (ack.next != 0 || ack.status != VXTOF_DATA_ACK_ANNOUNCED) {
    VX_FN_LOG(ERR, kFn, "Wrong version(Target:%d,Now:%d)\n", static_cast<int>(ack.next),
              static_cast<int>(version));
    return false;
  }
  VX_FN_LOG(INF, kFn, "INFO ack ok\n");
  VX_FN_LOG(INF, kFn, "Wait flash erase.....\n");
  uint8_t erase[VXTOF_DATA_ERASE_LEN] = {};
  erase[0] = type;
  put_le32(erase + 1, img.size);
  put_le32(erase + 5, kChunkSize);
  if (send_action(port, VXTOF_DATA_ACT_ERASE, erase, nullptr) != 1) return false;

  // The camera answers "erasing" until its flash is ready; one that never gets there must not
  // hold the caller for ever.
  const uint64_t give_up = clock_ms() + kEraseGiveUpMs;
  for (;;) {
    if (read_action(port, VXTOF_DATA_ACT_ACK, rec) != 1) {
      VX_FN_LOG(ERR, kFn, "DATA ACK failed\n");
      return false;
    }
    ack = decode_ack(rec);
    if (ack.status != VXTOF_DATA_ACK_ERASING) break;
    if (clock_ms() >= give_up) {
      VX_FN_LOG(WRN, kFn, "flash erase still running after %u s\n",
                static_cast<unsigned>(kEraseGiveUpMs / 1000));
      VX_FN_LOG(ERR, kFn, "DATA ACK failed\n");
      return false;
    }
  }
  VX_FN_LOG(INF, kFn, "Download.....\n");
  if (ack.next != 0 || ack.status != VXTOF_DATA_ACK_READY) return false;
  return send_chunks(port, img);
}

void wait_scaled(uint32_t ms) {
  const double k = state().wait_scale.load();
  if (ms == 0 || !(k > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * k));
}

void warn_do_not_reset() {
  VX_FN_LOG(WRN, kFn, "----------------------------------------------------------\n");
  VX_FN_LOG(WRN, kFn, "!!! DO NOT RESET or POWER OFF the board until return !!!!\n");
  VX_FN_LOG(WRN, kFn, "----------------------------------------------------------\n");
}

}  // namespace

uint32_t transfer_wait_ms(uint8_t type) {
  if (type <= 1) return kFirmwareWaitMs;
  if (type <= 3) return kDataWaitMs;
  return 0;
}

double set_transfer_wait_scale(double k) { return state().wait_scale.exchange(k); }

int data_write(ActionPort& port, uint8_t type, uint16_t version, const char* file_name) {
  VX_FN_LOG(INF, kFn, "name:%s, type:%hu, version:%hu\n", file_name ? file_name : "(null)",
            static_cast<unsigned short>(type), version);
  Image img;
  if (!load_image(file_name, &img)) return -1;

  // The version checked is the one the camera reports for data type 0, whatever type is written.
  VX_FN_LOG(DBG, kFn, "Get info\n");
  uint8_t info[VXTOF_DATA_INFO_LEN] = {};
  if (get_data_info(port, VXTOF_DATA_ACT_INFO, info, sizeof info) != 1) {
    // Without a reply there is no version to compare with: nothing is announced.
    VX_FN_LOG(ERR, kFn, "data upgrade failed!\n");
    return -1;
  }
  const uint16_t now = get_le16(info + 2);
  VX_FN_LOG(INF, kFn, "Version:%hu,type:%hu, addr:0x%x,data size:%d\n", now,
            static_cast<unsigned short>(info[0]), get_le32(info + 8),
            static_cast<int>(get_le32(info + 4)));
  if (now >= version) {
    VX_FN_LOG(ERR, kFn, "Wrong version(Target:%d,Now:%d)\n", static_cast<int>(now),
              static_cast<int>(version));
    return -1;
  }

  if (!transfer(port, type, version, img)) {
    VX_FN_LOG(ERR, kFn, "data upgrade failed!\n");
    return -1;
  }
  img.data.reset();

  const uint32_t wait = transfer_wait_ms(type);
  if (type <= 1) {
    port.reset_camera();
    VX_FN_LOG(WRN, kFn, " * Wait board to reset...\n");
  }
  if (wait) {
    warn_do_not_reset();
    wait_scaled(wait);
  }
  return 1;
}

}  // namespace vxtof
