// Safe extraction of a zip archive into a directory (libarchive): every entry lands below the
// directory or nothing is written at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxtof {

// Called once per extracted regular file with its path (directory and entry name joined with
// '/'). A non-zero result stops the extraction.
using ExtractCallback = int (*)(const char* path, void* arg);

struct ExtractLimits {
  size_t max_entries = 4096;
  uint64_t max_total_bytes = uint64_t{256} << 20;
};

// Extracts every entry of the archive at archive_path below dir (sub-directories are created).
// Before anything is written the whole archive is checked: only regular files and directories,
// relative names without "..", at most max_entries entries and max_total_bytes of data; any
// refusal writes nothing. Files are written under a temporary name and renamed once complete,
// so a failure in the middle leaves no partial file. Returns the number of files extracted, or a
// negative number on failure (-1 unreadable archive, -2 refused entry, -3 write failure, -4
// stopped by the callback).
int zip_extract(const char* archive_path, const char* dir, ExtractCallback on_extract, void* arg,
                const ExtractLimits& limits = ExtractLimits{});

}  // namespace vxtof
