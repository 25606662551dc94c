// The virtual EPC sensor: register file with its power-up contents and side effects, the
// information window, temperatures, rendering settings and the factory calibration package.
#include "vcam/sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "vcam/calib_package.h"
#include "vcam/render.h"

namespace vcam {

namespace {

constexpr const char* kSceneNames[] = {"flat", "tilted", "boxes", "bright", "dark"};
constexpr int kSceneCount = 5;

// Power-up values of the registers that matter to the host; all others start at 0.
constexpr uint8_t kFamilyCode = 0x02;  // R[0x00]
constexpr uint8_t kDelayCode = 0x86;   // R[0xE9]: 1.818 ns per delay step
constexpr uint8_t kOffsetTrim = 0x83;  // R[0xE8], 0xEA, 0xEC, 0xEE
constexpr int kCalibSteps = 30;

constexpr uint8_t kPowerUp[][2] = {
    {0x22, 0x34}, {0x25, 0x31}, {0x28, 0x3E}, {0x2B, 0x3B},  // ABS on, HDR readout off
    {0x81, 0x00}, {0x82, 0x17}, {0x85, 0x01},                // 96 MHz clock, 12 MHz modulation
    {0x88, 0x3F}, {0x8B, 0x02}, {0x8C, 0x08}, {0x8D, 0x05},  // demodulation delay, PN polynomial
    {0x92, 0x34},                                            // four DCS, PN off
    {0x96, 0x00}, {0x97, 0x04}, {0x98, 0x01}, {0x99, 0x43},  // columns 4..323
    {0x9A, 0x06}, {0x9B, 0x7D},                              // rows 6..125 of each half
    {0xAE, 0x01},                                            // DLL bypassed
    {0xD3, 0x10}, {0xD5, 0x39}, {0xDA, 0x10}, {0xDC, 0x39},  // temperature sensors off
};

bool is_epc635(const ChipId& id) { return id.part_type == 4 || id.part_type == 5; }

// Two readouts give the same noise-free frame (only the noise depends on the frame number).
bool same_readout(const ReadoutSettings& a, const ReadoutSettings& b) {
  return a.modulation_khz == b.modulation_khz && a.integration_us == b.integration_us &&
         a.delay_steps == b.delay_steps && a.delay_step_phase == b.delay_step_phase &&
         a.x0 == b.x0 && a.y0 == b.y0 && a.cols == b.cols && a.rows_per_half == b.rows_per_half &&
         a.dcs_count == b.dcs_count && a.imaging_mode == b.imaging_mode &&
         a.illumination_off == b.illumination_off && a.chip_temp == b.chip_temp;
}

double drift(double t0, double t1, double tau, double t) {
  if (!(t > 0)) t = 0;  // also catches NaN
  return t0 + (t1 - t0) * (1.0 - std::exp(-t / tau));
}

// The factory packages of the chips met so far; building one costs a few tens of milliseconds.
struct PackageCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> packages;
};

PackageCache& package_cache() {
  static PackageCache cache;
  return cache;
}

std::string package_key(const ChipId& id, const ModelParams& m, bool bad_pixels) {
  char key[512];
  std::snprintf(key, sizeof(key), "%u/%u/%u/%u/%d|%.17g|%.17g|%.17g|%.17g|%.17g|%.17g|%d|%d|%d",
                id.chip, id.wafer, id.part_type, id.part_version, int(bad_pixels), m.c_div2,
                m.system_phase, m.nu_gradient_x, m.nu_bowl, m.nu_sigma, m.nu_cyclic, m.nu_harmonic,
                m.temp_cal, m.ib_temp_cal);
  return key;
}

}  // namespace

SceneKind scene_from_name(const std::string& name, bool* ok) {
  for (int i = 0; i < kSceneCount; ++i) {
    if (name == kSceneNames[i]) {
      if (ok) *ok = true;
      return static_cast<SceneKind>(i);
    }
  }
  if (ok) *ok = false;
  return SceneKind::Boxes;
}

const char* scene_name(SceneKind kind) {
  int i = static_cast<int>(kind);
  return (i >= 0 && i < kSceneCount) ? kSceneNames[i] : "boxes";
}

Sensor::Sensor(const ChipId& id, const SceneConfig& scene) : Sensor(id, scene, ModelParams{}) {}

Sensor::Sensor(const ChipId& id, const SceneConfig& scene, const ModelParams& model)
    : id_(id), scene_(scene), model_(model) {
  world_ = std::make_shared<const Scene>(scene_, id_, model_);
  // Information bytes behind the 0x11/0x12 window: the chip's identity as the factory wrote it.
  info_[0xF5] = 0x01;
  info_[0xF6] = uint8_t(id.wafer >> 8);
  info_[0xF7] = uint8_t(id.wafer & 0xFF);
  info_[0xF8] = uint8_t(id.chip >> 8);
  info_[0xF9] = uint8_t(id.chip & 0xFF);
  info_[0xFA] = id.part_type;
  info_[0xFB] = id.part_version;
  reset();
}

void Sensor::power_up_registers() {
  std::memset(regs_, 0, sizeof(regs_));
  regs_[0x00] = kFamilyCode;
  regs_[0x01] = id_.part_version;  // IC version; the camera reports the part version for both
  for (const auto& r : kPowerUp) regs_[r[0]] = r[1];
  for (int k = 0; k < 4; ++k) {
    regs_[0xE8 + 2 * k] = kOffsetTrim;
    regs_[0xE9 + 2 * k] = kDelayCode;  // the first slope trim doubles as the delay code
  }
}

void Sensor::reset() {
  power_up_registers();
  info_addr_ = 0;
  // The camera's firmware programs its integration time parameter again after a chip reset.
  encode_integration(integration_us_);
  update_temperature_registers(last_t_);
}

uint8_t Sensor::read_register(uint8_t addr) const {
  if (addr == 0x12) return info_[info_addr_++];
  return regs_[addr];
}

void Sensor::write_register(uint8_t addr, uint8_t value) {
  switch (addr) {
    case 0x11:
      info_addr_ = value;
      regs_[addr] = value;
      return;
    case 0x12:  // the information bytes are read-only
      return;
    default:
      break;
  }
  if (addr >= 0x60 && addr <= 0x67) return;  // temperature sensor outputs
  regs_[addr] = value;
  if (addr == 0xD3 || addr == 0xD5 || addr == 0xDA || addr == 0xDC || addr == 0x3A ||
      (addr >= 0xE8 && addr <= 0xEF)) {
    update_temperature_registers(last_t_);
  }
}

void Sensor::set_imaging_mode(uint8_t mode) { imaging_mode_ = mode; }
uint8_t Sensor::imaging_mode() const { return imaging_mode_; }

void Sensor::set_integration_time_us(uint16_t us) {
  integration_us_ = us;
  encode_integration(us);
}

uint16_t Sensor::integration_time_us() const { return integration_us_; }

uint32_t Sensor::system_clock_khz() const {
  return (uint32_t((regs_[0x82] & 0x1F) + 1) * 4000u) >> ((regs_[0x81] >> 4) & 3);
}

uint32_t Sensor::modulation_khz() const {
  return system_clock_khz() / (uint32_t((regs_[0x85] & 0x1F) + 1) * 4u);
}

void Sensor::encode_integration(uint16_t us) {
  // As the host programs its HDR timing: a multiplier that keeps the code within 16 bits, and a
  // code counting modulation clock periods.
  const double mod_clk_khz = double(system_clock_khz()) / ((regs_[0x85] & 0x1F) + 1);
  const double period_ns = 1e6 / mod_clk_khz;
  const double max_us = period_ns * 65536.0 / 1000.0;
  const uint32_t n = uint32_t(std::trunc(us / max_us + 1.0));
  double code = us > 0 ? std::trunc(double(us) / n * 1000.0 / period_ns - 1.0) : 0.0;
  code = std::clamp(code, 0.0, 65535.0);
  const uint16_t c = uint16_t(code);
  regs_[0xA0] = uint8_t(n >> 8);
  regs_[0xA1] = uint8_t(n & 0xFF);
  regs_[0xA2] = uint8_t(c >> 8);
  regs_[0xA3] = uint8_t(c & 0xFF);
}

double Sensor::effective_integration_us() const {
  const double mod_clk_khz = double(system_clock_khz()) / ((regs_[0x85] & 0x1F) + 1);
  const uint32_t n = uint32_t(regs_[0xA0]) << 8 | regs_[0xA1];
  const uint32_t code = uint32_t(regs_[0xA2]) << 8 | regs_[0xA3];
  return n * (code + 1.0) * (1e6 / mod_clk_khz) / 1000.0;
}

int16_t Sensor::chip_temperature_dC(double t) const {
  return int16_t(std::lround(drift(model_.chip_t0, model_.chip_t1, model_.chip_tau, t)));
}

int16_t Sensor::illumination_temperature_dC(double t) const {
  return int16_t(std::lround(drift(model_.ib_t0, model_.ib_t1, model_.ib_tau, t)));
}

void Sensor::temperature_block_dC(double t, int16_t out[5]) const {
  // The four sensors sit at slightly different spots; their offsets cancel in the mean.
  static constexpr int16_t kSpread[4] = {-3, 1, 3, -1};
  const int16_t chip = chip_temperature_dC(t);
  for (int k = 0; k < 4; ++k) out[k] = int16_t(chip + kSpread[k]);
  out[4] = illumination_temperature_dC(t);
}

void Sensor::update_temperature_registers(double t) {
  last_t_ = t;
  int16_t temps[5];
  temperature_block_dC(t, temps);
  const bool e635 = is_epc635(id_);
  const int sensors = e635 ? 1 : 4;
  const bool switched_on = (regs_[0xD3] & 0x60) == 0x60;
  for (int k = 0; k < sensors; ++k) {
    const double deg = (e635 ? chip_temperature_dC(t) : temps[k]) / 10.0;
    uint16_t word;
    if (switched_on) {
      // Sensors switched on for a grayscale-assisted readout: 0.134 degrees per count above
      // 8192, offset by the trim (epc660) or by the fixed -268 degrees (epc635).
      double off = e635 ? -268.0 : std::trunc(regs_[0xE8 + 2 * k] / 4.7 - 299.0);
      word = uint16_t(std::clamp<long>(std::lround(8192.0 + (deg - off) / 0.134), 0, 0xFFFF));
    } else {
      // Free-running readout: a 14-bit value, a quarter count per LSB above 2048, trimmed.
      const uint8_t ot = regs_[0xE8 + 2 * k], st = regs_[0xE9 + 2 * k];
      double offset = e635 ? 1397.46 : 1082.0, slope = e635 ? 4.678 : 3.7424012151;
      if (ot != 0xFF) offset -= (ot - 127.0) / (e635 ? 1.0859 : 1.0);
      if (st != 0xFF) slope -= (st - 127.0) / (e635 ? 79.375 : 127.0);
      const long raw = std::lround((deg - 27.0) * slope + offset);
      word = uint16_t(std::clamp<long>(4 * (raw + 2048) - 2, 0, 0x3FFF));
    }
    regs_[0x60 + 2 * k] = uint8_t(word >> 8);
    regs_[0x61 + 2 * k] = uint8_t(word & 0xFF);
  }
}

Sensor::Window Sensor::window() const {
  // The host may write anything here; the chip reads out what fits its 328 x 126 halves.
  int x0 = regs_[0x96] << 8 | regs_[0x97];
  int x1 = regs_[0x98] << 8 | regs_[0x99];
  int y0 = regs_[0x9A], y1 = regs_[0x9B];
  x0 = std::min(x0, kGridCols - 1);
  x1 = std::clamp(x1, x0, kGridCols - 1);
  y0 = std::min(y0, kGridRows / 2 - 1);
  y1 = std::clamp(y1, y0, kGridRows / 2 - 1);
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

int Sensor::frame_width() const { return window().cols; }
int Sensor::frame_height() const { return 2 * window().rows_per_half; }

void Sensor::render(double t, SensorFrame& out) { run(prepare(t), out); }

Sensor::Job Sensor::prepare(double t) {
  if (!(t >= 0)) t = 0;
  update_temperature_registers(t);
  const Window w = window();
  Job job;
  job.world = world_;
  ReadoutSettings& s = job.settings;
  s.modulation_khz = double(system_clock_khz()) / ((regs_[0x85] & 0x1F) + 1) / 4.0;
  s.integration_us = effective_integration_us();
  s.chip_temp = chip_temperature_dC(t);
  s.delay_steps = regs_[0x73];
  s.delay_step_phase =
      delay_step_ns(regs_[0xE9], s.chip_temp) * 4.5e6 * s.modulation_khz / model_.c_div2;
  s.x0 = w.x0;
  s.y0 = w.y0;
  s.cols = w.cols;
  s.rows_per_half = w.rows_per_half;
  s.dcs_count = ((regs_[0x92] >> 4) & 3) + 1;
  s.imaging_mode = imaging_mode_;
  s.illumination_off = (regs_[0x24] & 0x03) == 0x03;
  s.frame_number = frame_number_++;
  job.temp1 = uint16_t(s.chip_temp);
  job.temp2 = uint16_t(illumination_temperature_dC(t));
  return job;
}

void Sensor::run(const Job& job, SensorFrame& out) {
  std::lock_guard<std::mutex> g(render_lock_);
  if (cache_world_ != job.world) {
    cache_.valid = false;  // a new scene or model
    last_valid_ = false;
    cache_world_ = job.world;
  }
  const bool noise_free = !(job.world->config().noise > 0);
  if (noise_free && last_valid_ && same_readout(last_settings_, job.settings)) {
    out = last_frame_;
  } else {
    render_frame(*job.world, job.settings, cache_, out);
    last_valid_ = noise_free;
    if (noise_free) {
      last_settings_ = job.settings;
      last_frame_ = out;
    }
  }
  out.temp1 = job.temp1;
  out.temp2 = job.temp2;
}

double Sensor::calibration_step_mm() const { return delay_step_mm(kDelayCode, model_.temp_cal); }

std::vector<uint8_t> Sensor::calibration_package() const {
  if (!has_calibration_) return {};
  PackageCache& cache = package_cache();
  const std::string key = package_key(id_, model_, scene_.bad_pixels);
  std::lock_guard<std::mutex> guard(cache.lock);
  auto it = cache.packages.find(key);
  if (it == cache.packages.end()) {
    SceneConfig target;
    target.kind = SceneKind::FlatWall;
    target.bad_pixels = scene_.bad_pixels;
    const Scene chip(target, id_, model_);
    // The factory calibrates slot 1: modulation index 1 of the power-up clock.
    const double khz = ((0x17 + 1) * 4000.0) / 8.0;
    const RigResult rig = simulate_rig(chip, khz, calibration_step_mm(), kCalibSteps);
    ArchiveFile record;
    record.name = calib_record_name(id_.chip);
    record.data = drnu_param_block(rig.offset_drnu, rig.temp_cal, rig.step_mm, rig.temp_cal_ib);
    record.data.reserve(record.data.size() + rig.images.size() * 2);
    for (uint16_t v : rig.images) {
      record.data.push_back(uint8_t(v & 0xFF));
      record.data.push_back(uint8_t(v >> 8));
    }
    auto pkg = std::make_shared<const std::vector<uint8_t>>(make_calib_package({record}));
    if (cache.packages.size() >= 8) cache.packages.clear();
    it = cache.packages.emplace(key, pkg).first;
  }
  return *it->second;
}

void Sensor::set_scene(const SceneConfig& scene) {
  scene_ = scene;
  world_ = std::make_shared<const Scene>(scene_, id_, model_);
  frame_number_ = 0;
}

void Sensor::set_model(const ModelParams& model) {
  model_ = model;
  world_ = std::make_shared<const Scene>(scene_, id_, model_);
  update_temperature_registers(last_t_);
}

double Sensor::truth_distance_m(int col, int row) const {
  const Window w = window();
  return world_->at(col + w.x0 - kGridOffsetX, row + w.y0 - kGridOffsetY).distance_m;
}

double Sensor::truth_reflectivity(int col, int row) const {
  const Window w = window();
  return world_->at(col + w.x0 - kGridOffsetX, row + w.y0 - kGridOffsetY).reflectivity;
}

bool Sensor::is_bad_pixel(int col, int row) const {
  const Window w = window();
  return world_->at(col + w.x0 - kGridOffsetX, row + w.y0 - kGridOffsetY).stuck >= 0;
}

std::vector<float> Sensor::truth_distance_image() const {
  const int cols = frame_width(), rows = frame_height();
  std::vector<float> img(size_t(cols) * rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) img[size_t(r) * cols + c] = float(truth_distance_m(c, r));
  return img;
}

std::vector<float> Sensor::truth_reflectivity_image() const {
  const int cols = frame_width(), rows = frame_height();
  std::vector<float> img(size_t(cols) * rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) img[size_t(r) * cols + c] = float(truth_reflectivity(c, r));
  return img;
}

double Sensor::range_m() const {
  const double khz = double(system_clock_khz()) / ((regs_[0x85] & 0x1F) + 1) / 4.0;
  return vcam::range_m(model_, khz);
}

}  // namespace vcam
