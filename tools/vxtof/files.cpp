// PNG, PLY and CSV writers. Each writes to a temporary name next to the target and renames it into
// place, so a failed write never leaves a truncated file under the final name.
#include "files.h"

#include <png.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vxtool {
namespace {

// Turns in-memory pixels, points and float grids into files, returning an empty string on success
// and a message otherwise. Each writer opens a StagedFile, sends its data through the raw FILE
// pointer and ends in commit(), where stream errors collected along the way are reported. Any
// earlier return leaves the cleanup to the StagedFile destructor, which deletes the partial
// output.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A file written under "<path>.part" and moved to path by commit().
class StagedFile {
 public:
  // A failed open is kept in error_ rather than thrown, so callers test get() before writing.
  explicit StagedFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".part") {
    file_.reset(std::fopen(tmp_.c_str(), "wb"));
    if (!file_) error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  }
  // Also covers a commit() that failed: file_ is already released then, but committed_ is still
  // false, so the temporary file is removed.
  ~StagedFile() {
    if (!committed_) {
      file_.reset();
      std::remove(tmp_.c_str());
    }
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  FILE* get() const { return file_.get(); }
  const std::string& error() const { return error_; }

  std::string commit() {
    if (!file_) return error_;
    // Read before fclose, which destroys the stream and its error flag. The flag is sticky, so one
    // failed write among thousands is still seen here.
    const bool write_failed = std::ferror(file_.get()) != 0;
    FILE* f = file_.release();
    // fclose writes out the last buffered bytes, so a full disk may show only now.
    if (std::fclose(f) != 0 || write_failed)
      return "cannot write " + path_ + ": " + std::strerror(errno);
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
      return "cannot write " + path_ + ": " + std::strerror(errno);
    }
    committed_ = true;
    return {};
  }

 private:
  // Must stay declared before tmp_: members are initialised in declaration order, and tmp_ is
  // built from path_.
  std::string path_;
  std::string tmp_;
  File file_;
  std::string error_;
  bool committed_ = false;
};

// The shifts put the low byte first whatever the host's byte order: 1.0f is 0x3F800000 and is
// written as 00 00 80 3F.
void put_le_float(FILE* f, float v) {
  uint32_t u = std::bit_cast<uint32_t>(v);
  uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  std::fwrite(b, 1, 4, f);
}

}  // namespace

std::string write_png(const std::string& path, const uint8_t* pixels, uint32_t width,
                      uint32_t height, int channels) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3)) return "empty image";
  StagedFile out(path);
  if (!out.get()) return out.error();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return "cannot start the PNG encoder";
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return "cannot start the PNG encoder";
  }
  // libpng reports errors by longjmp; nothing with a destructor is created past this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "cannot encode " + path;
  }
  png_init_io(png, out.get());
  png_set_IHDR(png, info, width, height, 8,
               channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed without padding: 640 RGB pixels take 1920 bytes. Widening to size_t first
  // keeps large images from wrapping at 32 bits.
  const size_t stride = size_t(width) * channels;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + stride * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.commit();
}

std::string write_ply(const std::string& path, const std::vector<Point>& points, bool colour) {
  StagedFile out(path);
  FILE* f = out.get();
  if (!f) return out.error();
  std::fprintf(f,
               "ply\nformat binary_little_endian 1.0\ncomment written by vxtof\n"
               "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n",
               points.size());
  if (colour) std::fputs("property uchar red\nproperty uchar green\nproperty uchar blue\n", f);
  std::fputs("end_header\n", f);
  for (const Point& p : points) {
    put_le_float(f, p.x);
    put_le_float(f, p.y);
    put_le_float(f, p.z);
    if (colour) {
      const uint8_t rgb[3] = {p.r, p.g, p.b};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  return out.commit();
}

std::string write_csv(const std::string& path, const float* values, uint32_t width,
                      uint32_t height) {
  StagedFile out(path);
  FILE* f = out.get();
  if (!f) return out.error();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Nine significant digits are enough to read back the same float. The comma goes before each
      // value but the first, so no row ends in one.
      std::fprintf(f, x ? ",%.9g" : "%.9g", double(values[size_t(y) * width + x]));
    }
    std::fputc('\n', f);
  }
  return out.commit();
}

}  // namespace vxtool
