// The calibration package: the first open of a camera on a host uploads it over the frame stream,
// unpacks its zip archive below the path prefix and splits this chip's record into the slot 1
// calibration files; later opens find those files and skip the upload.
#include "drivers/calib_package.h"

#include <vxtof/capture.h>
#include <vxtof/device.h>
#include <vxtof/epc_adapter.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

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

// Copies up to len bytes from one file to the other through a 4096-byte buffer.
void copy_bytes(FILE* from, FILE* to, uint64_t len) {
  char buf[kCopyChunk];
  while (len > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len, sizeof buf));
    const size_t got = std::fread(buf, 1, want, from);
    if (got == 0) break;
    if (std::fwrite(buf, 1, got, to) != got) break;
    len -= got;
  }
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
    fs::remove(param, ec);
    fs::remove(images, ec);
  };
  File pf(std::fopen(param.c_str(), "wb+"));
  if (!pf) {
    VX_ERR("%s open failed\n", param.c_str());
    return 0;
  }
  File imf(std::fopen(images.c_str(), "wb+"));
  if (!imf) {
    VX_ERR("%s open failed\n", images.c_str());
    pf.reset();
    drop_outputs();
    return 0;
  }
  File rec(std::fopen(record_path, "rb"));
  if (!rec || fsize < 0) {
    VX_ERR("%s open failed\n", record_path);
    pf.reset();
    imf.reset();
    drop_outputs();
    return 0;
  }
  const size_t n = static_cast<size_t>(fsize % 256);
  char head[256];
  const size_t got = n ? std::fread(head, 1, n, rec.get()) : 0;
  if (got == 0) {
    VX_WRN("%s holds no parameter block (%lld bytes), left as it is\n", record_path,
           static_cast<long long>(fsize));
    pf.reset();
    imf.reset();
    drop_outputs();
    return 0;
  }
  std::fwrite(head, 1, got, pf.get());
  pf.reset();
  copy_bytes(rec.get(), imf.get(), static_cast<uint64_t>(fsize) - got);
  imf.reset();
  rec.reset();
  fs::remove(record_path, ec);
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
    File pkg(std::fopen(pkg_path.c_str(), "rb"));
    if (!pkg) return;
    uint8_t hdr[kPackageHeaderLen];
    if (std::fread(hdr, 1, sizeof hdr, pkg.get()) < sizeof hdr) return;
    if (hdr[0] == 0 || hdr[2] != 1) return;
    File zip(std::fopen(zip_path.c_str(), "wb+"));
    if (!zip) return;
    copy_bytes(pkg.get(), zip.get(), le32(hdr + 11));
  }
  int total = 1;
  if (zip_extract(zip_path.c_str(), prefix_dir().c_str(), on_extract_to_folder_entry, &total) < 0) {
    VX_ERR("%s zip failed\n", zip_path.c_str());
    return;
  }
  VX_DBG("unzip %s OK\n", zip_path.c_str());
  if (!_parase_file(dev)) VX_DBG("_parase_file failed\n");
  std::error_code ec;
  fs::remove(zip_path, ec);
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
  if (pkg_path.size() <= 255) {
    File out(std::fopen(pkg_path.c_str(), "wb+"));
    if (out && received) std::fwrite(buf.get(), 1, received, out.get());
  }
  buf.reset();
  _calib_pk_parse(dev);
  std::error_code ec;
  fs::remove(pkg_path, ec);
  vxtof_cap_stop(dev);
  set_mode(dev, kModeNormal);
  return 1;
}

int epc_calib_load(vxtof_driver_t* row, void*, int, int) {
  if (!epc_state(row)) return -1;
  if (calibrationDataFileCheck(1) >= 0) return 0;
  if (!_load_calib_data(row)) return -1;
  configInit(kEpcChipAddress);
  return 0;
}

}  // namespace vxtof
