// vxtof view in a real browser: the tool serves the virtual camera's boxes scene, headless
// Chromium loads the page and is driven over its DevTools pipe; the screenshot must show the
// scene in colour and as points, and a control change must come back from the camera.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/png_read.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path build_dir() {
  for (fs::path d = fs::current_path(); !d.empty(); d = d.parent_path()) {
    if (fs::exists(d / "CMakeCache.txt")) return d;
    if (d == d.parent_path()) break;
  }
  return fs::current_path();
}

fs::path tool_path() {
  if (const char* t = std::getenv("VXTOF_TOOL"); t && *t) return t;
  return build_dir() / "vxtof";
}

fs::path chromium_path() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

// A child process, killed and reaped if the test ends early.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Exit code after a signal was sent, waiting at most limit; -1 when it did not end.
  int wait_for(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

// Reads from fd up to and including delimiter, within the time left; false on time-out or end.
bool read_until(int fd, std::string* buf, char delimiter, Clock::time_point end, std::string* out) {
  for (;;) {
    if (size_t at = buf->find(delimiter); at != std::string::npos) {
      *out = buf->substr(0, at);
      buf->erase(0, at + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf->append(chunk, size_t(n));
  }
}

// The browser's DevTools protocol over --remote-debugging-pipe: JSON messages ended by NUL,
// commands on descriptor 3 of the browser, replies and events on its descriptor 4.
class DevTools {
 public:
  DevTools(int to_browser, int from_browser) : out_(to_browser), in_(from_browser) {}
  // Sends a command and returns its reply (empty on time-out).
  std::string call(const std::string& method, const std::string& params,
                   const std::string& session = {}) {
    const int id = ++next_id_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
    if (!session.empty()) msg += ",\"sessionId\":\"" + session + "\"";
    msg += ",\"params\":" + params + "}";
    msg.push_back('\0');
    if (write(out_, msg.data(), msg.size()) != ssize_t(msg.size())) return {};
    const auto end = Clock::now() + std::chrono::seconds(30);
    const std::string want = "\"id\":" + std::to_string(id) + ",";
    std::string reply;
    while (read_until(in_, &buf_, '\0', end, &reply)) {
      if (reply.rfind("{" + want, 0) == 0) return reply;
    }
    return {};
  }

 private:
  int out_, in_;
  int next_id_ = 0;
  std::string buf_;
};

// The text of "key":"..." or the number of "key":N in a JSON text.
std::string field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t at = json.find(k);
  if (at == std::string::npos) return {};
  at += k.size();
  if (json[at] == '"') {
    std::string v;
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) ++i;
      v += json[i];
    }
    return v;
  }
  size_t e = at;
  while (e < json.size() && json[e] != ',' && json[e] != '}') ++e;
  return json.substr(at, e - at);
}

std::string base64_decode(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      continue;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// One request to the viewer from outside the browser: the status code and the body.
struct Reply {
  int status = 0;
  std::string body;
};
Reply http(int port, const std::string& method, const std::string& path,
           const std::string& headers = {}, const std::string& body = {},
           const std::string& host = {}) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " +
                      (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                      "\r\nConnection: close\r\n" + headers;
    if (!body.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    if (write(s, req.data(), req.size()) == ssize_t(req.size())) {
      char b[4096];
      for (ssize_t n; (n = read(s, b, sizeof b)) > 0;) reply.append(b, size_t(n));
    }
  }
  close(s);
  Reply r;
  std::sscanf(reply.c_str(), "HTTP/1.1 %d", &r.status);
  const size_t at = reply.find("\r\n\r\n");
  if (at != std::string::npos) r.body = reply.substr(at + 4);
  return r;
}
std::string http_get(int port, const std::string& path) { return http(port, "GET", path).body; }

// Starts vxtof view on the virtual camera's boxes scene from dir; its port, or 0. *out gets the
// read end of its standard output, *buf what was read past the first line.
int start_viewer(Child* view, const fs::path& dir, int* out, std::string* buf) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const std::string tool = tool_path().string();
  view->pid = fork();
  if (view->pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(fds[1], 1);
    close(fds[0]);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    unsetenv("VXTOF_TOOL_VIRTUAL");
    execl(tool.c_str(), tool.c_str(), "view", "--virtual=scene=boxes,calib=0", nullptr);
    _exit(127);
  }
  close(fds[1]);
  *out = fds[0];
  std::string line;
  if (!read_until(*out, buf, '\n', Clock::now() + std::chrono::seconds(20), &line)) return 0;
  const std::string prefix = "viewer at http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  return std::atoi(line.c_str() + prefix.size());
}

// The viewer serves this computer only and takes changes only from its own page: a request
// naming another host (a rebound name) and a change without the page's header are refused, and
// values are checked before they reach the camera.
TEST(Viewer, RefusesForeignRequestsAndBadValues) {
  const fs::path dir = build_dir() / "scratch" / "viewer-guard";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Child view;
  int out = -1;
  std::string buf;
  const int port = start_viewer(&view, dir, &out, &buf);
  ASSERT_GT(port, 0);
  const std::string guard = "X-Vxtof-Control: 1\r\n";
  const std::string foreign = "attacker.example:" + std::to_string(port);
  struct Case {
    const char* method;
    const char* path;
    std::string headers, body, host;
    int status;
    const char* says;
  } cases[] = {
      {"GET", "/", "", "", "", 200, "<canvas id=\"depth\""},
      {"GET", "/app.js", "", "", "", 200, "parseFrame"},
      {"GET", "/../etc/passwd", "", "", "", 404, ""},
      {"GET", "/", "", "", foreign, 403, ""},
      {"POST", "/api/control", "", "integration_time=900", "", 403, "X-Vxtof-Control"},
      {"POST", "/api/control", guard, "integration_time=900", foreign, 403, ""},
      {"POST", "/api/control", guard, "integration_time=99999", "", 400, "1 to 4000"},
      {"POST", "/api/control", guard, "integration_time=-5", "", 400, "bad"},
      {"POST", "/api/control", guard, "modulation=6", "", 400, "index 0 to 5"},
      {"POST", "/api/control", guard, "min_amplitude=5000", "", 400, "0 to 4095"},
      {"POST", "/api/control", guard, "undistort=2", "", 400, "0 or 1"},
      {"POST", "/api/control", guard, "gain=3", "", 400, "unknown control"},
      {"POST", "/api/control", guard, "integration_time=900", "", 200, "\"integration_time\":900"},
      {"POST", "/api/control", guard, "min_amplitude=40", "", 200, "\"min_amplitude\":40"},
      {"POST", "/api/control", guard, "modulation=2", "", 200, "\"modulation_khz\":6000"},
  };
  for (const Case& c : cases) {
    const Reply r = http(port, c.method, c.path, c.headers, c.body, c.host);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " " << c.host;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.body << ": " << r.body;
  }
  // The changes hold: the state reads them back from the camera.
  const std::string st = http_get(port, "/api/state");
  EXPECT_NE(st.find("\"integration_time\":900"), std::string::npos) << st;

  kill(view.pid, SIGINT);
  EXPECT_EQ(view.wait_for(std::chrono::seconds(10)), 0);
  std::string rest;
  read_until(out, &buf, '\n', Clock::now() + std::chrono::seconds(2), &rest);
  EXPECT_EQ(rest, "stopped");
  close(out);
}

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};
Rect parse_rect(const std::string& s) {
  Rect r;
  std::sscanf(s.c_str(), "%lf,%lf,%lf,%lf", &r.x, &r.y, &r.w, &r.h);
  return r;
}

TEST(ViewerInBrowser, ShowsTheBoxesSceneAndTakesAControl) {
  const fs::path chromium = chromium_path();
  if (chromium.empty()) {
    std::printf("skipped: chromium is not installed (apt-get install chromium)\n");
    GTEST_SKIP() << "chromium is not installed";
  }
  ASSERT_TRUE(fs::exists(tool_path())) << tool_path();
  const fs::path dir = build_dir() / "scratch" / "viewer";
  fs::remove_all(dir);
  fs::create_directories(dir / "browser-profile");

  // The viewer, from a directory of its own, on the virtual camera's boxes scene.
  Child view;
  int view_fd = -1;
  std::string vbuf;
  const int port = start_viewer(&view, dir, &view_fd, &vbuf);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  // Headless Chromium driven over its DevTools pipe, with nothing reaching the internet.
  int to_browser[2], from_browser[2];
  ASSERT_EQ(pipe(to_browser), 0);
  ASSERT_EQ(pipe(from_browser), 0);
  Child browser;
  browser.pid = fork();
  if (browser.pid == 0) {
    dup2(to_browser[0], 3);
    dup2(from_browser[1], 4);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    const std::string profile = "--user-data-dir=" + (dir / "browser-profile").string();
    std::vector<std::string> args = {chromium.string(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--enable-unsafe-swiftshader",
                                     "--window-size=1400,1000",
                                     "--remote-debugging-pipe",
                                     profile};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(to_browser[0]);
  close(from_browser[1]);
  DevTools dt(to_browser[1], from_browser[0]);

  const std::string target =
      field(dt.call("Target.createTarget", "{\"url\":\"" + url + "\"}"), "targetId");
  ASSERT_FALSE(target.empty()) << "the browser did not open the page";
  const std::string session =
      field(dt.call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
            "sessionId");
  ASSERT_FALSE(session.empty());
  auto eval = [&](const std::string& expr) {
    std::string q;
    for (char c : expr) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return field(dt.call("Runtime.evaluate",
                         "{\"expression\":\"" + q + "\",\"returnByValue\":true}", session),
                 "value");
  };
  auto wait_for = [&](const std::string& expr) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      if (eval(expr) == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  // Frames arrive and the point view has its rays.
  ASSERT_TRUE(wait_for("typeof state === 'object' && state.shown >= 3 && state.rays !== null"))
      << "shown: " << eval("String(state.shown)");
  EXPECT_EQ(eval("String(!!gl)"), "true") << "no WebGL context";
  // The figures: frame rate, temperatures and the library's stream counters.
  EXPECT_EQ(eval("Number(document.getElementById('st-frames_delivered').textContent) > 0 && "
                 "Number(document.getElementById('fps').textContent) > 0 && "
                 "document.getElementById('chip-temp').textContent.indexOf('°C') > 0"),
            "true");

  // A control change through the page, answered with the camera's value.
  eval(
      "document.getElementById('integration_time').value = '850';"
      "document.querySelector('button[data-control=integration_time]').click(); 1");
  EXPECT_TRUE(
      wait_for("document.getElementById('rb-integration_time').textContent"
               ".indexOf('850') >= 0"))
      << eval("document.getElementById('rb-integration_time').textContent") << " / "
      << eval("document.getElementById('control-error').textContent");
  const std::string st = http_get(port, "/api/state");
  EXPECT_NE(st.find("\"integration_time\":850"), std::string::npos) << st;
  // A few more frames, so that the screenshot shows frames taken after the change.
  const std::string shown = eval("String(state.shown)");
  ASSERT_TRUE(wait_for("state.shown >= " + shown + " + 3"));

  auto rect_of = [&](const char* id) {
    return parse_rect(eval(std::string("(function(){const r = document.getElementById('") + id +
                           "').getBoundingClientRect(); return [r.x, r.y, r.width, r.height]"
                           ".join(',');})()"));
  };
  const Rect depth = rect_of("depth"), points = rect_of("points");
  ASSERT_GT(depth.w, 0);
  ASSERT_GT(points.w, 0);

  const std::string shot =
      field(dt.call("Page.captureScreenshot", "{\"format\":\"png\"}", session), "data");
  ASSERT_FALSE(shot.empty());
  const fs::path shot_path = dir / "viewer_screenshot.png";
  std::ofstream(shot_path, std::ios::binary) << base64_decode(shot);
  std::printf("screenshot: %s\n", shot_path.c_str());
  dt.call("Browser.close", "{}");
  EXPECT_EQ(browser.wait_for(std::chrono::seconds(10)), 0);

  const Png png = read_png(shot_path);
  ASSERT_GT(png.width, 0u);
  // The mean colour of sensor pixels (col +- 4, row +- 4) of the 320 x 240 distance image on the
  // screenshot.
  auto depth_px = [&](int col, int row) {
    std::array<double, 3> sum{};
    int n = 0;
    for (int r = row - 4; r <= row + 4; ++r) {
      for (int c = col - 4; c <= col + 4; ++c) {
        const uint8_t* p =
            png.at(depth.x + (c + 0.5) * depth.w / 320, depth.y + (r + 0.5) * depth.h / 240);
        for (int k = 0; k < 3; ++k) sum[k] += p[k];
        ++n;
      }
    }
    for (double& v : sum) v /= n;
    return sum;
  };
  // The near box (columns 40-110, rows 90-200, 0.6 m before the 2 m reference) is red under the
  // colour map, the back wall above the floor (3 m) blue; the far box (columns 250-300) lies
  // between them.
  const auto near_box = depth_px(75, 145);
  const auto wall = depth_px(190, 40);
  const auto far_box = depth_px(275, 115);
  EXPECT_GT(near_box[0], near_box[2] + 80) << "near box not red";
  EXPECT_GT(wall[2], wall[0] + 80) << "back wall not blue";
  EXPECT_GT(std::abs(far_box[1] - wall[1]) + std::abs(far_box[0] - wall[0]), 60)
      << "far box not apart from the wall";
  std::set<uint32_t> depth_colours, point_colours;
  size_t lit = 0;
  for (double y = depth.y + 1; y < depth.y + depth.h - 1; y += 2) {
    for (double x = depth.x + 1; x < depth.x + depth.w - 1; x += 2) {
      const uint8_t* p = png.at(x, y);
      depth_colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  for (double y = points.y + 1; y < points.y + points.h - 1; y += 1) {
    for (double x = points.x + 1; x < points.x + points.w - 1; x += 1) {
      const uint8_t* p = png.at(x, y);
      const bool background =
          std::abs(p[0] - 20) < 4 && std::abs(p[1] - 20) < 4 && std::abs(p[2] - 26) < 4;
      if (!background) {
        ++lit;
        point_colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      }
    }
  }
  EXPECT_GT(depth_colours.size(), 100u) << "the distance image has too few colours";
  EXPECT_GT(lit, 5000u) << "the point view shows too few points";
  EXPECT_GT(point_colours.size(), 20u) << "the points are not coloured by distance";

  // Ctrl-C ends the viewer cleanly.
  kill(view.pid, SIGINT);
  EXPECT_EQ(view.wait_for(std::chrono::seconds(10)), 0);
  std::string rest;
  read_until(view_fd, &vbuf, '\n', Clock::now() + std::chrono::seconds(2), &rest);
  EXPECT_EQ(rest, "stopped");
  close(view_fd);
  close(to_browser[1]);
  close(from_browser[0]);
}

}  // namespace
