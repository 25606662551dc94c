// Reading the PNG files the tool and the viewer's browser test write, for checking their pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

// An image as 8-bit RGB, row after row.
struct Png {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(double x, double y) const { return &rgb[3 * (size_t(y) * width + size_t(x))]; }
};

// Reads a PNG with libpng (loaded at run time) as 8-bit RGB; empty on failure.
Png read_png(const std::filesystem::path& p);
