// Parsing and validating a microdescriptor consensus of 8,000 relays, beside
// stem parsing the same file in the same run. The consensus is synthesised
// from a real private-network consensus (the committed fixture) by repeating
// its relay entries with fresh identities and microdescriptor digests, then
// re-signed with the test authorities' keys. Goal: parse and validate within
// 50 ms; SHA3-256 of 3 MB near `openssl speed -evp sha3-256` (printed at the
// end for comparison).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <unistd.h>

#include "child_process.h"
#include "netdoc/signer.h"
#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/sha3.h"

namespace {

using namespace vorn::tor_directory;
namespace t = vorn::tor_directory::test;

constexpr int kRelays = 8000;

std::string b64_unpadded(std::span<const std::uint8_t> bytes) {
  std::string s = vorn::core::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

struct Synthesised {
  std::string text;
  std::vector<netdoc::AuthCert> certs;
};

const Synthesised& synthesised() {
  static const Synthesised s = [] {
    Synthesised out;
    const std::string base = t::fixture("consensus-1.txt");
    const std::size_t first = base.find("\nr ") + 1;
    const std::size_t footer = base.find("\ndirectory-footer") + 1;
    std::vector<std::string> entries;
    for (std::size_t pos = first; pos < footer;) {
      std::size_t next = base.find("\nr ", pos);
      next = (next == std::string::npos || next + 1 > footer) ? footer : next + 1;
      entries.push_back(base.substr(pos, next - pos));
      pos = next;
    }
    std::mt19937_64 rng(1);
    std::string text = base.substr(0, first);
    for (int i = 0; i < kRelays; ++i) {
      std::string e = entries[static_cast<std::size_t>(i) % entries.size()];
      std::array<std::uint8_t, 20> id{};
      std::array<std::uint8_t, 32> md{};
      for (auto& b : id) b = static_cast<std::uint8_t>(rng());
      for (auto& b : md) b = static_cast<std::uint8_t>(rng());
      // "r nick IDENTITY ..." and "m DIGEST"
      std::size_t id_start = e.find(' ', 2) + 1;
      e.replace(id_start, e.find(' ', id_start) - id_start, b64_unpadded(id));
      std::size_t m = e.find("\nm ") + 3;
      e.replace(m, e.find('\n', m) - m, b64_unpadded(md));
      text += e;
    }
    text += base.substr(footer);
    std::vector<t::TestAuthority> authorities;
    for (int n = 1; n <= 3; ++n) authorities.push_back(t::TestAuthority::load(n));
    std::vector<const t::TestAuthority*> signers;
    for (const auto& a : authorities) signers.push_back(&a);
    out.text = t::resign(text, signers);
    for (const auto& a : authorities) {
      out.certs.push_back(netdoc::UncheckedAuthCert::parse(a.cert_text).value().check().value());
    }
    return out;
  }();
  return s;
}

void BM_ParseAndValidateConsensus(benchmark::State& state) {
  const auto& s = synthesised();
  for (auto _ : state) {
    auto parsed = netdoc::UncheckedMdConsensus::parse(s.text);
    if (!parsed) {
      state.SkipWithError(parsed.error().text().c_str());
      return;
    }
    parsed.value().set_n_authorities(3);
    auto valid = parsed.value().check_signatures(s.certs);
    if (!valid || valid.value()->relays().size() != kRelays) {
      state.SkipWithError("synthesised consensus did not validate");
      return;
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  state.counters["bytes"] = static_cast<double>(s.text.size());
}
BENCHMARK(BM_ParseAndValidateConsensus)->Unit(benchmark::kMillisecond);

void BM_Sha3_3MB(benchmark::State& state) {
  std::string data(3 * 1024 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha3_256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha3_3MB)->Unit(benchmark::kMillisecond);

std::string run(const std::string& command) { return vorn::testing::run_output(command); }

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // stem on the same file, in the same run.
  auto path = std::filesystem::temp_directory_path() / ("vorn-bench-consensus-" + std::to_string(::getpid()));
  { std::ofstream(path) << synthesised().text; }
  std::cout << "\nstem (python3-stem) parsing the same " << synthesised().text.size() << "-byte consensus: "
            << run("/usr/bin/python3 -c \"import time; from stem.descriptor.networkstatus import "
                   "NetworkStatusDocumentV3 as D; d=open('" + path.string() + "','rb').read(); t=time.perf_counter(); "
                   "c=D(d, validate=False); n=len(c.routers); print('%.1f ms for %d relays' % "
                   "((time.perf_counter()-t)*1000, n))\"");
  std::filesystem::remove(path);
  std::cout << "openssl speed -evp sha3-256 (16 KiB blocks):\n"
            << run("openssl speed -evp sha3-256 -seconds 1 -bytes 16384 2>/dev/null | tail -1");
  return 0;
}
