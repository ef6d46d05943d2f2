// Start-up of the host beside a minimal GTK + WebKitGTK program showing the
// same built-in page (bench_minimal_webview, built with this benchmark), and
// the host's own memory once idle.
//
// Needs a display and a session bus; run it under a private Xvfb:
//   tests/support/with-display.sh build/bench/bench_host_startup
//
// BM_StartupHostVsMinimal starts the host and the minimal program in
// alternating rounds (each with fresh XDG directories, one at a time) and
// reports the medians, in ms from the start of the process:
// - handshake: the page's "vorn_frontend_ready" has reached the program (the
//   host's breadcrumb "frontend_ready: handshake received", the minimal
//   program's "ready" line), seen by polling every millisecond;
// - paint: the program's window shows the page's background colour on screen.
// Goal: handshake host / minimal at most 1.05 (median), no round above 1.10
// (worst_handshake_ratio, each round's host beside that round's minimal
// program); paint at most 1.0.
// Beside them, the shared objects each program has mapped when its handshake
// is seen (distinct files named *.so or *.so.N in /proc/PID/maps, the dynamic
// loader and modules opened at run time included): what the loader mapped and
// relocated on the way there; the last round's two lists' difference is
// printed by file name.
//
// BM_StartupMinimalVsItself runs the same rounds with the minimal program in
// both places: its self_handshake_ratio is what the harness reads as a
// difference where there is none, at the machine's load of the moment (run it
// beside the first, at the same load).
//
// BM_HostIdleMemory starts the host, waits for its handshake, lets it idle
// for 10 s and reads its own RssAnon (/proc/PID/status) and PSS
// (/proc/PID/smaps_rollup), in MB; its web processes are not counted.
// Goal: RssAnon at most 35 MB.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGuard = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr auto kIdle = std::chrono::seconds(10);
constexpr int kRounds = 10;
// The built-in page's background, #0c1420, and where the window shows it.
constexpr unsigned long kPageRed = 0x0c, kPageGreen = 0x14, kPageBlue = 0x20;
constexpr int kProbeX = 20, kProbeY = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fresh XDG directories for one start.
class Home {
 public:
  Home() {
    char pattern[] = "/tmp/vorn-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* dir : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(root_ / dir);
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// One program started with `home`'s XDG directories; its stdout is a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Home& home) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string data = home.root() / "data", config = home.root() / "config",
                      cache = home.root() / "cache", runtime = home.root() / "runtime";
    start_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto end = Clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] Clock::time_point start() const { return start_; }
  // Everything the child printed so far.
  const std::string& output() {
    char buffer[256];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) printed_.append(buffer, static_cast<std::size_t>(n));
    return printed_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point start_;
  std::string printed_;
};

// The viewable top-level window of `pid` (by _NET_WM_PID) wider than the
// toolkit's leader window, or 0.
Window window_of(Display* display, pid_t pid) {
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == 0) return 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &value) == Success &&
        value != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
          attributes.width > 100) {
        found = children[i];
      }
    }
    if (value != nullptr) XFree(value);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool shows_page(Display* display, Window window) {
  XImage* image = XGetImage(display, window, kProbeX, kProbeY, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  auto near = [](unsigned long a, unsigned long b) { return (a > b ? a - b : b - a) <= 2; };
  return near((pixel >> 16) & 0xff, kPageRed) && near((pixel >> 8) & 0xff, kPageGreen) && near(pixel & 0xff, kPageBlue);
}

struct StartTimes {
  double handshake_ms = 0;
  double paint_ms = 0;
  std::set<std::string> shared_objects;
};

// Distinct shared objects mapped into `pid` now.
std::set<std::string> shared_objects_of(pid_t pid) {
  std::istringstream lines(read_file(std::filesystem::path("/proc") / std::to_string(pid) / "maps"));
  std::set<std::string> objects;
  for (std::string line; std::getline(lines, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const auto name = path.substr(path.rfind('/') + 1);
    const auto so = name.find(".so");
    if (name == "ld.so.cache") continue;  // the loader's table, no object
    if (so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.')) objects.insert(path);
  }
  return objects;
}

// The file names in `a` that `b` lacks, one line, with their count.
std::string only_in(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string names;
  int count = 0;
  for (const auto& path : a) {
    if (b.contains(path)) continue;
    names += " " + path.substr(path.rfind('/') + 1);
    ++count;
  }
  return std::to_string(count) + ":" + names;
}

// Polls until both moments were seen; none after the guard.
template <class HandshakeSeen>
std::optional<StartTimes> watch_start(Display* display, Child& child, HandshakeSeen handshake_seen) {
  StartTimes times;
  bool handshake = false, painted = false;
  while (!(handshake && painted)) {
    if (Clock::now() - child.start() > kGuard) return std::nullopt;
    if (!handshake && handshake_seen()) {
      times.handshake_ms = ms_since(child.start());
      times.shared_objects = shared_objects_of(child.pid());
      handshake = true;
    }
    if (!painted) {
      XSync(display, False);
      const Window window = window_of(display, child.pid());
      if (window != 0 && shows_page(display, window)) {
        times.paint_ms = ms_since(child.start());
        painted = true;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return times;
}

std::filesystem::path breadcrumbs(const Home& home) {
  return home.root() / "data" / "chat.vorn.desktop" / ".vorn-breadcrumbs.txt";
}

constexpr const char* kHandshakeCrumb = "frontend_ready: handshake received";

std::optional<StartTimes> start_host(Display* display) {
  Home home;
  Child host({VORN_DESKTOP_BINARY}, home);
  return watch_start(display, host, [&] { return read_file(breadcrumbs(home)).find(kHandshakeCrumb) != std::string::npos; });
}

std::optional<StartTimes> start_minimal(Display* display) {
  Home home;
  Child minimal({VORN_MINIMAL_WEBVIEW, VORN_WEB_DIST}, home);
  return watch_start(display, minimal, [&] { return minimal.output().find("ready\n") != std::string::npos; });
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A desktop session has its settings portal running long before a program
// starts (the session starts it, and GTK programs ask it); the display
// script's fresh session has none, and the first program to read the colour
// scheme (the host, not the minimal one) would wait for it to start. It is
// started once, before the rounds, by the same read.
void start_desktop_portal() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      25000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
}

// Windows come and go while they are probed: a vanished one is no error here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void BM_StartupHostVsMinimal(benchmark::State& state) {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("needs a display: run under tests/support/with-display.sh");
    return;
  }
  start_desktop_portal();
  std::vector<double> host_handshake, host_paint, minimal_handshake, minimal_paint, host_objects, minimal_objects;
  std::set<std::string> host_last, minimal_last;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto minimal = start_minimal(display);
      const auto host = start_host(display);
      if (!host || !minimal) {
        state.SkipWithError(!host ? "the host showed no page" : "the minimal program showed no page");
        XCloseDisplay(display);
        return;
      }
      host_handshake.push_back(host->handshake_ms);
      host_paint.push_back(host->paint_ms);
      minimal_handshake.push_back(minimal->handshake_ms);
      minimal_paint.push_back(minimal->paint_ms);
      host_objects.push_back(static_cast<double>(host->shared_objects.size()));
      minimal_objects.push_back(static_cast<double>(minimal->shared_objects.size()));
      host_last = host->shared_objects;
      minimal_last = minimal->shared_objects;
    }
  }
  XCloseDisplay(display);
  state.counters["host_handshake_ms"] = median(host_handshake);
  state.counters["minimal_handshake_ms"] = median(minimal_handshake);
  state.counters["handshake_ratio"] = median(host_handshake) / median(minimal_handshake);
  double worst = 0;
  std::string rounds;
  for (std::size_t i = 0; i < host_handshake.size(); ++i) {
    const double ratio = host_handshake[i] / minimal_handshake[i];
    worst = std::max(worst, ratio);
    char figure[16];
    std::snprintf(figure, sizeof figure, " %.3f", ratio);
    rounds += figure;
  }
  state.counters["worst_handshake_ratio"] = worst;
  std::printf("handshake host / minimal by round:%s\n", rounds.c_str());
  state.counters["host_paint_ms"] = median(host_paint);
  state.counters["minimal_paint_ms"] = median(minimal_paint);
  state.counters["paint_ratio"] = median(host_paint) / median(minimal_paint);
  state.counters["host_shared_objects"] = median(host_objects);
  state.counters["minimal_shared_objects"] = median(minimal_objects);
  // The last round's lists, told apart: what the host maps at its handshake
  // that the minimal program does not, and the other way round.
  std::printf("shared objects only the host maps at its handshake, %s\n", only_in(host_last, minimal_last).c_str());
  std::printf("shared objects only the minimal program maps, %s\n", only_in(minimal_last, host_last).c_str());
}
BENCHMARK(BM_StartupHostVsMinimal)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same rounds with the minimal program in both places: what the harness
// itself reads as a difference on this machine at this load, to judge
// BM_StartupHostVsMinimal's ratio by (1.0 on a machine that stays the same
// between the two starts of a round).
void BM_StartupMinimalVsItself(benchmark::State& state) {
  XSetErrorHandler(ignore_x_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("needs a display: run under tests/support/with-display.sh");
    return;
  }
  start_desktop_portal();
  std::vector<double> first, second;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto a = start_minimal(display);
      const auto b = start_minimal(display);
      if (!a || !b) {
        state.SkipWithError("the minimal program showed no page");
        XCloseDisplay(display);
        return;
      }
      first.push_back(a->handshake_ms);
      second.push_back(b->handshake_ms);
    }
  }
  XCloseDisplay(display);
  std::string rounds;
  for (std::size_t i = 0; i < first.size(); ++i) {
    char figure[16];
    std::snprintf(figure, sizeof figure, " %.3f", second[i] / first[i]);
    rounds += figure;
  }
  std::printf("handshake minimal / minimal by round:%s\n", rounds.c_str());
  state.counters["first_handshake_ms"] = median(first);
  state.counters["second_handshake_ms"] = median(second);
  state.counters["self_handshake_ratio"] = median(second) / median(first);
}
BENCHMARK(BM_StartupMinimalVsItself)->Iterations(1)->Unit(benchmark::kMillisecond);

// A "Name:   N kB" line of a /proc file, in MB.
double proc_kb_field_mb(const std::filesystem::path& file, const std::string& name) {
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return -1;
}

void BM_HostIdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    Child host({VORN_DESKTOP_BINARY}, home);
    const auto end = Clock::now() + kGuard;
    while (read_file(breadcrumbs(home)).find(kHandshakeCrumb) == std::string::npos) {
      if (Clock::now() > end) {
        state.SkipWithError("the host never reported its handshake");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(kIdle);
    const auto proc = std::filesystem::path("/proc") / std::to_string(host.pid());
    state.counters["rss_anon_mb"] = proc_kb_field_mb(proc / "status", "RssAnon");
    state.counters["rss_mb"] = proc_kb_field_mb(proc / "status", "VmRSS");
    state.counters["pss_mb"] = proc_kb_field_mb(proc / "smaps_rollup", "Pss");
  }
}
BENCHMARK(BM_HostIdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
