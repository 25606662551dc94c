// vxtof view: a local web page with the live camera. One thread captures and decodes frames and
// keeps only the newest one; every open page streams it over HTTP at most at the camera's rate,
// so a slow page skips stale frames instead of queueing them. Controls go through the library's
// calls and answer with the values read back from the camera and the sensor model.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "../tool.h"
#include "page.h"

namespace vxtool {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
extern "C" void on_view_signal(int) { g_stop.store(true); }

// Limits of the controls, checked before anything reaches the camera.
constexpr int kMaxIntegrationUs = 4000;
constexpr int kMaxMinAmplitude = 4095;

std::string json_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (uint8_t(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o;
}

// Camera settings as read back after the last change.
struct Controls {
  int integration_us = 0;  // the camera's parameter 13
  int modulation_khz = 0;  // the sensor model's current frequency
  int modulation_index = 0;
  int min_amplitude = 0;
  bool undistort = false;
};

// Figures of the stream for the page.
struct Stats {
  uint64_t frames = 0;
  uint64_t lost = 0;
  uint64_t decode_failures = 0;
  uint64_t capture_errors = 0;
  double fps = 0.0;
  double chip_c = 0.0, illumination_c = 0.0;
  vxtof_cap_stats_t stream{};  // the library's counters
};

class Viewer {
 public:
  explicit Viewer(Camera& cam) : cam_(cam) {}

  // The capture loop; returns when stopped or when the camera failed (failure() says why).
  void capture_loop();
  std::string failure() const {
    std::lock_guard<std::mutex> l(state_mutex_);
    return failure_;
  }
  bool failed() const { return failed_.load(); }

  // Wakes every streaming page so that it ends.
  void shut_down() {
    {
      std::lock_guard<std::mutex> l(frame_mutex_);
      stopping_ = true;
    }
    frame_cv_.notify_all();
  }

  // The next frame message after *seen, waiting up to wait; none when stopping or none new.
  std::shared_ptr<const std::string> next_frame(uint64_t* seen, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(frame_mutex_);
    frame_cv_.wait_for(l, wait, [&] { return stopping_ || (latest_ && seq_ != *seen); });
    if (stopping_ || !latest_ || seq_ == *seen) return nullptr;
    *seen = seq_;
    return latest_;
  }
  bool stopping() {
    std::lock_guard<std::mutex> l(frame_mutex_);
    return stopping_;
  }

  std::string state_json();
  // Reads the settings back from the camera and makes the colour bar.
  void refresh() {
    Turn turn(*this);
    read_back();
  }
  std::string colour_bar();
  // Applies one control; empty on success, else the reason (the value is range-checked).
  std::string apply(const std::string& name, const std::string& value);
  void read_back();
  bool send_3d_time(int us);
  std::vector<float> rays(uint32_t* w, uint32_t* h);

 private:
  void publish(const vxtof_frame_info_t& fi, const std::vector<float>& dist,
               const std::vector<float>& gray);

  Camera& cam_;
  // The sensor model and the decoding are process-wide: one caller at a time. The capture loop
  // takes the lock again right after releasing it, so the other users announce themselves and
  // the loop lets them go first.
  std::mutex cam_mutex_;
  std::atomic<int> waiting_{0};
  struct Turn {
    explicit Turn(Viewer& v) : v_(v) {
      ++v_.waiting_;
      v_.cam_mutex_.lock();
    }
    ~Turn() {
      --v_.waiting_;
      v_.cam_mutex_.unlock();
    }
    Viewer& v_;
  };
  mutable std::mutex state_mutex_;
  Controls controls_;
  Stats stats_;
  std::string failure_;
  std::atomic<bool> failed_{false};
  uint32_t width_ = 0, height_ = 0;
  uint64_t decoded_ = 0;  // frames decoded; capture thread only

  std::mutex frame_mutex_;
  std::condition_variable frame_cv_;
  uint64_t seq_ = 0;
  std::shared_ptr<const std::string> latest_;
  bool stopping_ = false;
};

void Viewer::read_back() {
  // Called with cam_mutex_ held.
  Controls c;
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    c.undistort = controls_.undistort;
  }
  vxtof_param_item_t item{};
  item.param_id = PARAM_INTEG_TIME;
  if (vxtof_param_batch_get(cam_.get(), &item, 1) && item.param_val_len >= 2) {
    c.integration_us = item.param_val[0] | item.param_val[1] << 8;
  } else {
    c.integration_us = configGetIntegrationTime3D();
  }
  c.modulation_khz = configGetModulationFrequency();
  const int16_t* f = configGetModulationFrequencies();
  for (int i = 0; f && i < configGetModFreqCount(); ++i) {
    if (f[i] == c.modulation_khz) c.modulation_index = i;
  }
  c.min_amplitude = apiGetMinAmplitude();
  std::lock_guard<std::mutex> l(state_mutex_);
  controls_ = c;
}

// The sensor model sends the 3-D integration time to the camera only in its 3-D mode, and after
// open it is in another one while the camera streams distance frames: send it as the model
// would. Called with cam_mutex_ held.
bool Viewer::send_3d_time(int us) {
  if (configGetCurrentMode() == 1) return true;
  vxtof_param_item_t item{};
  item.param_id = PARAM_INTEG_TIME;
  item.param_val_len = 2;
  item.param_val[0] = uint8_t(us);
  item.param_val[1] = uint8_t(us >> 8);
  return vxtof_param_batch_set(cam_.get(), &item, 1) != 0;
}

std::string Viewer::apply(const std::string& name, const std::string& value) {
  long v = 0;
  try {
    v = long(parse_uint(value, 1000000, name));
  } catch (const UsageError& e) {
    return e.what();
  }
  Turn turn(*this);
  if (name == "integration_time") {
    if (v < 1 || v > kMaxIntegrationUs)
      return "integration_time must be 1 to " + std::to_string(kMaxIntegrationUs) + " us";
    if (apiSetIntegrationTime3D(int(v), 0) != 0) return "the sensor refused the integration time";
    if (!send_3d_time(int(v))) return "the camera refused the integration time";
  } else if (name == "modulation") {
    if (v >= configGetModFreqCount())
      return "modulation must be an index 0 to " + std::to_string(configGetModFreqCount() - 1);
    if (apiSetModulationFrequency(int(v), 0) != 0) return "the sensor refused the frequency";
    // Outside its 3-D mode the model sends its 2-D time with a new frequency.
    if (!send_3d_time(configGetIntegrationTime3D()))
      return "the camera refused the integration time";
  } else if (name == "min_amplitude") {
    if (v > kMaxMinAmplitude)
      return "min_amplitude must be 0 to " + std::to_string(kMaxMinAmplitude);
    // The driver applies its own minimum on every decode; the sensor model takes it at once.
    uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), 0, 0};
    if (vxtof_filter_enable(cam_.get(), VXTOF_FILTER_MIN_AMP, le, 4) != 1)
      return "the driver refused the minimum amplitude";
    apiSetMinAmplitude(int(v));
  } else if (name == "undistort") {
    if (v > 1) return "undistort must be 0 or 1";
    const int32_t r = v ? vxtof_filter_enable(cam_.get(), VXTOF_FILTER_UNDISTORT, nullptr, 0)
                        : vxtof_filter_disable(cam_.get(), VXTOF_FILTER_UNDISTORT);
    if (r != 1) return "the driver refused the undistortion filter";
    std::lock_guard<std::mutex> s(state_mutex_);
    controls_.undistort = v != 0;
  } else {
    return "unknown control '" + name + "'";
  }
  read_back();
  return {};
}

std::string Viewer::state_json() {
  std::lock_guard<std::mutex> l(state_mutex_);
  std::ostringstream o;
  vxtof_dev_t* d = cam_.get();
  o << "{\"product\":\"" << json_escape(std::string(d->product, strnlen(d->product, 32)))
    << "\",\"camera\":\"" << unsigned(d->bus) << ":" << unsigned(d->port) << "\""
    << ",\"width\":" << width_ << ",\"height\":" << height_
    << ",\"controls\":{\"integration_time\":" << controls_.integration_us
    << ",\"modulation\":" << controls_.modulation_index
    << ",\"modulation_khz\":" << controls_.modulation_khz
    << ",\"min_amplitude\":" << controls_.min_amplitude
    << ",\"undistort\":" << (controls_.undistort ? 1 : 0) << "},\"frequencies_khz\":[";
  const int16_t* f = configGetModulationFrequencies();
  for (int i = 0; f && i < configGetModFreqCount(); ++i) o << (i ? "," : "") << f[i];
  o << "],\"limits\":{\"integration_time\":" << kMaxIntegrationUs
    << ",\"min_amplitude\":" << kMaxMinAmplitude << "},\"frames\":" << stats_.frames
    << ",\"lost\":" << stats_.lost << ",\"failure\":\"" << json_escape(failure_) << "\"}";
  return o.str();
}

// Unit rays of every pixel: the library's point of a pixel at 1 m. A point scales with its
// distance, so the page turns any distance image into points with these.
std::vector<float> Viewer::rays(uint32_t* w, uint32_t* h) {
  Turn turn(*this);
  {
    std::lock_guard<std::mutex> s(state_mutex_);
    *w = width_;
    *h = height_;
  }
  const size_t n = size_t(*w) * *h;
  std::vector<float> ones(n, 1.0f), xyz(3 * n + 3, 0.0f);
  if (n == 0) return {};
  const uint32_t got = vxtof_frame_get_pcl(cam_.get(), xyz.data(), uint32_t(xyz.size()),
                                           ones.data(), uint32_t(n), *w, *h, nullptr);
  if (got != n) return {};
  xyz.resize(3 * n);
  return xyz;
}

// The colour map from near (first) to far (last), 256 steps; the bar's ends are labelled with
// each frame's range.
std::string Viewer::colour_bar() {
  constexpr int kSteps = 256;
  std::vector<float> ramp(kSteps);
  for (int i = 0; i < kSteps; ++i) ramp[i] = 1.0f + float(i) / (kSteps - 1);
  std::string rgb(kSteps * 3, '\0');
  Turn turn(*this);
  vxtof_cmap_float(reinterpret_cast<uint8_t*>(rgb.data()), uint32_t(rgb.size()), ramp.data(),
                   kSteps, VXTOF_CMAP_RGB, 1.0f, 2.0f);
  return rgb;
}

void put32(std::string& s, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  s.append(b, 4);
}
void pad4(std::string& s) { s.append((4 - s.size() % 4) % 4, '\0'); }

// One frame message: "VXF1", total length, JSON length, width and height (16 bits each), the
// JSON figures, then at 4-byte boundaries: RGB colours (w*h*3), gray 8-bit (w*h), distances in
// mm with the codes as 65300, 65400, 65500 (u16, w*h), amplitudes (u16, w*h).
void Viewer::publish(const vxtof_frame_info_t& fi, const std::vector<float>& dist,
                     const std::vector<float>& gray) {
  const uint32_t w = fi.width, h = fi.height, n = w * h;
  // Colour range: 1st to 99th percentile of the valid pixels.
  std::vector<float> v;
  v.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (dist[i] > 0.0f && dist[i] < 60.0f && gray[i] > 0.0f && gray[i] < 65300.0f)
      v.push_back(dist[i]);
  }
  float lo = 0.0f, hi = 7.5f;
  if (!v.empty()) {
    const size_t a = v.size() / 100, b = v.size() - 1 - v.size() / 100;
    std::nth_element(v.begin(), v.begin() + a, v.end());
    lo = v[a];
    std::nth_element(v.begin(), v.begin() + b, v.end());
    hi = std::max(v[b], lo + 0.01f);
  }
  std::vector<float> g;
  g.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (gray[i] < 65300.0f) g.push_back(gray[i]);
  }
  float glo = 0.0f, ghi = 1.0f;
  if (!g.empty()) {
    const size_t a = g.size() / 100, b = g.size() - 1 - g.size() / 100;
    std::nth_element(g.begin(), g.begin() + a, g.end());
    glo = g[a];
    std::nth_element(g.begin(), g.begin() + b, g.end());
    ghi = std::max(g[b], glo + 1.0f);
  }

  Stats st;
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    st = stats_;
  }
  std::ostringstream j;
  j.precision(4);
  j << std::fixed << "{\"seq\":" << st.frames << ",\"frame_idx\":" << fi.frame_idx
    << ",\"fps\":" << st.fps << ",\"lost\":" << st.lost
    << ",\"decode_failures\":" << st.decode_failures << ",\"capture_errors\":" << st.capture_errors
    << ",\"chip_c\":" << st.chip_c << ",\"illumination_c\":" << st.illumination_c << ",\"range\":["
    << lo << "," << hi << "],\"valid\":" << v.size()
    << ",\"stream\":{\"frames_delivered\":" << st.stream.frames_delivered
    << ",\"frames_discarded\":" << st.stream.frames_discarded
    << ",\"frames_dropped\":" << st.stream.frames_dropped
    << ",\"index_gaps\":" << st.stream.index_gaps
    << ",\"checksum_failures\":" << st.stream.checksum_failures
    << ",\"bytes_skipped\":" << st.stream.bytes_skipped
    << ",\"bytes_delivered\":" << st.stream.bytes_delivered << "}}";
  const std::string json = j.str();

  auto msg = std::make_shared<std::string>();
  msg->reserve(32 + json.size() + size_t(n) * 8 + 16);
  msg->append("VXF1");
  put32(*msg, 0);
  put32(*msg, uint32_t(json.size()));
  put32(*msg, w | h << 16);
  msg->append(json);
  pad4(*msg);
  const size_t rgb_at = msg->size();
  msg->resize(rgb_at + size_t(n) * 3);
  {
    // Distances beyond the range take the colour of its end rather than the map's black; codes
    // keep their own colours.
    std::vector<float> shown(dist.begin(), dist.end());
    for (float& d : shown) {
      if (d > 0.0f && d < 60.0f) d = std::clamp(d, lo, hi);
    }
    // The colour map's range is process-wide state.
    std::lock_guard<std::mutex> l(cam_mutex_);
    vxtof_cmap_float(reinterpret_cast<uint8_t*>(msg->data() + rgb_at), n * 3, shown.data(), n,
                     VXTOF_CMAP_RGB, lo, hi);
  }
  pad4(*msg);
  for (uint32_t i = 0; i < n; ++i) {
    const float t = gray[i] >= 65300.0f ? 1.0f : (gray[i] - glo) / (ghi - glo);
    msg->push_back(char(uint8_t(std::lround(std::clamp(t, 0.0f, 1.0f) * 255.0f))));
  }
  pad4(*msg);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t mm = uint32_t(std::lround(std::clamp(dist[i], 0.0f, 65.535f) * 1000.0f));
    msg->push_back(char(mm & 0xFF));
    msg->push_back(char(mm >> 8));
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t a = uint32_t(std::clamp(gray[i], 0.0f, 65535.0f));
    msg->push_back(char(a & 0xFF));
    msg->push_back(char(a >> 8));
  }
  const uint32_t total = uint32_t(msg->size());
  std::memcpy(msg->data() + 4, &total, 4);  // little-endian hosts only, as the library

  {
    std::lock_guard<std::mutex> l(frame_mutex_);
    latest_ = std::move(msg);
    ++seq_;
  }
  frame_cv_.notify_all();
}

void Viewer::capture_loop() {
  vxtof_dev_t* dev = cam_.get();
  std::vector<uint8_t> raw(VXTOF_CAP_SCRATCH_SIZE);
  std::vector<float> dist, gray;
  int last_idx = -1;
  auto window_start = Clock::now();
  uint64_t window_frames = 0;
  while (!g_stop.load()) {
    vxtof_frame_info_t fi{};
    bool decoded = false;
    int32_t got;
    while (waiting_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> l(cam_mutex_);
      got = vxtof_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &fi);
      const uint32_t n = fi.width * fi.height;
      if (got == 1 && n > 0 && n <= 4096u * 4096u) {
        dist.resize(n);
        gray.resize(n);
        decoded =
            vxtof_frame_get_distance(dev, dist.data(), n, raw.data(), fi.frame_size, &fi) == n &&
            vxtof_frame_get_gray(dev, gray.data(), n, raw.data(), fi.frame_size, &fi) == n;
      }
    }
    if (got < 0) {
      std::lock_guard<std::mutex> l(state_mutex_);
      ++stats_.capture_errors;
      failure_ = capture_failure(cam_, got);
      failed_.store(true);
      return;
    }
    if (got == 0) continue;
    {
      std::lock_guard<std::mutex> l(state_mutex_);
      if (!decoded) {
        ++stats_.decode_failures;
        continue;
      }
      if (last_idx >= 0) {
        const uint16_t step = uint16_t(fi.frame_idx - uint16_t(last_idx));
        if (step > 1) stats_.lost += step - 1u;
      }
      last_idx = fi.frame_idx;
      ++stats_.frames;
      ++window_frames;
      const double secs = std::chrono::duration<double>(Clock::now() - window_start).count();
      if (secs >= 1.0 || stats_.fps == 0.0) {
        stats_.fps = secs > 0 ? window_frames / secs : 0.0;
        if (secs >= 1.0) {
          window_start = Clock::now();
          window_frames = 0;
        }
      }
      vxtof_cap_get_stats(dev, &stats_.stream);
      stats_.chip_c = int16_t(temperatureGetTemperatureByFrameHeader()) / 10.0;
      stats_.illumination_c = int16_t(temperatureGetIbTemperatureByFrameHeader()) / 10.0;
      width_ = fi.width;
      height_ = fi.height;
    }
    if (decoded_++ == 0) {
      // The driver applies some settings on the first decode: read them back after it.
      Turn turn(*this);
      read_back();
    }
    publish(fi, dist, gray);
  }
}

const Page* find_page(const std::string& path) {
  for (const Page& p : pages()) {
    if (path == p.path) return &p;
  }
  return nullptr;
}

}  // namespace

int cmd_view(const Global& g, const std::vector<std::string>& words) {
  Args a(words, {"--port", "--bind"}, {});
  if (!a.positional().empty()) throw UsageError("unexpected argument '" + a.positional()[0] + "'");
  const int port = int(parse_uint(a.value_or("--port", "0"), 65535, "--port"));
  const std::string bind = a.value_or("--bind", "127.0.0.1");
  const bool loopback = bind == "127.0.0.1" || bind == "::1" || bind == "localhost";
  if (!loopback) {
    error("warning: serving on " + bind +
          ": anyone who reaches this address sees the camera and can change its settings");
  }

  Camera cam;
  if (int rc = open_camera(cam, g)) return rc;
  if (!cam.is_epc()) {
    error("the viewer needs an EPC camera (this one has the " + cam.driver() + ")");
    return kExitFailed;
  }
  if (!vxtof_cap_start(cam.get())) {
    error("the camera did not start capturing");
    return kExitFailed;
  }

  Viewer viewer(cam);
  httplib::Server svr;
  svr.set_payload_max_length(4096);
  svr.set_keep_alive_max_count(1000);
  int bound_port = 0;

  // Requests must name this server as their host (a page of another site that resolves its own
  // name to this address is refused), and changes need a header that a cross-site form or image
  // cannot send without a preflight, which this server never grants.
  auto host_ok = [&](const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(bound_port);
    if (host == "127.0.0.1" + p || host == "localhost" + p || host == "[::1]" + p) return true;
    if (loopback || host.size() <= p.size() || host.compare(host.size() - p.size(), p.size(), p))
      return false;
    // Served further: the address itself, which is a number (a name could be rebound).
    const std::string name = host.substr(0, host.size() - p.size());
    if (name == bind || name == "[" + bind + "]") return true;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      return name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
    return name.find_first_not_of("0123456789.") == std::string::npos;
  };

  svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) {
      res.status = 403;
      res.set_content("unknown host\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/state") {
      res.set_header("Cache-Control", "no-store");
      res.set_content(viewer.state_json(), "application/json");
      return;
    }
    if (req.path == "/api/rays") {
      uint32_t w = 0, h = 0;
      const std::vector<float> r = viewer.rays(&w, &h);
      if (r.empty()) {
        res.status = 503;
        res.set_content("no lens for this image size yet\n", "text/plain");
        return;
      }
      std::string body;
      put32(body, w | h << 16);
      body.append(reinterpret_cast<const char*>(r.data()), r.size() * sizeof(float));
      res.set_content(body, "application/octet-stream");
      return;
    }
    if (req.path == "/api/colourbar") {
      res.set_content(viewer.colour_bar(), "application/octet-stream");
      return;
    }
    if (req.path == "/api/stream") {
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "application/octet-stream",
          [&viewer, seen = uint64_t(0)](size_t, httplib::DataSink& sink) mutable {
            for (;;) {
              if (viewer.stopping() || !sink.is_writable()) return false;
              auto msg = viewer.next_frame(&seen, std::chrono::milliseconds(200));
              if (msg) return sink.write(msg->data(), msg->size());
            }
          });
      return;
    }
    const Page* p = find_page(req.path);
    if (!p) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; connect-src 'self'; img-src 'self' data:");
    res.set_content(std::string(p->body), std::string(p->type) + "; charset=utf-8");
  });

  svr.Post("/api/control", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Vxtof-Control") != "1") {
      res.status = 403;
      res.set_content("{\"error\":\"missing X-Vxtof-Control header\"}", "application/json");
      return;
    }
    if (!req.params.size() || req.params.size() > 1) {
      res.status = 400;
      res.set_content("{\"error\":\"give one control as name=value\"}", "application/json");
      return;
    }
    const auto& [name, value] = *req.params.begin();
    if (std::string why = viewer.apply(name, value); !why.empty()) {
      res.status = 400;
      res.set_content("{\"error\":\"" + json_escape(why) + "\"}", "application/json");
      return;
    }
    res.set_content(viewer.state_json(), "application/json");
  });

  bound_port = port ? (svr.bind_to_port(bind, port) ? port : -1) : svr.bind_to_any_port(bind);
  if (bound_port <= 0) {
    error("cannot serve on " + bind + ":" + std::to_string(port) + ": " + std::strerror(errno));
    vxtof_cap_stop(cam.get());
    return kExitFailed;
  }
  viewer.refresh();
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  std::fprintf(results(), "viewer at http://%s:%d/  (Ctrl-C stops)\n", host.c_str(), bound_port);
  std::fflush(results());

  g_stop.store(false);
  auto old_int = std::signal(SIGINT, on_view_signal);
  auto old_term = std::signal(SIGTERM, on_view_signal);
  std::thread capture([&] { viewer.capture_loop(); });
  std::thread server([&] { svr.listen_after_bind(); });
  while (!g_stop.load() && !viewer.failed())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  viewer.shut_down();
  g_stop.store(true);
  svr.stop();
  server.join();
  capture.join();
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  vxtof_cap_stop(cam.get());
  if (viewer.failed()) {
    error(viewer.failure());
    return kExitFailed;
  }
  std::fprintf(results(), "stopped\n");
  return kExitOk;
}

}  // namespace vxtool
