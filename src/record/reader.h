// Reads a recording: checks its header, loads the index from the trailer or, for a file cut
// short, rebuilds it by scanning the frames; then reads any frame by its number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/format.h"

namespace vxtof::record {

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens path. False with *error set when it is not a recording or its header, camera
  // description or calibration package is damaged. A missing or damaged index is not an error:
  // the frames are scanned instead and recovered() says so, with the reason in *note.
  bool open(const std::string& path, std::string* error, std::string* note);
  // The same on bytes in memory (the fuzzer's entry).
  bool open_memory(const uint8_t* data, size_t len, std::string* error, std::string* note);

  uint32_t count() const { return uint32_t(index_.size()); }
  const FileHeader& header() const { return header_; }
  const CameraMeta& meta() const { return meta_; }
  const std::vector<uint8_t>& calibration() const { return calib_; }
  bool recovered() const { return recovered_; }
  uint64_t file_size() const { return size_; }
  uint64_t frames_end() const { return frames_end_; }
  uint64_t time_of(uint32_t k) const { return index_[k].host_time_ns; }

  // Header of frame k (k < count()). False with *error on damage.
  bool frame_header(uint32_t k, FrameHeader* h, std::string* error) const;
  // Frame k's bytes as delivered, into out (resized). False with *error on damage.
  bool read(uint32_t k, FrameHeader* h, std::vector<uint8_t>* out, std::string* error) const;

 private:
  bool start(std::string* error, std::string* note);
  bool get(uint64_t off, void* dst, size_t n) const;
  bool load_index(std::string* why);
  void scan();
  bool check_frame_header(uint64_t off, FrameHeader* h) const;

  int fd_ = -1;
  const uint8_t* mem_ = nullptr;
  uint64_t size_ = 0;
  FileHeader header_{};
  CameraMeta meta_{};
  std::vector<uint8_t> calib_;
  uint64_t first_frame_ = 0;
  uint64_t frames_end_ = 0;
  bool recovered_ = false;
  std::vector<IndexEntry> index_;
  mutable std::vector<uint8_t> stored_;
  mutable void* dctx_ = nullptr;
};

}  // namespace vxtof::record
