// Data-channel throughput of one direct link between two devices of this
// process, each with its own WebRTC kit: 262,218-byte kind-1 payloads written
// through the send window and read back as whole frames; and the rate at
// which 1 KiB and 16 KiB kind-1 packets reach the page, counted where the
// page's channel takes each "packet" event's JSON text, with the receiver's
// 32 MiB/s kind-1 limit beside it. Link candidates on
// loopback are refused by the route rules, so the benchmark makes a network
// namespace of its own with a veth pair (run it as root, as the tests do).
// Last, the checksum every SCTP packet of a link costs on the kit's network
// thread, the kit's table-driven one beside the one the program links.

#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <vorn/core/hex.h>

#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_task.h"
#include "replacements/crc32c.h"

namespace {

using namespace vorn::peerweave;
using namespace std::chrono_literals;

constexpr std::string_view kAccountA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kAccountB = "66666666-7777-4888-9999-aaaaaaaaaaaa";

SigningKey key_of(int n) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(n * 7 + i);
  return SigningKey::from_seed(seed).value();
}

struct Device {
  Device(std::string_view account, std::string device, std::string_view peer_account, std::string peer_device,
         int seed, int peer_seed)
      : layer({}) {
    (void)layer.configure({"main", std::string(account), device, Mode::fallback,
                           {{std::string(peer_account), peer_device, vorn::core::to_lower_hex(key_of(peer_seed).public_key())}},
                           {}});
    environment.layer = &layer;
    environment.runtime = &runtime;
    environment.peers = &kit;
    environment.endpoint_key = [seed](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_of(seed);
    };
    begin.window = "main";
    begin.account_id = std::string(account);
    begin.peer_account = std::string(peer_account);
    begin.peer_device = std::move(peer_device);
    begin.session_id = std::string(64, 'b');
    // What the page's channel is handed: a "packet" event is only counted
    // (its text was already written whole), the rest are kept.
    begin.events = [this](const std::string& text) {
      static constexpr std::string_view kPacket = R"({"type":"packet",)";
      if (std::string_view(text).starts_with(kPacket)) {
        std::lock_guard lock(mutex);
        ++packets;
        page_chars += text.size();
        last_packet = std::chrono::steady_clock::now();
        changed.notify_all();
        return true;
      }
      const auto event = nlohmann::ordered_json::parse(text);
      std::lock_guard lock(mutex);
      events.push_back(event);
      changed.notify_all();
      return true;
    };
  }
  ~Device() {
    layer.reset_account_links(std::nullopt);
    kit.release();
  }
  std::optional<nlohmann::ordered_json> wait(std::string_view type, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    std::optional<nlohmann::ordered_json> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& e : events) {
        if (e["type"] == type) found = e;
      }
      return found.has_value();
    });
    return found;
  }

  // Declared first: it outlives the links and their tasks.
  vorn::core::Runtime runtime{vorn::core::RuntimeConfig{2}};
  DirectLayerState layer;
  DirectLinkKit kit;
  LinkEnvironment environment;
  BeginRequest begin;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> events;
  std::uint64_t packets = 0;
  std::uint64_t page_chars = 0;
  std::chrono::steady_clock::time_point last_packet;
};

CandidateBatch batch_of(const nlohmann::ordered_json& event) {
  CandidateBatch batch;
  batch.signature = event["batch"]["signature"].get<std::string>();
  for (const auto& c : event["batch"]["candidates"]) {
    batch.candidates.push_back(
        {c["sdp"].get<std::string>(), c["sdpMid"].get<std::string>(), c["sdpMLineIndex"].get<std::int32_t>()});
  }
  return batch;
}

// The namespace's UDP datagrams dropped for a full receive buffer so far: a
// receiving thread the machine did not run in time loses packets, and SCTP
// then waits for its retransmission timer.
double udp_receive_drops() {
  std::ifstream snmp("/proc/self/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(snmp, line)) {
    if (!line.starts_with("Udp: ")) continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> row{std::istream_iterator<std::string>(fields), {}};
    if (names.empty()) {
      names = std::move(row);
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "RcvbufErrors") return std::stod(row[i]);
    }
  }
  return 0;
}

bool make_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                     "ip addr add 10.77.0.1/24 dev v0 && ip addr add 10.77.0.20/24 dev v1 && "
                     "ip link set v0 up && ip link set v1 up") == 0;
}

// Two devices with one ready link from a to b.
struct Pair {
  Device a{kAccountA, "device-a", kAccountB, "device-b", 1, 2};
  Device b{kAccountB, "device-b", kAccountA, "device-a", 2, 1};
  std::string id;

  const char* connect() {
    auto offer = begin_direct_link(a.environment, a.begin);
    if (!offer) return "begin failed";
    b.begin.offer = offer->description;
    auto answer = begin_direct_link(b.environment, b.begin);
    if (!answer || !apply_direct_answer(a.environment, "main", offer->id, answer->description)) {
      return "negotiation failed";
    }
    if (auto batch = a.wait("candidates", 6s)) (void)apply_direct_candidates(b.environment, "main", answer->id, batch_of(*batch));
    if (auto batch = b.wait("candidates", 6s)) (void)apply_direct_candidates(a.environment, "main", offer->id, batch_of(*batch));
    if (!a.wait("ready") || !b.wait("ready")) return "not ready";
    id = offer->id;
    return nullptr;
  }
};

void BM_LinkThroughputLargeFrames(benchmark::State& state) {
  Pair pair;
  if (const char* failed = pair.connect()) return state.SkipWithError(failed);
  auto& [a, b, id] = pair;

  std::vector<std::uint8_t> payload(262'218, 0x5a);
  payload[0] = 1;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!send_direct_payload(a.environment, "main", id, payload, 30s)) {
      return state.SkipWithError("send refused");
    }
    ++sent;
  }
  // Counted once the last frame arrived whole.
  std::unique_lock lock(b.mutex);
  b.changed.wait_for(lock, 60s, [&] { return b.packets >= sent; });
  state.SetBytesProcessed(static_cast<std::int64_t>(b.packets * payload.size()));
}
BENCHMARK(BM_LinkThroughputLargeFrames)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

// The receiver's kind-1 bucket: 4 MiB burst, 32 MiB/s, charged per message
// with the 4 length bytes. A sender faster than that is cut off, so the
// sender keeps a bucket of its own a little inside it (1 MiB burst, 99 % of
// the rate): the page cannot see more than the limit, and the figure says
// how close to it the receive path and the event's text let it come.
constexpr double kReceiveLimit = 33'554'432.0;
constexpr double kMiB = 1'048'576.0;

void BM_PageRatePackets(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  if (const char* failed = pair.connect()) return state.SkipWithError(failed);
  auto& [a, b, id] = pair;
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
  payload[0] = 1;
  const double message_bytes = static_cast<double>(size + 4);
  constexpr double kSenderRate = kReceiveLimit * 0.99;
  constexpr double kSenderBurst = kMiB;

  const std::uint64_t per_round = static_cast<std::uint64_t>(48 * kMiB) / size;
  const double drops_before = udp_receive_drops();
  double seconds = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(b.mutex);
      b.packets = 0;
    }
    // Refilled before each round, as the receiver's bucket is by the pause.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    // A bucket: time the sender spent held up (a send that waited for the
    // window, a thread the machine did not run) is not made up afterwards at
    // more than the rate, since the receiver would see that as a flood.
    double credit = kSenderBurst;
    auto refilled = start;
    const auto refill = [&] {
      const auto now = std::chrono::steady_clock::now();
      credit = std::min(kSenderBurst, credit + kSenderRate * std::chrono::duration<double>(now - refilled).count());
      refilled = now;
    };
    for (std::uint64_t n = 0; n < per_round; ++n) {
      refill();
      if (credit < message_bytes) {
        std::this_thread::sleep_for(std::chrono::duration<double>((message_bytes - credit) / kSenderRate));
        refill();
      }
      if (!send_direct_payload(a.environment, "main", id, payload, 30s)) return state.SkipWithError("send refused");
      credit -= message_bytes;
    }
    std::unique_lock lock(b.mutex);
    if (!b.changed.wait_for(lock, 60s, [&] { return b.packets >= per_round; })) {
      return state.SkipWithError("packets lost (the link closed?)");
    }
    seconds += std::chrono::duration<double>(b.last_packet - start).count();
    delivered += b.packets;
  }
  const double bytes = static_cast<double>(delivered) * static_cast<double>(size);
  state.counters["page_MiB/s"] = bytes / kMiB / seconds;
  state.counters["limit_MiB/s"] = kReceiveLimit / kMiB;
  state.counters["udp_drops"] = udp_receive_drops() - drops_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PageRatePackets)->Arg(1024)->Arg(16384)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The event's text alone, as the receive path writes it for each packet.
void BM_PacketEventText(benchmark::State& state) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string id(32, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(packet_link_event(id, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_PacketEventText)->Arg(1024)->Arg(16384);

// One full SCTP packet of a link (the kit's 1,191-byte MTU): 0 the kit's
// table-driven checksum, 1 the one linked into the program.
void BM_SctpPacketChecksum(benchmark::State& state) {
  std::vector<std::uint8_t> packet(1191);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const bool linked = state.range(0) == 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(linked ? crc32c_value(packet.data(), packet.size())
                                    : crc32c::ExtendPortable(0, packet.data(), packet.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_SctpPacketChecksum)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv) {
  if (!make_namespace()) {
    std::fprintf(stderr, "needs root for a network namespace of its own\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
