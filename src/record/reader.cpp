// The recording reader. Every length read from the file is checked against the file's size and
// the format's bounds before anything is allocated for it.
#include "record/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace vxtof::record {

namespace {

// Opens a recording from a file or a caller's buffer and hands out its frames by number. Both open
// methods set the source and size_, then run start, which validates the header and camera data and
// fills index_ from the trailer or, failing that, by scanning. File contents are fetched through
// get, and reading a frame checks its header again before its payload. Reads share stored_ and
// dctx_ as scratch, so one Reader serves one read at a time.
std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
  if (dctx_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

bool Reader::get(uint64_t off, void* dst, size_t n) const {
  // Subtracting instead of adding off + n keeps a huge offset from wrapping: with size_ 100, off
  // 90 and n 20, 20 > 10 fails.
  if (off > size_ || n > size_ - off) return false;
  // An empty vector may pass a null dst, which must not reach memcpy.
  if (n == 0) return true;
  if (mem_) {
    std::memcpy(dst, mem_ + off, n);
    return true;
  }
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    // pread may deliver less than asked, so the loop continues from where it stopped; 0 here means
    // the file became shorter than size_.
    const ssize_t r = ::pread(fd_, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    off += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

// On failure error is set and fd_ stays open until the destructor; note is written only when the
// index had to be rebuilt.
bool Reader::open(const std::string& path, std::string* error, std::string* note) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  size_ = uint64_t(st.st_size);
  if (!start(error, note)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool Reader::open_memory(const uint8_t* data, size_t len, std::string* error, std::string* note) {
  // Only the pointer is kept, so the buffer must outlive the Reader.
  mem_ = data;
  size_ = len;
  return start(error, note);
}

bool Reader::start(std::string* error, std::string* note) {
  if (!get(0, &header_, sizeof header_) ||
      std::memcmp(header_.magic, kFileMagic, sizeof kFileMagic) != 0) {
    *error = "not a recording (no recording header)";
    return false;
  }
  // Checked before version and sizes, so a flipped bit is reported as damage and not as an
  // unsupported version.
  if (header_.header_crc != record_crc(header_)) {
    *error = "recording header damaged (checksum mismatch)";
    return false;
  }
  if (header_.version != kVersion) {
    *error = "recording version " + num(header_.version) + " not supported (this library reads " +
             num(kVersion) + ")";
    return false;
  }
  // meta_size may exceed CameraMeta: the extra bytes count in the checksum but are not copied into
  // meta_.
  if (header_.header_size != sizeof(FileHeader) || header_.meta_size < sizeof(CameraMeta) ||
      header_.meta_size > kMaxMetaSize || header_.calib_size > kMaxCalibSize) {
    *error = "recording header damaged (bad sizes)";
    return false;
  }
  const uint64_t meta_end = uint64_t(header_.header_size) + header_.meta_size + header_.calib_size;
  if (meta_end > size_) {
    *error = "recording cut inside its camera description";
    return false;
  }
  std::vector<uint8_t> meta(header_.meta_size);
  calib_.resize(header_.calib_size);
  if (!get(header_.header_size, meta.data(), meta.size()) ||
      !get(header_.header_size + header_.meta_size, calib_.data(), calib_.size())) {
    *error = "cannot read the camera description";
    return false;
  }
  if (crc32(crc32(0, meta.data(), meta.size()), calib_.data(), calib_.size()) != header_.meta_crc) {
    *error = "camera description or calibration package damaged (checksum mismatch)";
    return false;
  }
  std::memcpy(&meta_, meta.data(), sizeof meta_);
  // Forces termination and caps the lengths below, since a matching checksum does not prove that
  // the writer kept to the array sizes.
  meta_.product[sizeof meta_.product - 1] = 0;
  meta_.ident2[sizeof meta_.ident2 - 1] = 0;
  if (meta_.ident5_len > sizeof meta_.ident5) meta_.ident5_len = sizeof meta_.ident5;
  if (meta_.ident6_len > sizeof meta_.ident6) meta_.ident6_len = sizeof meta_.ident6;
  first_frame_ = meta_end;
  std::string why;
  // A bad index is not fatal. load_index may fail after filling index_, hence the clear before
  // scan appends to it.
  if (!load_index(&why)) {
    index_.clear();
    recovered_ = true;
    scan();
    *note = why + ": index rebuilt by scanning, " + num(index_.size()) + " whole frames";
  }
  return true;
}

bool Reader::load_index(std::string* why) {
  Trailer t{};
  // This minimum size also keeps the unsigned subtractions below from wrapping: with first_frame_
  // at 320, at least 320 + 16 + 32 = 368 bytes are needed.
  if (size_ < first_frame_ + sizeof(IndexHeader) + sizeof t ||
      !get(size_ - sizeof t, &t, sizeof t) ||
      std::memcmp(t.magic, kTrailerMagic, sizeof kTrailerMagic) != 0) {
    *why = "no index (recording not closed)";
    return false;
  }
  const uint64_t entries_end = size_ - sizeof t;
  // The entries must fill the gap between index header and trailer exactly, 48 bytes for a count
  // of 3, so the resize below is bounded by the file's size.
  if (t.trailer_crc != record_crc(t) || t.index_offset < first_frame_ ||
      t.index_offset > entries_end - sizeof(IndexHeader) ||
      uint64_t(t.count) * sizeof(IndexEntry) !=
          entries_end - t.index_offset - sizeof(IndexHeader)) {
    *why = "index damaged";
    return false;
  }
  IndexHeader ih{};
  get(t.index_offset, &ih, sizeof ih);
  if (ih.magic != kIndexMagic || ih.count != t.count) {
    *why = "index damaged";
    return false;
  }
  index_.resize(t.count);
  if (!get(t.index_offset + sizeof ih, index_.data(), index_.size() * sizeof(IndexEntry)) ||
      crc32(crc32(0, &ih, sizeof ih), index_.data(), index_.size() * sizeof(IndexEntry)) !=
          t.index_crc) {
    *why = "index damaged";
    return false;
  }
  // Entries must name frames in file order inside the frame area.
  uint64_t next = first_frame_;
  for (const IndexEntry& e : index_) {
    // Entries are only required to lie one header apart; whether a payload fits is left to
    // frame_header.
    if (e.offset < next || e.offset > t.index_offset - sizeof(FrameHeader)) {
      *why = "index damaged";
      return false;
    }
    next = e.offset + sizeof(FrameHeader);
  }
  frames_end_ = t.index_offset;
  return true;
}

// The checksum comes before the size fields are used, and the size limits keep the end computation
// from overflowing. Success means the payload lies within the file, not that it is intact.
bool Reader::check_frame_header(uint64_t off, FrameHeader* h) const {
  if (!get(off, h, sizeof *h)) return false;
  if (h->magic != kFrameMagic || h->header_crc != record_crc(*h)) return false;
  if (h->frame_size > kMaxFrameSize || h->stored_size > kMaxFrameSize) return false;
  if (h->encoding == kEncodingRaw && h->stored_size != h->frame_size) return false;
  if (h->encoding != kEncodingRaw && h->encoding != kEncodingZstd) return false;
  const uint64_t end = off + sizeof *h + h->stored_size;
  return end <= size_;
}

// Each frame's position follows from the stored_size before it, so nothing after the first bad
// frame can be located and the scan ends there. An index header also ends it, by its different
// magic.
void Reader::scan() {
  uint64_t off = first_frame_;
  FrameHeader h{};
  std::vector<uint8_t> buf;
  while (check_frame_header(off, &h)) {
    // A frame counts only when its payload arrived whole.
    buf.resize(h.stored_size);
    if (!get(off + sizeof h, buf.data(), buf.size()) ||
        crc32(0, buf.data(), buf.size()) != h.payload_crc) {
      break;
    }
    index_.push_back({off, h.host_time_ns});
    off += sizeof h + h.stored_size;
  }
  frames_end_ = off;
}

bool Reader::frame_header(uint32_t k, FrameHeader* h, std::string* error) const {
  if (k >= index_.size()) {
    *error = "no frame " + num(k) + " (the recording holds " + num(index_.size()) + ")";
    return false;
  }
  // With a loaded index, frames_end_ is the index offset, so a payload running into the index is
  // refused although it fits in the file.
  if (!check_frame_header(index_[k].offset, h) ||
      index_[k].offset + sizeof *h + h->stored_size > frames_end_) {
    *error = "frame " + num(k) + " damaged (bad frame header)";
    return false;
  }
  return true;
}

bool Reader::read(uint32_t k, FrameHeader* h, std::vector<uint8_t>* out, std::string* error) const {
  if (!frame_header(k, h, error)) return false;
  const uint64_t at = index_[k].offset + sizeof *h;
  // Raw payloads land directly in out, sparing a copy, so after a failed read out may hold damaged
  // bytes.
  std::vector<uint8_t>& dst = h->encoding == kEncodingRaw ? *out : stored_;
  dst.resize(h->stored_size);
  if (!get(at, dst.data(), dst.size())) {
    *error = "cannot read frame " + num(k);
    return false;
  }
  if (crc32(0, dst.data(), dst.size()) != h->payload_crc) {
    *error = "frame " + num(k) + " damaged (payload checksum mismatch)";
    return false;
  }
  if (h->encoding == kEncodingZstd) {
    const unsigned long long n = ZSTD_getFrameContentSize(stored_.data(), stored_.size());
    // zstd's unknown-size and error results are huge values that cannot equal a frame_size within
    // kMaxFrameSize, so they fail here as well.
    if (n != h->frame_size) {
      *error = "frame " + num(k) + " damaged (compressed size mismatch)";
      return false;
    }
    // Created at the first compressed frame and reused for later ones; if creation fails, the read
    // reports an error and the next one tries again.
    if (!dctx_) dctx_ = ZSTD_createDCtx();
    out->resize(h->frame_size);
    const size_t r = dctx_ ? ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), out->data(),
                                                 out->size(), stored_.data(), stored_.size())
                           : 0;
    if (!dctx_ || ZSTD_isError(r) || r != h->frame_size) {
      *error = "frame " + num(k) + " damaged (cannot decompress)";
      return false;
    }
  }
  return true;
}

}  // namespace vxtof::record
