#include "peerweave/holder/holder.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/onion_service.h"
#include "peerweave/tor/onion_streams.h"
#include "peerweave/tor/packet_frame.h"
#include "peerweave/tor/socket_tasks.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/log.h"
#include "vorn/core/on_demand.h"
#include "vorn/core/race.h"
#include "vorn/core/utf8.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHolderSocketLabel = "h-443";

void drop(tor_client::IncomingStream& request) {
  boost::system::error_code ignored;
  request.stream.close(ignored);
}

[[nodiscard]] std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

[[nodiscard]] std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One inbound exchange: request in, HolderRequest out, answer back. Records
// the request id it registered in `registered` for the stream task's clean-up.
asio::awaitable<void> holder_exchange(OnionHolderPtr holder, std::shared_ptr<EventChannel> channel,
                                      tor_client::IncomingStream request, std::optional<std::string>& registered) {
  auto data = accept_onion_stream(std::move(request), kPeerSocketPort);
  if (!data) co_return;
  TorDataByteStream stream(std::move(data).value());
  auto body = co_await read_packet(stream, kHolderRequestMaxPacket);
  if (!body) co_return;
  auto text = text_of(*body);
  if (!core::is_valid_utf8(text)) co_return;
  auto [sender, receiver] = core::make_reply<std::string>();
  registered = holder->add_request(std::move(sender));
  if (!channel->send(holder_request_json(*registered, text))) co_return;
  auto answer = co_await receiver.receive();
  if (!answer) co_return;
  (void)co_await write_packet(stream, bytes_of(*answer));
}

asio::awaitable<void> holder_stream_task(core::Clock& clock, OnionHolderPtr holder,
                                         std::shared_ptr<EventChannel> channel, tor_client::IncomingStream request,
                                         core::SemaphorePermit permit) {
  std::optional<std::string> registered;
  // The race waits for every branch, so the exchange may write `registered`.
  auto exchange = core::with_timeout(clock, kHolderExchangeDeadline,
                                     holder_exchange(holder, channel, std::move(request), registered));
  auto pending = core::race(until_closed(holder->stop_watch()), std::move(exchange));
  (void)co_await std::move(pending);
  if (registered) holder->remove_request(*registered);
  permit.release();
}

asio::awaitable<void> holder_service(TorLayer& layer, TorRuntimePtr runtime, OnionHolderPtr holder,
                                     std::shared_ptr<EventChannel> channel, const SecretSeed& seed) {
  auto& clock = layer.clock();
  SharedTorClient client = co_await wait_for_service_client(layer, runtime);
  std::optional<tor_client::OnionServiceConfig> config;
  if (auto dir = service_socket_dir(layer, *runtime)) {
    if (auto built = onion_service_config(std::string(kHolderNickname), std::nullopt,
                                          {{kPeerSocketPort, service_socket_path(*dir, kHolderSocketLabel)}})) {
      config = std::move(built).value();
    }
  }
  if (!config) {
    VORN_WARN(kTorLogTarget, "Peerweave onion holder configuration cannot be built");
    co_return;
  }
  tor_client::OnionServicePtr service;
  for (;;) {
    auto launched = co_await launch_onion_identity(*client, *config, seed);
    if (launched) {
      service = std::move(launched).value();
      break;
    }
    if (holder->first_launch_failure()) VORN_WARN(kTorLogTarget, "Peerweave onion holder launch failed; retrying");
    co_await clock.sleep_for(kLaunchPause);
    // A client whose tor is gone fails every launch: the holder ends as it
    // does when tor drops its running service, and a new listen starts over.
    if (client->ended()) co_return;
  }
  for (;;) {
    auto request = co_await service->accept();
    if (!request) co_return;
    auto permit = holder->inbound_slots().try_acquire();
    if (!permit) {
      drop(*request);
      continue;
    }
    asio::co_spawn(asio::make_strand(layer.deps().executor),
                   holder_stream_task(clock, holder, channel, std::move(request).value(), std::move(*permit)),
                   asio::detached);
  }
}

asio::awaitable<TorExpected<std::string>> call_peer_holder(TorLayer& layer, TorRuntimePtr runtime, std::string onion,
                                                          std::string body) {
  auto client = co_await layer.start_tor_client(runtime);
  if (!client) co_return core::unexpected(std::move(client).error());
  auto data = co_await (*client)->connect(onion, kPeerSocketPort);
  if (!data) co_return tor_unavailable();
  TorDataByteStream stream(std::move(data).value());
  if (!co_await write_packet(stream, bytes_of(body))) co_return tor_unavailable();
  auto answer = co_await read_packet(stream, kHolderAnswerMaxPacket);
  if (!answer) co_return tor_unavailable();
  auto text = text_of(*answer);
  if (!core::is_valid_utf8(text)) co_return tor_unavailable();
  co_return text;
}

} // namespace

std::string OnionHolder::add_request(core::ReplySender<std::string> answer) {
  auto id = random_uuid_hex();
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, std::move(answer));
  return id;
}

std::optional<core::ReplySender<std::string>> OnionHolder::take_request(const std::string& request_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  auto sender = std::move(it->second);
  pending_.erase(it);
  return sender;
}

void OnionHolder::remove_request(const std::string& request_id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(request_id);
}

std::size_t OnionHolder::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void HolderSlot::install(OnionHolderPtr holder) {
  OnionHolderPtr previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(holder_, std::move(holder));
  }
  if (previous) previous->stop();
}

void HolderSlot::stop_onion_holder() {
  OnionHolderPtr previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(holder_);
  }
  if (previous) previous->stop();
}

void HolderSlot::stop_account(std::string_view account_id) {
  OnionHolderPtr previous;
  {
    std::lock_guard lock(mutex_);
    if (holder_ && holder_->account_id() == account_id) previous = std::move(holder_);
  }
  if (previous) previous->stop();
}

OnionHolderPtr HolderSlot::running_for(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  if (!holder_ || holder_->account_id() != account_id || holder_->stopped()) return nullptr;
  return holder_;
}

OnionHolderPtr HolderSlot::current() {
  std::lock_guard lock(mutex_);
  return holder_;
}

std::string holder_request_json(std::string_view request_id, std::string_view body) {
  // Both texts are valid UTF-8 here; the JSON writer escapes the body.
  return R"({"requestId":)" + nlohmann::json(std::string(request_id)).dump() + R"(,"body":)" +
         nlohmann::json(std::string(body)).dump() + "}";
}

asio::awaitable<void> holder_task(TorLayer& layer, TorRuntimePtr runtime, OnionHolderPtr holder,
                                  std::shared_ptr<EventChannel> channel, SecretSeed seed) {
  auto stop = holder->stop_watch();
  auto closed = runtime->closed_watch();
  auto pending = core::race(until_closed(std::move(stop)), until_closed(std::move(closed)),
                            holder_service(layer, runtime, holder, std::move(channel), seed));
  (void)co_await std::move(pending);
  wipe(seed);
  holder->stop();
}

asio::awaitable<TorExpected<std::string>> peerweave_tor_holder_prepare(OnionSeedLoader load, std::string window,
                                                                      std::string account_id) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    co_return core::unexpected(std::move(allowed).error());
  }
  // The address is the key's: without the key library, say why there is none
  // (GnuTLS is the links', not the address's).
  if (const std::string missing = onion_key_library_missing(); !missing.empty())
    co_return core::unexpected(core::on_demand::with_reason(std::string(kTorUnavailable), missing));
  auto loading = load(account_id, std::string(kHolderSecretName), false);
  auto seed = co_await std::move(loading);
  if (!seed) co_return core::unexpected(std::move(seed).error());
  auto address = onion_address_from_key(seed.value());
  wipe(seed.value());
  co_return address;
}

asio::awaitable<TorExpected<std::string>> peerweave_tor_holder_listen(TorLayer& layer, HolderSlot& slot,
                                                                     OnionSeedLoader load, std::string window,
                                                                     std::string account_id,
                                                                     std::shared_ptr<EventChannel> channel) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    co_return core::unexpected(std::move(allowed).error());
  }
  if (!channel) co_return tor_unavailable();
  // Through the caller's page: a listen of a page being left never reaches
  // the runtime its successor configures.
  auto runtime = layer.with_tor_state(account_id, *channel);
  if (!runtime) co_return core::unexpected(std::move(runtime).error());
  if (!(*runtime)->settings().listen) co_return tor_unavailable();
  auto loading = load(account_id, std::string(kHolderSecretName), false);
  auto seed = co_await std::move(loading);
  if (!seed) co_return core::unexpected(std::move(seed).error());
  auto address = onion_address_from_key(seed.value());
  // The runtime must not have been replaced while the seed was loading.
  auto again = layer.with_tor_state(account_id, *channel);
  if (!again || *again != *runtime) {
    wipe(seed.value());
    co_return tor_unavailable();
  }
  auto holder = std::make_shared<OnionHolder>(account_id);
  slot.install(holder);
  asio::co_spawn(asio::make_strand(layer.deps().executor),
                 holder_task(layer, *runtime, holder, std::move(channel), seed.value()), asio::detached);
  wipe(seed.value());
  co_return address;
}

asio::awaitable<TorExpected<std::string>> peerweave_tor_holder_call(TorLayer& layer, HolderSlot& slot,
                                                                   std::string window, std::string account_id,
                                                                   std::string onion, std::string body) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    co_return core::unexpected(std::move(allowed).error());
  }
  if (!parse_onion_address(onion)) co_return tor_unavailable();
  if (body.empty() || body.size() > kHolderRequestMaxPacket) co_return tor_unavailable();
  auto runtime = layer.with_tor_state(account_id);
  if (!runtime) co_return core::unexpected(std::move(runtime).error());
  const auto& settings = (*runtime)->settings();
  if (!settings.listen && !settings.require_tor_relays) co_return tor_unavailable();
  auto permit = slot.call_permits().try_acquire();
  if (!permit) co_return tor_unavailable();
  auto closed = (*runtime)->closed_watch();
  auto call = core::with_timeout(layer.clock(), kHolderCallDeadline,
                                 call_peer_holder(layer, *runtime, std::move(onion), std::move(body)));
  auto pending_outcome = core::race(until_closed(std::move(closed)), std::move(call));
  auto outcome = co_await std::move(pending_outcome);
  if (outcome.index() == 0) co_return tor_unavailable();
  auto& answered = std::get<1>(outcome);
  if (!answered) co_return tor_unavailable();
  co_return std::move(*answered);
}

TorExpected<std::nullptr_t> peerweave_tor_holder_respond(HolderSlot& slot, std::string_view window,
                                                        std::string_view account_id, const std::string& request_id,
                                                        std::string body) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  if (body.empty() || body.size() > kHolderAnswerMaxPacket) return tor_unavailable();
  auto holder = slot.running_for(account_id);
  if (!holder) return tor_unavailable();
  auto sender = holder->take_request(request_id);
  if (!sender) return tor_unavailable();
  // The exchange may have ended meanwhile: the answer is then undelivered.
  if (!sender->send(std::move(body))) return tor_unavailable();
  return nullptr;
}

TorExpected<std::nullptr_t> peerweave_tor_holder_stop(HolderSlot& slot, std::string_view window,
                                                     std::string_view account_id) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  slot.stop_account(account_id);
  return nullptr;
}

} // namespace vorn::peerweave
