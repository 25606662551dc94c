// Feeds arbitrary bytes to the image file loaders as the content of a file: the first byte picks
// the destination length, the rest is the file, read image after image by both loaders.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "output/imgfile.h"

namespace {

int file_of(const uint8_t* data, size_t size) {
  const int fd = memfd_create("imgfile_fuzz", 0);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t r = write(fd, data + done, size - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vx_log_disable();
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  // Destination lengths from negative to larger than a small image.
  const int32_t len = static_cast<int32_t>(data[0]) - 16;
  std::vector<float> dst(len > 0 ? static_cast<size_t>(len) : 0);
  // A guard word past the end catches a write beyond len.
  dst.push_back(-12345.0f);
  for (auto load : {vxtof_frame_load_distance, vxtof_frame_load_gray}) {
    vxtof::reset_image_reading_state();
    const int fd = file_of(data + 1, size - 1);
    if (fd < 0) return 0;
    for (int image = 0; image < 4; ++image) {
      int32_t w = 0, h = 0;
      const int32_t k = load(fd, dst.data(), len, &w, &h);
      if (k < 0 || k > (len > 0 ? len : 0)) __builtin_trap();
      if (k > 0 && (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h < k)) __builtin_trap();
      if (dst.back() != -12345.0f) __builtin_trap();
      if (k == 0) break;
    }
    close(fd);
  }
  return 0;
}
