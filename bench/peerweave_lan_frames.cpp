// LAN frames per second and MB/s from `lan_frame_send` on one device to the
// listener of another, beside plain TCP carrying the same bytes between the
// same two addresses in the same run: one connection per frame (what a LAN
// frame costs on the wire) and one long stream (the link's ceiling).
//
// The two devices sit on the two ends of a veth pair inside a network
// namespace that the LAN tests' own script makes (in_netns.sh); the benchmark
// re-runs itself inside it. Making the namespace needs root (or unprivileged
// user namespaces); without it nothing is measured and the run exits 0.
//
// The receiver's inbound budget (262,528 bytes a second) is lifted by starting
// a fresh window before every frame, so the numbers show what the service can
// do, not the budget. Frames are sent one after another; a frame counts once
// the receiving device's events channel got its "packet" record.
//
// Then the time from an mDNS announcement to "found": two services in the same
// namespace, each with our own UDP responder and browser.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>

#include "lan_fakes.h"
#include "peerweave/direct_lan/configure.h"
#include "peerweave/direct_lan/lan_service.h"
#include "peerweave/direct_lan/mdns_udp.h"

namespace {

using namespace vorn::peerweave;
namespace core = vorn::core;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const char* const kNetnsScript = VORN_LAN_NETNS;
const char* const kInsideMarker = "VORN_LAN_BENCH_INSIDE";
constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressB = "10.77.0.20";

constexpr std::string_view kAccountA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kAccountB = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
const std::string kTagA(32, 'a');
const std::string kTagB(32, 'b');

// Counts "packet" records without keeping them (a full one is ~60 KB of JSON).
class CountingChannel : public vorn::EventChannel {
 public:
  explicit CountingChannel(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string_view message) override {
    std::lock_guard lock(mutex_);
    if (message.find(R"("type":"packet")") != std::string_view::npos) ++packets_;
    if (message.find(R"("type":"found")") != std::string_view::npos) ++found_;
    changed_.notify_all();
    return true;
  }
  std::size_t found() {
    std::lock_guard lock(mutex_);
    return found_;
  }
  bool wait_for_found(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return found_ >= count; });
  }
  std::size_t packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  bool wait_for(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return packets_ >= count; });
  }

 private:
  std::uint64_t id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t packets_ = 0;
  std::size_t found_ = 0;
};

DirectLayerHooks quiet_hooks() {
  return {[](const std::optional<std::string>&, const std::map<DevicePair, PublicKey>&) {}, [] {}, [] {}, [] {}};
}

LanInterface iface_of(const char* address) { return {7, "v", 0, {{make_address_v4(address), 24}}, {}, {}}; }

template <typename T>
std::optional<T> run(core::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto handle = runtime.spawn(std::move(task));
  auto result = handle.wait_for(std::chrono::seconds(60));
  if (!result || !*result) return std::nullopt;
  return std::move(**result);
}

struct Device {
  // With `real_mdns` the service runs our UDP responder; otherwise the tests' stand-in.
  Device(core::Runtime& runtime, std::string account, const char* address, std::uint64_t id, bool real_mdns = false)
      : account(std::move(account)),
        slot(LanContext{&layer, &runtime,
                        [log = log, real_mdns]() -> std::unique_ptr<MdnsResponder> {
                          if (real_mdns) return make_udp_mdns_responder();
                          return std::make_unique<testing::FakeResponder>(log);
                        },
                        [address] { return std::optional(std::vector{iface_of(address)}); }}),
        events(std::make_shared<CountingChannel>(id)) {}

  std::string account;
  DirectLayerState layer{quiet_hooks()};
  std::shared_ptr<testing::ResponderLog> log = std::make_shared<testing::ResponderLog>();
  LanServiceSlot slot;
  core::AsyncMutex lock;
  std::shared_ptr<CountingChannel> events;
};

bool configure(core::Runtime& runtime, Device& d, std::string_view peer_account, std::string peer_device,
               std::string device, const std::string& tag, const std::string& local_tag) {
  if (!d.layer.configure(DirectConfigureRequest{"main", d.account, std::move(device), Mode::local, {},
                                                {{std::string(peer_account), peer_device}}})) {
    return false;
  }
  auto result = run(runtime, lan_configure(d.slot, d.lock,
                                           LanConfigureArgs{"main", d.account,
                                                            {{tag, local_tag, std::string(peer_account), peer_device}},
                                                            d.events}));
  return result && *result;
}

void lift_budget(LanService& service) {
  std::lock_guard lock(service.mutex);
  service.shared.budget = LanInboundBudget(LanInboundBudget::Clock::now());
}

struct Rate {
  double frames_per_second = 0;
  double megabytes_per_second = 0;
};

Rate rate_of(std::size_t frames, std::size_t payload, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return {frames / seconds, frames * static_cast<double>(payload) / seconds / 1e6};
}

void print_row(const char* what, std::size_t payload, const Rate& rate) {
  std::printf("%-34s %8zu %12.0f %10.1f\n", what, payload, rate.frames_per_second, rate.megabytes_per_second);
}

// `lan_frame_send` from A to B, one frame after another.
std::optional<Rate> lan_rate(core::Runtime& runtime, Device& a, Device& b, std::size_t payload, std::size_t frames) {
  auto receiver = b.slot.service_of(b.account);
  const std::size_t before = b.events->packets();
  const std::vector<std::uint8_t> bytes(payload, 0x5a);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) {
    lift_budget(*receiver);
    auto sent = run(runtime, lan_frame_send(a.slot, "main", a.account, kTagB, bytes));
    if (!sent || !*sent) {
      std::fprintf(stderr, "lan_frame_send failed at frame %zu: %s\n", i,
                   sent ? sent->error().c_str() : "did not finish");
      return std::nullopt;
    }
    // Wait for delivery before the next frame so the budget window stays fresh.
    if (!b.events->wait_for(before + i + 1, std::chrono::seconds(20))) {
      std::fprintf(stderr, "frame %zu never arrived as a packet\n", i);
      return std::nullopt;
    }
  }
  return rate_of(frames, payload, Clock::now() - start);
}

// The receiver's share that is not the network: the "packet" record as text.
Rate record_rate(std::size_t payload, std::size_t frames) {
  const std::vector<std::uint8_t> bytes(payload, 0x5a);
  const auto tag = *parse_lan_tag(kTagA);
  std::size_t total = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) total += packet_lan_event(tag, bytes).size();
  const auto elapsed = Clock::now() - start;
  benchmark::DoNotOptimize(total);
  return rate_of(frames, payload, elapsed);
}

// The same bytes (header and payload) over plain TCP between the same
// addresses: a fresh connection per frame, or one stream for all of them.
Rate tcp_rate(std::size_t payload, std::size_t frames, bool per_frame_connection) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(make_address(kAddressB), 0));
  const auto port = acceptor.local_endpoint().port();
  const std::size_t frame_bytes = kLanHeaderBytes + payload;
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(frame_bytes);
    const std::size_t connections = per_frame_connection ? frames : 1;
    for (std::size_t c = 0; c < connections; ++c) {
      tcp::socket socket = acceptor.accept();
      const std::size_t count = per_frame_connection ? 1 : frames;
      for (std::size_t i = 0; i < count; ++i) boost::asio::read(socket, boost::asio::buffer(buffer));
    }
  });
  const auto frame = encode_lan_frame(*parse_lan_tag(kTagA), std::vector<std::uint8_t>(payload, 0x5a));
  const auto connect = [&] {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(make_address(kAddressA), 0));
    socket.connect(tcp::endpoint(make_address(kAddressB), port));
    return socket;
  };
  const auto start = Clock::now();
  if (per_frame_connection) {
    for (std::size_t i = 0; i < frames; ++i) {
      auto socket = connect();
      boost::asio::write(socket, boost::asio::buffer(frame));
    }
  } else {
    auto socket = connect();
    for (std::size_t i = 0; i < frames; ++i) boost::asio::write(socket, boost::asio::buffer(frame));
  }
  reader.join();
  return rate_of(frames, payload, Clock::now() - start);
}

// Time from B's announcement (its service started with our UDP responder) to
// "found" on A, whose service browses with its own. Both ends of the veth pair
// are in this namespace; every round starts two fresh services, A first.
int measure_discovery(int rounds) {
  core::Runtime runtime{core::RuntimeConfig{2}};
  std::vector<double> times;
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    Device a{runtime, std::string(kAccountA), kAddressA, 3, true};
    Device b{runtime, std::string(kAccountB), kAddressB, 4, true};
    if (!configure(runtime, a, kAccountB, "device-b", "device-a", kTagB, kTagA)) {
      std::fprintf(stderr, "could not start A's LAN service with our mDNS responder; discovery not measured.\n");
      return 1;
    }
    // Let A's first browse queries pass, so only B's announcement can find it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    if (!configure(runtime, b, kAccountA, "device-a", "device-b", kTagA, kTagB)) {
      std::fprintf(stderr, "could not start B's LAN service in round %d\n", round);
      return 1;
    }
    if (a.events->wait_for_found(1, std::chrono::seconds(10))) {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++missed;
    }
    a.slot.stop(a.account);
    b.slot.stop(b.account);
  }
  std::sort(times.begin(), times.end());
  std::printf("\nannouncement to \"found\" (our responder and browser, %d rounds):", rounds);
  if (times.empty()) {
    std::printf(" never found\n");
    return 1;
  }
  std::printf(" min %.1f ms, median %.1f ms, max %.1f ms", times.front(), times[times.size() / 2], times.back());
  if (missed > 0) std::printf(", %d rounds not found within 10 s", missed);
  std::printf("\n(from the start of B's configure call, which announces, to A's \"found\" record)\n");
  return missed == 0 ? 0 : 1;
}

int measure(std::size_t frames) {
  core::Runtime runtime{core::RuntimeConfig{2}};
  Device a{runtime, std::string(kAccountA), kAddressA, 1};
  Device b{runtime, std::string(kAccountB), kAddressB, 2};
  if (!configure(runtime, a, kAccountB, "device-b", "device-a", kTagB, kTagA) ||
      !configure(runtime, b, kAccountA, "device-a", "device-b", kTagA, kTagB)) {
    std::fprintf(stderr, "could not start the two LAN services; not measured.\n");
    return 1;
  }
  // A learns B's listener as discovery would report it.
  MdnsBrowseEvent found;
  found.kind = MdnsBrowseEvent::Kind::resolved;
  found.full_name = kTagB + "._vorn-pwv._tcp.local.";
  found.host_name = kTagB + ".local.";
  found.port = b.slot.service_of(b.account)->port;
  found.addresses.push_back({make_address(kAddressB), 0});
  handle_lan_browse_event(*a.slot.service_of(a.account), found);

  std::printf("%zu frames per row, sent one after another over a veth pair (%s -> %s)\n", frames, kAddressA,
              kAddressB);
  std::printf("%-34s %8s %12s %10s\n", "path", "payload", "frames/s", "MB/s");
  int failed = 0;
  for (std::size_t payload : {std::size_t{1}, std::size_t{1024}, kLanMaxPayload}) {
    if (auto lan = lan_rate(runtime, a, b, payload, frames)) {
      print_row("lan_frame_send -> packet", payload, *lan);
    } else {
      ++failed;
    }
    print_row("\"packet\" record alone (no network)", payload, record_rate(payload, frames));
    print_row("tcp, a connection per frame", payload, tcp_rate(payload, frames, true));
    print_row("tcp, one stream", payload, tcp_rate(payload, frames, false));
  }
  std::printf("MB/s counts payload bytes (10^6). A LAN frame is one connection, its 24-byte header and the\n"
              "payload, then the receiver's \"packet\" record (the payload as a JSON array of numbers).\n");
  return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  std::size_t frames = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: %s [--frames N]\n", argv[0]);
      return 2;
    }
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
      std::fprintf(stderr,
                   "bench_peerweave_lan_frames needs root or user namespaces to build its network namespace "
                   "(%s); not measured.\n",
                   kNetnsScript);
      return 0;
    }
    // The script's shell would read /proc/self/exe as itself: name our file.
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) {
      std::fprintf(stderr, "could not find this program's file; not measured.\n");
      return 0;
    }
    self.resize(static_cast<std::size_t>(length));
    ::setenv(kInsideMarker, "1", 1);
    const std::string frames_text = std::to_string(frames);
    ::execl(kNetnsScript, kNetnsScript, self.c_str(), "--frames", frames_text.c_str(),
            static_cast<char*>(nullptr));
    std::fprintf(stderr, "could not run %s: %s; not measured.\n", kNetnsScript, std::strerror(errno));
    return 0;
  }
  const int frames_status = measure(frames);
  const int discovery_status = measure_discovery(15);
  return frames_status != 0 ? frames_status : discovery_status;
}
