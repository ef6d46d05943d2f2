#pragma once

// The onion holder: a small request-and-answer service on an onion address
// of the account's own (seed: the account secret "onion-holder"), open to
// anybody who knows the address, without TLS or client authorization. A
// stream carries one frame each way: a request of 1 to 131,072 bytes of
// UTF-8, then an answer of 1 to 327,680 bytes. The holding page sees each
// request as a HolderRequest {"requestId":"<32 hex>","body":"…"} on its
// channel and answers it with respond within 12 s.
//
// - HolderSlot: at most one holder in the process; installing one stops the
//   one before; the 8 process-wide call permits live beside it.
// - OnionHolder: account id, stop signal, 8 inbound slots, pending answers
//   by request id.
// - holder_task: races the holder's stop signal and the runtime's closed
//   signal (in that order) against the service (wait for the Tor client 45 s
//   per try with 30 s pauses, launch "mail-holder" on port 443 with 30 s
//   pauses, then one stream task per incoming stream while a slot is free).
//   When it ends the holder is stopped.
//
// Every failure the page sees is "Peerweave Tor unavailable", except the
// account scope's and the secret store's own texts.
//
// Thread-safety: the slot and the holders may be used from any thread; their
// locks are held only for short sections.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "peerweave/tor/configure.h"
#include "peerweave/tor/tor_layer.h"
#include "vorn/core/semaphore.h"
#include "vorn/core/sync.h"
#include "vorn/core/watch.h"

namespace vorn::peerweave {

inline constexpr std::string_view kHolderNickname = "mail-holder";
inline constexpr std::string_view kHolderSecretName = "onion-holder";
inline constexpr std::size_t kHolderCallPermits = 8;
inline constexpr std::size_t kHolderInboundSlots = 8;
inline constexpr std::chrono::seconds kHolderExchangeDeadline{12};
inline constexpr std::chrono::seconds kHolderCallDeadline{57};

class OnionHolder {
 public:
  explicit OnionHolder(std::string account_id) : account_id_(std::move(account_id)) {}

  [[nodiscard]] const std::string& account_id() const { return account_id_; }
  void stop() { stop_.send(true); }
  [[nodiscard]] bool stopped() const { return stop_.get(); }
  [[nodiscard]] core::WatchReceiver<bool> stop_watch() const { return stop_.subscribe(); }
  [[nodiscard]] core::Semaphore& inbound_slots() { return inbound_slots_; }

  // A new request id whose answer goes to `answer`.
  [[nodiscard]] std::string add_request(core::ReplySender<std::string> answer);
  // The waiting answer of this id, taken out; nothing when not pending.
  [[nodiscard]] std::optional<core::ReplySender<std::string>> take_request(const std::string& request_id);
  void remove_request(const std::string& request_id);
  [[nodiscard]] std::size_t pending_count() const;

  // True for the first caller only: launches that keep failing are logged once.
  [[nodiscard]] bool first_launch_failure() { return !launch_failure_logged_.exchange(true); }

 private:
  std::string account_id_;
  core::WatchSender<bool> stop_{false};
  core::Semaphore inbound_slots_{kHolderInboundSlots};
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::string, core::ReplySender<std::string>> pending_;
  std::atomic<bool> launch_failure_logged_{false};
};
using OnionHolderPtr = std::shared_ptr<OnionHolder>;

class HolderSlot {
 public:
  // Puts `holder` in; the holder it replaces (any account) is stopped.
  void install(OnionHolderPtr holder);
  // Takes whatever holder is in and stops it (the Tor layer's runtime went).
  void stop_onion_holder();
  // Takes and stops the holder only when it is this account's.
  void stop_account(std::string_view account_id);
  // The holder when it is this account's and still running.
  [[nodiscard]] OnionHolderPtr running_for(std::string_view account_id);
  [[nodiscard]] OnionHolderPtr current();
  [[nodiscard]] core::Semaphore& call_permits() { return call_permits_; }

 private:
  std::mutex mutex_;
  OnionHolderPtr holder_;
  core::Semaphore call_permits_{kHolderCallPermits};
};

// {"requestId":"<id>","body":"<text>"}, members in that order, compact.
[[nodiscard]] std::string holder_request_json(std::string_view request_id, std::string_view body);

[[nodiscard]] boost::asio::awaitable<void> holder_task(TorLayer& layer, TorRuntimePtr runtime, OnionHolderPtr holder,
                                                       std::shared_ptr<EventChannel> channel, SecretSeed seed);

[[nodiscard]] boost::asio::awaitable<TorExpected<std::string>> peerweave_tor_holder_prepare(OnionSeedLoader load,
                                                                                           std::string window,
                                                                                           std::string account_id);

[[nodiscard]] boost::asio::awaitable<TorExpected<std::string>> peerweave_tor_holder_listen(
    TorLayer& layer, HolderSlot& slot, OnionSeedLoader load, std::string window, std::string account_id,
    std::shared_ptr<EventChannel> channel);

[[nodiscard]] boost::asio::awaitable<TorExpected<std::string>> peerweave_tor_holder_call(
    TorLayer& layer, HolderSlot& slot, std::string window, std::string account_id, std::string onion,
    std::string body);

[[nodiscard]] TorExpected<std::nullptr_t> peerweave_tor_holder_respond(HolderSlot& slot, std::string_view window,
                                                                      std::string_view account_id,
                                                                      const std::string& request_id,
                                                                      std::string body);

[[nodiscard]] TorExpected<std::nullptr_t> peerweave_tor_holder_stop(HolderSlot& slot, std::string_view window,
                                                                   std::string_view account_id);

} // namespace vorn::peerweave
