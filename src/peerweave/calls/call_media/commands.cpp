/*
 * Turns web-interface call media commands into calls on the call media functions. The registration
 * at the end ties each command name and its JSON keys to a handler. A handler takes the shared
 * dependencies and the invocation, reads its structured arguments, and builds a fresh environment
 * with `env_of`. Most handlers then hand a coroutine to `answer_task`; the audio settings go to
 * the pool, and mute and close return their result directly. A malformed structured argument is
 * answered at once, before an environment is built or a task started. The window label comes from
 * the invocation, not from the page's arguments.
 */
#include "peerweave/calls/call_media/commands.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/command_binder.h"
#include "bridge/command_binding.h"
#include "bridge/command_tasks.h"
#include "peerweave/calls/call_media/call_arguments.h"
#include "peerweave/calls/call_media/call_negotiation.h"
#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/call_media/call_shares.h"
#include "peerweave/direct/direct_layer.h"
#include "peerweave/direct/endpoint_key.h"

namespace vorn {
namespace {

namespace pw = peerweave;
namespace asio = boost::asio;
using Deps = PeerweaveCallMediaCommandDeps;
using Inv = CommandInvocation;
using KeyAnswer = asio::awaitable<pw::SignalResult<pw::SigningKey>>;

// Built on the first call and kept until the process ends, so the pointer that `env_of` stores
// stays valid for tasks that outlive the command.
core::Clock& process_clock() {
  static core::SteadyClock clock;
  return clock;
}

pw::CallMediaEnv env_of(const Deps& d) {
  pw::CallMediaEnv env;
  env.registry = d.registry ? d.registry : &pw::call_media_registry();
  env.layer = d.layer ? d.layer : &pw::direct_layer();
  env.clock = d.clock ? d.clock : &process_clock();
  env.runtime = d.runtime;
  env.kit = d.kit.get();
  env.tor = d.tor.get();
  env.private_transport = d.private_transport;
  // A supplied key source replaces the keychain path entirely; the default is built only when none
  // was given.
  if (d.endpoint_key) {
    env.endpoint_key = d.endpoint_key;
  } else {
    // The closure copies the whole dependency struct because the key is asked for later, inside a
    // coroutine, when the handler's reference `d` may be gone. The secrets are opened on each
    // request, not when the environment is made.
    env.endpoint_key = [d](std::string account) -> KeyAnswer {
      SecretCommandContext context;
      context.runtime = d.runtime;
      context.secrets = pw::account_secrets(d.app_data_dir, d.keychain);
      return pw::endpoint_signing_key(std::move(context), std::move(account), false);
    };
  }
  return env;
}

// Takes the environment and the request by value so that they live in the coroutine's frame:
// `begin_cmd` has returned by the time this resumes. A failure passes through with its text
// unchanged; only a success is turned into JSON.
asio::awaitable<core::Expected<nlohmann::ordered_json, std::string>> begin_task(pw::CallMediaEnv env,
                                                                                pw::CallBeginRequest request) {
  auto begin = pw::call_media_begin(env, std::move(request));
  auto begun = co_await std::move(begin);
  if (!begun) co_return core::unexpected(std::move(begun).error());
  co_return pw::call_begun_json(*begun);
}

void begin_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string peer_account,
               std::string peer_device, std::string call_id, bool direct_allowed, std::optional<bool> private_route,
               std::optional<bool> hybrid_route, nlohmann::json ice_servers, std::string media_key,
               std::optional<nlohmann::json> offer, std::optional<nlohmann::json> screen,
               std::optional<nlohmann::json> audio_settings, nlohmann::json events) {
  // The four structured arguments are read together before the request is filled, so a bad one
  // ends the command here with no session begun. The plain strings and flags are passed on as they
  // came.
  auto read = pw::read_call_begin_arguments(ice_servers, offer, screen, audio_settings);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  pw::CallBeginRequest request;
  request.window = calling_window_label(inv);
  request.account_id = std::move(account_id);
  request.peer_account = std::move(peer_account);
  request.peer_device = std::move(peer_device);
  request.call_id = std::move(call_id);
  request.direct_allowed = direct_allowed;
  request.private_route = private_route;
  request.hybrid_route = hybrid_route;
  request.ice_servers = std::move(read->ice_servers);
  request.media_key = std::move(media_key);
  request.offer = std::move(read->offer);
  request.screen = std::move(read->screen);
  request.audio_settings = std::move(read->audio_settings);
  // Without a site there is no channel, and the event callback then returns false for every event
  // instead of failing. The callback holds its own copy of the channel, so events can still be
  // sent after this handler has returned.
  auto channel = inv.request.site ? inv.request.site->channel(events) : nullptr;
  request.events = [channel](const std::string& event) { return channel && channel->send(event); };
  answer_task<nlohmann::ordered_json>(inv, d.runtime, begin_task(env_of(d), std::move(request)),
                                      pw::kCallMediaUnavailable);
}

// The revision may be absent here, unlike in renew and direct policy, and is passed on that way
// instead of being given a default. The page's key order is id first, while `call_media_apply`
// takes the account first, so the two strings swap places in the call.
void apply_cmd(const Deps& d, const Inv& inv, std::string id, std::string account_id,
               std::optional<std::uint32_t> revision, nlohmann::json answer) {
  auto read = pw::read_call_description(pw::kCallApply, "answer", answer);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  auto task = pw::call_media_apply(env_of(d), calling_window_label(inv), std::move(account_id), std::move(id),
                                   revision, std::move(read).value());
  answer_task<void>(inv, d.runtime, std::move(task), pw::kCallMediaUnavailable);
}

void candidates_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string id, nlohmann::json batch,
                    std::optional<std::string> route_class) {
  // The batch is checked as a whole: if it cannot be read, none of its candidates reach the
  // session.
  auto read = pw::read_call_batch(batch);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  auto task = pw::call_media_candidates(env_of(d), calling_window_label(inv), std::move(account_id), std::move(id),
                                        std::move(read).value(), std::move(route_class));
  answer_task<void>(inv, d.runtime, std::move(task), pw::kCallMediaUnavailable);
}

void renew_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string id, std::uint32_t revision,
               nlohmann::json ice_servers, std::optional<nlohmann::json> offer) {
  // The servers are read before the offer, so when both are malformed the page hears only about
  // the servers. The command name passed along lets the shared readers serve several commands.
  auto servers = pw::read_call_ice_servers(pw::kCallRenew, ice_servers);
  if (!servers) return inv.reply.send(CommandAnswer::error(std::move(servers).error()));
  auto read_offer = pw::read_optional_call_description(pw::kCallRenew, "offer", offer);
  if (!read_offer) return inv.reply.send(CommandAnswer::error(std::move(read_offer).error()));
  auto task = pw::call_media_renew(env_of(d), calling_window_label(inv), std::move(account_id), std::move(id),
                                   revision, std::move(servers).value(), std::move(read_offer).value());
  answer_task<pw::Description>(inv, d.runtime, std::move(task), pw::kCallMediaUnavailable);
}

void audio_settings_cmd(const Deps& d, const Inv& inv, std::string id, std::string account_id,
                        nlohmann::json settings) {
  // Settings are read on the calling thread, so a malformed value is answered without using the
  // pool. The closure then owns everything it needs by value, since it runs after this handler's
  // references are gone.
  auto read = pw::read_call_audio_settings(settings);
  if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
  // The settings may restart the call's audio thread, which waits for the old one.
  answer_from_pool(inv, d.runtime,
                   [env = env_of(d), window = calling_window_label(inv), id = std::move(id),
                    account_id = std::move(account_id), settings = std::move(read).value()] {
                     return binder_detail::to_answer_of(
                         pw::call_media_audio_settings(env, window, account_id, id, settings));
                   });
}

void direct_policy_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string id, bool allowed,
                       std::uint32_t revision, std::optional<nlohmann::json> ice_servers) {
  std::optional<std::vector<pw::IceService>> servers;
  // A missing key and a JSON null mean the same: no new servers, and the connection keeps its
  // present configuration. An empty list is different: it is read and passed on as a value, so a
  // configuration is built from it when the route is allowed.
  if (ice_servers && !ice_servers->is_null()) {
    auto read = pw::read_call_ice_servers(pw::kCallDirectPolicy, *ice_servers);
    if (!read) return inv.reply.send(CommandAnswer::error(std::move(read).error()));
    servers = std::move(read).value();
  }
  auto task = pw::call_media_direct_policy(env_of(d), calling_window_label(inv), std::move(account_id),
                                           std::move(id), allowed, revision, std::move(servers));
  answer_task<void>(inv, d.runtime, std::move(task), pw::kCallMediaUnavailable);
}

constexpr std::string_view kScreenSources = "peerweave_call_media_screen_sources";

void screen_sources_cmd(const Deps& d, const Inv& inv, std::string id, std::string account_id, nlohmann::json kind) {
  // The kind is bound here by hand, so the error text is also put together here, from the key
  // "kind" and the command's name. That name is a constant because the registration uses it too,
  // and the two must agree.
  auto read = core::json_bind<pw::VideoKind>(kind);
  if (!read) {
    return inv.reply.send(CommandAnswer::error(invalid_args_text("kind", kScreenSources, read.error().text())));
  }
  auto task = pw::call_media_screen_sources(env_of(d), calling_window_label(inv), std::move(account_id),
                                            std::move(id), *read);
  answer_task<std::vector<pw::CallShareSource>>(inv, d.runtime, std::move(task), pw::kCallMediaUnavailable);
}

// All arguments are plain values that need no reader, so this handler has no early error answer;
// any refusal comes from the task.
void screen_frame_cmd(const Deps& d, const Inv& inv, std::string id, std::string account_id, std::uint32_t width,
                      std::uint32_t height, bool refresh, bool rgba) {
  auto frame = pw::call_media_screen_frame(env_of(d), calling_window_label(inv), std::move(account_id), std::move(id),
                                           width, height, refresh, rgba);
  answer_task<RawBytes>(inv, d.runtime, std::move(frame), pw::kCallMediaUnavailable);
}

// Returns its result to the binder instead of sending a reply, so it must finish without waiting
// on a coroutine. The revision goes along with both flags, which are always set together.
core::Expected<void, std::string> set_muted_cmd(const Deps& d, const Inv& inv, std::string account_id,
                                                std::string id, bool muted, bool deafened, std::uint32_t revision) {
  return pw::call_media_set_muted_body(env_of(d), calling_window_label(inv), account_id, id, muted, deafened,
                                       revision);
}

// Synchronous like `set_muted_cmd`, so the call is closed by the time the command returns its
// answer. Here the body takes the id before the account, the reverse of
// `call_media_set_muted_body`; both are strings, so the compiler would not notice a swap.
core::Expected<void, std::string> close_cmd(const Deps& d, const Inv& inv, std::string account_id, std::string id) {
  return pw::call_media_close_body(env_of(d), calling_window_label(inv), id, account_id);
}

} // namespace

core::Expected<void, std::string> register_peerweave_call_media_commands(CommandBodies& bodies,
                                                                         const PeerweaveCallMediaCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // The keys of each row stand in the order of the handler's parameters after the dependencies and
  // the invocation. Keep both lists in step: apply lists "id" then "accountId", candidates the
  // reverse, and since both are strings, exchanging them would still compile but look up the wrong
  // call.
  bind.row<&begin_cmd>(pw::kCallBegin, {"accountId", "peerAccount", "peerDevice", "callId", "directAllowed",
                                        "privateRoute", "hybridRoute", "iceServers", "mediaKey", "offer", "screen",
                                        "audioSettings", "events"})
      .row<&apply_cmd>(pw::kCallApply, {"id", "accountId", "revision", "answer"})
      .row<&candidates_cmd>(pw::kCallCandidates, {"accountId", "id", "batch", "routeClass"})
      .row<&renew_cmd>(pw::kCallRenew, {"accountId", "id", "revision", "iceServers", "offer"})
      .row<&audio_settings_cmd>(pw::kCallAudioSettings, {"id", "accountId", "settings"})
      .row<&direct_policy_cmd>(pw::kCallDirectPolicy, {"accountId", "id", "allowed", "revision", "iceServers"})
      .row<&screen_sources_cmd>(kScreenSources, {"id", "accountId", "kind"})
      .row<&screen_frame_cmd>("peerweave_call_media_screen_frame",
                              {"id", "accountId", "width", "height", "refresh", "rgba"})
      .row<&set_muted_cmd>("peerweave_call_media_set_muted", {"accountId", "id", "muted", "deafened", "revision"})
      .row<&close_cmd>("peerweave_call_media_close", {"accountId", "id"});
  return bind.result();
}

} // namespace vorn
