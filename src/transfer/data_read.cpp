// Reading data stored in the camera back to a host file, piece by piece. The file appears only
// complete: the pieces go to a temporary file beside it, which replaces it at the end.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/path.h"
#include "transfer/byte_order.h"
#include "transfer/transfer_internal.h"

namespace vxtof {

namespace {

using xfer::get_le16;
using xfer::get_le32;

constexpr const char* kFn = "vxtof_bin_data_read";
constexpr const char* kDefaultName = "calib.bin";
constexpr int kTempTries = 16;

// A temporary file next to the destination; removed unless committed.
class TempFile {
 public:
  explicit TempFile(std::string dest) : dest_(std::move(dest)) {}
  ~TempFile() {
    if (file_) std::fclose(file_);
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates it with a fresh name (never an existing file or link), permissions as fopen gives.
  bool create() {
    static std::atomic<uint32_t> counter{0};
    for (int i = 0; i < kTempTries; ++i) {
      const auto ticks =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      char suffix[40];
      std::snprintf(suffix, sizeof suffix, ".%x%x%x.part", static_cast<unsigned>(::getpid()),
                    static_cast<unsigned>(ticks & 0xFFFFFF), counter.fetch_add(1) & 0xFFFFu);
      std::string path = dest_ + suffix;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      file_ = ::fdopen(fd, "wb");
      if (!file_) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
      }
      path_ = std::move(path);
      return true;
    }
    return false;
  }

  bool write(const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, file_) == n; }

  // Flushes the data to disk and moves the file into place.
  bool commit() {
    bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok || std::rename(path_.c_str(), dest_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string dest_;
  std::string path_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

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
  TempFile out(dest);
  if (!out.create()) {
    VX_FN_LOG(ERR, kFn, "File open failed\n");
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
  if (!out.commit()) {
    VX_FN_LOG(ERR, kFn, "File write failed, %s not written\n", dest.c_str());
    return -1;
  }
  return 1;
}

}  // namespace vxtof
