// Isolated ICE costs:
// - revoking consent with 100 live fenced sockets (goal: under 1 ms of
//   network-thread stall);
// - one loopback dial of a registered ICE listener (goal: far under its
//   250 ms connect bound);
// - threads and resident memory of one private session's loopback-only
//   factory and peer connection, beside a shared standard factory;
// - OpenH264 frames a second in camera mode at 720p and 1080p on one core
//   (33 ms a frame is the budget), beside the screen mode.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder_factory_template_open_h264_adapter.h"
#include "isolated_ice.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/thread.h"
#include "video_encoder_factory.h"
#include "vorn/media_bindings/peer_connection_factory.h"

namespace {

using namespace vorn::media_bindings;
using namespace std::chrono_literals;

void BM_RevokeConsentWith100FencedSockets(benchmark::State& state) {
  auto thread = rtc::Thread::CreateWithSocketServer();
  thread->Start();
  for (auto _ : state) {
    const auto stall = thread->BlockingCall([&] {
      auto policy = std::make_shared<ConsentFencedIcePolicy>();
      policy->SetConsent(true);
      FencedIceSocketFactory factory(thread->socketserver(), policy);
      std::vector<std::unique_ptr<rtc::Socket>> sockets;
      for (int i = 0; i < 100; ++i) sockets.emplace_back(factory.CreateSocket(AF_INET, SOCK_DGRAM));
      const auto start = std::chrono::steady_clock::now();
      policy->SetConsent(false);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(stall);
  }
  thread->Stop();
}
BENCHMARK(BM_RevokeConsentWith100FencedSockets)->UseManualTime()->Unit(benchmark::kMicrosecond);

struct Gathering : PeerConnectionObserver {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  bool complete = false;
  void on_ice_candidate(const IceCandidate& candidate) override {
    std::lock_guard lock(mutex);
    candidates.push_back(candidate.candidate);
  }
  void on_ice_gathering_change(IceGatheringState gathering) override {
    std::lock_guard lock(mutex);
    complete = gathering == IceGatheringState::complete;
    changed.notify_all();
  }
};

// A gathered loopback-only peer connection and the port of its IPv4 listener.
struct GatheredLoopbackPeer {
  PeerConnectionFactoryPtr factory = NewLoopbackFactory();
  Gathering* events = nullptr;
  PeerConnectionPtr pc;
  int port = 0;

  GatheredLoopbackPeer() {
    auto observer = std::make_unique<Gathering>();
    events = observer.get();
    pc = *factory->CreateIsolatedPeerConnection({}, 1, true, std::move(observer));
    (void)pc->add_transceiver(MediaKind::audio, TransceiverInit{});
    auto offer = pc->create_offer().wait_for(10s);
    (void)pc->set_local_description(offer->value()).wait_for(10s);
    std::unique_lock lock(events->mutex);
    events->changed.wait_for(lock, 10s, [&] { return events->complete; });
    for (const auto& line : events->candidates) {
      std::istringstream in(line);
      std::vector<std::string> tokens;
      for (std::string token; in >> token;) tokens.push_back(token);
      if (tokens.size() > 9 && tokens[4] == "127.0.0.1" && line.find("tcptype passive") != std::string::npos) {
        port = std::stoi(tokens[5]);
      }
    }
  }
};

void BM_LoopbackDial(benchmark::State& state) {
  GatheredLoopbackPeer peer;
  if (peer.port == 0) {
    state.SkipWithError("no loopback listener gathered");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = dial_loopback_ice_listener(*peer.pc, static_cast<std::uint16_t>(peer.port));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      break;
    }
    // Not timed: the kit accepts on the network thread once it polls its
    // sockets again; back-to-back dials would only fill the backlog.
    std::this_thread::sleep_for(5ms);
  }
}
BENCHMARK(BM_LoopbackDial)->UseManualTime()->Unit(benchmark::kMicrosecond);

int thread_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// What one private session adds: its own runtime, factory and one peer
// connection; the standard row is one more connection on a shared factory.
void BM_PrivateSessionFactoryFootprint(benchmark::State& state) {
  const bool isolated = state.range(0) == 1;
  auto shared = NewStandardFactory();
  for (auto _ : state) {
    const int threads_before = thread_count();
    const long rss_before = resident_kib();
    PeerConnectionFactoryPtr factory = isolated ? NewLoopbackFactory() : shared;
    auto pc = factory->CreatePeerConnection({}, std::make_unique<PeerConnectionObserver>());
    state.counters["threads_added"] = thread_count() - threads_before;
    state.counters["rss_added_kib"] = static_cast<double>(resident_kib() - rss_before);
  }
}
BENCHMARK(BM_PrivateSessionFactoryFootprint)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenH264Frames(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width * 9 / 16;
  const bool camera = state.range(1) == 1;
  std::unique_ptr<webrtc::VideoEncoder> encoder =
      webrtc::OpenH264EncoderTemplateAdapter::CreateEncoder(webrtc::SdpVideoFormat("H264"));
  if (camera) encoder = std::make_unique<CameraModeH264Encoder>(std::move(encoder));
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<std::uint16_t>(width);
  codec.height = static_cast<std::uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = 2500;
  codec.maxBitrate = 4000;
  codec.minBitrate = 100;
  codec.qpMax = 56;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;  // the caller asks for screen mode
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  struct Sink : webrtc::EncodedImageCallback {
    Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
      return Result(Result::OK);
    }
  } sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 2'500'000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));
  auto buffer = webrtc::I420Buffer::Create(width, height);
  std::uint32_t frame_number = 0;
  for (auto _ : state) {
    // A moving gradient, so every frame carries change.
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
      for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(x + y + frame_number * 3);
    }
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(frame_number * 3000)
                     .build();
    std::vector<webrtc::VideoFrameType> types{frame_number == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                                : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder->Encode(frame, &types);
    ++frame_number;
  }
  encoder->Release();
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frame_number), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenH264Frames)
    ->ArgNames({"width", "camera"})
    ->Args({1280, 1})
    ->Args({1280, 0})
    ->Args({1920, 1})
    ->Args({1920, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
