#include "peerweave/tor/socket_commands.h"

#include <utility>

#include "peerweave/tor/onion_address.h"
#include "vorn/core/sync.h"

namespace vorn::peerweave {

namespace asio = boost::asio;

asio::awaitable<TorExpected<std::string>> peerweave_tor_prepare(OnionSeedLoader load, std::string window,
                                                               std::string account_id) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    co_return core::unexpected(std::move(allowed).error());
  }
  auto loading = load(account_id, std::string(kOnionSecretName), false);
  auto seed = co_await std::move(loading);
  if (!seed) co_return core::unexpected(std::move(seed).error());
  auto address = onion_address_from_key(seed.value());
  wipe(seed.value());
  co_return address;
}

TorExpected<std::vector<std::string>> peerweave_tor_addresses(TorLayer& layer, std::string_view window,
                                                              std::string_view account_id) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  auto runtime = layer.with_tor_state(account_id);
  if (!runtime) return core::unexpected(std::move(runtime).error());
  std::vector<std::string> addresses;
  const auto count = (*runtime)->service_group_count();
  for (std::size_t index = 0; index < count; ++index) {
    auto seed = onion_overflow_key((*runtime)->settings().onion_key, static_cast<std::uint32_t>(index));
    addresses.push_back(onion_address_from_key(seed));
    wipe(seed);
  }
  return addresses;
}

TorExpected<bool> peerweave_tor_private_call_supported(std::string_view window, std::string_view account_id) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  return true;
}

TorExpected<std::nullptr_t> peerweave_tor_close(TorLayer& layer, std::string_view window,
                                                std::string_view account_id, const std::string& socket_id) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  // Without a live runtime nothing is left to close.
  if (auto runtime = layer.with_tor_state(account_id)) (*runtime)->close_onion_socket(socket_id);
  return nullptr;
}

asio::awaitable<TorExpected<std::nullptr_t>> peerweave_tor_send(TorLayer& layer, std::string window,
                                                               std::string account_id, std::string socket_id,
                                                               std::vector<std::uint8_t> packet) {
  if (auto allowed = require_main_central_account(window, account_id); !allowed) {
    co_return core::unexpected(std::move(allowed).error());
  }
  if (packet.empty() || packet.size() > kMaxOnionPacket) co_return tor_unavailable();
  auto runtime = layer.with_tor_state(account_id);
  if (!runtime) co_return core::unexpected(std::move(runtime).error());
  auto [written, answer] = core::make_reply<core::Expected<void, std::string>>();
  if (!(*runtime)->queue_onion_send(socket_id, OnionSocketSend{std::move(packet), std::move(written)})) {
    co_return tor_unavailable();
  }
  auto outcome = co_await answer.receive();
  if (!outcome || !outcome.value()) co_return tor_unavailable();
  co_return nullptr;
}

} // namespace vorn::peerweave
