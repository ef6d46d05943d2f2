// Two devices of a call in one process, each with its own direct layer,
// registry and kit peer connections, on a veth pair of the test's own
// namespace: voice begin (offer), begin with the offer (answer), apply, late
// candidates both ways; both report "connecting" then "connected", the lane
// digests agree, and a tone sent by one arrives at the other through the
// frame cryptors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <vorn/core/clock.h>
#include <vorn/core/hex.h>
#include <vorn/core/runtime.h>
#include <vorn/media_bindings/audio.h>

#include "peerweave/calls/call_kit/kit_call_media.h"
#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/direct/direct_layer.h"
#include "direct_test_support.h"

namespace vorn::peerweave::testing {
namespace {

namespace mb = media_bindings;
using namespace std::chrono_literals;

const std::string kCallId = "00112233445566778899aabbccddeeff";
const std::string kMediaKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Received {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

struct Device {
  Device(std::string account, std::string device, std::string peer_account, std::string peer_device, int seed,
         int peer_seed, core::Runtime& runtime, core::Clock& clock)
      : layer({}) {
    DirectConfigureRequest request{"main", account, device, Mode::fallback,
                                   {{peer_account, peer_device, core::to_lower_hex(key_from(peer_seed).public_key())}},
                                   {}};
    EXPECT_TRUE(layer.configure(request));
    KitCallMediaOptions options;
    options.microphone = microphone;
    options.play_remote = [this](mb::MediaTrack track) {
      listener = std::thread([this, track = std::move(track)] {
        mb::NativeAudioStream stream(track, 48000, 1, 50);
        while (!stop) {
          auto frame = stream.next_frame(100ms);
          if (!frame) continue;
          std::lock_guard lock(received.mutex);
          received.samples.insert(received.samples.end(), frame->data.begin(), frame->data.end());
        }
      });
    };
    kit = std::make_unique<KitCallMediaKit>(std::move(options));
    env.registry = &registry;
    env.layer = &layer;
    env.clock = &clock;
    env.runtime = &runtime;
    env.kit = kit.get();
    env.endpoint_key = [seed](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
      co_return key_from(seed);
    };
    this->account = std::move(account);
    this->peer_account = std::move(peer_account);
    this->peer_device = std::move(peer_device);
  }
  ~Device() {
    stop = true;
    if (listener.joinable()) listener.join();
  }

  CallBeginRequest request(std::optional<Description> offer) {
    CallBeginRequest r;
    r.window = "main";
    r.account_id = account;
    r.peer_account = peer_account;
    r.peer_device = peer_device;
    r.call_id = kCallId;
    r.direct_allowed = true;
    r.media_key = kMediaKey;
    r.offer = std::move(offer);
    r.events = [this](const std::string& text) {
      std::lock_guard lock(events_mutex);
      events.push_back(nlohmann::json::parse(text));
      return true;
    };
    return r;
  }
  std::vector<nlohmann::json> of_type(std::string_view type) {
    std::lock_guard lock(events_mutex);
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : of_type("state")) out.push_back(e["state"]);
    return out;
  }

  std::string account;
  std::string peer_account;
  std::string peer_device;
  DirectLayerState layer;
  CallMediaRegistry registry;
  std::shared_ptr<mb::NativeAudioSource> microphone =
      std::make_shared<mb::NativeAudioSource>(mb::AudioSourceOptions{}, 48000, 1, 100);
  std::unique_ptr<KitCallMediaKit> kit;
  CallMediaEnv env;
  std::mutex events_mutex;
  std::vector<nlohmann::json> events;
  Received received;
  std::atomic<bool> stop{false};
  std::thread listener;
};

template <typename T>
T run(core::Runtime& runtime, boost::asio::awaitable<T> operation) {
  auto task = runtime.spawn(std::move(operation));
  auto result = task.wait_for(20s);
  if (!result || !*result) throw std::runtime_error("task did not finish");
  return std::move(**result);
}

template <typename F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(CallKit, TwoDevicesTalkEncrypted) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  auto a = std::make_unique<Device>(std::string(kAccountA), "device-a", std::string(kAccountB), "device-b", 1, 2,
                                    runtime, clock);
  auto b = std::make_unique<Device>(std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", 2, 1,
                                    runtime, clock);

  std::atomic<bool> sending{true};
  std::thread tone([&] {
    std::vector<std::int16_t> frame(480);
    std::size_t n = 0;
    while (sending) {
      for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (n++) / 48000.0));
      if (!a->microphone->capture_frame(frame, 1)) break;
    }
  });

  auto offered = run(runtime, call_media_begin(a->env, a->request(std::nullopt)));
  ASSERT_TRUE(offered) << offered.error();
  auto answered = run(runtime, call_media_begin(b->env, b->request(offered->description)));
  ASSERT_TRUE(answered) << answered.error();
  auto applied = run(runtime, call_media_apply(a->env, "main", a->account, offered->id, std::nullopt,
                                               answered->description));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(a->registry.find(offered->id, std::nullopt)->identity.session_id,
            b->registry.find(answered->id, std::nullopt)->identity.session_id);

  // Late candidates cross over as the page would carry them.
  std::size_t forwarded_a = 0;
  std::size_t forwarded_b = 0;
  auto forward = [&](Device& from, std::size_t& forwarded, Device& to, const std::string& to_id) {
    auto batches = from.of_type("candidates");
    for (; forwarded < batches.size(); ++forwarded) {
      auto batch = core::json_bind<CandidateBatch>(batches[forwarded]["batch"]);
      ASSERT_TRUE(batch);
      (void)run(runtime, call_media_candidates(to.env, "main", to.account, to_id, *batch, std::nullopt));
    }
  };
  ASSERT_TRUE(wait_until(
      [&] {
        forward(*a, forwarded_a, *b, answered->id);
        forward(*b, forwarded_b, *a, offered->id);
        auto sa = a->states();
        auto sb = b->states();
        return !sa.empty() && sa.back() == "connected" && !sb.empty() && sb.back() == "connected";
      },
      20s))
      << a->states().size() << " " << b->states().size();
  EXPECT_EQ(a->states().front(), "connecting");
  EXPECT_EQ(b->states().front(), "connecting");

  // A tone crosses: energy, and about 880 zero crossings a second at 440 Hz.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(b->received.mutex);
    return b->received.samples.size() >= 48000 * 3;
  }, 15s));
  std::vector<std::int16_t> last;
  {
    std::lock_guard lock(b->received.mutex);
    last.assign(b->received.samples.end() - 48000, b->received.samples.end());
  }
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < last.size(); ++i) {
    energy += static_cast<double>(last[i]) * last[i];
    if ((last[i - 1] < 0) != (last[i] < 0)) ++crossings;
  }
  EXPECT_GT(std::sqrt(energy / last.size()), 1000.0);
  EXPECT_NEAR(crossings, 880, 120);

  // Statistics arrive with the route class of a direct call.
  ASSERT_TRUE(wait_until([&] { return !a->of_type("stats").empty(); }, 5s));
  EXPECT_EQ(a->of_type("stats").back()["route"], "direct");

  sending = false;
  a->microphone->clear_buffer();
  tone.join();
  close_call_media(a->env, offered->id);
  close_call_media(b->env, answered->id);
  EXPECT_EQ(a->states().back(), "closed");
  runtime.shutdown();
}

} // namespace
} // namespace vorn::peerweave::testing
