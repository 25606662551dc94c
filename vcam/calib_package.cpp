// Packing of the calibration package: parameter block, record names, zip archive via libarchive.
#include "vcam/calib_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace vcam {

namespace {

// Writes the least significant byte first whatever the host's byte order. Going byte by byte also
// lets p be unaligned, as for the header fields at offsets 3, 7 and 11.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// libarchive calls this with each block of output; client is make_zip's out vector. Returning the
// full length reports the block as consumed, whereas a smaller or negative value would count as a
// short or failed write.
la_ssize_t append_cb(struct archive*, void* client, const void* buf, size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(client);
  const auto* b = static_cast<const uint8_t*>(buf);
  out->insert(out->end(), b, b + len);
  return la_ssize_t(len);
}

struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

std::vector<uint8_t> drnu_param_block(int32_t offset_drnu, int32_t temp_cal, double step_mm,
                                      int32_t temp_cal_ib) {
  std::vector<uint8_t> b(kDrnuParamSize);
  put32(&b[0], uint32_t(offset_drnu));
  put32(&b[4], uint32_t(temp_cal));
  // The double goes through an integer of the same size, so the shifts below give a little-endian
  // image on any host.
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(step_mm));
  std::memcpy(&bits, &step_mm, sizeof(bits));
  for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(bits >> (8 * i));
  put32(&b[16], uint32_t(temp_cal_ib));
  return b;
}

// The number is padded to at least three digits: chip 7 gives calib_and_param_007.bin and chip
// 1234 gives calib_and_param_1234.bin.
std::string calib_record_name(uint16_t chip) {
  char name[40];
  std::snprintf(name, sizeof(name), "calib_and_param_%03i.bin", int(chip));
  return name;
}

std::vector<uint8_t> make_zip(const std::vector<ArchiveFile>& files) {
  // Must be declared before the archive handle. On an early return, freeing an archive that is
  // still open closes it, which can call append_cb once more, so the vector has to outlive the
  // handle.
  std::vector<uint8_t> out;
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK) return {};
  // Stored, not deflated: the images hardly shrink (to 60 %) and deflating them costs more time
  // than every camera open in a test run should pay.
  if (archive_write_set_options(a.get(), "zip:compression=store") != ARCHIVE_OK) return {};
  // A value of 1 turns off padding of the final block, so out.size() is the exact archive length
  // that goes into the package header.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, append_cb, nullptr) != ARCHIVE_OK) return {};
  for (const ArchiveFile& f : files) {
    std::unique_ptr<struct archive_entry, EntryDeleter> e(archive_entry_new());
    if (!e) return {};
    archive_entry_set_pathname(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), la_int64_t(f.data.size()));
    archive_entry_set_mtime(e.get(), 1700000000, 0);  // fixed: the package is reproducible
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return {};
    size_t done = 0;
    while (done < f.data.size()) {
      la_ssize_t n = archive_write_data(a.get(), f.data.data() + done, f.data.size() - done);
      if (n <= 0) return {};
      done += size_t(n);
    }
  }
  // Closing writes the zip's central directory, so out is a complete archive only after this
  // succeeds.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return {};
  return out;
}

// Works from the top bit down, without reflection. The single byte 0x01 starts as 0x0100, reaches
// 0x8000 after seven shifts and becomes 0x1021 on the eighth. Empty input gives 0.
uint16_t crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= uint16_t(data[i]) << 8;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

std::vector<uint8_t> make_calib_package(const std::vector<ArchiveFile>& files, uint32_t version) {
  std::vector<uint8_t> zip = make_zip(files);
  if (zip.empty()) return {};
  // Counts only the file contents, not the zip structures or the package header.
  uint64_t unpacked = 0;
  for (const ArchiveFile& f : files) unpacked += f.data.size();
  std::vector<uint8_t> pkg(kPackageHeaderSize);
  pkg[0] = 1;  // valid
  pkg[2] = 1;  // a zip archive follows
  put32(&pkg[3], version);
  put32(&pkg[7], uint32_t(unpacked));
  put32(&pkg[11], uint32_t(zip.size()));
  const uint16_t ck = crc16(zip.data(), zip.size());
  pkg[15] = uint8_t(ck & 0xFF);
  pkg[16] = uint8_t(ck >> 8);
  pkg.insert(pkg.end(), zip.begin(), zip.end());
  return pkg;
}

bool read_package_header(const uint8_t* data, size_t len, PackageHeader* out) {
  // Length and pointers are the only checks here; the fields are copied as they stand, so a caller
  // must judge valid, kind and checksum itself.
  if (!data || !out || len < kPackageHeaderSize) return false;
  out->valid = data[0];
  out->kind = data[2];
  out->version = get32(data + 3);
  out->unpacked_size = get32(data + 7);
  out->zip_length = get32(data + 11);
  out->checksum = uint16_t(data[15] | data[16] << 8);
  return true;
}

}  // namespace vcam
