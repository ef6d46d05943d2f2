// Wall time of `map_port` and of the deletion that dropping its handle starts,
// per protocol, against a real miniupnpd, beside the command-line clients
// doing the same mapping in the same run: `natpmpc -a` for NAT-PMP and
// `upnpc -a` for UPnP IGD, with its SSDP discovery and again with the
// description's URL given (neither speaks PCP, so PCP has no yardstick).
// Each round maps and deletes once with each client, alternating; the median
// over the rounds is printed.
//
// The home network is the one the real-router tests use (router_netns.sh: a
// client, a router and an "internet" namespace, nothing linked to the host),
// so this needs root, iproute2, nftables, miniupnpd-nftables and miniupnpc.
// Without them it says why and exits without measuring.
//
// The router is made to speak one protocol at a time:
//   PCP      miniupnpd as installed;
//   NAT-PMP  version-2 datagrams to port 5351 rejected by an nft rule (ICMP
//            port unreachable, so the PCP probe ends at once instead of
//            waiting out its retries);
//   UPnP     miniupnpd with enable_natpmp=no (port 5351 closed).
//
//   bench_port_mapping_router [--rounds N]     (default 15)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "peerweave/port_mapping/controller.h"
#include "peerweave/port_mapping/net_probe.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pm = vorn::peerweave::port_mapping;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kScript = VORN_ROUTER_NETNS;
std::string g_tag;

std::string router_ns() { return "vornpm-r-" + g_tag; }

// Runs `argv` (looked up on PATH) with stdout and stderr into a pipe; the
// exit status (or -1) and what it printed.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  if (spawned != 0) {
    ::close(out[0]);
    return ran;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) ran.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool on_path(const char* tool) {
  return run({"sh", "-c", std::string("command -v ") + tool}).status == 0;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit, std::chrono::microseconds step = 1ms) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(step);
  }
  return predicate();
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// miniupnpd in the router namespace, stopped by its pid.
class Miniupnpd {
 public:
  Miniupnpd(const fs::path& dir, bool natpmp) {
    const auto conf = dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wr\nlistening_ip=vr\nport=5000\nenable_natpmp=" << (natpmp ? "yes" : "no")
                        << "\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07d\nupnp_table_name=filter\n"
                           "upnp_nat_table_name=nat\nupnp_forward_chain=miniupnpd\n"
                           "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                           "allow 1024-65535 10.78.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    const auto log = dir / "miniupnpd.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const auto pid_file = (dir / "miniupnpd.pid").string();
      ::execlp("ip", "ip", "netns", "exec", router_ns().c_str(), "miniupnpd", "-f", conf.c_str(), "-d", "-P",
               pid_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ready_ = eventually(
        [&] {
          const auto text = read_all(log);
          return text.find("HTTP listening on port 5000") != std::string::npos &&
                 (!natpmp || text.find("Listening for NAT-PMP/PCP traffic") != std::string::npos);
        },
        20s, 20ms);
  }
  ~Miniupnpd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Miniupnpd(const Miniupnpd&) = delete;
  Miniupnpd& operator=(const Miniupnpd&) = delete;
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Samples {
  std::vector<double> map_ms;
  std::vector<double> delete_ms;
  int failures = 0;
};

// One mapper on an event-loop thread of its own, in this (the client's)
// namespace.
class Mapper {
 public:
  explicit Mapper(fs::path lease_dir) : leases_(std::move(lease_dir)) {
    runner_ = std::thread([this] { io_.run(); });
    mapper_ = pm::PortMapper::create(pm::PortMapperDeps{io_.get_executor(), std::make_shared<vorn::core::SteadyClock>(),
                                                        std::make_shared<pm::KernelNetSnapshot>(),
                                                        pm::system_unix_seconds});
  }
  ~Mapper() {
    mapper_.reset();
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  // Maps, checks the lease is of `Expected`, drops the handle and waits for
  // the lease file to go (the router confirmed the deletion).
  template <typename Expected>
  void round(Samples& samples, std::uint16_t port) {
    const pm::SocketV4 local{asio::ip::make_address_v4("10.78.0.2"), port};
    const auto start = Clock::now();
    auto mapped =
        asio::co_spawn(io_, mapper_->map_port(leases_, [] { return true; }, local), asio::use_future).get();
    const auto mapped_at = Clock::now();
    const auto leases = pm::load_leases(leases_, pm::system_unix_seconds());
    if (!mapped || leases.size() != 1 || !std::holds_alternative<Expected>(leases[0].protocol)) {
      ++samples.failures;
      mapped.reset();
      eventually([&] { return fs::is_empty(leases_); }, 10s);
      return;
    }
    const auto drop = Clock::now();
    mapped.reset();
    const bool gone = eventually([&] { return fs::is_empty(leases_); }, 10s, 200us);
    const auto gone_at = Clock::now();
    if (!gone) {
      ++samples.failures;
      return;
    }
    samples.map_ms.push_back(millis(mapped_at - start));
    samples.delete_ms.push_back(millis(gone_at - drop));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<pm::PortMapper> mapper_;
  fs::path leases_;
};

// One client round: the add command, then the delete command, each timed
// whole (process start to exit), each judged by what it printed.
void cli_round(Samples& samples, const std::vector<std::string>& add, const std::string& added,
               const std::vector<std::string>& remove, const std::string& removed) {
  const auto start = Clock::now();
  const auto a = run(add);
  const auto mapped_at = Clock::now();
  const auto d = run(remove);
  const auto gone_at = Clock::now();
  if (a.status != 0 || a.output.find(added) == std::string::npos || d.status != 0 ||
      d.output.find(removed) == std::string::npos) {
    ++samples.failures;
    std::fprintf(stderr, "client round failed:\n%s\n%s\n", a.output.c_str(), d.output.c_str());
    return;
  }
  samples.map_ms.push_back(millis(mapped_at - start));
  samples.delete_ms.push_back(millis(gone_at - mapped_at));
}

void print(const char* who, const Samples& samples) {
  std::printf("%-28s %10.2f %10.2f %6zu %6d\n", who, median(samples.map_ms), median(samples.delete_ms),
              samples.map_ms.size(), samples.failures);
}

// The router could not be set up: nothing measured, nothing failed.
int not_set_up(const char* why) {
  std::fprintf(stderr, "%s; not measured.\n", why);
  return 0;
}

// Exit status 1 when a round failed.
int measure(const fs::path& dir, int rounds) {
  const auto leases = dir / "peerweave-port-leases-v1";
  Mapper mapper(leases);
  std::printf("median over %d rounds, milliseconds\n", rounds);
  std::printf("%-28s %10s %10s %6s %6s\n", "client", "map", "delete", "rounds", "failed");
  int failed = 0;
  {
    Miniupnpd router(dir, true);
    if (!router.ready()) return not_set_up("miniupnpd did not start");
    Samples ours;
    mapper.round<pm::PcpProtocol>(ours, 6000);  // warm-up, not counted
    ours = {};
    for (int i = 0; i < rounds; ++i) mapper.round<pm::PcpProtocol>(ours, 6000);
    print("map_port PCP", ours);
    failed += ours.failures;
  }
  {
    Miniupnpd router(dir, true);
    if (!router.ready()) return not_set_up("miniupnpd did not start");
    const auto rule = run({"ip", "netns", "exec", router_ns(), "nft", "add", "rule", "inet", "filter", "input", "udp",
                           "dport", "5351", "@th,64,8", "2", "reject"});
    if (rule.status != 0) return not_set_up(("nft refused the PCP reject rule: " + rule.output).c_str());
    Samples ours, natpmpc;
    const std::vector<std::string> add{"natpmpc", "-g", "10.78.0.1", "-a", "40001", "6001", "udp", "3600"};
    const std::vector<std::string> remove{"natpmpc", "-g", "10.78.0.1", "-a", "40001", "6001", "udp", "0"};
    mapper.round<pm::NatPmpProtocol>(ours, 6000);
    cli_round(natpmpc, add, "Mapped public port", remove, "Mapped public port");
    ours = natpmpc = {};
    for (int i = 0; i < rounds; ++i) {
      mapper.round<pm::NatPmpProtocol>(ours, 6000);
      cli_round(natpmpc, add, "Mapped public port", remove, "Mapped public port");
    }
    print("map_port NAT-PMP", ours);
    print("natpmpc -a", natpmpc);
    failed += ours.failures + natpmpc.failures;
    run({"ip", "netns", "exec", router_ns(), "nft", "flush", "chain", "inet", "filter", "input"});
  }
  {
    Miniupnpd router(dir, false);
    if (!router.ready()) return not_set_up("miniupnpd did not start");
    Samples ours, upnpc;
    const std::vector<std::string> add{"upnpc", "-a", "10.78.0.2", "6002", "40002", "UDP"};
    const std::vector<std::string> remove{"upnpc", "-d", "40002", "UDP"};
    const std::string added = "is redirected to internal 10.78.0.2:6002";
    const std::string removed = "returned : 0";
    mapper.round<pm::UpnpProtocol>(ours, 6000);
    cli_round(upnpc, add, added, remove, removed);
    ours = upnpc = {};
    for (int i = 0; i < rounds; ++i) {
      mapper.round<pm::UpnpProtocol>(ours, 6000);
      cli_round(upnpc, add, added, remove, removed);
    }
    // upnpc waits out its whole 2 s discovery; with the description's URL
    // given it only talks SOAP.
    Samples direct;
    const std::string url = "http://10.78.0.1:5000/rootDesc.xml";
    for (int i = 0; i < rounds; ++i) {
      cli_round(direct, {"upnpc", "-u", url, "-a", "10.78.0.2", "6002", "40002", "UDP"}, added,
                {"upnpc", "-u", url, "-d", "40002", "UDP"}, removed);
    }
    print("map_port UPnP IGD", ours);
    print("upnpc -a / -d", upnpc);
    print("upnpc -u (no discovery)", direct);
    failed += ours.failures + upnpc.failures + direct.failures;
  }
  std::printf("map: call to mapping held (the lease file written after the grant); delete: handle dropped\n"
              "to lease file removed after the router confirmed. Clients: process start to exit.\n");
  return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_port_mapping_router needs root (it builds network namespaces); not measured.\n");
    return 0;
  }
  for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc", "natpmpc"}) {
    if (!on_path(tool)) {
      std::fprintf(stderr,
                   "bench_port_mapping_router needs %s (iproute2, nftables, miniupnpd-nftables, miniupnpc, "
                   "natpmpc); not measured.\n",
                   tool);
      return 0;
    }
  }
  g_tag = "b" + std::to_string(::getpid());
  if (run({kScript, "up", g_tag}).status != 0) {
    run({kScript, "down", g_tag});
    std::fprintf(stderr, "could not build the home network (%s up); not measured.\n", kScript.c_str());
    return 0;
  }
  // This process becomes the client; its threads and children follow it.
  const std::string client = "/var/run/netns/vornpm-c-" + g_tag;
  const int fd = ::open(client.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    run({kScript, "down", g_tag});
    std::fprintf(stderr, "could not enter the client namespace: %s; not measured.\n", std::strerror(errno));
    return 0;
  }
  ::close(fd);
  std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
  int result = 1;
  if (::mkdtemp(pattern.data()) != nullptr) {
    result = measure(pattern, rounds);
    fs::remove_all(pattern);
  } else {
    std::perror("mkdtemp");
  }
  run({kScript, "down", g_tag});
  return result;
}
