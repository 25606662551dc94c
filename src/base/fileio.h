// Files in folders the library does not own outright. What it writes goes to a temporary file
// created exclusively in the target's folder and is renamed into place, so a link or any other
// file already at the name is replaced, never written through. What it reads must be a regular
// file: a FIFO, device or directory is refused without blocking.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vxtof {

// A file being written. The target appears, complete, only at commit(); until then (and when
// the object goes without a commit) nothing at the target changes and the temporary is removed.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file next to path. False with *error (if given) set on failure.
  bool open(const std::string& path, std::string* error = nullptr);
  // The buffered stream to write through; nullptr when not open.
  FILE* stream() const { return file_; }
  bool write(const void* data, size_t len);
  // Flushes, closes and renames the temporary onto the target. False with *error on failure
  // (also when an earlier write failed); the target is then unchanged.
  bool commit(std::string* error = nullptr);
  // Drops the temporary; the target stays as it was.
  void abandon();

 private:
  std::string path_, temp_;
  FILE* file_ = nullptr;
  bool failed_ = false;
};

// A stdio stream writing path as AtomicFile does: fclose() renames the finished file into place
// (and returns EOF, leaving the target unchanged, when anything failed). nullptr with *error on
// failure. For writers built on FILE*.
FILE* fopen_replace(const std::string& path, std::string* error = nullptr);

// Writes len bytes as the whole content of path, as AtomicFile does.
bool write_file_atomic(const std::string& path, const void* data, size_t len,
                       std::string* error = nullptr);

// Opens path for reading when it is a regular file (a link to one is followed). Returns nullptr
// with *error set ("... is not a regular file", "... cannot be opened: ...") otherwise. Never
// blocks on a FIFO.
FILE* open_regular_read(const std::string& path, std::string* error = nullptr);
// The same as a file descriptor (-1 on failure); the caller closes it.
int open_regular_read_fd(const std::string& path, std::string* error = nullptr);

}  // namespace vxtof
