// One pass of a call's SDP structure check and of the route class of a
// statistics report (microseconds), and a 3840x2160 frame of a peer's share
// delivered at 1920x1080 RGBA (goal 10 ms; `ffmpeg -vf scale` is the anchor).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "peerweave/calls/call_media/call_checks.h"
#include "peerweave/calls/call_media/call_peer.h"

namespace {

using namespace vorn::peerweave;
namespace mb = vorn::media_bindings;

std::string voice_sdp() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n";
  sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\n";
  for (int i = 0; i < 40; ++i) sdp += "a=rtpmap:" + std::to_string(96 + i) + " something/48000/2\r\n";
  sdp += "a=sendrecv\r\n";
  return sdp;
}

void BM_CheckCallSdp(benchmark::State& state) {
  const auto sdp = voice_sdp();
  for (auto _ : state) benchmark::DoNotOptimize(check_call_sdp(sdp, false, false, false));
}
BENCHMARK(BM_CheckCallSdp);

void BM_RouteClassFromStats(benchmark::State& state) {
  std::vector<mb::StatsEntry> report;
  for (int i = 0; i < 30; ++i) report.push_back({"OT" + std::to_string(i), "outbound-rtp", 0, {{"bytesSent", i}}});
  report.push_back({"T1", "transport", 0, {{"selectedCandidatePairId", "CP1"}}});
  report.push_back({"CP1", "candidate-pair", 0,
                    {{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}, {"availableOutgoingBitrate", 3e5}}});
  report.push_back({"RI1", "remote-inbound-rtp", 0, {{"roundTripTime", 0.04}, {"roundTripTimeMeasurements", 5}}});
  report.push_back({"L1", "local-candidate", 0, {{"address", "192.0.2.1"}, {"candidateType", "host"}}});
  report.push_back({"R1", "remote-candidate", 0, {{"address", "198.51.100.2"}, {"candidateType", "relay"}}});
  for (auto _ : state) benchmark::DoNotOptimize(route_class_from_stats(report, false, false));
}
BENCHMARK(BM_RouteClassFromStats);

void BM_SharedFrameTo1080pRgba(benchmark::State& state) {
  FrameSampler sampler;
  auto frame = std::make_shared<mb::I420Frame>(mb::I420Frame::black(3840, 2160));
  for (auto _ : state) {
    sampler.store(frame);
    benchmark::DoNotOptimize(sampler.sample(1920, 1080, true, false));
  }
}
BENCHMARK(BM_SharedFrameTo1080pRgba)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
