#include "peerweave/update_guard/commands.h"

#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/command_binder.h"
#include "peerweave/update_guard/beacon_http.h"
#include "peerweave/update_guard/guard.h"
#include "peerweave/update_guard/service_beacon.h"

namespace vorn {

namespace {

using Deps = UpdateGuardCommandDeps;
using Inv = CommandInvocation;
namespace asio = boost::asio;
using peerweave::GuardResult;

constexpr auto kMainWindowLookupWait = std::chrono::milliseconds(2000);

// One guard operation as one task on the blocking pool; an abnormal end of the
// task answers the guard refusal.
void answer_guard_job(const Deps& d, const Inv& inv, std::function<GuardResult<void>()> job) {
  if (d.runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  auto task = [](core::Runtime& runtime,
                 std::function<GuardResult<void>()> job) -> asio::awaitable<core::Expected<std::nullptr_t, std::string>> {
    auto wrapped = [job = std::move(job)]() -> core::Expected<std::nullptr_t, std::string> {
      auto result = job();
      if (!result) return core::unexpected(std::move(result).error());
      return nullptr;
    };
    auto pending = core::run_blocking_or_fail(runtime, std::move(wrapped), peerweave::authorization_unavailable());
    co_return co_await std::move(pending);
  };
  answer_task<std::nullptr_t>(inv, d.runtime, task(*d.runtime, std::move(job)), peerweave::kGuardRefusal);
}

void update_policy_cmd(const Deps& d, const Inv& inv, std::optional<std::string> mode,
                       std::optional<nlohmann::json> beacon_state, std::optional<bool> paused) {
  const auto refuse = [&] { inv.reply.send(CommandAnswer::error(peerweave::authorization_unavailable())); };
  if (calling_window_label(inv) != "main") return refuse();
  if (!paused) {
    if (!mode) return refuse();
    return answer_guard_job(d, inv, [mode = std::move(*mode), beacon_state = std::move(beacon_state)] {
      return peerweave::process_update_guard().update_policy_from_beacons(mode, beacon_state);
    });
  }
  if (mode || beacon_state) return refuse();
  answer_guard_job(d, inv, [paused = *paused] { return peerweave::process_update_guard().set_local_network_pause(paused); });
}

void update_authorize_cmd(const Deps& d, const Inv& inv, nlohmann::json authorization) {
  if (calling_window_label(inv) != "main") {
    return inv.reply.send(CommandAnswer::error(peerweave::authorization_unavailable()));
  }
  answer_guard_job(d, inv, [authorization = std::move(authorization)] {
    return peerweave::process_update_guard().verify_release_document(authorization);
  });
}

void beacon_fetch_cmd(const Deps& d, const Inv& inv, std::string url, std::string method,
                      std::optional<nlohmann::json> beacon_state) {
  answer_from_pool(inv, d.runtime, [label = calling_window_label(inv), url = std::move(url), method = std::move(method),
                                    beacon_state = std::move(beacon_state)]() -> CommandAnswer {
    auto result = peerweave::fetch_beacon(label, url, method, beacon_state, peerweave::beacon_request_permits());
    if (!result) return CommandAnswer::error(std::move(result).error());
    return CommandAnswer::ordered(peerweave::beacon_fetch_result_json(result.value()));
  });
}

void service_read_cmd(const Deps& d, const Inv& inv) {
  answer_from_pool(inv, d.runtime, [label = calling_window_label(inv), app_slot = d.app]() -> CommandAnswer {
    if (!peerweave::service_reader_allowed(label)) {
      return CommandAnswer::error(std::string(peerweave::kServiceReaderUnavailable));
    }
    bool main_exists = false;
    if (auto app = app_of(app_slot)) {
      auto found = app->run_on_main_thread_wait([app = *app] { return app.window("main").has_value(); },
                                                kMainWindowLookupWait);
      main_exists = found && found.value();
    }
    auto policy = peerweave::process_service_beacon().read(label, main_exists);
    if (!policy) return CommandAnswer::error(std::move(policy).error());
    return CommandAnswer::ordered(std::move(policy).value());
  });
}

core::Expected<std::nullptr_t, std::string> service_publish_cmd(const Deps& d, const Inv& inv, std::string mode,
                                                                std::optional<nlohmann::json> beacon, bool ready) {
  auto app = app_of(d.app);
  auto published = peerweave::process_service_beacon().publish(calling_window_label(inv), mode, std::move(beacon), ready,
                                                               [app] {
                                                                 if (app) (void)app->emit(peerweave::kServiceChangedEvent, nullptr);
                                                               });
  if (!published) return core::unexpected(std::move(published).error());
  return nullptr;
}

} // namespace

core::Expected<void, std::string> register_update_guard_commands(CommandBodies& bodies,
                                                                 const UpdateGuardCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&update_policy_cmd>("peerweave_update_policy", {"mode", "beaconState", "localNetworkPaused"})
      .row<&update_authorize_cmd>("peerweave_update_authorize", {"authorization"})
      .row<&beacon_fetch_cmd>("peerweave_beacon_fetch", {"url", "method", "beaconState"})
      .row<&service_read_cmd>("peerweave_beacon_service_read")
      .row<&service_publish_cmd>("peerweave_beacon_service_publish", {"mode", "beacon", "ready"});
  return bind.result();
}

} // namespace vorn
