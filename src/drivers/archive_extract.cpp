// Safe zip extraction with libarchive: the archive comes from a camera, so every entry is checked
// before anything is written, and files appear only once complete.
#include "drivers/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/fileio.h"
#include "base/log.h"

namespace vxtof {

namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBlock = 10240;
constexpr size_t kCopyChunk = 65536;
// Files are written with these modes whatever the archive says.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// SECURE_NODOTDOT and SECURE_SYMLINKS guard what the name checks and the link check below already
// refuse; UNLINK replaces an existing file (or link) rather than writing through it.
constexpr int kDiskFlags =
    ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK;

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<struct archive, ReadFree>;
using Writer = std::unique_ptr<struct archive, WriteFree>;
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

Reader open_reader(const char* path) {
  Reader r(archive_read_new());
  if (!r) return r;
  archive_read_support_format_zip(r.get());
  if (archive_read_open_filename(r.get(), path, kReadBlock) != ARCHIVE_OK) {
    VX_ERR("cannot open %s: %s\n", path, archive_error_string(r.get()));
    r.reset();
  }
  return r;
}

// One entry as it will be extracted.
struct Item {
  fs::path rel;  // normalised relative name
  bool is_dir = false;
};

// Checks an entry; false (with a message) when it must not be extracted. A directory entry that
// names the extraction directory itself yields an empty rel and is skipped.
bool check_entry(struct archive_entry* e, Item* out) {
  const char* name = archive_entry_pathname(e);
  if (!name || !*name) {
    VX_ERR("refused: entry without a name\n");
    return false;
  }
  const mode_t type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) || archive_entry_symlink(e) ||
      (type != AE_IFREG && type != AE_IFDIR)) {
    VX_ERR("refused: %s is not a regular file or directory\n", name);
    return false;
  }
  const fs::path p(name);
  if (p.is_absolute() || name[0] == '/') {
    VX_ERR("refused: absolute path %s\n", name);
    return false;
  }
  for (const fs::path& part : p) {
    if (part == "..") {
      VX_ERR("refused: %s leaves the directory\n", name);
      return false;
    }
  }
  fs::path rel = p.lexically_normal();
  if (rel == ".") rel.clear();
  if (!rel.empty() && !rel.has_filename()) rel = rel.parent_path();  // "dir/" of a directory
  out->is_dir = type == AE_IFDIR;
  if (rel.empty() && !out->is_dir) {
    VX_ERR("refused: %s names no file\n", name);
    return false;
  }
  out->rel = rel;
  return true;
}

// True when a directory on the way from base to the entry (or a directory entry itself) is a
// symbolic link on disk, which would carry the entry somewhere else. libarchive's own check does
// not cover the absolute paths used here.
bool leads_through_link(const fs::path& base, const fs::path& rel, bool is_dir) {
  fs::path at = base;
  const fs::path dirs = is_dir ? rel : rel.parent_path();
  for (const fs::path& part : dirs) {
    at /= part;
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() == fs::file_type::symlink) return true;
  }
  return false;
}

// First pass: the whole archive is acceptable.
int check_archive(const char* archive_path, const fs::path& base, const ExtractLimits& limits) {
  Reader r = open_reader(archive_path);
  if (!r) return -1;
  size_t count = 0;
  uint64_t total = 0;
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK) {
    if (++count > limits.max_entries) {
      VX_ERR("refused: more than %zu entries\n", limits.max_entries);
      return -2;
    }
    Item item;
    if (!check_entry(e, &item)) return -2;
    if (leads_through_link(base, item.rel, item.is_dir)) {
      VX_ERR("refused: %s leads through a symbolic link\n", item.rel.c_str());
      return -2;
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      total += static_cast<uint64_t>(archive_entry_size(e));
      if (total > limits.max_total_bytes) {
        VX_ERR("refused: more than %llu bytes\n",
               static_cast<unsigned long long>(limits.max_total_bytes));
        return -2;
      }
    }
    if (archive_read_data_skip(r.get()) != ARCHIVE_OK) {
      VX_ERR("damaged archive: %s\n", archive_error_string(r.get()));
      return -1;
    }
  }
  if (rc != ARCHIVE_EOF) {
    VX_ERR("damaged archive: %s\n", archive_error_string(r.get()));
    return -1;
  }
  return 0;
}

Entry disk_entry(const fs::path& path, bool is_dir) {
  Entry e(archive_entry_new());
  if (!e) return e;
  archive_entry_set_pathname(e.get(), path.c_str());
  archive_entry_set_filetype(e.get(), is_dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), is_dir ? kDirMode : kFileMode);
  return e;
}

// Copies the current entry's data into a temporary file next to target and renames it into
// place: a link or file already at the target is replaced, never written through.
int write_file(struct archive* in, struct archive*, const fs::path& target, uint64_t* total,
               const ExtractLimits& limits) {
  AtomicFile out;
  std::string why;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);  // the entry's checks keep it below the root
  if (!out.open(target.string(), &why)) {
    VX_ERR("cannot create %s: %s\n", target.c_str(), why.c_str());
    return -3;
  }
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    const la_ssize_t n = archive_read_data(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      VX_ERR("damaged entry %s: %s\n", target.c_str(), archive_error_string(in));
      return -3;
    }
    *total += static_cast<uint64_t>(n);
    if (*total > limits.max_total_bytes) {
      VX_ERR("refused: more than %llu bytes\n",
             static_cast<unsigned long long>(limits.max_total_bytes));
      return -3;
    }
    if (!out.write(buf.data(), static_cast<size_t>(n))) {
      VX_ERR("cannot write %s\n", target.c_str());
      return -3;
    }
  }
  ::fchmod(::fileno(out.stream()), kFileMode);
  if (!out.commit(&why)) {
    VX_ERR("%s\n", why.c_str());
    return -3;
  }
  return 0;
}

std::string joined(const char* dir, const fs::path& rel) {
  std::string s(dir);
  if (!s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
  return s + rel.generic_string();
}

}  // namespace

int zip_extract(const char* archive_path, const char* dir, ExtractCallback on_extract, void* arg,
                const ExtractLimits& limits) {
  if (!archive_path || !dir) return -1;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(*dir ? dir : "."), ec), ec);
  if (ec) {
    VX_ERR("bad directory %s: %s\n", dir, ec.message().c_str());
    return -1;
  }
  if (const int rc = check_archive(archive_path, base, limits); rc < 0) return rc;

  Reader r = open_reader(archive_path);
  Writer disk(archive_write_disk_new());
  if (!r || !disk) return -1;
  archive_write_disk_set_options(disk.get(), kDiskFlags);
  int files = 0;
  size_t count = 0;
  uint64_t total = 0;
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK) {
    // Checked again: the file is read twice and must not have changed in between.
    Item item;
    if (++count > limits.max_entries || !check_entry(e, &item)) return -2;
    if (item.rel.empty()) continue;
    const fs::path target = base / item.rel;
    if (leads_through_link(base, item.rel, item.is_dir)) {
      VX_ERR("refused: %s leads through a symbolic link\n", target.c_str());
      return -2;
    }
    if (item.is_dir) {
      Entry d = disk_entry(target, true);
      if (!d || archive_write_header(disk.get(), d.get()) != ARCHIVE_OK ||
          archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
        VX_ERR("cannot create %s: %s\n", target.c_str(), archive_error_string(disk.get()));
        return -3;
      }
      continue;
    }
    if (const int w = write_file(r.get(), disk.get(), target, &total, limits); w < 0) return w;
    ++files;
    if (on_extract && on_extract(joined(dir, item.rel).c_str(), arg) != 0) return -4;
  }
  if (rc != ARCHIVE_EOF) {
    VX_ERR("damaged archive: %s\n", archive_error_string(r.get()));
    return -1;
  }
  return files;
}

}  // namespace vxtof
