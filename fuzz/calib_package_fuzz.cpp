// Fuzz target of the calibration package as a camera sends it: the 17-byte header, the zip
// archive behind it, its extraction and the split of the record found in it.
#include <unistd.h>
#include <vxtof/log.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/log.h"
#include "drivers/calib_package.h"

namespace {

namespace fs = std::filesystem;

struct Workspace {
  fs::path dir;
  char images[256] = "images.bin";
  char param[256] = "param.bin";
  vxtof_dev_t dev{};

  Workspace() {
    vx_log_disable();
    dir = fs::temp_directory_path() / ("vxtof_pkg_fuzz_" + std::to_string(getpid()));
    fs::create_directories(dir);
    vxtof_path_cfg((dir.string() + "/").c_str());
    dev.calib_names[1].dist_img_name = images;
    dev.calib_names[1].param_name = param;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void clear() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  ws.clear();
  const std::string pkg = vxtof::prefixed_path(vxtof::kPackageFile);
  if (FILE* f = std::fopen(pkg.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  vxtof::_calib_pk_parse(&ws.dev);
  // Nothing may appear outside the workspace; a file named by the archive inside it is fine.
  ws.clear();
  return 0;
}
