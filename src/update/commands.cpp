#include "update/commands.h"

#include <cstdlib>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <vorn/core/minisign.h>
#include <vorn/core/race.h>
#include <vorn/core/text.h>
#include <vorn/updater/download.h>
#include <vorn/updater/install.h>
#include <vorn/updater/signature.h>

#include "app_context/app_config.h"
#include "bridge/command_binder.h"
#include "peerweave/update_guard/guard.h"
#include "update/state.h"

namespace vorn {

namespace {

using Deps = UpdateCommandDeps;
using Inv = CommandInvocation;
namespace asio = boost::asio;
using TextResult = core::Expected<std::string, std::string>;

constexpr std::string_view kMainOnly = "rejected: update unavailable";
constexpr std::string_view kNoPublicKey = "rejected: no updater public key";

// The compiled-in configuration, built once: entries are looked up by pointer.
[[nodiscard]] const nlohmann::json* updater_entry() {
  static const AppConfig config = application_config();
  const auto it = config.plugins.find("updater");
  return it == config.plugins.end() ? nullptr : &it->second;
}

// The entry these deps read: the test's, or the compiled-in one.
[[nodiscard]] nlohmann::json entry_of(const UpdateCommandDeps& deps) {
  if (deps.updater_entry) return deps.updater_entry();
  const auto* entry = updater_entry();
  return entry != nullptr ? *entry : nlohmann::json();
}

[[nodiscard]] peerweave::AnnouncedUpdate announced(const updater::Update& update) {
  return {update.version, update.download_url, update.signature, update.raw_json};
}


[[nodiscard]] core::Expected<updater::Update, std::string> run_release_check(const Deps& deps, std::stop_token stop) {
  const auto entry = entry_of(deps);
  auto state = updater_state_from_entry(&entry);
  if (!state) return core::unexpected("update check failed: " + state.error());
  auto version = core::parse_semantic_version(application_config().version);
  if (!version) return core::unexpected(version.error());
  updater::CheckForUpdateDeps check;
  std::optional<std::filesystem::path> appimage;
  if (const char* path = std::getenv("APPIMAGE"); path != nullptr && path[0] != '\0') appimage = path;
  check.make_builder = [state = state.value(), version = version.value(), appimage, hook = deps.adjust_request] {
    auto builder = updater::UpdaterBuilder::from_state(state, version, appimage);
    if (hook) builder.client_hook(hook);
    return builder;
  };
  check.authorize = []() -> core::Expected<std::optional<core::Url>, std::string> {
    auto source = peerweave::process_update_guard().authorize_update_download();
    if (!source) return core::unexpected(std::move(source).error());
    if (source.value().kind == peerweave::UpdateSource::Kind::mirror) return source.value().mirror;
    return std::optional<core::Url>{};
  };
  check.sleep = [stop, back_off = deps.back_off](std::chrono::milliseconds pause) {
    if (back_off) {
      back_off(pause, stop);
    } else {
      updater::sleep_unless_stopped(pause, stop);
    }
  };
  check.stop = std::move(stop);
  return updater::check_for_update(check);
}

asio::awaitable<core::Expected<updater::Update, std::string>> guarded_check(core::Runtime& runtime, Deps deps,
                                                                             std::uint64_t revision) {
  // Every awaited operation is built in a named local first: GCC 12 destroys
  // temporaries of a co_await expression twice (a lambda's captured copies
  // among them), which freed the same strings twice here.
  auto request = [](core::Runtime& rt, Deps d) -> asio::awaitable<peerweave::GuardResult<updater::Update>> {
    // The blocking job cannot be interrupted from outside; when the guard
    // abandons this request (the policy moved), the frame unwinds and tells
    // the check to stop: its request is cut and its back-off ends.
    struct StopOnExit {
      std::stop_source source;
      ~StopOnExit() { source.request_stop(); }
    } stop_on_exit;
    auto job = [d, stop = stop_on_exit.source.get_token()] { return run_release_check(d, stop); };
    auto checking = core::run_blocking_or_fail(rt, std::move(job), std::string(kInterruptedText));
    auto found = co_await std::move(checking);
    co_return found;
  };
  auto requesting = request(runtime, std::move(deps));
  auto guarded = peerweave::process_update_guard().update_policy_task<updater::Update>(revision, std::move(requesting));
  auto found = co_await std::move(guarded);
  co_return found;
}

asio::awaitable<core::Expected<nlohmann::ordered_json, std::string>> update_check_task(core::Runtime& runtime, Deps deps) {
  auto& guard = peerweave::process_update_guard();
  auto checking = guarded_check(runtime, deps, guard.revision());
  auto found = co_await std::move(checking);
  if (!found) {
    if (found.error() == updater::kNoUpdateText) co_return nlohmann::ordered_json(nullptr);
    co_return core::unexpected(std::move(found).error());
  }
  const auto entry = entry_of(deps);
  const auto key = updater::updater_config_pubkey(&entry);
  if (!key) co_return core::unexpected(std::string(kNoPublicKey));
  const auto update = std::move(found).value();
  auto authorize = [&update, &key] {
    return peerweave::process_update_guard().check_package_authorization(announced(update), *key);
  };
  auto authorizing = core::run_blocking_or_fail(runtime, std::move(authorize), peerweave::authorization_unavailable());
  auto authorized = co_await std::move(authorizing);
  if (!authorized) co_return core::unexpected(std::move(authorized).error());
  nlohmann::ordered_json answer;
  answer["version"] = update.version;
  answer["body"] = update.body ? nlohmann::ordered_json(*update.body) : nlohmann::ordered_json(nullptr);
  co_return answer;
}

asio::awaitable<TextResult> update_download_task(core::Runtime& runtime, Deps deps, PendingPackage* pending,
                                                 std::shared_ptr<EventChannel> channel) {
  const std::uint64_t generation = pending->download_generation.fetch_add(1) + 1;
  {
    std::optional<DownloadedPackage> dropped;
    std::lock_guard lock(pending->mutex);
    dropped = std::exchange(pending->slot, std::nullopt);
  }
  auto& guard = peerweave::process_update_guard();
  const std::uint64_t revision = guard.revision();
  auto checking = guarded_check(runtime, deps, revision);
  auto found = co_await std::move(checking);
  if (!found) co_return core::unexpected(std::move(found).error());
  auto update = std::make_shared<updater::Update>(std::move(found).value());
  const auto entry = entry_of(deps);
  const auto key = updater::updater_config_pubkey(&entry);
  if (!key) co_return core::unexpected(std::string(kNoPublicKey));
  auto authorize = [update, key] {
    return peerweave::process_update_guard().check_package_authorization(announced(*update), *key);
  };
  auto authorizing = core::run_blocking_or_fail(runtime, std::move(authorize), peerweave::authorization_unavailable());
  auto authorized = co_await std::move(authorizing);
  if (!authorized) co_return core::unexpected(std::move(authorized).error());

  auto watch = guard.subscribe_revisions();
  if (guard.revision() != revision) co_return core::unexpected(peerweave::update_guard_refusal(peerweave::kChangedBeforeReason));
  const auto paused = guard.with_state([](peerweave::UpdateGuardState& s) { return s.local_network_paused; });
  if (!paused || *paused) co_return core::unexpected(peerweave::update_guard_refusal(peerweave::kLocalPauseReason));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto download = [update, stop, channel, pending, generation, hook = deps.adjust_request]() -> TextResult {
    updater::DownloadJob job;
    job.package = update.get();
    job.generation = &pending->download_generation;
    job.started_generation = generation;
    job.stop = stop.get();
    job.hold_flag = [] { return peerweave::update_guard_hold_flag(); };
    job.on_event = [channel](const nlohmann::ordered_json& event) {
      if (channel) (void)channel->send(event.dump());
    };
    job.sleep = [stop](std::chrono::milliseconds pause) {
      const auto until = std::chrono::steady_clock::now() + pause;
      while (!stop->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    if (hook) job.adjust_request = hook;
    return updater::download_update_resumable(job);
  };
  auto changed = watch.changed();
  auto fetched = core::run_blocking_or_fail(runtime, std::move(download), std::string(kInterruptedText));
  auto racing = core::race(std::move(changed), std::move(fetched));
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 0) {
    stop->store(true);
    co_return core::unexpected(peerweave::update_guard_refusal(peerweave::kChangedDuringReason));
  }
  auto bytes = std::get<1>(std::move(outcome));
  if (!bytes) co_return core::unexpected(std::move(bytes).error());
  auto package = std::make_shared<std::string>(std::move(bytes).value());

  const bool binding = updater::updater_config_require_signed_version(&entry);
  auto verify = [update, package, key, binding]() -> core::Expected<void, std::string> {
    auto signature = verify_download_signature(*package, update->signature, *key, update->version, binding);
    if (!signature) return core::unexpected("rejected: signature check failed: " + signature.error());
    return peerweave::process_update_guard().verify_downloaded_package(announced(*update), *package, *key);
  };
  auto verifying = core::run_blocking_or_fail(runtime, std::move(verify), peerweave::authorization_unavailable());
  auto checked = co_await std::move(verifying);
  if (!checked) co_return core::unexpected(std::move(checked).error());
  if (guard.revision() != revision) co_return core::unexpected(std::string("rejected: update policy changed"));

  std::string answer = update->version;
  {
    // Test and store under one lock: a newer download cannot start in between.
    std::lock_guard lock(pending->mutex);
    if (pending->download_generation.load() == generation) {
      pending->slot = DownloadedPackage{std::move(*update), std::move(*package)};
    }
  }
  co_return answer;
}

[[nodiscard]] core::Expected<std::nullptr_t, std::string> install_downloaded(PendingPackage* pending,
                                                                            const nlohmann::json& entry) {
  std::optional<DownloadedPackage> taken;
  {
    std::lock_guard lock(pending->mutex);
    taken = std::exchange(pending->slot, std::nullopt);
  }
  if (!taken) return core::unexpected(std::string("no downloaded update"));
  const auto key = updater::updater_config_pubkey(&entry);
  if (!key) return core::unexpected(std::string(kNoPublicKey));
  auto authorized = peerweave::process_update_guard().verify_downloaded_package(announced(taken->update_record),
                                                                                taken->package_bytes, *key);
  if (!authorized) return core::unexpected(std::move(authorized).error());
  if (auto verified = updater::verify_update_signature(taken->update_record, taken->package_bytes); !verified) {
    return core::unexpected("install failed: " + verified.error().display());
  }
  if (auto installed = updater::install_update(taken->update_record, taken->package_bytes); !installed) {
    return core::unexpected("install failed: " + installed.error().display());
  }
  return nullptr;
}

[[nodiscard]] PendingPackage* pending_of(const Deps& d) {
  auto app = app_of(d.app);
  return app ? app->try_state<PendingPackage>() : nullptr;
}

void update_check_cmd(const Deps& d, const Inv& inv) {
  if (calling_window_label(inv) != "main") return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  if (d.runtime == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoRuntimeText)));
  auto task = [](core::Runtime& rt, Deps deps, Reply reply) -> asio::awaitable<void> {
    auto checking = update_check_task(rt, std::move(deps));
    auto result = co_await std::move(checking);
    reply.send(result ? CommandAnswer::ordered(result.value()) : CommandAnswer::error(result.error()));
  };
  asio::co_spawn(asio::make_strand(d.runtime->executor()), task(*d.runtime, d, inv.reply), asio::detached);
}

void update_download_cmd(const Deps& d, const Inv& inv, nlohmann::json on_event) {
  // Only the main window drives updates, whatever the capability table allows.
  if (calling_window_label(inv) != "main") return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  PendingPackage* pending = pending_of(d);
  if (pending == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
  auto channel = inv.request.site ? inv.request.site->channel(on_event) : nullptr;
  answer_task<std::string>(inv, d.runtime, update_download_task(*d.runtime, d, pending, std::move(channel)),
                           kInterruptedText);
}

void update_install_cmd(const Deps& d, const Inv& inv) {
  if (calling_window_label(inv) != "main") return inv.reply.send(CommandAnswer::error(std::string(kMainOnly)));
  PendingPackage* pending = pending_of(d);
  if (pending == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoAppText)));
  answer_from_pool(inv, d.runtime, [pending, entry = entry_of(d)]() -> CommandAnswer {
    auto result = install_downloaded(pending, entry);
    if (!result) return CommandAnswer::error(std::move(result).error());
    return CommandAnswer::value(nullptr);
  });
}

core::Expected<std::nullptr_t, std::string> relaunch_cmd(const Deps&, const Inv&) {
  return core::unexpected(std::string("relaunch_after_update is only for macOS"));
}

} // namespace

core::Expected<updater::UpdaterState, std::string> application_updater_state() {
  return updater_state_from_entry(updater_entry());
}

core::Expected<updater::UpdaterState, std::string> updater_state_from_entry(const nlohmann::json* entry) {
  if (entry == nullptr || entry->is_null()) {
    return core::unexpected(std::string("the plugin settings entry updater is missing"));
  }
  auto config = updater::read_config(*entry);
  if (!config) return core::unexpected("updater: " + config.error());
  updater::UpdaterState state;
  state.config = std::move(config).value();
  return state;
}

core::Expected<void, std::string> verify_download_signature(std::string_view bytes, std::string_view signature,
                                                            std::string_view public_key, std::string_view announced,
                                                            bool binding) {
  auto comment = core::verify_minisign_text(bytes, public_key, signature);
  if (!comment) return core::unexpected(std::move(comment).error());
  std::optional<std::string_view> signed_version;
  for (const auto field : core::split_on(comment.value(), '\t')) {
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
  }
  if (!signed_version) {
    if (binding) return core::unexpected(std::string("the package signature names no version"));
    return {};
  }
  auto strip = [](std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
  };
  if (strip(*signed_version) == strip(announced)) return {};
  return core::unexpected("signed for " + std::string(*signed_version) + ", announced as " + std::string(announced));
}

core::Expected<void, std::string> register_update_commands(CommandBodies& bodies, const UpdateCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&update_check_cmd>("peerweave_update_check")
      .row<&update_download_cmd>("update_download", {"onEvent"})
      .row<&update_install_cmd>("update_install_downloaded")
      .row<&relaunch_cmd>("relaunch_after_update");
  return bind.result();
}

} // namespace vorn
