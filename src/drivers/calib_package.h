// Loading of the camera's calibration package: upload over the frame stream, the package header,
// the zip archive and the split of this chip's record into the two calibration files.
#pragma once

#include <vxtof/records.h>

#include <string>
#include <vector>

namespace vxtof {

// Package file and archive names below the path prefix.
constexpr const char* kPackageFile = "cablibration.bin";
constexpr const char* kArchiveFile = "tmp.zip";
constexpr size_t kPackageHeaderLen = 17;

// The EPC driver's calib_load: 0 when the calibration files exist or the upload was attempted
// (the configuration is re-initialised then), -1 when the camera has no package or refused.
int epc_calib_load(vxtof_driver_t* row, void* ptr, int value, int mode);

// Uploads the package, writes and parses it. Non-zero when the camera reported a valid package
// and the transfer was attempted; 0 otherwise (the camera's mode is restored either way).
int _load_calib_data(vxtof_driver_t* row);

// Parses the package file below the path prefix: header, archive, extraction, record. dev may be
// a record that is not open (the chip number then comes from the sensor configuration).
void _calib_pk_parse(vxtof_dev_t* dev);

// Finds this chip's record below the path prefix and splits it. 1 when a record was parsed.
int _parase_file(vxtof_dev_t* dev);

// Splits a record into the slot 1 parameter file (the first size % 256 bytes) and distance-images
// file (the rest), named by the device's second calibration-name record, and removes the record.
// 1 on success, 0 when a file cannot be opened or the record holds no parameter block.
int _parse_file_ex(vxtof_dev_t* dev, const char* record_path);

// Extraction callback: logs the extracted file with a running number; 0 to go on.
int on_extract_to_folder_entry(const char* name, void* total);

// The record files ("calib_and_param*.bin") of a directory, sorted by name.
std::vector<std::string> list_records(const std::string& dir);

}  // namespace vxtof
