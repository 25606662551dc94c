// The path prefix for data files: one buffer for the process, set by vxtof_init and
// vxtof_path_cfg, read wherever a data file's path is built.
#include "base/path.h"

#include <sys/stat.h>

#include "base/log.h"

namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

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

std::string data_file_path(const char* name) {
  if (!name) name = "";
  if (name[0] == '/') return name;
  std::string path = prefixed_path(name);
  if (name[0] == '\0' || is_file(path)) return path;
  const std::string here(name);
  // Same place when the prefix is the working directory itself.
  if (path == "./" + here || path == here || !is_file(here)) return path;
  VX_DBG("%s is not in %s, reading it from the working directory\n", name, g_path_prefix);
  return here;
}

}  // namespace vxtof
