// The process-wide path prefix under which the library keeps its data files.
#pragma once

#include <string>

namespace vxtof {

constexpr size_t kPathPrefixSize = 256;

// The process-wide path prefix buffer (256 bytes, NUL-terminated), for device records.
char* path_prefix_buffer();

// Builds a path below the prefix: the prefix (with '\\' read as '/') followed by name.
// Data files the library writes of its own go here too.
std::string prefixed_path(const char* name);

// Where the library reads one of its own data files: below the prefix, where it writes them and
// a camera's calibration package unpacks. A file that is missing there but present in the working
// directory (where older versions kept some of them) is read from the working directory, and a
// DBG line says so. Absolute names are kept as they are.
std::string data_file_path(const char* name);

inline std::string prefixed_path(const std::string& name) { return prefixed_path(name.c_str()); }
inline std::string data_file_path(const std::string& name) { return data_file_path(name.c_str()); }

}  // namespace vxtof
