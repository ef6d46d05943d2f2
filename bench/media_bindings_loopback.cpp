// Set-up of two peer connections over 127.0.0.1 until both are connected and
// a data channel is open (about 90 ms seen with the kit is the anchor).
// Factories are made once; each iteration makes, connects and releases a pair.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/media_bindings/peer_connection_factory.h"

namespace {

using namespace vorn::media_bindings;
using namespace std::chrono_literals;

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<IceCandidate> candidates;
  bool connected = false;
};

class Recorder : public PeerConnectionObserver {
 public:
  explicit Recorder(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  void on_ice_candidate(const IceCandidate& candidate) override {
    std::lock_guard lock(events_->mutex);
    events_->candidates.push_back(candidate);
  }
  void on_connection_change(PeerConnectionState state) override {
    std::lock_guard lock(events_->mutex);
    events_->connected = state == PeerConnectionState::connected;
    events_->changed.notify_all();
  }

 private:
  std::shared_ptr<Events> events_;
};

template <typename T>
T take(Pending<T> pending) {
  return std::move(pending.wait_for(10s).value()).value();
}

void take_void(Pending<void> pending) { (void)pending.wait_for(10s); }

void BM_LoopbackSetupToConnected(benchmark::State& state) {
  auto factory_a = NewStandardFactory(FactoryOptions{kLoopbackOnlyIgnoreMask});
  auto factory_b = NewStandardFactory(FactoryOptions{kLoopbackOnlyIgnoreMask});
  for (auto _ : state) {
    auto events_a = std::make_shared<Events>();
    auto events_b = std::make_shared<Events>();
    auto a = std::move(factory_a->CreatePeerConnection({}, std::make_unique<Recorder>(events_a))).value();
    auto b = std::move(factory_b->CreatePeerConnection({}, std::make_unique<Recorder>(events_b))).value();
    auto channel = std::move(a->create_data_channel("bench", {})).value();
    auto offer = take(a->create_offer());
    take_void(a->set_local_description(offer));
    take_void(b->set_remote_description(offer));
    auto answer = take(b->create_answer());
    take_void(b->set_local_description(answer));
    take_void(a->set_remote_description(answer));
    std::size_t sent_a = 0;
    std::size_t sent_b = 0;
    const auto forward = [](Events& from, std::size_t& sent, PeerConnection& to) {
      std::vector<IceCandidate> fresh;
      {
        std::lock_guard lock(from.mutex);
        fresh.assign(from.candidates.begin() + static_cast<std::ptrdiff_t>(sent), from.candidates.end());
        sent = from.candidates.size();
      }
      for (const auto& candidate : fresh) take_void(to.add_ice_candidate(candidate));
    };
    while (channel->state() != DataChannelState::open) {
      forward(*events_a, sent_a, *b);
      forward(*events_b, sent_b, *a);
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    channel.reset();
    a.reset();
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoopbackSetupToConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();
