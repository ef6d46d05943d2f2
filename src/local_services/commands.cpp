#include "local_services/commands.h"

#include "bridge/command_binder.h"

namespace vorn {

namespace {

using Deps = LocalServicesCommandDeps;
using Inv = CommandInvocation;

inline constexpr std::string_view kRadioTitleEvent = "radio-icy-title";

IcyTitleSink radio_title_sink(const Deps& d) {
  if (d.icy_sink) return d.icy_sink;
  return [slot = d.app](const std::optional<std::string>& title) {
    const auto app = app_of(slot);
    if (!app) return;
    (void)app->emit(kRadioTitleEvent, title ? nlohmann::json(*title) : nlohmann::json(nullptr));
  };
}

core::Expected<std::nullptr_t, std::string> start_radio_icy_watch_body(const Deps& d, const Inv&, std::string url) {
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

} // namespace

core::Expected<void, std::string> register_local_services_commands(CommandBodies& bodies,
                                                                   const LocalServicesCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&start_radio_icy_watch_body>("start_radio_icy_watch", {"url"});
  bind.row<&stop_radio_icy_watch_body>("stop_radio_icy_watch");
  return bind.result();
}

} // namespace vorn
