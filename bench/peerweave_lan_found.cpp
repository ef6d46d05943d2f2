// Time from an mDNS announcement to "found" between two network namespaces:
// device B announces from its own namespace, device A browses in another,
// each with its own LAN service, our UDP responder and browser and the
// interfaces getifaddrs lists there (one end of a veth pair each).
//
// The benchmark re-runs itself inside the namespaces that
// peerweave_lan_found_netns.sh makes: the measuring process is A; it starts B
// as a child in the second namespace and asks it over a pipe to announce. B
// answers with the steady-clock time at which its configure call began (the
// clock is the machine's monotonic one, the same in every namespace), and A
// notes when its events channel gets "found". Every round starts two fresh
// services, A first, so only B's announcement can find it. Making the
// namespaces needs root (or unprivileged user namespaces); without it nothing
// is measured and the run exits 0.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peerweave/direct_lan/configure.h"
#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace {

using namespace vorn::peerweave;
namespace core = vorn::core;
using Clock = std::chrono::steady_clock;

const char* const kNetnsScript = VORN_LAN_FOUND_NETNS;
const char* const kInsideMarker = "VORN_LAN_FOUND_INSIDE";
constexpr std::string_view kAccountA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kAccountB = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
const std::string kTagA(32, 'a');
const std::string kTagB(32, 'b');
constexpr auto kFoundLimit = std::chrono::seconds(10);

// Counts "found" records.
class FoundChannel : public vorn::EventChannel {
 public:
  explicit FoundChannel(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex_);
    if (message.find(R"("type":"found")") != std::string_view::npos) {
      ++found_;
      last_found_ = Clock::now();
    }
    changed_.notify_all();
    return true;
  }
  // When the first "found" came, if it came within `limit`.
  std::optional<Clock::time_point> wait_for_found(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return found_ > 0; })) return std::nullopt;
    return last_found_;
  }

 private:
  std::uint64_t id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t found_ = 0;
  Clock::time_point last_found_;
};

DirectLayerHooks quiet_hooks() {
  return {[](const std::optional<std::string>&, const std::map<DevicePair, PublicKey>&) {}, [] {}, [] {}, [] {}};
}

struct Device {
  Device(core::Runtime& runtime, std::string account, std::uint64_t id)
      : account(std::move(account)),
        slot(LanContext{&layer, &runtime, [] { return make_udp_mdns_responder(); }, list_network_interfaces}),
        events(std::make_shared<FoundChannel>(id)) {}
  std::string account;
  DirectLayerState layer{quiet_hooks()};
  LanServiceSlot slot;
  core::AsyncMutex lock;
  std::shared_ptr<FoundChannel> events;
};

bool configure(core::Runtime& runtime, Device& d, std::string_view peer_account, std::string peer_device,
               std::string device, const std::string& tag, const std::string& local_tag) {
  if (!d.layer.configure(DirectConfigureRequest{"main", d.account, std::move(device), Mode::local, {},
                                                {{std::string(peer_account), peer_device}}})) {
    return false;
  }
  LanConfigureArgs args{"main", d.account, {{tag, local_tag, std::string(peer_account), peer_device}}, d.events};
  auto configuring = lan_configure(d.slot, d.lock, std::move(args));
  auto handle = runtime.spawn(std::move(configuring));
  auto result = handle.wait_for(std::chrono::seconds(60));
  return result && *result && **result;
}

std::int64_t ticks(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

bool read_line(FILE* in, std::string& line) {
  char buffer[128];
  if (std::fgets(buffer, sizeof buffer, in) == nullptr) return false;
  line = buffer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

// Device B: "announce" starts a fresh service and answers the steady-clock
// nanoseconds at which its configure call began (or "failed"); "stop" stops
// it and answers "stopped"; end of input ends the process.
int run_announcer() {
  core::Runtime runtime{core::RuntimeConfig{2}};
  std::optional<Device> b;
  std::string command;
  while (read_line(stdin, command)) {
    if (command == "announce") {
      b.emplace(runtime, std::string(kAccountB), 4);
      const auto start = Clock::now();
      const bool started = configure(runtime, *b, kAccountA, "device-a", "device-b", kTagA, kTagB);
      if (started) {
        std::printf("%lld\n", static_cast<long long>(ticks(start)));
      } else {
        std::printf("failed\n");
      }
    } else if (command == "stop") {
      if (b) b->slot.stop(b->account);
      b.reset();
      std::printf("stopped\n");
    }
    std::fflush(stdout);
  }
  if (b) b->slot.stop(b->account);
  return 0;
}

// B in the second namespace, spoken to through two pipes.
struct Announcer {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  bool start(const std::string& self, const char* holder) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0) return false;
    if (::pipe(up) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(down[0], STDIN_FILENO);
      ::dup2(up[1], STDOUT_FILENO);
      ::close(down[0]);
      ::close(down[1]);
      ::close(up[0]);
      ::close(up[1]);
      ::execlp("nsenter", "nsenter", "-t", holder, "-n", self.c_str(), "--announcer", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    to = ::fdopen(down[1], "w");
    from = ::fdopen(up[0], "r");
    return to != nullptr && from != nullptr;
  }
  std::optional<std::string> ask(const char* command) {
    std::fprintf(to, "%s\n", command);
    std::fflush(to);
    std::string answer;
    if (!read_line(from, answer)) return std::nullopt;
    return answer;
  }
  ~Announcer() {
    if (to != nullptr) std::fclose(to);
    if (from != nullptr) std::fclose(from);
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

int measure(const std::string& self, const char* holder, int rounds) {
  Announcer b;
  if (!b.start(self, holder)) {
    std::fprintf(stderr, "could not start device B in the second namespace; not measured.\n");
    return 1;
  }
  core::Runtime runtime{core::RuntimeConfig{2}};
  std::vector<double> times;
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    Device a{runtime, std::string(kAccountA), 3};
    if (!configure(runtime, a, kAccountB, "device-b", "device-a", kTagB, kTagA)) {
      std::fprintf(stderr, "could not start A's LAN service with our mDNS responder; not measured.\n");
      return 1;
    }
    // Let A's first browse queries pass, so only B's announcement can find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto announced = b.ask("announce");
    if (!announced || *announced == "failed") {
      std::fprintf(stderr, "device B could not start its LAN service in round %d\n", round);
      a.slot.stop(a.account);
      return 1;
    }
    const auto start = Clock::time_point(std::chrono::nanoseconds(std::stoll(*announced)));
    if (const auto found = a.events->wait_for_found(kFoundLimit)) {
      times.push_back(std::chrono::duration<double, std::milli>(*found - start).count());
    } else {
      ++missed;
    }
    a.slot.stop(a.account);
    (void)b.ask("stop");
  }
  std::sort(times.begin(), times.end());
  std::printf("announcement to \"found\" between two network namespaces (%s rounds):", std::to_string(rounds).c_str());
  if (times.empty()) {
    std::printf(" never found\n");
    return 1;
  }
  std::printf(" min %.1f ms, median %.1f ms, max %.1f ms", times.front(), times[times.size() / 2], times.back());
  if (missed > 0) std::printf(", %d rounds not found within %lld s", missed, static_cast<long long>(kFoundLimit.count()));
  std::printf("\n(from the start of B's configure call, which announces, to A's \"found\" record)\n");
  return missed == 0 ? 0 : 1;
}

std::optional<std::string> own_file() {
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return std::nullopt;
  self.resize(static_cast<std::size_t>(length));
  return self;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  bool announcer = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--announcer") == 0) {
      announcer = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  if (announcer) return run_announcer();
  // The script's shell would read /proc/self/exe as itself: name our file.
  const auto self = own_file();
  if (!self) {
    std::fprintf(stderr, "could not find this program's file; not measured.\n");
    return 0;
  }
  if (std::getenv(kInsideMarker) == nullptr) {
    // Probe first, so a refused namespace is a message, not a failure.
    const pid_t probe = ::fork();
    if (probe == 0) {
      std::freopen("/dev/null", "w", stderr);
      ::execl(kNetnsScript, kNetnsScript, "true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_peerweave_lan_found needs root or user namespaces (%s); not measured.\n",
                   kNetnsScript);
      return 0;
    }
    ::setenv(kInsideMarker, "1", 1);
    const std::string rounds_text = std::to_string(rounds);
    ::execl(kNetnsScript, kNetnsScript, self->c_str(), "--rounds", rounds_text.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "could not run %s: %s; not measured.\n", kNetnsScript, std::strerror(errno));
    return 0;
  }
  const char* holder = std::getenv("VORN_LAN_PEER_NS");
  if (holder == nullptr) {
    std::fprintf(stderr, "no second namespace (VORN_LAN_PEER_NS); not measured.\n");
    return 1;
  }
  return measure(*self, holder, rounds);
}
