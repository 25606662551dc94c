// The calibration package a camera stores for its chip: a 17-byte header followed by a zip
// archive holding one "calib_and_param_%03i.bin" record per chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vcam {

constexpr size_t kPackageHeaderSize = 17;
constexpr size_t kDrnuParamSize = 20;

// One file of the archive.
struct ArchiveFile {
  std::string name;
  std::vector<uint8_t> data;
};

// The DRNU parameter block: offset, calibration temperature, step (mm), illumination
// calibration temperature, little-endian.
std::vector<uint8_t> drnu_param_block(int32_t offset_drnu, int32_t temp_cal, double step_mm,
                                      int32_t temp_cal_ib);

// "calib_and_param_%03i.bin" for a chip number.
std::string calib_record_name(uint16_t chip);

// A zip archive of the files (stored). Empty on failure.
std::vector<uint8_t> make_zip(const std::vector<ArchiveFile>& files);

// The package: header (valid flag, zip kind, version, unpacked size, zip length, checksum) and
// the zip archive. Empty when the archive cannot be made.
std::vector<uint8_t> make_calib_package(const std::vector<ArchiveFile>& files,
                                        uint32_t version = 1);

// What parameter 8 reports about a package: the header fields.
struct PackageHeader {
  uint8_t valid = 0;
  uint8_t kind = 0;  // 1: zip archive
  uint32_t version = 0;
  uint32_t unpacked_size = 0;
  uint32_t zip_length = 0;
  uint16_t checksum = 0;
};
// Reads the header of a package; false when it is shorter than the header.
bool read_package_header(const uint8_t* data, size_t len, PackageHeader* out);

// CRC-16 (polynomial 0x1021, initial value 0) as the camera's data images carry it.
uint16_t crc16(const uint8_t* data, size_t len);

}  // namespace vcam
