// Writes a recording: header, camera description and calibration package at once, then one
// record per frame, and the index with its trailer at close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/format.h"

namespace vxtof::record {

// What one frame carries besides its bytes.
struct FrameFields {
  uint64_t host_time_ns = 0;
  uint32_t camera_counter = 0;
  uint16_t frame_format = 0;
  uint16_t frame_idx = 0;
  uint16_t temp_chip = 0;
  uint16_t temp_illum = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates (or replaces) path and writes everything before the frames. compress_level > 0
  // stores frames with zstd at that level where it makes them smaller. False with *error set.
  bool open(const std::string& path, const CameraMeta& meta, const std::vector<uint8_t>& calib,
            int compress_level, uint64_t start_time_ns, uint64_t start_mono_ns, std::string* error);
  // Appends one frame. After a failed write the file is cut back to the last whole frame and
  // every later write fails: the frames before stay readable.
  bool write(const FrameFields& f, const uint8_t* data, uint32_t len, std::string* error);
  // Writes the index and the trailer and closes the file. False when any write failed.
  bool close(std::string* error);

  bool is_open() const { return fd_ >= 0; }
  uint32_t frames() const { return uint32_t(index_.size()); }
  uint64_t bytes_in() const { return bytes_in_; }
  uint64_t bytes_stored() const { return bytes_stored_; }
  uint64_t bytes_written() const { return offset_; }
  uint32_t failed() const { return failed_; }

 private:
  bool put(const void* a, size_t na, const void* b, size_t nb, std::string* error);

  int fd_ = -1;
  int level_ = 0;
  bool broken_ = false;
  uint64_t offset_ = 0;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_stored_ = 0;
  uint32_t failed_ = 0;
  std::vector<IndexEntry> index_;
  std::vector<uint8_t> zbuf_;
  void* zctx_ = nullptr;
  std::string path_;
};

}  // namespace vxtof::record
