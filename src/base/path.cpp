// The path prefix for data files: one buffer for the process, set by vxtof_init and
// vxtof_path_cfg, read wherever a data file's path is built.
#include "base/path.h"

namespace {

char g_path_prefix[vxtof::kPathPrefixSize] = {};

}  // namespace

namespace vxtof {

char* path_prefix_buffer() { return g_path_prefix; }

std::string prefixed_path(const char* name) {
  std::string path(g_path_prefix);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (name) path += name;
  return path;
}

}  // namespace vxtof
