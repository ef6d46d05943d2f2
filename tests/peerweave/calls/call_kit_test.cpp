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

#include "call_device.h"
#include "direct_test_support.h"

namespace vorn::peerweave::testing {
namespace {

namespace mb = media_bindings;
using namespace std::chrono_literals;

// A device on the direct route: the direct layer admits the peer's key.
struct Device {
  Device(std::string account, std::string device, std::string peer_account, std::string peer_device, int seed,
         int peer_seed, core::Runtime& runtime, core::Clock& clock)
      : call(runtime, clock, std::move(account), nullptr, nullptr), peer_account(std::move(peer_account)),
        peer_device(std::move(peer_device)) {
    DirectConfigureRequest request{"main", call.account, device, Mode::fallback,
                                   {{this->peer_account, this->peer_device,
                                     core::to_lower_hex(key_from(peer_seed).public_key())}},
                                   {}};
    EXPECT_TRUE(call.layer.configure(request));
    call.env.endpoint_key = [seed](std::string) -> boost::asio::awaitable<SignalResult<SigningKey>> {
      co_return key_from(seed);
    };
  }
  CallBeginRequest request(std::optional<Description> offer) {
    return call.request(peer_account, peer_device, std::move(offer), CallRoute::direct);
  }

  CallDevice call;
  std::string peer_account;
  std::string peer_device;
};

TEST(CallKit, TwoDevicesTalkEncrypted) {
  core::Runtime runtime(core::RuntimeConfig{4});
  core::SteadyClock clock;
  auto a = std::make_unique<Device>(std::string(kAccountA), "device-a", std::string(kAccountB), "device-b", 1, 2,
                                    runtime, clock);
  auto b = std::make_unique<Device>(std::string(kAccountB), "device-b", std::string(kAccountA), "device-a", 2, 1,
                                    runtime, clock);
  a->call.start_tone();

  auto offered = run_call(runtime, call_media_begin(a->call.env, a->request(std::nullopt)));
  ASSERT_TRUE(offered) << offered.error();
  auto answered = run_call(runtime, call_media_begin(b->call.env, b->request(offered->description)));
  ASSERT_TRUE(answered) << answered.error();
  auto applied = run_call(runtime, call_media_apply(a->call.env, "main", a->call.account, offered->id, std::nullopt,
                                                    answered->description));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(a->call.registry.find(offered->id, std::nullopt)->identity.session_id,
            b->call.registry.find(answered->id, std::nullopt)->identity.session_id);

  // Late candidates cross over as the page would carry them.
  std::size_t forwarded_a = 0;
  std::size_t forwarded_b = 0;
  auto forward = [&](CallDevice& from, std::size_t& forwarded, CallDevice& to, const std::string& to_id) {
    auto batches = from.of_type("candidates");
    for (; forwarded < batches.size(); ++forwarded) {
      auto batch = core::json_bind<CandidateBatch>(batches[forwarded]["batch"]);
      ASSERT_TRUE(batch);
      (void)run_call(runtime, call_media_candidates(to.env, "main", to.account, to_id, *batch, std::nullopt));
    }
  };
  ASSERT_TRUE(wait_for_condition(
      [&] {
        forward(a->call, forwarded_a, b->call, answered->id);
        forward(b->call, forwarded_b, a->call, offered->id);
        return a->call.last_state() == "connected" && b->call.last_state() == "connected";
      },
      20s))
      << a->call.last_state() << " " << b->call.last_state();
  EXPECT_EQ(a->call.states().front(), "connecting");
  EXPECT_EQ(b->call.states().front(), "connecting");

  // A tone crosses: energy, and about 880 zero crossings a second at 440 Hz.
  EXPECT_TRUE(wait_for_condition([&] { return is_tone(b->call.last_second()); }, 15s));

  // Statistics arrive with the route class of a direct call.
  ASSERT_TRUE(wait_for_condition([&] { return !a->call.of_type("stats").empty(); }, 5s));
  EXPECT_EQ(a->call.of_type("stats").back()["route"], "direct");

  a->call.stop_tone();
  close_call_media(a->call.env, offered->id);
  close_call_media(b->call.env, answered->id);
  EXPECT_EQ(a->call.last_state(), "closed");
  runtime.shutdown();
}

} // namespace
} // namespace vorn::peerweave::testing
