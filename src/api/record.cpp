// Recording and playback at the public interface: the camera's description is gathered here (the
// record layer below knows files, not cameras), and a played frame is decoded through the
// device's driver as if it had just arrived.
#include <unistd.h>
#include <vxtof/capture.h>
#include <vxtof/device.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_temperature.h>
#include <vxtof/image.h>
#include <vxtof/record.h>
#include <vxtof/transfer.h>
#include <vxtof/transfer_actions.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "base/call_scope.h"
#include "base/log.h"
#include "base/session.h"
#include "record/reader.h"
#include "record/writer.h"

namespace rec = vxtof::record;

// Records camera frames to a file and plays them back. Opening a recording gathers the camera's
// description and calibration package over the command channel, falling back from the frame stream
// to a file readback, and hands both to the writer ahead of the frames. Playback walks the reader
// by a position that reads and seeks move, and vxtof_play_decode runs a stored frame through the
// driver of an open device. Handles belong to the caller until the matching close call deletes
// them.
struct vxtof_rec_s {
  rec::Writer writer;
  vxtof_dev_t* dev = nullptr;
};

// State of one playback. scratch receives the stored frame before it is copied to the caller, and
// is kept between reads so that its memory can be reused.
struct vxtof_play_s {
  rec::Reader reader;
  // Index of the next frame to read; equal to the frame count once the end is reached.
  uint32_t position = 0;
  std::vector<uint8_t> scratch;
};

namespace {

constexpr int kZstdLevel = 1;  // fast enough for the camera's full rate on one core
constexpr uint8_t kCalibDataType = 2;
constexpr uint8_t kModeDataUpload = 9;
constexpr uint16_t kFormatCalibration = 171;
// 64 MiB, the largest package that is fetched through the frame stream.
constexpr uint32_t kMaxCalibSize = 64u << 20;

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The item is cleared first, so after a failed read it holds zeros and not the answer to an
// earlier question. describe relies on this when it reuses one item for several parameters.
bool get_param(vxtof_dev_t* dev, uint32_t id, vxtof_param_item_t* item) {
  *item = vxtof_param_item_t{};
  item->param_id = id;
  return vxtof_param_batch_get(dev, item, 1) == 1;
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Little-endian, independent of the host's byte order: 78 56 34 12 gives 0x12345678. Each byte is
// widened before its shift, since shifting a high byte by 24 as a plain int could reach the sign
// bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool set_mode(vxtof_dev_t* dev, uint8_t mode) {
  vxtof_param_item_t item{};
  item.param_id = PARAM_MODE;
  item.param_val_len = 1;
  item.param_val[0] = mode;
  return vxtof_param_batch_set(dev, &item, 1) == 1;
}

// The package through the frame stream, as the driver fetches it at open: the camera sends it as
// one frame in its data-upload mode. The application's callbacks are kept out of it.
std::vector<uint8_t> calibration_by_stream(vxtof_dev_t* dev, vxtof_session_t* s, uint32_t size) {
  // The callbacks are taken out for the length of this capture and put back below. A new early
  // return between the two points would have to restore them as well.
  const vxtof_cap_frdy_cb_t on_frame = s->on_frame_ready.exchange(nullptr);
  const vxtof_cap_err_cb_t on_error = s->on_error.exchange(nullptr);
  std::vector<uint8_t> data(size);
  vxtof_frame_info_t info{};
  int32_t got = 0;
  if (set_mode(dev, kModeDataUpload)) {
    if (vxtof_cap_start(dev) == 1) {
      got = vxtof_cap_get_frames(dev, 1, data.data(), size, &info);
      vxtof_cap_stop(dev);
    }
    // Runs whether or not the capture started, since by then the camera has already accepted the
    // upload mode. It sets mode 0, not the mode that was active before.
    set_mode(dev, 0);
  }
  s->on_frame_ready.store(on_frame);
  s->on_error.store(on_error);
  // Format and exact size must both match, so an ordinary image or a cut-off package is not stored
  // as calibration. An empty result sends read_calibration on to the readback.
  if (got != 1 || info.frame_format != kFormatCalibration || info.frame_size != size) return {};
  return data;
}

// The same through the data image channel (slower: a few hundred bytes per control transfer).
std::vector<uint8_t> calibration_by_readback(vxtof_dev_t* dev) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxtof-calib-XXXXXX";
  // mkstemp replaces the six X characters in place and creates the file, which reserves the name.
  // The descriptor is then closed because vxtof_data_upload works by path.
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  std::vector<uint8_t> data;
  if (vxtof_data_upload(dev, kCalibDataType, path.c_str()) == 1) {
    std::ifstream f(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // The file is removed after a failed upload too.
  std::remove(path.c_str());
  return data;
}

// The calibration package as the camera stores it. Empty when the camera holds none or it cannot
// be read (the recording then decodes only on a host that has the camera's calibration files).
std::vector<uint8_t> read_calibration(vxtof_dev_t* dev, vxtof_session_t* s) {
  vxtof_param_item_t info{};
  if (!get_param(dev, PARAM_CALIB_INFO, &info) || info.param_val[0] != 1) {
    VX_WRN("camera holds no calibration package; recording without it\n");
    return {};
  }
  // The package size is a little-endian word in bytes 7 to 10 of the answer: 00 00 01 00 there
  // means 65536 bytes.
  const uint32_t size = le32(info.param_val + 7);
  std::vector<uint8_t> data;
  // The size comes from the camera and decides how much memory calibration_by_stream allocates, so
  // zero and oversized values skip that route and go to the readback.
  if (size > 0 && size <= kMaxCalibSize) data = calibration_by_stream(dev, s, size);
  if (data.empty()) data = calibration_by_readback(dev);
  if (data.empty()) VX_WRN("cannot read the calibration package; recording without it\n");
  return data;
}

// A parameter that cannot be read does not fail the recording: its fields keep the zeros that m
// starts with.
rec::CameraMeta describe(vxtof_dev_t* dev, vxtof_session_t* s) {
  rec::CameraMeta m{};
  // One byte less than the field is copied, so the zero already in the last byte terminates the
  // text.
  std::memcpy(m.product, dev->product, sizeof m.product - 1);
  std::memcpy(m.ident2, dev->ident2, sizeof m.ident2 - 1);
  vxtof_param_item_t item{};
  if (get_param(dev, PARAM_IDENT5, &item)) {
    // The length is cut to the size of the field, which also bounds the copy below and the length
    // stored in the file.
    m.ident5_len = std::min<uint8_t>(item.param_val_len, sizeof m.ident5);
    std::memcpy(m.ident5, item.param_val, m.ident5_len);
  }
  if (get_param(dev, PARAM_IDENT6, &item)) {
    m.ident6_len = std::min<uint8_t>(item.param_val_len, sizeof m.ident6);
    std::memcpy(m.ident6, item.param_val, m.ident6_len);
  }
  m.usb_speed = dev->speed;
  m.bus = dev->bus;
  m.port = dev->port;
  // Three 16-bit words are read, so a shorter answer is ignored as a whole.
  if (get_param(dev, PARAM_CHIP_INFO, &item) && item.param_val_len >= 6) {
    m.part_version = le16(item.param_val);
    m.chip_id = le16(item.param_val + 2);
    m.wafer_id = le16(item.param_val + 4);
  }
  if (get_param(dev, PARAM_IMAGING_MODE, &item) && item.param_val_len >= 1) {
    m.imaging_mode = item.param_val[0];
  }
  uint8_t fw[VXTOF_DATA_INFO_LEN] = {0};  // type 0: the firmware image
  if (al_get_data_info(&s->usb, VXTOF_DATA_ACT_INFO, fw, sizeof fw) == 1) {
    m.firmware_version = le16(fw + 2);
  }
  // These getters take no device; unlike the values above, they are not read through dev here.
  m.part_type = uint16_t(configGetPartType());
  m.mod_freq_khz = configGetModulationFrequency();
  m.mod_freq_index = configGetModFreqMode();
  m.integration_time_3d_us = configGetIntegrationTime3D();
  m.integration_time_2d_us = configGetIntegrationTime2D();
  return m;
}

}  // namespace

extern "C" {

vxtof_rec_t* vxtof_rec_open(vxtof_dev_t* dev, const char* path, uint32_t flags) {
  // A counted call: a close on another thread waits for it rather than freeing the session.
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!path || !*path || !s) {
    VX_ERR("wrong parameters\n");
    return nullptr;
  }
  // Reading the calibration package may switch the camera's mode and run a capture of its own,
  // which would collide with one in progress.
  if (s->capturing.load()) {
    VX_ERR("device is capturing: open the recording before capture starts\n");
    return nullptr;
  }
  const rec::CameraMeta meta = describe(dev, s);
  const std::vector<uint8_t> calib = read_calibration(dev, s);
  std::unique_ptr<vxtof_rec_t> r(new (std::nothrow) vxtof_rec_t);
  if (!r) return nullptr;
  std::string err;
  // Just the pointer is kept, and the CallScope ends with this call. dev must therefore stay valid
  // for as long as vxtof_rec_write_frame is used on this recording.
  r->dev = dev;
  // Both clocks are read at the same moment, so frames stamped with the monotonic clock can be
  // placed in real time: with a start of 1000 real and 200 monotonic, a frame at 250 belongs to
  // 1050.
  if (!r->writer.open(path, meta, calib, (flags & VXTOF_REC_COMPRESS) ? kZstdLevel : 0,
                      clock_ns(CLOCK_REALTIME), clock_ns(CLOCK_MONOTONIC), &err)) {
    VX_ERR("%s\n", err.c_str());
    return nullptr;
  }
  VX_DBG("recording to %s (%u bytes of calibration package)\n", path, unsigned(calib.size()));
  return r.release();
}

// len has to cover frame_size, and bytes beyond frame_size are not written. A failed write returns
// 0 and leaves the recording open.
int vxtof_rec_write_meta(vxtof_rec_t* r, const uint8_t* data, uint32_t len,
                         const vxtof_frame_info_t* info, const vxtof_frame_meta_t* meta) {
  if (!r || !data || !info || len < info->frame_size) {
    VX_ERR("wrong parameters\n");
    return 0;
  }
  rec::FrameFields f;
  // Without meta the frame is stamped with the time of this call, not of its arrival, and
  // frame_idx stands in for the camera's counter.
  f.host_time_ns = meta ? meta->host_time_ns : clock_ns(CLOCK_MONOTONIC);
  f.camera_counter = meta ? meta->camera_counter : info->frame_idx;
  f.frame_format = info->frame_format;
  f.frame_idx = info->frame_idx;
  f.width = info->width;
  f.height = info->height;
  // The words the driver took from this frame's header when it was delivered.
  f.temp_chip = temperatureGetTemperatureByFrameHeader();
  // The getter is not told which frame is meant, so a frame should be written before the driver
  // takes in the header of another.
  f.temp_illum = temperatureGetIbTemperatureByFrameHeader();
  std::string err;
  if (!r->writer.write(f, data, info->frame_size, &err)) {
    VX_ERR("%s\n", err.c_str());
    return 0;
  }
  return 1;
}

int vxtof_rec_write(vxtof_rec_t* r, const uint8_t* data, uint32_t len,
                    const vxtof_frame_info_t* info) {
  return vxtof_rec_write_meta(r, data, len, info, nullptr);
}

int vxtof_rec_write_frame(vxtof_rec_t* r, const vxtof_frame_t* frame) {
  if (!r || !frame) {
    VX_ERR("wrong parameters\n");
    return 0;
  }
  vxtof_frame_meta_t meta{};
  // A failed lookup does not lose the frame; it is written with the substitute time and counter of
  // vxtof_rec_write_meta.
  const bool have = vxtof_frame_get_meta(r->dev, frame, &meta) == 0;
  return vxtof_rec_write_meta(r, frame->frame_data, frame->frame_info.frame_size,
                              &frame->frame_info, have ? &meta : nullptr);
}

int vxtof_rec_get_stats(const vxtof_rec_t* r, vxtof_rec_stats_t* stats) {
  if (!r || !stats) return 0;
  stats->frames = r->writer.frames();
  stats->failed = r->writer.failed();
  stats->bytes_in = r->writer.bytes_in();
  stats->bytes_stored = r->writer.bytes_stored();
  stats->bytes_written = r->writer.bytes_written();
  return 1;
}

// The handle is deleted even when the writer reports an error, so it must not be used again after
// a return of 0. Closing null counts as success.
int vxtof_rec_close(vxtof_rec_t* r) {
  if (!r) return 1;
  std::string err;
  const bool ok = r->writer.close(&err);
  if (!ok) VX_ERR("%s\n", err.c_str());
  delete r;
  return ok ? 1 : 0;
}

vxtof_play_t* vxtof_play_open(const char* path) {
  if (!path || !*path) {
    VX_ERR("wrong parameters\n");
    return nullptr;
  }
  std::unique_ptr<vxtof_play_t> p(new (std::nothrow) vxtof_play_t);
  if (!p) return nullptr;
  std::string err, note;
  if (!p->reader.open(path, &err, &note)) {
    VX_ERR("%s\n", err.c_str());
    return nullptr;
  }
  // A recovered file still opens; the note goes to the log as a warning, and vxtof_play_info
  // reports the state to the application.
  if (p->reader.recovered()) VX_WRN("%s: %s\n", path, note.c_str());
  return p.release();
}

uint32_t vxtof_play_count(const vxtof_play_t* p) { return p ? p->reader.count() : 0; }

// A refused index leaves the position where it was. In an empty recording even index 0 is refused.
int vxtof_play_seek(vxtof_play_t* p, uint32_t index) {
  if (!p || index >= p->reader.count()) {
    VX_ERR("no frame %u in the recording\n", index);
    return 0;
  }
  p->position = index;
  return 1;
}

// Returns the frame's size in bytes, 0 at the end, -1 for bad arguments or a small buffer, and -2
// for a frame that cannot be read. After -1 the position is unchanged, so the call can be repeated
// with a larger buffer; after -2 it has moved on, so a loop gets past the damaged frame.
int32_t vxtof_play_read(vxtof_play_t* p, uint8_t* buffer, uint32_t size,
                        vxtof_play_frame_t* frame) {
  if (!p || !buffer) {
    VX_ERR("wrong parameters\n");
    return -1;
  }
  if (p->position >= p->reader.count()) return 0;
  const uint32_t k = p->position;
  rec::FrameHeader h{};
  std::string err;
  if (!p->reader.frame_header(k, &h, &err)) {
    VX_ERR("%s\n", err.c_str());
    ++p->position;
    return -2;
  }
  // The second test keeps the size within the int32_t return value, where a larger one would turn
  // negative and look like an error.
  if (h.frame_size > size || h.frame_size > 0x7FFFFFFFu) {
    VX_ERR("buffer too small for frame %u: %u bytes, %u given\n", k, h.frame_size, size);
    return -1;
  }
  // Advanced before the payload is read, so that a damaged payload is skipped like a damaged
  // header.
  ++p->position;
  if (!p->reader.read(k, &h, &p->scratch, &err)) {
    VX_ERR("%s\n", err.c_str());
    return -2;
  }
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (h.frame_size) std::memcpy(buffer, p->scratch.data(), h.frame_size);
  if (frame) {
    *frame = vxtof_play_frame_t{};
    vxtof_frame_info_t& fi = frame->frame_info;
    fi.frame_size = h.frame_size;
    fi.frame_format = h.frame_format;
    fi.frame_idx = h.frame_idx;
    fi.width = h.width;
    fi.height = h.height;
    const uint64_t pixels = uint64_t(h.width) * h.height;
    // Whole bytes per pixel: 153600 bytes at 320 x 240 give 2. A frame without dimensions gets 0
    // instead of a division by zero.
    fi.bytes_per_pixel = pixels ? uint8_t(h.frame_size / pixels) : 0;
    frame->host_time_ns = h.host_time_ns;
    frame->sequence = h.sequence;
    frame->camera_counter = h.camera_counter;
    frame->temp_chip = h.temp_chip;
    frame->temp_illum = h.temp_illum;
    frame->stored_size = h.stored_size;
  }
  return int32_t(h.frame_size);
}

int vxtof_play_info(const vxtof_play_t* p, vxtof_play_info_t* info) {
  if (!p || !info) return 0;
  const rec::Reader& r = p->reader;
  const rec::CameraMeta& m = r.meta();
  *info = vxtof_play_info_t{};
  info->version = r.header().version;
  info->compressed = (r.header().flags & rec::kFlagCompressed) ? 1 : 0;
  info->recovered = r.recovered() ? 1 : 0;
  info->frame_count = r.count();
  info->start_time_ns = r.header().start_time_ns;
  info->start_mono_ns = r.header().start_mono_ns;
  // With no frames, count() - 1 would wrap around to a huge index; both times then stay 0.
  if (r.count()) {
    info->first_time_ns = r.time_of(0);
    info->last_time_ns = r.time_of(r.count() - 1);
  }
  info->file_size = r.file_size();
  info->calib_size = uint32_t(r.calibration().size());
  // This copy and the three below take their length from the destination, so the fields of
  // CameraMeta must be at least as large as those of vxtof_play_info_t.
  std::memcpy(info->product, m.product, sizeof info->product);
  std::memcpy(info->ident2, m.ident2, sizeof info->ident2);
  std::memcpy(info->ident5, m.ident5, sizeof info->ident5);
  std::memcpy(info->ident6, m.ident6, sizeof info->ident6);
  info->ident5_len = m.ident5_len;
  info->ident6_len = m.ident6_len;
  info->usb_speed = m.usb_speed;
  info->imaging_mode = m.imaging_mode;
  info->part_type = m.part_type;
  info->part_version = m.part_version;
  info->chip_id = m.chip_id;
  info->wafer_id = m.wafer_id;
  info->firmware_version = m.firmware_version;
  info->mod_freq_khz = m.mod_freq_khz;
  info->mod_freq_index = m.mod_freq_index;
  info->integration_time_3d_us = m.integration_time_3d_us;
  info->integration_time_2d_us = m.integration_time_2d_us;
  return 1;
}

// Returns the package size whether or not it was copied. Call with a null buffer to learn the
// size, then again with enough room; a buffer that is too small is left untouched.
uint32_t vxtof_play_calib(const vxtof_play_t* p, uint8_t* buffer, uint32_t size) {
  if (!p) return 0;
  const std::vector<uint8_t>& c = p->reader.calibration();
  if (buffer && !c.empty() && size >= c.size()) std::memcpy(buffer, c.data(), c.size());
  return uint32_t(c.size());
}

uint32_t vxtof_play_decode(vxtof_dev_t* dev, int kind, float* dst, uint32_t dst_len,
                           const uint8_t* raw, uint32_t raw_len, const vxtof_play_frame_t* frame) {
  vxtof::CallScope call(dev);
  vxtof_session_t* s = call.session();
  if (!frame || !s || !s->driver || !s->driver->ops) {
    VX_ERR("wrong parameters\n");
    return 0;
  }
  vxtof_driver_t* row = s->driver;
  const vxtof_frame_info_t& fi = frame->frame_info;
  // The camera's frame header is rebuilt from the stored fields, so that the driver sees the
  // recorded temperatures and counter.
  vx_frame_hdr_t hdr{};
  hdr.frame_len = fi.frame_size;
  hdr.frame_idx = fi.frame_idx;
  hdr.frame_format = fi.frame_format;
  hdr.width = uint16_t(fi.width);
  hdr.height = uint16_t(fi.height);
  hdr.temp1 = frame->temp_chip;
  hdr.temp2 = frame->temp_illum;
  hdr.extra = frame->camera_counter;
  // This has to come before the decoding: it is how the driver learns about the frame it is about
  // to convert. The info it fills in is dropped because the recorded one is used.
  if (row->ops->frame_get_info) {
    vxtof_frame_info_t ignored{};
    row->ops->frame_get_info(row, &ignored, &hdr);
  }
  if (kind == VXTOF_DECODE_GRAY) return vxtof_frame_get_gray(dev, dst, dst_len, raw, raw_len, &fi);
  // A kind other than VXTOF_DECODE_GRAY ends up here and is decoded as distance.
  return vxtof_frame_get_distance(dev, dst, dst_len, raw, raw_len, &fi);
}

void vxtof_play_close(vxtof_play_t* p) { delete p; }

}  // extern "C"
