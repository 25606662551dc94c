// Temporary-and-rename writing and regular-file-only reading.
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vxtof {

namespace {

// Shared by the whole process, so two threads writing the same target still get different
// temporary names.
std::atomic<unsigned> g_temp_counter{0};

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string errno_text(int err) { return std::strerror(err); }

// The folder part of path including its final '/', or "" for a bare name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// With folder_of it splits a path without loss: "out/a.bin" gives "out/" and "a.bin".
std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::open(const std::string& path, std::string* error) {
  // Reusing an object drops its unfinished file first, which would otherwise leak the stream and
  // leave the temporary behind.
  abandon();
  if (path.empty() || path.back() == '/') {
    set_error(error, "'" + path + "' names no file");
    return false;
  }
  struct stat st {};
  // lstat looks at a link itself, so a link to a directory passes here and the rename later
  // replaces the link. A missing target passes too.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    set_error(error, path + " is a directory");
    return false;
  }
  // The temporary shares the target's folder because rename() cannot cross file systems. For
  // "out/a.bin", process 812 and counter 0 the name is "out/.a.bin.812-0.tmp".
  const std::string base = folder_of(path) + "." + name_of(path) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = base + std::to_string(::getpid()) + "-" +
                             std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // The name is taken, perhaps left by an ended process with the same id; the next counter
      // value is tried.
      if (errno == EEXIST) continue;
      set_error(error, path + " cannot be written: " + errno_text(errno));
      return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      // Saved now, since close() and unlink() may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      set_error(error, path + " cannot be written: " + errno_text(err));
      return false;
    }
    path_ = path;
    temp_ = temp;
    failed_ = false;
    return true;
  }
  set_error(error, path + " cannot be written: no free temporary name");
  return false;
}

bool AtomicFile::write(const void* data, size_t len) {
  if (!file_) return false;
  // A failure sticks: later writes also return false and commit() refuses to rename.
  if (len && std::fwrite(data, 1, len, file_) != len) failed_ = true;
  return !failed_;
}

bool AtomicFile::commit(std::string* error) {
  if (!file_) {
    set_error(error, path_.empty() ? "no file open" : path_ + " is not open");
    return false;
  }
  // ferror() also catches failed writes that went straight through stream().
  bool ok = !failed_ && std::ferror(file_) == 0;
  int err = ok ? 0 : EIO;
  // The data reaches storage before the rename, so the target name does not come to point at
  // unwritten content. An earlier error keeps its code.
  if ((std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) && ok) {
    ok = false;
    err = errno;
  }
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // fclose() ends the stream even when it fails, so the pointer is dropped either way.
  file_ = nullptr;
  if (ok && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp_.c_str());
    set_error(error, path_ + " cannot be written: " + errno_text(err));
  }
  // With no name left, the destructor's abandon() has nothing to unlink.
  temp_.clear();
  return ok;
}

void AtomicFile::abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

namespace {

ssize_t cookie_write(void* cookie, const char* buf, size_t size) {
  auto* f = static_cast<AtomicFile*>(cookie);
  return f->write(buf, size) ? static_cast<ssize_t>(size) : -1;
}

// fclose() comes here after passing its last buffered bytes to cookie_write; the AtomicFile ends
// with the stream.
int cookie_close(void* cookie) {
  auto* f = static_cast<AtomicFile*>(cookie);
  const bool ok = f->commit();
  delete f;
  return ok ? 0 : -1;
}

}  // namespace

FILE* fopen_replace(const std::string& path, std::string* error) {
  auto* f = new AtomicFile;
  if (!f->open(path, error)) {
    delete f;
    return nullptr;
  }
  cookie_io_functions_t io{};
  io.write = cookie_write;
  io.close = cookie_close;
  FILE* s = ::fopencookie(f, "wb", io);
  if (!s) {
    set_error(error, path + " cannot be written: " + errno_text(errno));
    // The stream never took ownership, so f is deleted here, which also removes the temporary.
    delete f;
  }
  return s;
}

bool write_file_atomic(const std::string& path, const void* data, size_t len, std::string* error) {
  AtomicFile f;
  if (!f.open(path, error)) return false;
  // The result can be ignored because commit() reports a failed write.
  f.write(data, len);
  return f.commit(error);
}

int open_regular_read_fd(const std::string& path, std::string* error) {
  // Non-blocking, so that opening a FIFO returns at once; the type is checked on the open file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, path + " cannot be opened: " + errno_text(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    set_error(error, path + " is not a regular file");
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK served only the open; callers get a descriptor with ordinary blocking reads.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FILE* open_regular_read(const std::string& path, std::string* error) {
  const int fd = open_regular_read_fd(path, error);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    set_error(error, path + " cannot be opened: " + errno_text(errno));
    ::close(fd);
  }
  return f;
}

}  // namespace vxtof
