// Loading a full lease directory: 1,024 valid, unexpired lease files (the
// loader's entry bound), of which 128 are returned.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "peerweave/port_mapping/leases.h"

namespace {

namespace pm = vorn::peerweave::port_mapping;

void BM_LoadFullLeaseDirectory(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path dir = std::filesystem::path(pattern) / "peerweave-port-leases-v1";
  for (int i = 0; i < 1024; ++i) {
    pm::PortLease lease;
    lease.router = pm::Router{boost::asio::ip::make_address_v4("192.168.1.1"), std::string("02:00:00:00:00:01")};
    lease.local = pm::SocketV4{boost::asio::ip::make_address_v4("192.168.1.20"), 5000};
    lease.nonce[10] = static_cast<std::uint8_t>(i >> 8);
    lease.nonce[11] = static_cast<std::uint8_t>(i);
    lease.protocol = pm::UpnpProtocol{
        pm::Controller{"http://192.168.1.1:5000/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1"},
        static_cast<std::uint16_t>(50000 + i)};
    lease.expires_at = 4'000'000'000;
    if (!pm::save_lease(dir, lease)) std::abort();
  }
  for (auto _ : state) {
    auto leases = pm::load_leases(dir, 1'800'000'000);
    benchmark::DoNotOptimize(leases);
  }
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_LoadFullLeaseDirectory)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
