#pragma once

// The running parts of a call media session: the connection task (state
// events, the one media start, the media's liveness, statistics every second,
// the 45-second connect and 90-second media limits), the late-candidates task,
// the route-quality bookkeeping and the share quality governor that throttles
// or pauses a share on a private route. Time is the environment's clock.
//
// Thread-safety: the tasks run on the async runtime and hold weak references
// to their session; the other functions may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peerweave/calls/call_media/call_registry.h"

namespace vorn::peerweave {

inline constexpr std::chrono::milliseconds kCallTaskCycle{200};
inline constexpr std::chrono::seconds kCallConnectLimit{44};
inline constexpr std::chrono::seconds kCallMediaStartLimit{89};
inline constexpr std::chrono::seconds kCallMediaOperationLimit{4};
inline constexpr std::chrono::seconds kLateCandidatesWait{3};
inline constexpr std::chrono::seconds kShareProbeEvery{6};
inline constexpr std::chrono::seconds kShareProbeLength{1};

// The text a peer-connection state is reported as.
[[nodiscard]] std::string_view call_state_text(media_bindings::PeerConnectionState state, bool media_started);

[[nodiscard]] boost::asio::awaitable<void> call_connection_task(CallMediaEnv env, std::weak_ptr<CallMediaSession> weak);
[[nodiscard]] boost::asio::awaitable<void> call_candidates_task(CallMediaEnv env, std::weak_ptr<CallMediaSession> weak,
                                                                std::vector<Candidate> sent);

void record_route_quality(const CallMediaEnv& env, CallMediaSession& session, bool route_not_private,
                          bool has_bitrate, double available_bps);
void govern_share_quality(const CallMediaEnv& env, CallMediaSession& session);

// A kit operation under the 4-second limit: its value, or "Peerweave call
// media unavailable" on failure or time-out, with the reason of a library the
// kit could not open (a late completion is dropped).
template <typename T>
[[nodiscard]] boost::asio::awaitable<CallResult<T>> bounded_operation(core::Clock& clock,
                                                                      media_bindings::Pending<T> pending) {
  auto receive = pending.receive();
  auto op = core::with_timeout(clock, kCallMediaOperationLimit, std::move(receive));
  auto result = co_await std::move(op);
  if (!result || !*result || !**result) co_return call_media_unavailable_for_libraries();
  if constexpr (std::is_void_v<T>) {
    co_return CallResult<void>{};
  } else {
    co_return std::move(**result).value();
  }
}

} // namespace vorn::peerweave
