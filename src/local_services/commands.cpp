/*
 * Connects the frontend's command names to small bodies that call the loopback services and pass
 * their error texts on. The register function binds each body to its name and argument names.
 * Where a dependency was left empty, the Stream Deck and OBS bodies and the radio title sink turn
 * to the running application instead. The OBS bodies reply through the invocation from the
 * blocking pool, while the others return their answer directly.
 */
#include "local_services/commands.h"

#include "bridge/command_binder.h"
#include "local_services/seams.h"
#include "local_services/state.h"

namespace vorn {

namespace {

using Deps = LocalServicesCommandDeps;
using Inv = CommandInvocation;

inline constexpr std::string_view kRadioTitleEvent = "radio-icy-title";

// A sink given in the dependencies wins. The default one looks the application up for each title,
// so a title that comes while there is no application is dropped; a missing title is sent as JSON
// null.
IcyTitleSink radio_title_sink(const Deps& d) {
  if (d.icy_sink) return d.icy_sink;
  return [slot = d.app](const std::optional<std::string>& title) {
    const auto app = app_of(slot);
    if (!app) return;
    (void)app->emit(kRadioTitleEvent, title ? nlohmann::json(*title) : nlohmann::json(nullptr));
  };
}

core::Expected<std::nullptr_t, std::string> start_radio_icy_watch_body(const Deps& d, const Inv&, std::string url) {
  // The runtime is dereferenced in the call below, so its absence has to be answered first.
  if (d.runtime == nullptr) return core::unexpected(std::string(kNoRuntimeText));
  auto started = d.icy_watch->start(*d.runtime, url, radio_title_sink(d), d.icy_options);
  if (!started) return core::unexpected(std::move(started).error());
  return nullptr;
}

core::Expected<std::nullptr_t, std::string> stop_radio_icy_watch_body(const Deps& d, const Inv&) {
  auto stopped = d.icy_watch->stop();
  if (!stopped) return core::unexpected(std::move(stopped).error());
  return nullptr;
}

// What one Stream Deck command works on. Holding the record by shared pointer keeps it alive until
// the command has returned.
struct StreamDeckContext {
  StreamDeckEnv env;
  std::shared_ptr<StreamDeckShared> shared;
};

// Takes each half from the dependencies when given and from the application otherwise. With both
// given no application is needed; with only one of them, a missing application is still an error.
core::Expected<StreamDeckContext, std::string> streamdeck_context(const Deps& d) {
  StreamDeckContext context{d.streamdeck_env.value_or(StreamDeckEnv{}), d.streamdeck};
  if (context.shared && d.streamdeck_env) return context;
  const auto app = app_of(d.app);
  if (!app) return core::unexpected(std::string(kNoAppText));
  if (!d.streamdeck_env) context.env = streamdeck_env_for(*app);
  if (!context.shared) {
    // The bridge state is looked up without demanding it: an application that does not manage one
    // gives the same error text as no application.
    auto* state = app->try_state<StreamDeckBridgeState>();
    if (state == nullptr) return core::unexpected(std::string(kNoAppText));
    context.shared = state->shared;
  }
  return context;
}

using StatusAnswer = core::Expected<nlohmann::ordered_json, std::string>;

// Common end of the status commands: an error passes through, a status becomes ordered JSON.
StatusAnswer status_answer(core::Expected<StreamDeckStatus, std::string> status) {
  if (!status) return core::unexpected(std::move(status).error());
  return streamdeck_status_json(*status);
}

StatusAnswer streamdeck_get_status_body(const Deps& d, const Inv&) {
  auto c = streamdeck_context(d);
  if (!c) return core::unexpected(std::move(c).error());
  return status_answer(streamdeck_status(c->env, *c->shared));
}

StatusAnswer streamdeck_set_enabled_body(const Deps& d, const Inv&, bool enabled) {
  auto c = streamdeck_context(d);
  if (!c) return core::unexpected(std::move(c).error());
  return status_answer(streamdeck_set_enabled(c->env, c->shared, enabled));
}

StatusAnswer streamdeck_regenerate_token_body(const Deps& d, const Inv&) {
  auto c = streamdeck_context(d);
  if (!c) return core::unexpected(std::move(c).error());
  return status_answer(streamdeck_regenerate_token(c->env, c->shared));
}

core::Expected<std::nullptr_t, std::string> streamdeck_push_snapshot_body(const Deps& d, const Inv&,
                                                                          nlohmann::json snapshot) {
  auto c = streamdeck_context(d);
  if (!c) return core::unexpected(std::move(c).error());
  // The snapshot is moved on, not copied; the body has no further use for it.
  auto pushed = streamdeck_push_snapshot(*c->shared, std::move(snapshot));
  if (!pushed) return core::unexpected(std::move(pushed).error());
  return nullptr;
}

core::Expected<std::nullptr_t, std::string> streamdeck_complete_request_body(const Deps& d, const Inv&, std::string id,
                                                                             nlohmann::json result) {
  auto c = streamdeck_context(d);
  if (!c) return core::unexpected(std::move(c).error());
  auto completed = streamdeck_complete_request(*c->shared, id, std::move(result));
  if (!completed) return core::unexpected(std::move(completed).error());
  return nullptr;
}

// Both OBS commands may start the endpoint and write `obs-whip.json`: disk
// work, so they run on the blocking pool.
void answer_obs_info(const Deps& d, const Inv& inv, bool renew) {
  // A copy of the pointer, which the pool task captures in turn, so the ingest outlives this call.
  ObsIngestPtr ingest = d.obs;
  if (!ingest) {
    const auto app = app_of(d.app);
    if (app) ingest = obs_ingest_of(*app);
  }
  // Nothing has replied yet at this point, so the refusal is sent here. Past it, what the pool
  // task returns is the answer.
  if (!ingest) return inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
  answer_from_pool(inv, d.runtime, [ingest, renew] {
    auto info = renew ? renew_obs_token(ingest) : describe_obs_endpoint(ingest);
    if (!info) return CommandAnswer::error(std::move(info).error());
    return CommandAnswer::ordered(core::json_encode(*info));
  });
}

void obs_whip_info_body(const Deps& d, const Inv& inv) { answer_obs_info(d, inv, false); }
void obs_whip_new_token_body(const Deps& d, const Inv& inv) { answer_obs_info(d, inv, true); }

// The first accepted URL starts the proxy. The URL is checked before that, so a refused one starts
// nothing and comes back as its error text.
core::Expected<std::string, std::string> proxy_apple_hls_url_body(const Deps& d, const Inv&, std::string url) {
  return d.hls_proxy->proxy_url(url);
}

} // namespace

core::Expected<void, std::string> register_local_services_commands(CommandBodies& bodies,
                                                                   const LocalServicesCommandDeps& deps) {
  // The argument names stand in the order of the body's parameters after the invocation: `id`,
  // then `result` for streamdeck_complete_request_body. A change to one side needs the same change
  // on the other.
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&start_radio_icy_watch_body>("start_radio_icy_watch", {"url"});
  bind.row<&stop_radio_icy_watch_body>("stop_radio_icy_watch");
  bind.row<&streamdeck_get_status_body>("streamdeck_get_status");
  bind.row<&streamdeck_set_enabled_body>("streamdeck_set_enabled", {"enabled"});
  bind.row<&streamdeck_regenerate_token_body>("streamdeck_regenerate_token");
  bind.row<&streamdeck_push_snapshot_body>("streamdeck_push_snapshot", {"snapshot"});
  bind.row<&streamdeck_complete_request_body>("streamdeck_complete_request", {"id", "result"});
  bind.row<&proxy_apple_hls_url_body>("proxy_apple_hls_url", {"url"});
  bind.row<&obs_whip_info_body>("obs_whip_info");
  bind.row<&obs_whip_new_token_body>("obs_whip_new_token");
  return bind.result();
}

} // namespace vorn
