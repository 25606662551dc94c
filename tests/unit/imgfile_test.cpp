// Image files: headers, sample conversions, whole images, the reading state and every failure.
#include "output/imgfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The lowest n bytes of v, least significant first, independent of the host's byte order: 1234 is
// 0x04D2, so le(1234, 2) is D2 04.
Bytes le(uint32_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// Copies the bit pattern instead of converting the value, so that the expected file bytes can be
// compared exactly.
Bytes f32(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return le(v, 4);
}

// Supplies a fresh file in the working directory, closes the descriptors collected in fds_ and
// records log texts in messages_. The loaders remember the last header between calls, so that
// state is cleared before each test.
class ImgfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtof::reset_image_reading_state();
    vx_log_enable(0, VX_LOG_OFF, nullptr);  // failures are read through the sink
    vxtof::set_log_sink(
        [this](unsigned, const char*, const std::string& text) { messages_.push_back(text); });
    fd_ = open_new("img.bin");
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The sink captures this and must be gone before the fixture is; the next line brings the
    // console level back to warnings.
    vxtof::set_log_sink(nullptr);
    vx_log_enable(0, VX_LOG_WRN, nullptr);
    for (int fd : fds_) ::close(fd);
  }
  // Truncates, so using a name again empties that file for descriptors opened earlier as well. The
  // descriptor is closed in TearDown, not by the caller.
  int open_new(const char* name) {
    const int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A file holding bytes, opened for reading at its start.
  int file_with(const std::string& name, const std::string& bytes) {
    const int fd = open_new(name.c_str());
    // Works from the string's size, so bytes may contain zeros as long as the caller's string
    // keeps them.
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
  }
  Bytes contents(int fd) const {
    struct stat st {};
    ::fstat(fd, &st);
    Bytes b(static_cast<size_t>(st.st_size));
    // pread leaves the file position alone, so a test can look at the contents between saves or
    // loads without disturbing them.
    EXPECT_EQ(st.st_size, ::pread(fd, b.data(), b.size(), 0));
    return b;
  }
  std::string text(int fd) const {
    const Bytes b = contents(fd);
    return std::string(b.begin(), b.end());
  }
  // Seeking by 0 from the current position moves nothing and returns the offset.
  static off_t where(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
  // Compares the whole text, including the final newline, so the expected messages must match to
  // the letter.
  bool logged(const std::string& line) const {
    for (const auto& m : messages_)
      if (m == line) return true;
    return false;
  }
  int fd_ = -1;
  std::vector<int> fds_;
  std::vector<std::string> messages_;
};

// The header takes 20 bytes and the samples 320 x 240 x 2 = 153600. Distances are metres stored as
// whole millimetres: 1.2345 is cut to 1234.
TEST_F(ImgfileTest, DistanceU16ImageWithHeader) {
  std::vector<float> img(320 * 240, 0.0f);
  img[0] = 1.2345f;
  img[1] = 65.5f;
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_U16, img.data(), img.size(), 320, 240));
  const Bytes b = contents(fd_);
  ASSERT_EQ(20u + 153600u, b.size());
  EXPECT_EQ("VX_DIST,U16,320,240\n", std::string(b.begin(), b.begin() + 20));
  EXPECT_EQ(le(1234, 2), Bytes(b.begin() + 20, b.begin() + 22));
  EXPECT_EQ(le(65500, 2), Bytes(b.begin() + 22, b.begin() + 24));
  // The position is left at the end of the data, so another save on the same descriptor appends.
  EXPECT_EQ(static_cast<off_t>(b.size()), where(fd_));
}

TEST_F(ImgfileTest, HeadersOfEveryFormat) {
  const float one[] = {1.0f};
  struct Case {
    bool gray;
    int fmt;
    const char* header;
  };
  const Case cases[] = {{false, VXTOF_SAVE_F32, "VX_DIST,F32,1,1\n"},
                        {false, VXTOF_SAVE_U32, "VX_DIST,U32,1,1\n"},
                        {false, VXTOF_SAVE_U16, "VX_DIST,U16,1,1\n"},
                        {true, VXTOF_SAVE_U16, "VX_GRAY,U16,1,1\n"},
                        {true, VXTOF_SAVE_U8, "VX_GRAY,U8,1,1\n"}};
  for (const Case& c : cases) {
    // Truncating the same name puts each case at position 0, where a header is written.
    const int fd = open_new("hdr.bin");
    const int ok = c.gray ? vxtof_frame_save_gray(fd, c.fmt, one, 1, 1, 1)
                          : vxtof_frame_save_distance(fd, c.fmt, one, 1, 1, 1);
    ASSERT_EQ(1, ok);
    EXPECT_EQ(0u, text(fd).find(c.header)) << c.header;
  }
}

// Integer distance formats multiply by 1000, gray formats do not. The value is cut towards zero
// and its low bits are stored: 70.0 m is 70000, kept as 4464 in 16 bits, and gray 300 becomes 44
// in 8 bits. Values too large for the intermediate integer, and NaN, are stored as 0.
TEST_F(ImgfileTest, SampleConversions) {
  struct Case {
    bool gray;
    int fmt;
    float sample;
    Bytes stored;
  };
  const Case cases[] = {{false, VXTOF_SAVE_F32, 1.5f, f32(1.5f)},
                        {false, VXTOF_SAVE_F32, -0.25f, f32(-0.25f)},
                        {false, VXTOF_SAVE_U32, 1.2345f, le(1234, 4)},
                        {false, VXTOF_SAVE_U32, -0.001f, le(0xFFFFFFFFu, 4)},  // low 32 bits of -1
                        {false, VXTOF_SAVE_U32, 5.0e6f, le(705032704u, 4)},    // 5e9 mod 2^32
                        {false, VXTOF_SAVE_U32, NAN, le(0, 4)},
                        {false, VXTOF_SAVE_U32, 1.0e20f, le(0, 4)},  // beyond 64 bits
                        {false, VXTOF_SAVE_U16, 65.5f, le(65500, 2)},
                        {false, VXTOF_SAVE_U16, 70.0f, le(70000 & 0xFFFF, 2)},
                        {false, VXTOF_SAVE_U16, -1.9999f, le(0x10000 - 1999, 2)},
                        {false, VXTOF_SAVE_U16, 3.0e6f, le(0, 2)},  // beyond 32 bits
                        {true, VXTOF_SAVE_U16, 300.7f, le(300, 2)},
                        {true, VXTOF_SAVE_U16, 70000.0f, le(70000 & 0xFFFF, 2)},
                        {true, VXTOF_SAVE_U16, INFINITY, le(0, 2)},
                        {true, VXTOF_SAVE_U8, 300.0f, le(44, 1)},
                        {true, VXTOF_SAVE_U8, -1.0f, le(255, 1)},
                        {true, VXTOF_SAVE_U8, 40000.0f, le(0, 1)},  // beyond 16 bits
                        {true, VXTOF_SAVE_U8, 12.9f, le(12, 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.gray ? "gray" : "distance") << " fmt " << c.fmt << " sample " << c.sample);
    const int fd = open_new("conv.bin");
    ::write(fd, "x", 1);  // not at the start: samples only
    const int ok = c.gray ? vxtof_frame_save_gray(fd, c.fmt, &c.sample, 1, 1, 1)
                          : vxtof_frame_save_distance(fd, c.fmt, &c.sample, 1, 1, 1);
    ASSERT_EQ(1, ok);
    const Bytes b = contents(fd);
    // Skips the byte put there beforehand; what follows must be the sample alone.
    EXPECT_EQ(c.stored, Bytes(b.begin() + 1, b.end()));
  }
}

// The distance saver cuts its input down to whole images, the gray saver to at most one image.
TEST_F(ImgfileTest, DistanceSavesWholeImagesGraySavesOne) {
  const std::vector<float> samples(10, 1.0f);  // 2.5 images of 2 x 2
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_F32, samples.data(), 10, 2, 2));
  // A 16-byte header and two images of 4 floats; the last 2 of the 10 samples are dropped.
  EXPECT_EQ(16u + 8 * 4, contents(fd_).size());
  const int gray = open_new("gray.bin");
  ASSERT_EQ(1, vxtof_frame_save_gray(gray, VXTOF_SAVE_U8, samples.data(), 10, 2, 2));
  EXPECT_EQ(15u + 4, contents(gray).size());
  // Fewer samples than one image: a distance file gets none, a gray file what there is.
  const int few = open_new("few.bin");
  // Succeeds although it writes only the 16-byte header. The gray save that follows is then no
  // longer at the start of the file and adds just its 3 samples.
  ASSERT_EQ(1, vxtof_frame_save_distance(few, VXTOF_SAVE_F32, samples.data(), 3, 2, 2));
  ASSERT_EQ(1, vxtof_frame_save_gray(few, VXTOF_SAVE_U8, samples.data(), 3, 2, 2));
  EXPECT_EQ(16u + 3, contents(few).size());
}

// Whether a header is written depends on the file position: the second save starts behind the
// first image and therefore writes samples only.
TEST_F(ImgfileTest, LaterImagesAreAppendedWithoutHeader) {
  const float a[] = {1.0f, 2.0f}, b[] = {3.0f, 4.0f};
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_U16, a, 2, 2, 1));
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_U16, b, 2, 2, 1));
  Bytes expected;
  const std::string header = "VX_DIST,U16,2,1\n";
  expected.assign(header.begin(), header.end());
  for (uint32_t mm : {1000u, 2000u, 3000u, 4000u}) {
    const Bytes s = le(mm, 2);
    expected.insert(expected.end(), s.begin(), s.end());
  }
  EXPECT_EQ(expected, contents(fd_));
}

TEST_F(ImgfileTest, SaveFailuresWriteNothingAndSayWhy) {
  const float s[] = {1.0f, 2.0f};
  struct Case {
    bool gray;
    int fmt;
    int32_t w, h;
    const char* message;
  };
  // Distance accepts F32, U32 and U16, gray accepts U16 and U8. A width or height below 1 is
  // refused by both.
  const Case cases[] = {
      {false, 3, 1, 1, "[vxtof_frame_save_distance] wrong distance save format: 3\n"},
      {false, -1, 1, 1, "[vxtof_frame_save_distance] wrong distance save format: -1\n"},
      {true, VXTOF_SAVE_F32, 1, 1, "[vxtof_frame_save_gray] wrong gray save format: 0\n"},
      {true, VXTOF_SAVE_U32, 1, 1, "[vxtof_frame_save_gray] wrong gray save format: 1\n"},
      {false, VXTOF_SAVE_F32, 0, 1, "[vxtof_frame_save_distance] wrong image size: 0 x 1\n"},
      {false, VXTOF_SAVE_F32, 2, -1, "[vxtof_frame_save_distance] wrong image size: 2 x -1\n"},
      {true, VXTOF_SAVE_U8, -3, 1, "[vxtof_frame_save_gray] wrong image size: -3 x 1\n"}};
  // Repeats the cases away from the file start, where no header is due, to show that format and
  // size are checked there too.
  for (bool middle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.message << (middle ? " in the middle" : ""));
      messages_.clear();
      const int fd = open_new("bad.bin");
      if (middle) ::write(fd, "x", 1);
      const int ok = c.gray ? vxtof_frame_save_gray(fd, c.fmt, s, 2, c.w, c.h)
                            : vxtof_frame_save_distance(fd, c.fmt, s, 2, c.w, c.h);
      EXPECT_EQ(0, ok);
      EXPECT_TRUE(logged(c.message));
      // In the middle case the one byte is the marker written above, so the refused save added
      // nothing.
      EXPECT_EQ(middle ? 1u : 0u, contents(fd).size());
    }
  }
}

// A read-only descriptor makes write fail. At position 0 the header is the first thing to fail,
// further in it is the samples, and the two have different messages.
TEST_F(ImgfileTest, ShortWritesAndUnseekableDescriptorsFail) {
  const float s[] = {1.0f, 2.0f};
  ::close(::open("ro.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  const int ro = ::open("ro.bin", O_RDONLY);
  fds_.push_back(ro);
  EXPECT_EQ(0, vxtof_frame_save_distance(ro, VXTOF_SAVE_U16, s, 2, 2, 1));
  EXPECT_TRUE(logged("[vxtof_frame_save_distance] faile to save VX_DIST header\n"));
  // The failed header write left the position at 0, so this call tries a header as well.
  EXPECT_EQ(0, vxtof_frame_save_gray(ro, VXTOF_SAVE_U8, s, 2, 2, 1));
  EXPECT_TRUE(logged("[vxtof_frame_save_gray] faile to save VX_GRAY header\n"));

  const int ro_mid = file_with("ro_mid.bin", "xyz");
  // A second open gives a descriptor with its own position and read-only access, while the
  // writable one above only created the file.
  const int ro2 = ::open("ro_mid.bin", O_RDONLY);
  fds_.push_back(ro2);
  (void)ro_mid;
  ::lseek(ro2, 2, SEEK_SET);
  // The byte counts are those of two samples: 8 for the 4-byte formats and 4 for U16.
  const std::pair<int, const char*> dist[] = {
      {VXTOF_SAVE_F32, "[vxtof_frame_save_distance] faile to save VX_DIST F32 data: 8 bytes\n"},
      {VXTOF_SAVE_U32, "[vxtof_frame_save_distance] faile to save VX_DIST U32 data: 8 bytes\n"},
      {VXTOF_SAVE_U16, "[vxtof_frame_save_distance] faile to save VX_DIST U16 data: 4 bytes\n"}};
  for (const auto& [fmt, message] : dist) {
    EXPECT_EQ(0, vxtof_frame_save_distance(ro2, fmt, s, 2, 2, 1));
    EXPECT_TRUE(logged(message)) << message;
  }
  EXPECT_EQ(0, vxtof_frame_save_gray(ro2, VXTOF_SAVE_U16, s, 2, 2, 1));
  EXPECT_TRUE(logged("[vxtof_frame_save_gray] faile to save VX_GRAY U16 data: 4 bytes\n"));
  EXPECT_EQ(0, vxtof_frame_save_gray(ro2, VXTOF_SAVE_U8, s, 2, 2, 1));
  EXPECT_TRUE(logged("[vxtof_frame_save_gray] faile to save VX_GRAY U8 data: 2 bytes\n"));

  // A pipe cannot be seeked, and both directions need the position to decide whether a header is
  // due. The save therefore fails although the pipe could take the bytes.
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  fds_.push_back(p[0]);
  fds_.push_back(p[1]);
  float dst[2];
  EXPECT_EQ(0, vxtof_frame_save_distance(p[1], VXTOF_SAVE_F32, s, 2, 2, 1));
  EXPECT_EQ(0, vxtof_frame_load_distance(p[0], dst, 2, nullptr, nullptr));
  EXPECT_TRUE(logged("[vxtof_frame_load_distance] cannot tell the file position\n"));
}

// A file keeps only what its format can hold: 1.2345 m returns as 1.234 from the millimetre
// formats, and 65.5 as 65 from the gray ones.
TEST_F(ImgfileTest, EveryFormatLoadsBack) {
  const float samples[] = {1.2345f, 0.0f, 65.5f, 7.0f};
  struct Case {
    bool gray;
    int fmt;
    std::vector<float> loaded;
  };
  const Case cases[] = {{false, VXTOF_SAVE_F32, {1.2345f, 0.0f, 65.5f, 7.0f}},
                        {false, VXTOF_SAVE_U32, {1.234f, 0.0f, 65.5f, 7.0f}},
                        {false, VXTOF_SAVE_U16, {1.234f, 0.0f, 65.5f, 7.0f}},
                        {true, VXTOF_SAVE_U16, {1.0f, 0.0f, 65.0f, 7.0f}},
                        {true, VXTOF_SAVE_U8, {1.0f, 0.0f, 65.0f, 7.0f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.gray ? "gray" : "distance") << " fmt " << c.fmt);
    const int fd = open_new("round.bin");
    ASSERT_EQ(1, c.gray ? vxtof_frame_save_gray(fd, c.fmt, samples, 4, 2, 2)
                        : vxtof_frame_save_distance(fd, c.fmt, samples, 4, 2, 2));
    ::lseek(fd, 0, SEEK_SET);
    float dst[4] = {};
    int32_t w = 0, h = 0;
    ASSERT_EQ(4, c.gray ? vxtof_frame_load_gray(fd, dst, 4, &w, &h)
                        : vxtof_frame_load_distance(fd, dst, 4, &w, &h));
    EXPECT_EQ(2, w);
    EXPECT_EQ(2, h);
    // Compared with a tolerance of a few float steps, because the millimetre formats are scaled
    // back to metres on loading.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(c.loaded[i], dst[i]) << i;
  }
}

// The destination length limits what is delivered, not what is read. Otherwise the next load would
// start in the middle of an image.
TEST_F(ImgfileTest, LoadIntoAShortDestinationConsumesTheWholeImage) {
  std::vector<float> img(8);
  for (int i = 0; i < 8; ++i) img[i] = 0.5f * i;
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_U32, img.data(), 8, 4, 2));
  ::lseek(fd_, 0, SEEK_SET);
  // The sixth element is beyond the length of 5 passed below and must keep its -1.
  float dst[6] = {-1, -1, -1, -1, -1, -1};
  int32_t w = 0, h = 0;
  EXPECT_EQ(5, vxtof_frame_load_distance(fd_, dst, 5, &w, &h));
  EXPECT_EQ(4, w);
  EXPECT_EQ(2, h);
  // A 16-byte header and 8 samples of 4 bytes, although only 5 samples were delivered.
  EXPECT_EQ(16 + 32, where(fd_));
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(0.5f * i, dst[i]);
  EXPECT_EQ(-1.0f, dst[5]);

  // A length of 0 or below delivers nothing but still moves past the image. The size pointers may
  // be null.
  for (int32_t len : {0, -4}) {
    ::lseek(fd_, 0, SEEK_SET);
    EXPECT_EQ(0, vxtof_frame_load_distance(fd_, dst, len, nullptr, nullptr));
    EXPECT_EQ(16 + 32, where(fd_));
  }
}

TEST_F(ImgfileTest, SeveralImagesAreReadInTurnThenTheReadFails) {
  const float a[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  // One call stores three images of 2 x 1 behind a single header, so the second and third loads
  // rely on the size remembered from the first.
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_F32, a, 6, 2, 1));
  ::lseek(fd_, 0, SEEK_SET);
  for (int image = 0; image < 3; ++image) {
    float dst[2] = {};
    ASSERT_EQ(2, vxtof_frame_load_distance(fd_, dst, 2, nullptr, nullptr));
    EXPECT_EQ(a[2 * image], dst[0]);
    EXPECT_EQ(a[2 * image + 1], dst[1]);
  }
  float dst[2];
  // At the end of the file the fourth image finds 0 of its 8 bytes, and the load returns 0.
  EXPECT_EQ(0, vxtof_frame_load_distance(fd_, dst, 2, nullptr, nullptr));
  EXPECT_TRUE(logged("[vxtof_frame_load_distance] read 8 date failed: ret= 0\n"));

  // A partial image is reported with the bytes that were there.
  const int part = file_with("part.bin", std::string("VX_GRAY,U16,4,1\n") + "abc");
  EXPECT_EQ(0, vxtof_frame_load_gray(part, dst, 2, nullptr, nullptr));
  EXPECT_TRUE(logged("[vxtof_frame_load_gray] read 8 date failed: ret= 3\n"));
}

// Loads alternate between two files of different width. The second load from each has no header to
// read, so a shared state would apply the other file's size and format.
TEST_F(ImgfileTest, DistanceAndGrayKeepSeparateReadingStates) {
  const float d[] = {1.0f, 2.0f, 3.0f, 4.0f};
  const float g[] = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f, 60.0f};
  const int gray = open_new("g.bin");
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_U16, d, 4, 2, 1));
  ASSERT_EQ(1, vxtof_frame_save_distance(fd_, VXTOF_SAVE_U16, d + 2, 2, 2, 1));
  ASSERT_EQ(1, vxtof_frame_save_gray(gray, VXTOF_SAVE_U8, g, 3, 3, 1));
  ASSERT_EQ(1, vxtof_frame_save_gray(gray, VXTOF_SAVE_U8, g + 3, 3, 3, 1));
  ::lseek(fd_, 0, SEEK_SET);
  ::lseek(gray, 0, SEEK_SET);
  float out[3];
  int32_t w = 0, h = 0;
  ASSERT_EQ(2, vxtof_frame_load_distance(fd_, out, 3, &w, &h));
  ASSERT_EQ(3, vxtof_frame_load_gray(gray, out, 3, &w, &h));
  EXPECT_EQ(3, w);
  // The width must return to 2 after the gray load reported 3.
  ASSERT_EQ(2, vxtof_frame_load_distance(fd_, out, 3, &w, &h));
  EXPECT_EQ(2, w);
  EXPECT_FLOAT_EQ(4.0f, out[1]);
  ASSERT_EQ(3, vxtof_frame_load_gray(gray, out, 3, &w, &h));
  EXPECT_EQ(60.0f, out[2]);
}

TEST_F(ImgfileTest, BadHeadersFailAndClearTheReadingState) {
  // Enough bytes for any small image, so that a failure comes from the header and not from missing
  // samples.
  const std::string body(64, '\0');
  // Covers wrong form, unknown format, sizes below 1 and sizes beyond the limit of 2^28 samples.
  // 16385 x 16385 is just above that limit, and two negative sides are refused even though their
  // product is positive.
  const std::string cases[] = {"HELLO\n",
                               "VX_DIST,F32,4\n",
                               "VX_DIST,F64,2,2\n",
                               "VX_GRAY,U8,2,2\n",  // a gray file is no distance file
                               "VX_DIST,F32,0,4\n",
                               "VX_DIST,F32,4,0\n",
                               "VX_DIST,F32,-2,4\n",
                               "VX_DIST,F32,-2,-4\n",
                               "VX_DIST,U16,70000,70000\n",  // beyond 2^28 samples
                               "VX_DIST,F32,16385,16385\n",
                               "VX_DIST,F32,99999999999,1\n",  // beyond 32 bits
                               "VX_DIST,U32,65536,65536\n"};   // product wraps 32 bits to 0
  for (const std::string& header : cases) {
    SCOPED_TRACE(header);
    // First a good file, so that there is a state to clear.
    const int good = file_with("good.bin", std::string("VX_DIST,F32,1,1\n") + body);
    float dst[4];
    ASSERT_EQ(1, vxtof_frame_load_distance(good, dst, 4, nullptr, nullptr));
    messages_.clear();
    const int fd = file_with("badhdr.bin", header + body);
    // The -7 marks show that a failed load leaves the caller's width and height untouched.
    int32_t w = -7, h = -7;
    EXPECT_EQ(0, vxtof_frame_load_distance(fd, dst, 4, &w, &h));
    EXPECT_EQ(-7, w);
    EXPECT_EQ(-7, h);
    EXPECT_TRUE(logged("[vxtof_frame_load_distance] faile to load VX file header\n"));
    // The middle of the good file no longer reads until a header is parsed again.
    EXPECT_EQ(0, vxtof_frame_load_distance(good, dst, 4, nullptr, nullptr));
    // The 16-byte header and the one float read earlier: the refused load did not move the
    // position.
    EXPECT_EQ(16 + 4, where(good));
  }
}

// Differs from a malformed header: a file without a single byte also fails, but the header
// remembered from the good file stays valid, and its second sample can still be read.
TEST_F(ImgfileTest, EmptyFileFailsAndKeepsTheReadingState) {
  const int good = file_with("good.bin", std::string("VX_GRAY,U8,1,1\n") + "\x01\x02");
  float dst[1];
  ASSERT_EQ(1, vxtof_frame_load_gray(good, dst, 1, nullptr, nullptr));
  const int empty = file_with("empty.bin", "");
  EXPECT_EQ(0, vxtof_frame_load_gray(empty, dst, 1, nullptr, nullptr));
  EXPECT_TRUE(logged("[vxtof_frame_load_gray] faile to load VX file header\n"));
  ASSERT_EQ(1, vxtof_frame_load_gray(good, dst, 1, nullptr, nullptr));
  EXPECT_EQ(2.0f, dst[0]);
}

TEST_F(ImgfileTest, LargestAcceptedHeaderOverAShortFileAllocatesOnlyWhatArrives) {
  // 16384 x 16384 is exactly 2^28 samples, or 1073741824 bytes as floats. Only the 4 bytes after
  // the header exist, and these are the ret value in the message.
  const int fd = file_with("big.bin", "VX_DIST,F32,16384,16384\nabcd");
  float dst[1];
  EXPECT_EQ(0, vxtof_frame_load_distance(fd, dst, 1, nullptr, nullptr));
  EXPECT_TRUE(logged("[vxtof_frame_load_distance] read 1073741824 date failed: ret= 4\n"));
}

// The header is one line of the exact form the saver writes, ended within the first 256 bytes.
TEST_F(ImgfileTest, HeaderLineMustEndWithin256Bytes) {
  std::string header = "VX_GRAY,U8,2,1";
  // Padding with blanks fills the first 256 bytes, so the line end added below is byte 257, one
  // too late.
  header.resize(256, ' ');
  const int fd = file_with("nolf.bin", header + "\n\x05\x06");
  float dst[2] = {-1, -1};
  EXPECT_EQ(0, vxtof_frame_load_gray(fd, dst, 2, nullptr, nullptr));
  EXPECT_EQ(-1.0f, dst[0]);
  EXPECT_TRUE(logged("[vxtof_frame_load_gray] no header line end within the first 256 bytes\n"));
  // Samples that happen to follow a header without its line end are not taken for one.
  const int bare = file_with("bare.bin", std::string("VX_GRAY,U8,2,1") + "\x05\x06");
  EXPECT_EQ(0, vxtof_frame_load_gray(bare, dst, 2, nullptr, nullptr));
}

// Both directions share one size limit, so the saver cannot produce a file whose header the loader
// would reject.
TEST_F(ImgfileTest, SaverRefusesWhatTheLoaderRefuses) {
  const float one = 1.0f;
  // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits; 16385 x 16385 is just above 2^28; the
  // last pair has an empty side.
  for (const auto& [w, h] : {std::pair{65536, 65536}, std::pair{16385, 16385}, std::pair{0, 4}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const int fd = file_with("big.bin", "");
    EXPECT_EQ(0, vxtof_frame_save_distance(fd, VXTOF_SAVE_U16, &one, 1, w, h));
    EXPECT_EQ(0, vxtof_frame_save_gray(fd, VXTOF_SAVE_U8, &one, 1, w, h));
    EXPECT_EQ(0, where(fd));  // not a byte written
  }
  // The largest size both accept.
  const int fd = file_with("edge.bin", "");
  // Succeeds with a single sample for an image of 2^28, because the gray saver writes what it is
  // given.
  EXPECT_EQ(1, vxtof_frame_save_gray(fd, VXTOF_SAVE_U8, &one, 1, 16384, 16384));
  ::lseek(fd, 0, SEEK_SET);
  int32_t w = 0, h = 0;
  // A null destination is fine with length 0. The failure comes from the data, of which 1 byte is
  // present, and not from the header.
  EXPECT_EQ(0, vxtof_frame_load_gray(fd, nullptr, 0, &w, &h));  // header accepted, data short
  EXPECT_TRUE(logged("[vxtof_frame_load_gray] read 268435456 date failed: ret= 1\n"));
}

// Tests the scanner without files or the fixture. It takes plain decimal numbers only: blanks,
// signs, leading zeros, a carriage return or trailing text make it fail.
TEST(ImgfileHeaderScan, AcceptsExactlyWhatTheSaverWrites) {
  struct Case {
    const char* text;
    bool ok;
    int32_t a, b;
  };
  // The scanner checks form and 32-bit range, not whether a size makes sense. A height of 0 passes
  // here and is refused later by the loader. 2147483647 is the largest value taken, one more
  // fails.
  const Case cases[] = {{"VX_DIST,F32,3,4", true, 3, 4},
                        {"VX_DIST,F32,2147483647,0", true, 2147483647, 0},
                        {"VX_DIST,F32, 3,4", false, 0, 0},
                        {"VX_DIST,F32,3,+4", false, 0, 0},
                        {"VX_DIST,F32,3,4 trailing", false, 0, 0},
                        {"VX_DIST,F32,2,2junk", false, 0, 0},
                        {"VX_DIST,F32,3,4\r", false, 0, 0},
                        {"VX_DIST,F32,-1,2", false, 0, 0},
                        {"VX_DIST,F32,03,4", false, 0, 0},
                        {"VX_DIST,F32,2147483648,1", false, 0, 0},
                        {"VX_DIST,F32,3", false, 0, 0},
                        {"VX_DIST,F32,,1", false, 0, 0},
                        {"vx_dist,F32,1,1", false, 0, 0},
                        {"VX_DIST,F3", false, 0, 0},
                        {"", false, 0, 0}};
  for (const Case& c : cases) {
    int32_t a = 0, b = 0;
    EXPECT_EQ(c.ok, vxtof::scan_header(c.text, "VX_DIST,F32,%d,%d", &a, &b)) << c.text;
    // The outputs are compared only after a match; what they hold after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(c.a, a) << c.text;
      EXPECT_EQ(c.b, b) << c.text;
    }
  }
}

}  // namespace
