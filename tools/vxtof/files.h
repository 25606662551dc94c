// Output files of the tool: PNG previews through libpng, binary PLY point clouds and CSV tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxtool {

// Writes an 8-bit RGB (channels 3) or gray (channels 1) image. Empty on success, else the reason.
std::string write_png(const std::string& path, const uint8_t* pixels, uint32_t width,
                      uint32_t height, int channels);

// One point of a cloud: position in metres and an optional colour.
struct Point {
  float x, y, z;
  uint8_t r, g, b;
};

// Binary little-endian PLY with float x, y, z and, with colour, uchar red, green, blue.
std::string write_ply(const std::string& path, const std::vector<Point>& points, bool colour);

// One line per image row, values separated by commas; codes stay as the numbers they are.
std::string write_csv(const std::string& path, const float* values, uint32_t width,
                      uint32_t height);

}  // namespace vxtool
