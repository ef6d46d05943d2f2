#include "peerweave/direct_links/commands.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <vorn/core/hex.h>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "peerweave/account/account_scope.h"
#include "peerweave/account/secret_commands.h"
#include "peerweave/account/secret_ops.h"
#include "peerweave/calls/seams.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/endpoint_key.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_lan.h"
#include "peerweave/direct_links/link_port_mapping.h"
#include "peerweave/direct/seams.h"

namespace vorn {
namespace {

namespace pw = peerweave;
namespace asio = boost::asio;
using Deps = PeerweaveDirectLinkCommandDeps;
using Inv = CommandInvocation;
using KeyAnswer = asio::awaitable<pw::SignalResult<pw::SigningKey>>;

constexpr std::string_view kBegin = "peerweave_direct_begin";
constexpr std::string_view kApply = "peerweave_direct_apply";
constexpr std::string_view kCandidates = "peerweave_direct_candidates";
constexpr std::string_view kEndpoint = "peerweave_direct_endpoint";
constexpr std::string_view kSend = "peerweave_direct_send";
constexpr std::string_view kSign = "peerweave_direct_sign";
constexpr std::string_view kClose = "peerweave_direct_close";
constexpr std::string_view kMainWindow = "main";

pw::DirectLayerState& layer_of(const Deps& d) { return d.layer ? *d.layer : pw::direct_layer(); }

// The peers links are made with: the test's, else the application's kit.
pw::LinkPeerFactory* peers_of(const Deps& d) {
  if (d.peers) return d.peers.get();
  auto app = app_of(d.app);
  return app ? app->try_state<pw::DirectLinkKit>() : nullptr;
}

SecretContext secrets_of(const Deps& d) { return pw::account_secrets(d.app_data_dir, d.keychain); }

KeyAnswer endpoint_key_of(const Deps& d, std::string account, bool rotate) {
  if (d.endpoint_key) return d.endpoint_key(std::move(account), rotate);
  SecretCommandContext context;
  context.runtime = d.runtime;
  context.secrets = secrets_of(d);
  return pw::endpoint_signing_key(std::move(context), std::move(account), rotate);
}

// The key's answer in a form a future can hold.
asio::awaitable<std::optional<pw::SignalResult<pw::SigningKey>>> held(KeyAnswer key) {
  co_return co_await std::move(key);
}

pw::LinkEnvironment environment_of(const Deps& d) {
  pw::LinkEnvironment environment;
  environment.layer = &layer_of(d);
  environment.peers = peers_of(d);
  // The links' own tasks (event pump, candidate batch, closing) run there too.
  environment.runtime = d.runtime;
  // Called on a blocking-pool thread, where the secret work runs too: waiting
  // there for another pool thread could exhaust the pool under many begins.
  environment.endpoint_key = [d](std::string_view, std::string_view account) -> pw::SignalResult<pw::SigningKey> {
    if (!d.endpoint_key) {
      auto seed = load_or_create_key32(secrets_of(d), std::string(account), std::string(kDirectEndpointSecret), false);
      if (!seed) return core::unexpected(std::move(seed).error());
      return pw::SigningKey::from_seed(seed->bytes());
    }
    if (d.runtime == nullptr) return core::unexpected(std::string(kNoRuntimeText));
    auto key = asio::co_spawn(d.runtime->executor(), held(endpoint_key_of(d, std::string(account), false)),
                              asio::use_future)
                   .get();
    if (!key) return core::unexpected(std::string(kSecretTaskFailed));
    return std::move(*key);
  };
  if (d.lan_route || d.lan_description || d.lan_candidates) {
    environment.lan_route = d.lan_route;
    environment.lan_description = d.lan_description;
    environment.lan_candidates = d.lan_candidates;
  } else {
    auto lan = pw::process_lan_rewrites();
    environment.lan_route = std::move(lan.route);
    environment.lan_description = std::move(lan.description);
    environment.lan_candidates = std::move(lan.candidates);
  }
  if (d.port_mapping) {
    environment.port_mapping = d.port_mapping;
  } else {
    environment.port_mapping = pw::process_link_port_mapping([slot = d.app]() -> std::optional<std::filesystem::path> {
      auto app = app_of(slot);
      return app ? port_leases_path(*app) : std::nullopt;
    });
  }
  return environment;
}

// Runs a link operation on the blocking pool: it waits on the kit and on locks.
void run_link_job(const Deps& d, const Inv& inv, std::function<CommandAnswer(const pw::LinkEnvironment&)> job) {
  answer_from_pool(inv, d.runtime, [d, job = std::move(job)] {
    const auto environment = environment_of(d);
    if (environment.peers == nullptr) return CommandAnswer::error(std::string(pw::kDirectUnavailable));
    return job(environment);
  });
}

template <typename T>
CommandAnswer answer_of(pw::SignalResult<T> result) {
  return binder_detail::to_answer_of(std::move(result));
}

void begin_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string peer_account,
               std::string peer_device, std::string session_id, nlohmann::json kind, nlohmann::json ice_servers,
               std::optional<nlohmann::json> offer, std::optional<nlohmann::json> mirror, nlohmann::json events) {
  if (auto repeated = repeated_member_text(inv.request, kBegin, "mirror")) {
    return inv.reply.send(CommandAnswer::error(*repeated));
  }
  auto read = read_begin_arguments(kind, ice_servers, offer, mirror);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  pw::BeginRequest request;
  request.window = calling_window_label(inv);
  request.account_id = std::move(account_id);
  request.peer_account = std::move(peer_account);
  request.peer_device = std::move(peer_device);
  request.session_id = std::move(session_id);
  request.kind = read->kind;
  request.ice_servers = std::move(read->ice_servers);
  request.offer = std::move(read->offer);
  request.mirror = std::move(read->mirror);
  auto channel = inv.request.site ? inv.request.site->channel(events) : nullptr;
  request.events = [channel](const std::string& event) { return channel && channel->send(event); };
  // Without a page nothing is behind, so the link never pauses.
  if (channel) request.when_room = [channel](std::function<void()> ready) { channel->when_room(std::move(ready)); };
  run_link_job(d, inv, [request = std::move(request)](const pw::LinkEnvironment& environment) {
    auto begun = pw::begin_direct_link(environment, request);
    if (!begun) return CommandAnswer::error(std::move(begun).error());
    nlohmann::ordered_json answer;
    answer["id"] = begun->id;
    answer["description"] = core::json_encode(begun->description);
    return CommandAnswer::ordered(answer);
  });
}

void apply_cmd(const Deps& d, const Inv& inv, std::string id, nlohmann::json answer) {
  auto read = read_answer_argument(answer);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  run_link_job(d, inv, [window = calling_window_label(inv), id = std::move(id),
                        description = std::move(read).value()](const pw::LinkEnvironment& environment) {
    return answer_of(pw::apply_direct_answer(environment, window, id, description));
  });
}

void candidates_cmd(const Deps& d, const Inv& inv, std::string id, nlohmann::json batch) {
  auto read = read_batch_argument(batch);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  run_link_job(d, inv, [window = calling_window_label(inv), id = std::move(id),
                        batch = std::move(read).value()](const pw::LinkEnvironment& environment) {
    return answer_of(pw::apply_direct_candidates(environment, window, id, batch));
  });
}

asio::awaitable<core::Expected<std::string, std::string>> endpoint_task(Deps d, std::string window,
                                                                        std::string account_id, bool rotate) {
  if (window != kMainWindow) co_return pw::direct_unavailable();
  if (auto scope = parse_account_scope("central", account_id); !scope) {
    co_return core::unexpected(std::move(scope).error());
  }
  if (rotate) {
    // Peers verify this device's signals with the old key: nothing may outlive it.
    layer_of(d).reset_account_links(account_id);
    if (d.close_all_call_media) {
      d.close_all_call_media();
    } else {
      close_all_call_media();
    }
  }
  auto pending_key = endpoint_key_of(d, std::move(account_id), rotate);
  auto key = co_await std::move(pending_key);
  if (!key) co_return core::unexpected(std::move(key).error());
  co_return core::to_lower_hex(key->public_key());
}

void endpoint_cmd(const Deps& d, const Inv& inv, std::string account_id, std::optional<bool> rotate) {
  answer_task<std::string>(inv, d.runtime,
                           endpoint_task(d, calling_window_label(inv), std::move(account_id), rotate.value_or(false)),
                           kSecretTaskFailed);
}

void send_cmd(const Deps& d, const Inv& inv, std::string id, nlohmann::json list) {
  // The binder has checked that every element is a number from 0 to 255.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(list.size());
  for (const auto& value : list) bytes.push_back(value.get<std::uint8_t>());
  run_link_job(d, inv, [window = calling_window_label(inv), id = std::move(id),
                        bytes = std::move(bytes)](const pw::LinkEnvironment& environment) {
    return answer_of(pw::send_direct_payload(environment, window, id, bytes));
  });
}

void sign_cmd(const Deps& d, const Inv& inv, std::string id, nlohmann::json proof) {
  if (auto checked = check_proof_argument(proof); !checked) {
    return inv.reply.send(CommandAnswer::error(std::move(checked).error()));
  }
  pw::LinkEnvironment environment;
  environment.layer = &layer_of(d);
  inv.reply.send(answer_of(pw::sign_direct_proof(environment, calling_window_label(inv), id, proof)));
}

void close_cmd(const Deps& d, const Inv& inv, std::string id) {
  pw::LinkEnvironment environment;
  environment.layer = &layer_of(d);
  inv.reply.send(answer_of(pw::close_direct_link(environment, calling_window_label(inv), id)));
}

} // namespace

core::Expected<void, std::string> register_peerweave_direct_link_commands(CommandBodies& bodies,
                                                                          const PeerweaveDirectLinkCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&begin_cmd>(kBegin, {"accountId", "peerAccount", "peerDevice", "sessionId", "kind", "iceServers", "offer",
                                "mirror", "events"})
      .row<&apply_cmd>(kApply, {"id", "answer"})
      .row<&candidates_cmd>(kCandidates, {"id", "batch"})
      .row<&endpoint_cmd>(kEndpoint, {"accountId", "rotate"})
      .row<&send_cmd>(kSend, {"id", "bytes"})
      .row<&sign_cmd>(kSign, {"id", "proof"})
      .row<&close_cmd>(kClose, {"id"});
  return bind.result();
}

} // namespace vorn
