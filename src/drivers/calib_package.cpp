// The calibration package: the first open of a camera on a host uploads it over the frame stream,
// unpacks its zip archive below the path prefix and splits this chip's record into the slot 1
// calibration files; later opens find those files and skip the upload.
#include "drivers/calib_package.h"

#include <unistd.h>
#include <vxtof/capture.h>
#include <vxtof/device.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_correction.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "base/fileio.h"
#include "base/log.h"
#include "drivers/archive_extract.h"
#include "drivers/epc_state.h"

namespace vxtof {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUploadFrameBuffer = 12288000;
constexpr uint8_t kModeDataUpload = 9;
constexpr uint8_t kModeNormal = 0;
constexpr size_t kCopyChunk = 4096;
constexpr const char* kRecordStem = "calib_and_param";
constexpr const char* kRecordFormat = "calib_and_param_%03i.bin";
// The package arrives as one frame in the upload frame buffer; a camera claiming more is not
// believed (a wrong size would otherwise be allocated and zero-filled as it stands).
constexpr uint32_t kMaxPackageSize = kUploadFrameBuffer;
// The fixed fields of a DRNU parameter block (offset, temperature, step).
constexpr size_t kMinParamBlock = 16;
constexpr const char* kMarkSuffix = ".package";

struct PackageState {
  std::atomic<int> extracted{0};  // running number of extracted files, never reset
};

PackageState g_pkg;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Removes a file or link at path; a directory there is left alone.
void remove_file(const std::string& path) { ::unlink(path.c_str()); }

uint32_t le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

bool set_mode(vxtof_dev_t* dev, uint8_t mode) {
  vxtof_param_item_t item{};
  item.param_id = PARAM_MODE;
  item.param_val_len = 1;
  item.param_val[0] = mode;
  return vxtof_param_batch_set(dev, &item, 1) != 0;
}

// The directory of the path prefix, as the extraction and the record search use it.
std::string prefix_dir() {
  std::string d = prefixed_path("");
  return d.empty() ? std::string("./") : d;
}

// Copies up to len bytes from a file into the file being written through a 4096-byte buffer.
// Returns the bytes copied.
uint64_t copy_bytes(FILE* from, AtomicFile& to, uint64_t len) {
  char buf[kCopyChunk];
  uint64_t copied = 0;
  while (len > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len, sizeof buf));
    const size_t got = std::fread(buf, 1, want, from);
    if (got == 0) break;
    if (!to.write(buf, got)) break;
    len -= got;
    copied += got;
  }
  return copied;
}

// What identifies the package a camera holds, from its calibration information.
struct PackageId {
  bool valid = false;
  uint32_t version = 0, size = 0, valid_size = 0, checksum = 0;
  std::string text() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "package version=%u size=%u valid=%u checksum=%u\n", version,
                  size, valid_size, checksum);
    return buf;
  }
};

PackageId package_id(const vxtof_param_item_t& info) {
  const uint8_t* v = info.param_val;
  PackageId id;
  id.valid = v[0] == 1;
  id.version = le32(v + 3);
  id.size = le32(v + 7);
  id.valid_size = le32(v + 11);
  id.checksum = static_cast<uint32_t>(v[15] | v[16] << 8);
  return id;
}

// The mark kept beside the slot 1 files: the identity of the package they came from.
std::string mark_path(vxtof_dev_t* dev) {
  return prefixed_path(dev->calib_names[1].dist_img_name) + kMarkSuffix;
}

// The mark's text, or "" when there is none (or it is not a regular file).
std::string read_mark(vxtof_dev_t* dev) {
  File f(open_regular_read(mark_path(dev)));
  if (!f) return {};
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
  return std::string(buf, n);
}

// Calibration files that do not belong to the camera's package are moved aside (kept as
// "<name>.old"), so that nothing loads them and nothing is lost.
bool set_aside_files(vxtof_dev_t* dev) {
  bool moved = false;
  for (const char* name : {dev->calib_names[1].dist_img_name, dev->calib_names[1].param_name}) {
    const std::string path = prefixed_path(name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    fs::rename(path, path + ".old", ec);
    if (ec) {
      VX_ERR("cannot move %s aside: %s\n", path.c_str(), ec.message().c_str());
      remove_file(path);
    }
    moved = true;
  }
  remove_file(mark_path(dev));
  return moved;
}

// The chip number of the record to look for: parameter 7, or the sensor configuration when the
// camera does not answer.
int chip_number(vxtof_dev_t* dev) {
  vxtof_param_item_t item{};
  item.param_id = PARAM_CHIP_INFO;
  if (dev && vxtof_param_batch_get(dev, &item, 1)) {
    return item.param_val[2] | item.param_val[3] << 8;
  }
  VX_WRN("cannot read the chip information, using chip %d\n", configGetChipID());
  return configGetChipID();
}

}  // namespace

std::vector<std::string> list_records(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() >= std::strlen(kRecordStem) + 4 && name.rfind(kRecordStem, 0) == 0 &&
        name.compare(name.size() - 4, 4, ".bin") == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

int on_extract_to_folder_entry(const char* name, void* total) {
  const int n = g_pkg.extracted.fetch_add(1) + 1;
  const int t = total ? *static_cast<int*>(total) : 0;
  VX_DBG("Extracted: %s (%d of %d)\n", name, n, t);
  return 0;
}

int _parse_file_ex(vxtof_dev_t* dev, const char* record_path) {
  if (!dev || !record_path || !dev->calib_names[1].dist_img_name ||
      !dev->calib_names[1].param_name) {
    return 0;
  }
  const int64_t fsize = file_size(record_path);
  const std::string images = prefixed_path(dev->calib_names[1].dist_img_name);
  const std::string param = prefixed_path(dev->calib_names[1].param_name);
  std::error_code ec;
  // Empty outputs must not stay behind: the images file alone marks a finished load, and an
  // empty one would stop every later open from trying again.
  auto drop_outputs = [&] {
    remove_file(param);
    remove_file(images);
  };
  std::string why;
  File rec(open_regular_read(record_path, &why));
  if (!rec || fsize < 0) {
    VX_ERR("%s open failed%s%s\n", record_path, why.empty() ? "" : ": ", why.c_str());
    return 0;
  }
  const size_t n = static_cast<size_t>(fsize % 256);
  // A record without the parameter block's fixed fields, or without one distance image, writes
  // no file: an empty images file would mark the load as done for good.
  if (n < kMinParamBlock || static_cast<uint64_t>(fsize) - n == 0) {
    VX_WRN("%s holds no parameter block or no distance image (%lld bytes), left as it is\n",
           record_path, static_cast<long long>(fsize));
    return 0;
  }
  char head[256];
  const size_t got = std::fread(head, 1, n, rec.get());
  if (got != n) {
    VX_ERR("%s read failed\n", record_path);
    return 0;
  }
  // The parameter file first: the images file, written last, is what marks a finished load.
  AtomicFile pf, imf;
  if (!pf.open(param, &why)) {
    VX_ERR("%s open failed: %s\n", param.c_str(), why.c_str());
    return 0;
  }
  pf.write(head, got);
  if (!imf.open(images, &why)) {
    VX_ERR("%s open failed: %s\n", images.c_str(), why.c_str());
    return 0;
  }
  const uint64_t rest = static_cast<uint64_t>(fsize) - got;
  if (copy_bytes(rec.get(), imf, rest) != rest) {
    VX_ERR("%s read failed\n", record_path);
    return 0;
  }
  if (!pf.commit(&why) || !imf.commit(&why)) {
    VX_ERR("%s\n", why.c_str());
    drop_outputs();
    return 0;
  }
  rec.reset();
  remove_file(record_path);
  return 1;
}

int _parase_file(vxtof_dev_t* dev) {
  const std::string dir = prefix_dir();
  char expected[64];
  std::snprintf(expected, sizeof expected, kRecordFormat, chip_number(dev));
  const std::string pattern = dir + kRecordStem + "*.bin";
  const std::vector<std::string> records = list_records(dir);
  if (records.empty()) {
    VX_ERR("cann't find file in %s\n", pattern.c_str());
    return 0;
  }
  // Only this chip's record: an archive may carry the records of several chips.
  std::string chosen;
  for (const std::string& name : records) {
    VX_DBG("find:%s\n", name.c_str());
    if (name == expected) {
      chosen = name;
      break;
    }
  }
  if (chosen.empty()) {
    if (records.size() != 1) {
      VX_ERR("no %s among %zu records in %s\n", expected, records.size(), dir.c_str());
      return 0;
    }
    chosen = records.front();
    VX_WRN("no %s, using the only record %s\n", expected, chosen.c_str());
  }
  VX_DBG("parse...\n");
  const std::string path = dir + chosen;
  if (!_parse_file_ex(dev, path.c_str())) {
    VX_DBG("parse fail: %s\n", chosen.c_str());
    return 0;
  }
  return 1;
}

void _calib_pk_parse(vxtof_dev_t* dev) {
  const std::string pkg_path = prefixed_path(kPackageFile);
  const std::string zip_path = prefixed_path(kArchiveFile);
  {
    std::string why;
    File pkg(open_regular_read(pkg_path, &why));
    if (!pkg) {
      VX_ERR("%s\n", why.c_str());
      return;
    }
    uint8_t hdr[kPackageHeaderLen];
    if (std::fread(hdr, 1, sizeof hdr, pkg.get()) < sizeof hdr) return;
    if (hdr[0] == 0 || hdr[2] != 1) return;
    AtomicFile zip;
    if (!zip.open(zip_path, &why)) {
      VX_ERR("%s\n", why.c_str());
      return;
    }
    copy_bytes(pkg.get(), zip, le32(hdr + 11));
    if (!zip.commit(&why)) {
      VX_ERR("%s\n", why.c_str());
      return;
    }
  }
  int total = 1;
  if (zip_extract(zip_path.c_str(), prefix_dir().c_str(), on_extract_to_folder_entry, &total) < 0) {
    VX_ERR("%s zip failed\n", zip_path.c_str());
    return;
  }
  VX_DBG("unzip %s OK\n", zip_path.c_str());
  if (!_parase_file(dev)) VX_DBG("_parase_file failed\n");
  remove_file(zip_path);
}

int _load_calib_data(vxtof_driver_t* row) {
  vxtof_dev_t* dev = row ? row->dev : nullptr;
  if (!dev) return 0;
  vxtof_cap_set_frame_buffer(dev, nullptr, kUploadFrameBuffer);
  vxtof_cap_set_callback_on_frame_ready(dev, nullptr);
  vxtof_cap_set_callback_on_error(dev, nullptr);
  if (!set_mode(dev, kModeDataUpload)) {
    VX_ERR(" set mode to DATA_UP failed!\n");
    return 0;
  }
  vxtof_param_item_t info{};
  info.param_id = PARAM_CALIB_INFO;
  if (!vxtof_param_batch_get(dev, &info, 1)) {
    VX_ERR(" get param of calib data failed!\n");
    set_mode(dev, kModeNormal);
    return 0;
  }
  const uint8_t* v = info.param_val;
  const uint32_t version = le32(v + 3), fsize = le32(v + 7), valid_size = le32(v + 11);
  const int checksum = v[15] | v[16] << 8;
  if (v[0] != 1) {
    VX_DBG("%s: fsize:%d, valid data size:%d, ck_sum:%d, version:%d\n", "Calib data not valid",
           static_cast<int>(fsize), static_cast<int>(valid_size), checksum,
           static_cast<int>(version));
    set_mode(dev, kModeNormal);
    return 0;
  }
  if (fsize > kMaxPackageSize) {
    VX_ERR("calibration package of %u bytes refused: at most %u bytes fit\n", fsize,
           kMaxPackageSize);
    set_mode(dev, kModeNormal);
    return 0;
  }
  // Zeroed, so that bytes the camera never sent are never written out.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[fsize ? fsize : 1]());
  if (!buf) {
    set_mode(dev, kModeNormal);
    return 0;
  }
  vxtof_cap_start(dev);
  vxtof_frame_info_t fi{};
  const int32_t got = vxtof_cap_get_frames(dev, 1, buf.get(), fsize, &fi);
  VX_DBG("get %d frames: [%u, %ux%u, %u]\n", static_cast<int>(got), fi.frame_idx, fi.width,
         fi.height, fi.frame_format);
  if (got != 1) VX_DBG("capturing is stopped due to some error!\n");
  // Only what arrived is kept: a package cut short fails its header or archive check below.
  const uint32_t received = got == 1 ? std::min(fi.frame_size, fsize) : 0;
  const std::string pkg_path = prefixed_path(kPackageFile);
  if (pkg_path.size() <= 255 && received) {
    std::string why;
    if (!write_file_atomic(pkg_path, buf.get(), received, &why)) VX_ERR("%s\n", why.c_str());
  }
  buf.reset();
  _calib_pk_parse(dev);
  remove_file(pkg_path);
  vxtof_cap_stop(dev);
  set_mode(dev, kModeNormal);
  return 1;
}

int epc_calib_load(vxtof_driver_t* row, void*, int, int) {
  if (!epc_state(row)) return -1;
  vxtof_dev_t* dev = row->dev;
  const bool named = dev && dev->calib_names[1].dist_img_name && dev->calib_names[1].param_name;
  vxtof_param_item_t info{};
  info.param_id = PARAM_CALIB_INFO;
  if (!named || !vxtof_param_batch_get(dev, &info, 1)) {
    // Nothing to compare with: the files, when there, are taken as they are.
    if (calibrationDataFileCheck(1) >= 0) return 0;
    if (!_load_calib_data(row)) return -1;
    configInit(kEpcChipAddress);
    return 0;
  }
  const PackageId cam = package_id(info);
  const bool have_files = calibrationDataFileCheck(1) >= 0;
  if (!cam.valid) {
    // The files in the folder came from some other package: this camera must not use them.
    if (have_files && set_aside_files(dev)) {
      VX_WRN("the camera holds no calibration: %s set aside\n", dev->calib_names[1].dist_img_name);
      configInit(kEpcChipAddress);
      // The tables loaded from those files must not stay in force either.
      if (calibrationDataFileCheck(1) < 0) calculationSetEnableDRNU(0);
    }
    _load_calib_data(row);  // logs the camera's report and restores its mode
    return -1;
  }
  const std::string mark = read_mark(dev);
  if (have_files && mark == cam.text()) return 0;
  if (have_files && mark.empty()) {
    VX_INF("%s carries no package mark: loading the camera's package once\n",
           dev->calib_names[1].dist_img_name);
  } else if (have_files) {
    VX_INF("the camera holds another calibration package: loading it\n");
    set_aside_files(dev);
  }
  if (!_load_calib_data(row)) return -1;
  if (calibrationDataFileCheck(1) >= 0 && read_mark(dev) != cam.text()) {
    std::string why;
    const std::string text = cam.text();
    if (!write_file_atomic(mark_path(dev), text.data(), text.size(), &why))
      VX_ERR("%s\n", why.c_str());
  }
  configInit(kEpcChipAddress);
  return 0;
}

}  // namespace vxtof
