// The factory calibration package of the virtual sensor: header, zip archive read back with
// libarchive, the record's parameter block and distance images, and that the images undo the
// model's non-uniformity and drift when a frame is corrected with them by hand.
#include "vcam/calib_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vcam/render.h"
#include "vcam/sensor.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Entry {
  std::string name;
  std::vector<uint8_t> data;
};

// All entries of a zip archive held in memory; fails the test on a read error.
std::vector<Entry> read_zip(const uint8_t* data, size_t len) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, data, len), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry en;
    en.name = archive_entry_pathname(e);
    uint8_t buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0)
      en.data.insert(en.data.end(), buf, buf + n);
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.push_back(std::move(en));
  }
  archive_read_free(a);
  return out;
}

int32_t le32(const uint8_t* p) {
  return int32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

struct Record {
  int32_t offset_drnu, temp_cal, temp_cal_ib;
  double step_mm;
  std::vector<uint16_t> images;  // 30 x 320 x 240
};

Record record_of(const vcam::Sensor& s) {
  Record r{};
  const std::vector<uint8_t> pkg = s.calibration_package();
  if (pkg.size() < vcam::kPackageHeaderSize) {
    ADD_FAILURE() << "no package";
    return r;
  }
  const auto entries = read_zip(pkg.data() + 17, pkg.size() - 17);
  if (entries.size() != 1 || entries[0].data.size() < 20) {
    ADD_FAILURE() << "unexpected archive";
    return r;
  }
  const std::vector<uint8_t>& d = entries[0].data;
  r.offset_drnu = le32(&d[0]);
  r.temp_cal = le32(&d[4]);
  std::memcpy(&r.step_mm, &d[8], 8);
  r.temp_cal_ib = le32(&d[16]);
  r.images.resize((d.size() - 20) / 2);
  for (size_t i = 0; i < r.images.size(); ++i)
    r.images[i] = uint16_t(d[20 + 2 * i] | d[21 + 2 * i] << 8);
  return r;
}

TEST(CalibPackage, HeaderAndArchiveAsTheHostReadsThem) {
  const vcam::ChipId ids[] = {{}, {300, 12, 2, 3}};
  for (const vcam::ChipId& id : ids) {
    vcam::Sensor s(id, {});
    const std::vector<uint8_t> pkg = s.calibration_package();
    ASSERT_GT(pkg.size(), 17u);
    EXPECT_NE(pkg[0], 0);
    EXPECT_EQ(pkg[2], 1);
    vcam::PackageHeader h;
    ASSERT_TRUE(vcam::read_package_header(pkg.data(), pkg.size(), &h));
    EXPECT_EQ(h.zip_length, pkg.size() - 17);
    EXPECT_EQ(h.checksum, vcam::crc16(pkg.data() + 17, pkg.size() - 17));
    const auto entries = read_zip(pkg.data() + 17, h.zip_length);
    ASSERT_EQ(entries.size(), 1u);
    char name[40];
    std::snprintf(name, sizeof(name), "calib_and_param_%03i.bin", id.chip);
    EXPECT_EQ(entries[0].name, name);
    // The host splits a record at its size modulo 256: a 20-byte block, then 30 whole images.
    EXPECT_EQ(entries[0].data.size(), 20u + 30u * 320 * 240 * 2);
    EXPECT_EQ(entries[0].data.size() % 256, 20u);
    EXPECT_EQ(h.unpacked_size, entries[0].data.size());
  }
}

TEST(CalibPackage, NoneWhenTheCameraHasNoCalibration) {
  vcam::Sensor s({}, {});
  s.set_has_calibration(false);
  EXPECT_TRUE(s.calibration_package().empty());
  EXPECT_FALSE(vcam::read_package_header(nullptr, 0, nullptr));
}

TEST(CalibPackage, ReproducibleAndIndependentOfTheScene) {
  vcam::SceneConfig other;
  other.kind = vcam::SceneKind::Dark;
  other.seed = 99;
  EXPECT_EQ(vcam::Sensor({}, {}).calibration_package(),
            vcam::Sensor({}, other).calibration_package());
}

TEST(CalibPackage, RecordHoldsTheRigMeasurement) {
  vcam::Sensor s({}, {});
  const Record r = record_of(s);
  EXPECT_EQ(r.temp_cal, s.model().temp_cal);
  EXPECT_EQ(r.temp_cal_ib, s.model().ib_temp_cal);
  EXPECT_NEAR(r.step_mm, s.calibration_step_mm(), 1e-12);
  EXPECT_NEAR(r.step_mm, 150 * (1.818 + 91 * 0.000395), 1e-9);
  const size_t n = 320 * 240;
  ASSERT_EQ(r.images.size(), 30 * n);
  int64_t sum0 = 0;
  for (size_t i = 0; i < n; ++i) sum0 += r.images[i];
  EXPECT_EQ(r.offset_drnu, int32_t(sum0 / int64_t(n)));
  // The first image sits near the box phase (708) turned by half a period less the system
  // phase; each step adds one step length in phase units.
  EXPECT_NEAR(r.offset_drnu, 708 + 15000 - s.model().system_phase, 40);
  const double step_lsb = r.step_mm * 30000 / 12491;
  for (size_t px : {size_t(160 + 120 * 320), size_t(5 + 7 * 320)}) {
    for (int l = 1; l < 30; ++l) {
      // The cyclic part of the non-uniformity bends the steps by up to about 17 units.
      EXPECT_NEAR(r.images[l * n + px] - r.images[(l - 1) * n + px], step_lsb, 20) << l;
    }
  }
  // A stuck pixel reads the same at every step.
  EXPECT_EQ(r.images[0], r.images[29 * n]);
}

// Corrects a noise-free frame with the record as a host does in its distance-image mode and
// checks the result against the ground truth: with the record the error is a few millimetres,
// with the default offset alone it is several centimetres.
TEST(CalibPackage, CorrectionWithTheRecordReproducesTheGroundTruth) {
  vcam::SceneConfig sc;
  sc.kind = vcam::SceneKind::Boxes;
  sc.distance_m = 2.0;
  sc.noise = 0;
  vcam::Sensor s({}, sc);
  const Record r = record_of(s);
  ASSERT_EQ(r.images.size(), size_t(30) * 320 * 240);
  vcam::SensorFrame f;
  const double t = 300.0;  // warmed up: well away from the calibration temperature
  s.render(t, f);
  const int w = f.width, h = f.height, half = h / 2;
  auto dcs = [&](int k, int col, int row) {
    const size_t line = row < half ? size_t(half - 1 - row) : size_t(row - half);
    const size_t i = size_t(k) * w * h + line * 2 * w + (row < half ? col : w + col);
    return double(f.data[2 * i] | f.data[2 * i + 1] << 8);
  };
  const double range = s.range_m();
  const double step_lsb = r.step_mm * 30000 / 12491;
  const double temp_lsb = 1.7 * 30000 / 12491;
  const double e = int16_t(f.temp1) - r.temp_cal;
  const size_t n = size_t(w) * h;
  double sum_cal = 0, sum_def = 0;
  int count = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      if (s.is_bad_pixel(col, row)) continue;
      double ph =
          std::atan2(dcs(3, col, row) - dcs(1, col, row), dcs(2, col, row) - dcs(0, col, row)) *
          15000 / kPi;
      if (ph < 0) ph += 30000;
      const double raw = std::fmod(ph + 15000, 30000);
      const size_t j = size_t(row) * w + col;
      const double truth = 30000 * s.truth_distance_m(col, row) / range;
      // Default offset only.
      sum_def += std::fmod(raw - 6600 + 30000, 30000) - truth;
      // Record: temperature term, then the step whose images bracket the reading.
      const double v = raw - e * temp_lsb;
      int l = 0;
      while (l + 1 < 29 && r.images[(l + 1) * n + j] <= v) ++l;
      const double lo = r.images[l * n + j], hi = r.images[(l + 1) * n + j];
      ASSERT_TRUE(v >= lo && v < hi) << col << "," << row << " " << v;
      const double out = step_lsb * (l + (v - lo) / (hi - lo)) + 708;
      // What is left is the rounding of the samples, about 1 / (2 A) radians.
      const double d = s.truth_distance_m(col, row);
      const double a = s.model().amp_gain * s.truth_reflectivity(col, row) / (d * d);
      ASSERT_NEAR((out - truth) * range / 30000, 0.0, 0.002 + range / (2 * kPi) / a)
          << col << "," << row;
      sum_cal += out - truth;
      ++count;
    }
  }
  EXPECT_LT(std::fabs(sum_cal / count) * range / 30000, 0.002);
  EXPECT_GT(sum_def / count * range / 30000, 0.03);
}

}  // namespace
