// The process-wide path prefix under which the library keeps its data files.
#pragma once

#include <string>

namespace vxtof {

constexpr size_t kPathPrefixSize = 256;

// The process-wide path prefix buffer (256 bytes, NUL-terminated), for device records.
char* path_prefix_buffer();

// Builds a path below the prefix: the prefix (with '\\' read as '/') followed by name.
std::string prefixed_path(const char* name);

}  // namespace vxtof
