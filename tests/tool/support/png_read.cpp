// PNG reading for the tool tests: libpng's simplified API, loaded at run time so that the tests
// build where only the tool links libpng.
#include "png_read.h"

#include <dlfcn.h>
#include <png.h>

#include <cstring>

Png read_png(const std::filesystem::path& p) {
  Png result;
  void* lib = dlopen("libpng16.so.16", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return result;
  auto begin = reinterpret_cast<int (*)(png_imagep, const char*)>(
      dlsym(lib, "png_image_begin_read_from_file"));
  auto finish = reinterpret_cast<int (*)(png_imagep, png_const_colorp, void*, png_int_32, void*)>(
      dlsym(lib, "png_image_finish_read"));
  auto release = reinterpret_cast<void (*)(png_imagep)>(dlsym(lib, "png_image_free"));
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (begin && finish && release && begin(&img, p.c_str())) {
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
    if (finish(&img, nullptr, buf.data(), 0, nullptr)) {
      result.width = img.width;
      result.height = img.height;
      result.rgb = std::move(buf);
    }
    release(&img);
  }
  dlclose(lib);
  return result;
}
