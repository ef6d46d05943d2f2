#include "peerweave/calls/call_media/call_shares.h"

#include <atomic>
#include <exception>
#include <utility>

#include <vorn/core/clock.h>

#include "peerweave/calls/call_media/call_tasks.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;
namespace asio = boost::asio;

constexpr std::chrono::seconds kListLimit{4};

// Clears the session's frame-request mark however the encoding ends.
class InFlightRelease {
 public:
  explicit InFlightRelease(CallMediaSessionPtr session) : session_(std::move(session)) {}
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  ~InFlightRelease() { session_->frame_request_in_flight.store(false); }

 private:
  CallMediaSessionPtr session_;
};

} // namespace

asio::awaitable<CallResult<std::vector<CallShareSource>>> call_media_screen_sources(CallMediaEnv env,
                                                                                   std::string window,
                                                                                   std::string account_id,
                                                                                   std::string id, VideoKind kind) {
  using Listed = CallResult<std::vector<CallShareSource>>;
  auto found = find_call_media(env, window, account_id, id);
  if (!found) co_return core::unexpected(std::move(found).error());
  auto session = std::move(found).value();
  if (session->parent_id || session->peer->connection_state() != mb::PeerConnectionState::connected ||
      env.kit == nullptr) {
    co_return call_media_unavailable();
  }
  auto* kit = env.kit;
  auto job = [kit, kind]() -> Listed {
    try {
      return kit->list_share_sources(kind);
    } catch (const std::exception&) {
      return call_media_unavailable();
    }
  };
  auto listing = env.runtime->run_blocking(std::move(job));
  auto bounded = core::with_timeout(*env.clock, kListLimit, std::move(listing));
  auto listed = co_await std::move(bounded);
  if (!listed) co_return call_media_unavailable();
  if (!*listed) co_return core::unexpected(std::move(*listed).error());
  if (!call_media_active(env, *session)) co_return call_media_unavailable();
  co_return std::move(*listed).value();
}

asio::awaitable<CallResult<std::vector<std::uint8_t>>> call_media_screen_frame(CallMediaEnv env, std::string window,
                                                                              std::string account_id,
                                                                              std::string id, std::uint32_t width,
                                                                              std::uint32_t height, bool refresh,
                                                                              bool rgba) {
  using Frame = std::vector<std::uint8_t>;
  auto found = find_call_media(env, window, account_id, id);
  if (!found) co_return core::unexpected(std::move(found).error());
  auto session = std::move(found).value();
  std::shared_ptr<FrameSampler> sampler;
  {
    std::lock_guard lock(session->lane_mutex);
    if (session->lane) sampler = session->lane->frame_sampler();
  }
  if (!sampler) co_return call_media_unavailable();
  // One picture per session at a time; an overlapping request gets nothing.
  if (session->frame_request_in_flight.exchange(true)) co_return Frame{};
  auto job = [release = std::make_shared<InFlightRelease>(session), sampler, width, height, rgba,
              refresh]() -> CallResult<Frame> {
    try {
      return sampler->sample(width, height, rgba, refresh);
    } catch (const std::exception&) {
      return call_media_unavailable();
    }
  };
  auto sampling = env.runtime->run_blocking(std::move(job));
  CallResult<Frame> sampled = call_media_unavailable();
  try {
    sampled = co_await std::move(sampling);
  } catch (const std::exception&) {
    co_return call_media_unavailable();
  }
  if (!sampled) co_return sampled;
  if (!call_media_active(env, *session)) co_return call_media_unavailable();
  co_return sampled;
}

} // namespace vorn::peerweave
