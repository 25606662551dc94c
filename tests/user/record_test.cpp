// Recording a session and playing it back, as an application does: record from the virtual
// camera, replay the file as a camera on the virtual bus (another host, without the camera's
// files), read it back frame by frame, and survive files that were cut short or damaged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/app.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPixels = 320 * 240;
constexpr uint32_t kRawSize = 4 << 20;

struct LiveFrame {
  vxtof_frame_info_t info{};
  uint64_t host_time_ns = 0;
  std::vector<uint8_t> raw;
  std::vector<float> dist;
};

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& p, const std::vector<uint8_t>& bytes, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(n));
}

std::vector<LiveFrame> g_replayed;  // filled by the frame-ready callback
vxtof_rec_t* g_rec = nullptr;       // what the callback records into
size_t g_wanted = 0;

class RecordTest : public vxuser::AppTest {
 protected:
  void TearDown() override {
    // Recordings are large: none outlives its test.
    for (const fs::path& p : scratch_) fs::remove(p);
    AppTest::TearDown();
  }

  fs::path scratch(const std::string& name) {
    scratch_.push_back(root_dir() / name);
    return scratch_.back();
  }

  // Records n frames of the open device into each of paths (flags per path), decoding each frame
  // live as it arrives.
  std::vector<LiveFrame> record(vxtof_dev_t* dev, uint32_t n, const std::vector<fs::path>& paths,
                                const std::vector<uint32_t>& flags) {
    std::vector<vxtof_rec_t*> recs;
    for (size_t i = 0; i < paths.size(); ++i) {
      recs.push_back(vxtof_rec_open(dev, paths[i].c_str(), flags[i]));
      EXPECT_NE(recs.back(), nullptr);
    }
    std::vector<LiveFrame> live;
    std::vector<uint8_t> raw(kRawSize);
    EXPECT_EQ(vxtof_cap_start(dev), 1);
    while (live.size() < n) {
      LiveFrame f;
      vxtof_frame_meta_t meta{};
      if (vxtof_cap_get_frames_meta(dev, 1, raw.data(), kRawSize, &f.info, &meta) != 1) break;
      f.host_time_ns = meta.host_time_ns;
      for (vxtof_rec_t* r : recs) {
        EXPECT_EQ(vxtof_rec_write_meta(r, raw.data(), kRawSize, &f.info, &meta), 1);
      }
      f.raw.assign(raw.begin(), raw.begin() + f.info.frame_size);
      f.dist.resize(kPixels);
      EXPECT_EQ(
          vxtof_frame_get_distance(dev, f.dist.data(), kPixels, raw.data(), kRawSize, &f.info),
          kPixels);
      live.push_back(std::move(f));
    }
    vxtof_cap_stop(dev);
    for (vxtof_rec_t* r : recs) {
      vxtof_rec_stats_t st{};
      EXPECT_EQ(vxtof_rec_get_stats(r, &st), 1);
      EXPECT_EQ(st.frames, n);
      EXPECT_EQ(st.failed, 0u);
      EXPECT_EQ(vxtof_rec_close(r), 1);
    }
    EXPECT_EQ(live.size(), n);
    return live;
  }

  // The same through the frame-ready callback, recording with vxtof_rec_write_frame.
  std::vector<LiveFrame> record_in_callback(vxtof_dev_t* dev, uint32_t n, const fs::path& path) {
    g_rec = vxtof_rec_open(dev, path.c_str(), VXTOF_REC_COMPRESS);
    EXPECT_NE(g_rec, nullptr);
    g_replayed.clear();
    g_wanted = n;
    vxtof_cap_set_callback_on_frame_ready(dev, [](vxtof_dev_t* d, vxtof_frame_t* f) {
      if (g_replayed.size() >= g_wanted) return;
      vxtof_frame_meta_t meta{};
      ASSERT_EQ(vxtof_frame_get_meta(d, f, &meta), 0);
      ASSERT_EQ(vxtof_rec_write_frame(g_rec, f), 1);
      LiveFrame out;
      out.info = f->frame_info;
      out.host_time_ns = meta.host_time_ns;
      out.raw.assign(f->frame_data, f->frame_data + f->frame_info.frame_size);
      g_replayed.push_back(std::move(out));
    });
    EXPECT_EQ(vxtof_cap_start(dev), 1);
    for (int i = 0; i < 100 && g_replayed.size() < n; ++i) vxtof_cap_wait(dev, 100);
    vxtof_cap_stop(dev);
    vxtof_cap_set_callback_on_frame_ready(dev, nullptr);
    EXPECT_EQ(vxtof_rec_close(g_rec), 1);
    std::vector<LiveFrame> live = std::move(g_replayed);
    g_replayed.clear();
    EXPECT_EQ(live.size(), n);
    return live;
  }

  // A data folder of its own, as on a host that never saw the camera.
  void fresh_data_folder(const std::string& name) {
    const fs::path d = root_dir() / name;
    fs::create_directories(d);
    ASSERT_EQ(vxtof_path_cfg((d.string() + "/").c_str()), 0);
  }

  std::string log_text() const {
    const std::vector<uint8_t> b = slurp(root_dir() / "vxtof.log");
    return {b.begin(), b.end()};
  }

 private:
  std::vector<fs::path> scratch_;
};

TEST_F(RecordTest, ReplayedSessionDecodesBitForBitAndSeeks) {
  // Frames of the recorded session; fewer where every decode runs under a sanitizer.
  const uint32_t n = uint32_t(vxuser::run_count("VXTOF_RECORD_FRAMES", 100, 30));
  use_cameras("fps=max");
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  const std::string product = dev->product;
  const fs::path raw_file = scratch("session.vxr"), z_file = scratch("session-z.vxr");
  const std::vector<LiveFrame> live = record(dev, n, {raw_file, z_file}, {0, VXTOF_REC_COMPRESS});
  ASSERT_EQ(live.size(), n);
  vxtof_dev_close(dev);

  // The recording is the camera now; its calibration comes from the file, not from this host.
  fresh_data_folder("other-host");
  // Unthrottled, with room for the whole session in the frame list: the list drops its oldest
  // frames when the application falls behind, from a replay as from a live camera.
  use_cameras("replay=" + raw_file.string() + ",rate=max");
  dev = open_first();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(product, dev->product);
  ASSERT_EQ(vxtof_cap_set_frame_buffer(dev, nullptr, (n + 2) * VXTOF_CAP_FRAME_UNIT), 1);
  // Frames go to the frame-ready callback, so that none is passed over while the test decodes.
  g_replayed.clear();
  vxtof_cap_set_callback_on_frame_ready(dev, [](vxtof_dev_t* d, vxtof_frame_t* f) {
    LiveFrame out;
    out.info = f->frame_info;
    out.dist.resize(kPixels);
    out.raw.assign(f->frame_data, f->frame_data + f->frame_info.frame_size);
    vxtof_frame_get_distance(d, out.dist.data(), kPixels, f->frame_data, f->frame_info.frame_size,
                             &f->frame_info);
    g_replayed.push_back(std::move(out));
  });
  ASSERT_EQ(vxtof_cap_start(dev), 1);
  // Until every frame came, or none came for five seconds.
  for (size_t seen = 0, idle = 0; g_replayed.size() < n && idle < 50; ++idle) {
    vxtof_cap_wait(dev, 100);
    if (g_replayed.size() != seen) idle = 0;
    seen = g_replayed.size();
  }
  vxtof_cap_stop(dev);
  vxtof_cap_set_callback_on_frame_ready(dev, nullptr);
  ASSERT_GE(g_replayed.size(), size_t(n));
  for (uint32_t k = 0; k < n; ++k) {
    EXPECT_EQ(g_replayed[k].info.frame_idx, live[k].info.frame_idx) << "frame " << k;
    ASSERT_EQ(g_replayed[k].raw, live[k].raw) << "frame " << k;
    ASSERT_EQ(std::memcmp(g_replayed[k].dist.data(), live[k].dist.data(), kPixels * sizeof(float)),
              0)
        << "frame " << k;
  }
  g_replayed.clear();
  std::vector<uint8_t> raw(kRawSize);
  std::vector<float> dist(kPixels);

  // Reading the files directly: seek, frame information, decode on the replayed camera;
  // compressed and uncompressed give the same frames.
  vxtof_play_t* plain = vxtof_play_open(raw_file.c_str());
  vxtof_play_t* packed = vxtof_play_open(z_file.c_str());
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(packed, nullptr);
  ASSERT_EQ(vxtof_play_count(plain), n);
  ASSERT_EQ(vxtof_play_count(packed), n);
  vxtof_play_info_t pi{}, zi{};
  ASSERT_EQ(vxtof_play_info(plain, &pi), 1);
  ASSERT_EQ(vxtof_play_info(packed, &zi), 1);
  EXPECT_EQ(pi.recovered, 0);
  EXPECT_EQ(zi.compressed, 1);
  EXPECT_STREQ(pi.product, product.c_str());
  EXPECT_GT(pi.calib_size, 0u);
  EXPECT_LT(zi.file_size, pi.file_size);
  const uint32_t seek_to = n > 73 ? 73 : n - 1;
  ASSERT_EQ(vxtof_play_seek(plain, seek_to), 1);
  vxtof_play_frame_t pf{};
  ASSERT_EQ(vxtof_play_read(plain, raw.data(), kRawSize, &pf), int32_t(live[seek_to].raw.size()));
  EXPECT_EQ(pf.sequence, seek_to);
  EXPECT_EQ(pf.frame_info.frame_idx, live[seek_to].info.frame_idx);
  EXPECT_EQ(std::memcmp(&pf.frame_info, &live[seek_to].info, sizeof pf.frame_info), 0);
  ASSERT_EQ(vxtof_play_decode(dev, VXTOF_DECODE_DISTANCE, dist.data(), kPixels, raw.data(),
                              kRawSize, &pf),
            kPixels);
  EXPECT_EQ(std::memcmp(dist.data(), live[seek_to].dist.data(), kPixels * sizeof(float)), 0);
  std::vector<uint8_t> z(kRawSize);
  uint64_t last_time = 0;
  for (uint32_t k = 0; k < n; ++k) {
    vxtof_play_frame_t a{}, b{};
    ASSERT_EQ(vxtof_play_seek(plain, k), 1);
    const int32_t la = vxtof_play_read(plain, raw.data(), kRawSize, &a);
    const int32_t lb = vxtof_play_read(packed, z.data(), kRawSize, &b);
    ASSERT_EQ(la, int32_t(live[k].raw.size()));
    ASSERT_EQ(lb, la);
    EXPECT_EQ(std::memcmp(raw.data(), live[k].raw.data(), size_t(la)), 0) << "frame " << k;
    EXPECT_EQ(std::memcmp(z.data(), raw.data(), size_t(la)), 0) << "frame " << k;
    EXPECT_EQ(std::memcmp(&a.frame_info, &b.frame_info, sizeof a.frame_info), 0);
    EXPECT_EQ(a.temp_chip, b.temp_chip);
    EXPECT_EQ(a.host_time_ns, live[k].host_time_ns);
    EXPECT_GE(a.host_time_ns, last_time);
    last_time = a.host_time_ns;
  }
  EXPECT_EQ(vxtof_play_read(packed, z.data(), kRawSize, nullptr), 0);  // the end
  EXPECT_EQ(vxtof_play_seek(plain, n), 0);
  vxtof_play_close(plain);
  vxtof_play_close(packed);
}

TEST_F(RecordTest, CutOrDamagedFilesKeepWhatIsWholeAndSayWhatIsWrong) {
  use_cameras("fps=max");
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  const fs::path file = scratch("small.vxr"), bad = scratch("bad.vxr");
  const std::vector<LiveFrame> live = record_in_callback(dev, 6, file);
  ASSERT_EQ(live.size(), 6u);
  const std::vector<uint8_t> whole = slurp(file);
  vxtof_play_t* p = vxtof_play_open(file.c_str());
  ASSERT_NE(p, nullptr);
  vxtof_play_info_t info{};
  vxtof_play_info(p, &info);
  vxtof_play_close(p);
  // Frame k begins where the frames before it end; read the offsets from the sizes stored.
  const size_t frames_start = 64 + 256 + info.calib_size;
  std::vector<size_t> frame_end;
  {
    p = vxtof_play_open(file.c_str());
    std::vector<uint8_t> raw(kRawSize);
    size_t at = frames_start;
    vxtof_play_frame_t f{};
    while (vxtof_play_read(p, raw.data(), kRawSize, &f) > 0) {
      EXPECT_EQ(f.host_time_ns, live[frame_end.size()].host_time_ns);
      frame_end.push_back(at += 56 + f.stored_size);
    }
    vxtof_play_close(p);
  }
  ASSERT_EQ(frame_end.size(), 6u);

  // Cut at random bytes and at the edges that matter: every whole frame before the cut is kept.
  std::mt19937 rng(21);
  std::vector<size_t> cuts = {frames_start,      frame_end[0], frame_end[2] - 1,
                              frame_end[2] + 10, frame_end[5], whole.size() - 1};
  for (int i = 0; i < 6; ++i) {
    cuts.push_back(frames_start + rng() % (whole.size() - frames_start));
  }
  std::vector<uint8_t> raw(kRawSize);
  for (size_t cut : cuts) {
    spill(bad, whole, cut);
    p = vxtof_play_open(bad.c_str());
    ASSERT_NE(p, nullptr) << "cut at " << cut;
    size_t expect = 0;
    while (expect < frame_end.size() && frame_end[expect] <= cut) ++expect;
    ASSERT_EQ(vxtof_play_count(p), expect) << "cut at " << cut;
    vxtof_play_info(p, &info);
    EXPECT_EQ(info.recovered, 1);
    for (uint32_t k = 0; k < expect; ++k) {
      ASSERT_EQ(vxtof_play_read(p, raw.data(), kRawSize, nullptr), int32_t(live[k].raw.size()));
      EXPECT_EQ(std::memcmp(raw.data(), live[k].raw.data(), live[k].raw.size()), 0);
    }
    vxtof_play_close(p);
  }
  // Cut before the frames: not a recording that can be read, and said so.
  spill(bad, whole, frames_start - 100);
  EXPECT_EQ(vxtof_play_open(bad.c_str()), nullptr);
  EXPECT_NE(log_text().find("cut inside its camera description"), std::string::npos);

  // One damaged byte at a time.
  struct Case {
    const char* what;
    size_t offset;
    bool opens;
    const char* message;
  };
  const Case cases[] = {
      {"magic", 0, false, "not a recording"},
      {"header", 20, false, "recording header damaged"},
      {"identity", 64 + 3, false, "camera description or calibration package damaged"},
      {"calibration", 64 + 256 + info.calib_size / 2, false, "calibration package damaged"},
      {"index", whole.size() - 32 - 8, true, "index damaged"},
      {"trailer", whole.size() - 10, true, "index damaged"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = whole;
    b[c.offset] ^= 0x5A;
    spill(bad, b, b.size());
    p = vxtof_play_open(bad.c_str());
    EXPECT_EQ(p != nullptr, c.opens) << c.what;
    EXPECT_NE(log_text().find(c.message), std::string::npos) << c.what;
    if (p) {
      // A damaged index is rebuilt from the frames themselves: nothing is lost.
      EXPECT_EQ(vxtof_play_count(p), 6u) << c.what;
      vxtof_play_close(p);
    }
  }
  // A damaged frame payload fails that frame only.
  std::vector<uint8_t> b = whole;
  b[frame_end[2] + 56 + 100] ^= 0xFF;
  spill(bad, b, b.size());
  p = vxtof_play_open(bad.c_str());
  ASSERT_NE(p, nullptr);
  for (uint32_t k = 0; k < 6; ++k) {
    const int32_t r = vxtof_play_read(p, raw.data(), kRawSize, nullptr);
    EXPECT_EQ(r, k == 3 ? -2 : int32_t(live[k].raw.size())) << "frame " << k;
  }
  EXPECT_NE(log_text().find("frame 3 damaged"), std::string::npos);
  vxtof_play_close(p);
  // Not a file at all.
  EXPECT_EQ(vxtof_play_open((root_dir() / "missing.vxr").c_str()), nullptr);
  EXPECT_EQ(vxtof_play_open(root_dir().c_str()), nullptr);
}

// A replayed camera plays its frames once and goes quiet, or with loop starts over.
TEST_F(RecordTest, ReplayEndsOrLoops) {
  use_cameras("fps=max");
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  const fs::path file = scratch("three.vxr");
  const std::vector<LiveFrame> live = record(dev, 3, {file}, {0});
  ASSERT_EQ(live.size(), 3u);
  vxtof_dev_close(dev);
  for (const bool loop : {false, true}) {
    use_cameras("replay=" + file.string() + ",rate=max" + (loop ? ",loop" : ""));
    dev = open_first();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(vxtof_cap_set_frame_buffer(dev, nullptr, 12 * VXTOF_CAP_FRAME_UNIT), 1);
    g_replayed.clear();
    g_wanted = 8;
    vxtof_cap_set_callback_on_frame_ready(dev, [](vxtof_dev_t*, vxtof_frame_t* f) {
      if (g_replayed.size() >= g_wanted) return;
      LiveFrame out;
      out.info = f->frame_info;
      out.raw.assign(f->frame_data, f->frame_data + f->frame_info.frame_size);
      g_replayed.push_back(std::move(out));
    });
    ASSERT_EQ(vxtof_cap_start(dev), 1);
    for (int i = 0; i < 10 && g_replayed.size() < g_wanted; ++i) vxtof_cap_wait(dev, 100);
    vxtof_cap_stop(dev);
    vxtof_cap_set_callback_on_frame_ready(dev, nullptr);
    ASSERT_EQ(g_replayed.size(), loop ? 8u : 3u) << (loop ? "loop" : "once");
    // Once: the three frames in order. Looping: eight frames, each one of the three byte for
    // byte (a loaded host may lose a frame of the endless stream, so not each one in its turn).
    for (size_t k = 0; k < g_replayed.size(); ++k) {
      size_t j = k;
      if (loop) {
        j = 0;
        while (j < live.size() && live[j].info.frame_idx != g_replayed[k].info.frame_idx) ++j;
        ASSERT_LT(j, live.size()) << "frame " << k << " is none of the recorded ones";
      }
      EXPECT_EQ(g_replayed[k].info.frame_idx, live[j].info.frame_idx);
      EXPECT_EQ(g_replayed[k].raw, live[j].raw);
    }
    g_replayed.clear();
    vxtof_dev_close(dev);
  }
}

}  // namespace

namespace {

// The tool as a user runs it: `vxtof record`, then `vxtof convert FILE.vxr --frame K`.
TEST_F(RecordTest, ToolRecordsAndConvertsALiveFrameExactly) {
  const char* bin = std::getenv("VXTOF_BINARY_DIR");
  const fs::path tool = fs::path(bin ? bin : "") / "vxtof";
  if (!bin || !fs::exists(tool)) GTEST_SKIP() << "the tool is not built";
  const std::string env = "XDG_CACHE_HOME='" + (root_dir() / "cache").string() + "' ";
  const std::string vxtof = env + "'" + tool.string() + "' ";

  // A frame this application decoded live, converted from its recording by the tool.
  use_cameras("fps=max");
  vxtof_dev_t* dev = open_first();
  ASSERT_NE(dev, nullptr);
  const fs::path file = scratch("app.vxr"), out = scratch("k.vxd");
  const std::vector<LiveFrame> live = record(dev, 8, {file}, {VXTOF_REC_COMPRESS});
  ASSERT_EQ(live.size(), 8u);
  vxtof_dev_close(dev);
  std::string text;
  ASSERT_EQ(
      run(vxtof + "convert '" + file.string() + "' -o '" + out.string() + "' --frame 5", &text), 0)
      << text;
  std::vector<float> dist(kPixels);
  int32_t w = 0, h = 0;
  {
    const int fd = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vxtof_frame_load_distance(fd, dist.data(), int32_t(kPixels), &w, &h),
              int32_t(kPixels));
    ::close(fd);
  }
  EXPECT_EQ(std::memcmp(dist.data(), live[5].dist.data(), kPixels * sizeof(float)), 0);

  // The tool's own recording: summary, header, frames, and a frame that is not there.
  const fs::path rec = scratch("tool.vxr");
  ASSERT_EQ(run(vxtof + "--virtual=fps=max record --frames 6 --compress -o '" + rec.string() + "'",
                &text),
            0)
      << text;
  EXPECT_NE(text.find("recorded      6 frames"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped"), std::string::npos) << text;
  ASSERT_EQ(run(vxtof + "info '" + rec.string() + "'", &text), 0) << text;
  EXPECT_NE(text.find("frames       6, zstd-compressed"), std::string::npos) << text;
  EXPECT_NE(text.find("index        complete"), std::string::npos) << text;
  EXPECT_NE(text.find("VXTOF-E1-320x240"), std::string::npos) << text;
  ASSERT_EQ(run(vxtof + "play '" + rec.string() + "' --from 4", &text), 0) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // heading and 2 frames
  ASSERT_EQ(
      run(vxtof + "convert '" + rec.string() + "' -o '" + out.string() + "' --frame 5", &text), 0);
  EXPECT_NE(
      run(vxtof + "convert '" + rec.string() + "' -o '" + out.string() + "' --frame 6 2>&1", &text),
      0);
  EXPECT_NE(text.find("holds 6 frames: no frame 6"), std::string::npos) << text;
  // An existing recording is not replaced by accident.
  EXPECT_EQ(
      run(vxtof + "--virtual=fps=max record --frames 1 -o '" + rec.string() + "' 2>&1", &text), 1);
  EXPECT_NE(text.find("give --force to replace it"), std::string::npos) << text;
  ASSERT_EQ(run(vxtof + "info '" + rec.string() + "'", &text), 0) << text;
  EXPECT_NE(text.find("frames       6"), std::string::npos) << text;
  EXPECT_NE(run(vxtof + "record --frames 1 2>&1", &text), 0);
  EXPECT_NE(text.find("record needs -o FILE.vxr"), std::string::npos) << text;
}

}  // namespace
