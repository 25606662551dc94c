// Saving distance and gray images to a file descriptor and loading them back.
#include "output/imgfile.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "base/log.h"

static_assert(std::endian::native == std::endian::little, "samples are stored little-endian");

namespace {

constexpr size_t kHeaderSize = 256;
// Samples are converted through a buffer of this many bytes.
constexpr size_t kChunkBytes = 64 * 1024;

struct ReadingState {
  int fmt = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct ImgfileState {
  ReadingState dist;
  ReadingState gray;
};

ImgfileState g_state;

// Where fd stands: 0 at the start of the file, -1 when it cannot be told.
off_t position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// Writes everything, going on after partial writes. Returns the bytes written.
size_t write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t r = ::write(fd, p + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Reads up to size bytes, going on after partial reads until end of file. Returns the bytes
// read, or -1 when the first read fails.
ssize_t read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t r = ::read(fd, p + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Reads an image of the given size into buf. The buffer grows with the data that actually
// arrives, so a header that announces a large image over a short file costs no more memory than
// the file holds. got is the byte count read (-1 when the first read failed). False when memory
// runs out.
bool read_image(int fd, size_t bytes, std::vector<uint8_t>& buf, ssize_t& got) {
  constexpr size_t kFirstStep = 1 << 20;
  size_t done = 0;
  try {
    while (done < bytes) {
      const size_t want = std::min(bytes, std::max(kFirstStep, 2 * done));
      buf.resize(want);
      const ssize_t r = read_all(fd, buf.data() + done, want - done);
      if (r < 0) {
        got = done ? static_cast<ssize_t>(done) : -1;
        return true;
      }
      done += static_cast<size_t>(r);
      if (done < want) break;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  got = static_cast<ssize_t>(done);
  return true;
}

// Truncation toward zero into a signed integer type; values outside it (and NaN) give 0.
template <typename T>
T trunc_or_zero(double x) {
  const double t = std::trunc(x);
  if (!(t >= static_cast<double>(std::numeric_limits<T>::min()) &&
        t < -static_cast<double>(std::numeric_limits<T>::min())))
    return 0;
  return static_cast<T>(t);
}

// Sample encoders: float to the stored little-endian bytes.
void put_u32_mm(uint8_t* p, float s) {
  const uint32_t v = static_cast<uint32_t>(trunc_or_zero<int64_t>(static_cast<double>(s) * 1000.0));
  std::memcpy(p, &v, 4);
}
void put_u16_mm(uint8_t* p, float s) {
  const uint16_t v = static_cast<uint16_t>(trunc_or_zero<int32_t>(static_cast<double>(s) * 1000.0));
  std::memcpy(p, &v, 2);
}
void put_u16(uint8_t* p, float s) {
  const uint16_t v = static_cast<uint16_t>(trunc_or_zero<int32_t>(s));
  std::memcpy(p, &v, 2);
}
void put_u8(uint8_t* p, float s) { *p = static_cast<uint8_t>(trunc_or_zero<int16_t>(s)); }

// Converts and writes m samples of bytes_per_sample each. Returns true when all were written.
bool write_samples(int fd, const float* samples, size_t m, size_t bytes_per_sample,
                   void (*put)(uint8_t*, float)) {
  std::vector<uint8_t> buf(std::min(m * bytes_per_sample, kChunkBytes));
  const size_t per_chunk = kChunkBytes / bytes_per_sample;
  for (size_t i = 0; i < m; i += per_chunk) {
    const size_t count = std::min(per_chunk, m - i);
    for (size_t j = 0; j < count; ++j) put(buf.data() + j * bytes_per_sample, samples[i + j]);
    const size_t bytes = count * bytes_per_sample;
    if (write_all(fd, buf.data(), bytes) != bytes) return false;
  }
  return true;
}

int log_count(size_t bytes) {
  return bytes > static_cast<size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(bytes);
}

bool write_header(int fd, const char* kind, const char* tag, int32_t w, int32_t h) {
  char header[kHeaderSize];
  std::snprintf(header, sizeof header, "%s,%s,%d,%d\n", kind, tag, w, h);
  const size_t len = std::strlen(header);
  return write_all(fd, header, len) == len;
}

// A header pattern and the sample format it selects.
struct HeaderForm {
  const char* pattern;
  int fmt;
  size_t bytes_per_sample;
};

constexpr HeaderForm kDistForms[] = {{"VX_DIST,F32,%d,%d", VXTOF_SAVE_F32, 4},
                                     {"VX_DIST,U32,%d,%d", VXTOF_SAVE_U32, 4},
                                     {"VX_DIST,U16,%d,%d", VXTOF_SAVE_U16, 2}};
constexpr HeaderForm kGrayForms[] = {{"VX_GRAY,U8,%d,%d", VXTOF_SAVE_U8, 1},
                                     {"VX_GRAY,U16,%d,%d", VXTOF_SAVE_U16, 2}};

size_t bytes_per_sample(int fmt) {
  switch (fmt) {
    case VXTOF_SAVE_F32:
    case VXTOF_SAVE_U32:
      return 4;
    case VXTOF_SAVE_U16:
      return 2;
    default:
      return 1;
  }
}

bool size_acceptable(int32_t w, int32_t h) {
  return w > 0 && h > 0 && static_cast<int64_t>(w) * h <= vxtof::kMaxImageSamples;
}

float decode_sample(const uint8_t* p, int fmt) {
  switch (fmt) {
    case VXTOF_SAVE_F32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case VXTOF_SAVE_U32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v) / 1000.0f;
    }
    case VXTOF_SAVE_U16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<float>(v);
    }
    default:
      return static_cast<float>(*p);
  }
}

// The shared load path. Distance U16 samples are millimetres; gray samples are plain values.
template <size_t N>
int32_t load_image(const char* func, int fd, float* dst, int32_t len, int32_t* w_out,
                   int32_t* h_out, ReadingState& st, const HeaderForm (&forms)[N], bool distance) {
  const off_t pos = position(fd);
  if (pos < 0) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] cannot tell the file position\n", func);
    return 0;
  }
  if (pos == 0) {
    char header[kHeaderSize];
    const ssize_t got = read_all(fd, header, sizeof header);
    if (got <= 0) {
      vx_log(VX_LOG_ERR, "ERR", "[%s] faile to load VX file header\n", func);
      return 0;
    }
    const std::string_view bytes(header, static_cast<size_t>(got));
    const size_t lf = bytes.find('\n');
    const size_t header_len = lf == std::string_view::npos ? 0 : lf + 1;
    const std::string_view line = bytes.substr(0, lf == std::string_view::npos ? 0 : lf);
    const HeaderForm* found = nullptr;
    int32_t w = 0, h = 0;
    for (const HeaderForm& f : forms) {
      if (vxtof::scan_header(line, f.pattern, &w, &h)) {
        found = &f;
        break;
      }
    }
    if (!found || !size_acceptable(w, h)) {
      // Nothing of this file is read further: later calls need a header first.
      vx_log(VX_LOG_ERR, "ERR", "[%s] faile to load VX file header\n", func);
      if (lf == std::string_view::npos)
        vx_log(VX_LOG_ERR, "ERR", "[%s] no header line end within the first %d bytes\n", func,
               static_cast<int>(kHeaderSize));
      else if (found)
        vx_log(VX_LOG_ERR, "ERR", "[%s] image size %d x %d outside 1 .. %lld samples\n", func, w, h,
               static_cast<long long>(vxtof::kMaxImageSamples));
      else
        vx_log(VX_LOG_ERR, "ERR", "[%s] header line is not one of this file kind's forms\n", func);
      st.width = 0;
      st.height = 0;
      return 0;
    }
    st.fmt = found->fmt;
    st.width = w;
    st.height = h;
    ::lseek(fd, static_cast<off_t>(header_len), SEEK_SET);
  }
  if (st.width <= 0 || st.height <= 0) return 0;

  const size_t samples = static_cast<size_t>(st.width) * static_cast<size_t>(st.height);
  const size_t bps = bytes_per_sample(st.fmt);
  const size_t bytes = samples * bps;
  std::vector<uint8_t> buf;
  ssize_t got = 0;
  if (!read_image(fd, bytes, buf, got)) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] malloc failed!\n", func);
    return 0;
  }
  if (got < 0 || static_cast<size_t>(got) != bytes) {
    vx_log(VX_LOG_ERR, "ERR", "[%s] read %d date failed: ret= %d\n", func, log_count(bytes),
           static_cast<int>(got));
    return 0;
  }

  size_t k = 0;
  if (len > 0 && dst) k = std::min(static_cast<size_t>(len), samples);
  const bool millimetres = distance && st.fmt == VXTOF_SAVE_U16;
  for (size_t i = 0; i < k; ++i) {
    float v = decode_sample(buf.data() + i * bps, st.fmt);
    if (millimetres) v = static_cast<float>(static_cast<double>(v) / 1000.0);
    dst[i] = v;
  }
  if (w_out) *w_out = st.width;
  if (h_out) *h_out = st.height;
  return static_cast<int32_t>(k);
}

// Scans one size field as the saver writes it: decimal digits, no sign, no blank, no leading
// zero; it must fit in 32 bits.
bool scan_int(std::string_view text, size_t& i, int32_t* out) {
  const size_t start = i;
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  const size_t digits = i - start;
  if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

namespace vxtof {

bool scan_header(std::string_view text, std::string_view pattern, int32_t* a, int32_t* b) {
  int32_t* outs[2] = {a, b};
  int fields = 0;
  size_t i = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '%' && p + 1 < pattern.size() && pattern[p + 1] == 'd') {
      if (fields >= 2) return false;
      int32_t v = 0;
      if (!scan_int(text, i, &v)) return false;
      *outs[fields++] = v;
      ++p;
      continue;
    }
    if (i >= text.size() || text[i] != pattern[p]) return false;
    ++i;
  }
  return fields == 2 && i == text.size();  // nothing may follow the size
}

void reset_image_reading_state() { g_state = ImgfileState{}; }

}  // namespace vxtof

extern "C" {

int vxtof_frame_save_distance(int fd, int fmt, const float* samples, uint32_t n, int32_t width,
                              int32_t height) {
  static constexpr const char* kTags[] = {"F32", "U32", "U16"};
  if (fmt < VXTOF_SAVE_F32 || fmt > VXTOF_SAVE_U16) {
    VX_ERR("wrong distance save format: %d\n", fmt);
    return 0;
  }
  if (!size_acceptable(width, height)) {  // what the loader would refuse
    VX_ERR("wrong image size: %d x %d\n", width, height);
    return 0;
  }
  const off_t pos = position(fd);
  if (pos < 0) {
    VX_ERR("cannot tell the file position\n");
    return 0;
  }
  if (pos == 0 && !write_header(fd, "VX_DIST", kTags[fmt], width, height)) {
    VX_ERR("faile to save VX_DIST header\n");
    return 0;
  }
  const uint64_t image = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const size_t m = samples ? static_cast<size_t>(image * (n / image)) : 0;
  bool ok = true;
  size_t bytes = 0;
  switch (fmt) {
    case VXTOF_SAVE_F32:
      bytes = m * 4;
      ok = write_all(fd, samples, bytes) == bytes;
      break;
    case VXTOF_SAVE_U32:
      bytes = m * 4;
      ok = write_samples(fd, samples, m, 4, put_u32_mm);
      break;
    default:
      bytes = m * 2;
      ok = write_samples(fd, samples, m, 2, put_u16_mm);
      break;
  }
  if (!ok) {
    VX_ERR("faile to save VX_DIST %s data: %d bytes\n", kTags[fmt], log_count(bytes));
    return 0;
  }
  return 1;
}

int vxtof_frame_save_gray(int fd, int fmt, const float* samples, uint32_t n, int32_t width,
                          int32_t height) {
  if (fmt != VXTOF_SAVE_U16 && fmt != VXTOF_SAVE_U8) {
    VX_ERR("wrong gray save format: %d\n", fmt);
    return 0;
  }
  if (!size_acceptable(width, height)) {  // what the loader would refuse
    VX_ERR("wrong image size: %d x %d\n", width, height);
    return 0;
  }
  const off_t pos = position(fd);
  if (pos < 0) {
    VX_ERR("cannot tell the file position\n");
    return 0;
  }
  const char* tag = fmt == VXTOF_SAVE_U16 ? "U16" : "U8";
  if (pos == 0 && !write_header(fd, "VX_GRAY", tag, width, height)) {
    VX_ERR("faile to save VX_GRAY header\n");
    return 0;
  }
  const uint64_t image = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const size_t m = samples ? static_cast<size_t>(std::min<uint64_t>(n, image)) : 0;
  const size_t bps = fmt == VXTOF_SAVE_U16 ? 2 : 1;
  if (!write_samples(fd, samples, m, bps, fmt == VXTOF_SAVE_U16 ? put_u16 : put_u8)) {
    VX_ERR("faile to save VX_GRAY %s data: %d bytes\n", tag, log_count(m * bps));
    return 0;
  }
  return 1;
}

int32_t vxtof_frame_load_distance(int fd, float* dst, int32_t len, int32_t* width,
                                  int32_t* height) {
  return load_image(__func__, fd, dst, len, width, height, g_state.dist, kDistForms, true);
}

int32_t vxtof_frame_load_gray(int fd, float* dst, int32_t len, int32_t* width, int32_t* height) {
  return load_image(__func__, fd, dst, len, width, height, g_state.gray, kGrayForms, false);
}

}  // extern "C"
