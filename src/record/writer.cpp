// The recording writer: POSIX writes straight from the caller's frame (no copy for raw frames),
// the index kept in memory until close.
#include "record/writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace vxtof::record {

namespace {

// Builds a recording front to back through put(), which moves offset_ along with the bytes
// written. The opening call lays down header, camera description and calibration; each frame then
// appends a FrameHeader with its payload and notes its offset in index_, which the closing call
// writes out before the trailer. A failed frame write sets broken_: from then on frames are
// refused and the index and trailer are left out.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Closes a recording still open, but drops the error, so a caller that needs the result calls
// close() first.
Writer::~Writer() {
  std::string ignored;
  close(&ignored);
}

// Loops until both buffers are out. offset_ grows with each partial write, so after a failure it
// can point into the middle of a record. With nb zero, b is not used and may be null.
bool Writer::put(const void* a, size_t na, const void* b, size_t nb, std::string* error) {
  iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  int n = nb ? 2 : 1;
  iovec* v = iov;
  while (n > 0) {
    const ssize_t w = ::writev(fd_, v, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *error = sys_error("cannot write " + path_);
      return false;
    }
    // Retrying on zero progress could loop forever.
    if (w == 0) {
      *error = "cannot write " + path_ + ": nothing written";
      return false;
    }
    size_t left = size_t(w);
    offset_ += left;
    // Skips finished buffers, then trims the one cut short: with sizes 100 and 500 and w = 250,
    // the first goes, left becomes 150, and 350 bytes of the second remain.
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool Writer::open(const std::string& path, const CameraMeta& meta,
                  const std::vector<uint8_t>& calib, int compress_level, uint64_t start_time_ns,
                  uint64_t start_mono_ns, std::string* error) {
  if (fd_ >= 0) {
    *error = "recording already open";
    return false;
  }
  // Checked before O_TRUNC can empty an existing file at path.
  if (calib.size() > kMaxCalibSize) {
    *error = "calibration package too large";
    return false;
  }
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = sys_error("cannot create " + path);
    return false;
  }
  level_ = compress_level;
  if (level_ > 0) {
    zctx_ = ZSTD_createCCtx();
    if (!zctx_) {
      *error = "cannot start the compressor";
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }
  FileHeader h{};
  std::memcpy(h.magic, kFileMagic, sizeof h.magic);
  h.version = kVersion;
  h.header_size = sizeof(FileHeader);
  h.meta_size = sizeof(CameraMeta);
  h.calib_size = uint32_t(calib.size());
  h.flags = level_ > 0 ? kFlagCompressed : 0;
  h.start_time_ns = start_time_ns;
  h.start_mono_ns = start_mono_ns;
  // The first CRC seeds the second, so one value covers both blocks in file order.
  h.meta_crc = crc32(crc32(0, &meta, sizeof meta), calib.data(), calib.size());
  h.header_crc = record_crc(h);
  if (!put(&h, sizeof h, &meta, sizeof meta, error) ||
      (!calib.empty() && !put(calib.data(), calib.size(), nullptr, 0, error))) {
    // Nothing worth keeping was written: take the file away again.
    ::close(fd_);
    fd_ = -1;
    ::unlink(path.c_str());
    if (zctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zctx_));
    zctx_ = nullptr;
    return false;
  }
  return true;
}

bool Writer::write(const FrameFields& f, const uint8_t* data, uint32_t len, std::string* error) {
  if (fd_ < 0) {
    *error = "recording not open";
    return false;
  }
  if (broken_) {
    ++failed_;
    *error = "recording stopped after a write error";
    return false;
  }
  // An empty frame is accepted, even with null data, and is stored raw.
  if (len > kMaxFrameSize || (len && !data)) {
    ++failed_;
    *error = "bad frame";
    return false;
  }
  FrameHeader h{};
  h.magic = kFrameMagic;
  h.frame_size = len;
  h.frame_format = f.frame_format;
  h.host_time_ns = f.host_time_ns;
  // Refused frames take no number, so sequence matches the position in index_.
  h.sequence = uint32_t(index_.size());
  h.camera_counter = f.camera_counter;
  h.frame_idx = f.frame_idx;
  h.temp_chip = f.temp_chip;
  h.temp_illum = f.temp_illum;
  h.width = f.width;
  h.height = f.height;
  const uint8_t* payload = data;
  uint32_t stored = len;
  h.encoding = kEncodingRaw;
  if (level_ > 0 && len > 0) {
    // Room for the worst case, so compression cannot fail for lack of space.
    zbuf_.resize(ZSTD_compressBound(len));
    const size_t z = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(zctx_), zbuf_.data(), zbuf_.size(),
                                       data, len, level_);
    // Frames that do not shrink are kept as they are.
    if (!ZSTD_isError(z) && z < len) {
      payload = zbuf_.data();
      stored = uint32_t(z);
      h.encoding = kEncodingZstd;
    }
  }
  h.stored_size = stored;
  // Covers the bytes as stored, so damage can be detected before decompressing.
  h.payload_crc = crc32(0, payload, stored);
  h.header_crc = record_crc(h);
  // Taken before put() moves offset_; both the rollback and the index entry need the frame's
  // start.
  const uint64_t at = offset_;
  if (!put(&h, sizeof h, payload, stored, error)) {
    // Keep the file a sequence of whole frames.
    if (::ftruncate(fd_, off_t(at)) == 0 && ::lseek(fd_, off_t(at), SEEK_SET) >= 0) offset_ = at;
    broken_ = true;
    ++failed_;
    return false;
  }
  // Reached only after a complete write, so the index lists whole frames only.
  index_.push_back({at, f.host_time_ns});
  bytes_in_ += len;
  bytes_stored_ += stored;
  return true;
}

bool Writer::close(std::string* error) {
  if (fd_ < 0) return true;
  bool ok = !broken_;
  if (!broken_) {
    IndexHeader ih{};
    ih.magic = kIndexMagic;
    ih.count = uint32_t(index_.size());
    Trailer t{};
    std::memcpy(t.magic, kTrailerMagic, sizeof t.magic);
    // The index header lands here, so this is read before put() advances offset_.
    t.index_offset = offset_;
    t.count = ih.count;
    t.index_crc =
        crc32(crc32(0, &ih, sizeof ih), index_.data(), index_.size() * sizeof(IndexEntry));
    t.trailer_crc = record_crc(t);
    ok = put(&ih, sizeof ih, index_.data(), index_.size() * sizeof(IndexEntry), error) &&
         put(&t, sizeof t, nullptr, 0, error);
  } else {
    *error = "recording of " + path_ + " ended early after a write error; frames before it kept";
  }
  // An earlier error message is kept over one from closing.
  if (::close(fd_) != 0 && ok) {
    *error = sys_error("cannot close " + path_);
    ok = false;
  }
  fd_ = -1;
  if (zctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zctx_));
  zctx_ = nullptr;
  return ok;
}

}  // namespace vxtof::record
