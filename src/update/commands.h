#pragma once

// The guarded road to a new version, watched by the update guard at every step:
//   peerweave_update_check     (asynchronous) -> {version, body}, null, or a refusal
//   update_download            (asynchronous) -> the downloaded version, events on onEvent
//   update_install_downloaded  (asynchronous) -> null, or a refusal / "install failed: …"
//   relaunch_after_update      (asynchronous) -> always fails on this platform
// All four answer the main window only; the check, the download, the
// signature checks and the installation run on the runtime's blocking pool.
//
// Thread-safety: registered on the main thread; the bodies run on the async runtime.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>
#include <vorn/updater/check.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"

namespace vorn {

struct UpdateCommandDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
  // Client settings a test may adjust (trust anchors); none in the product.
  updater::ClientHook adjust_request;
  // The plugin settings entry "updater"; the compiled-in one when empty.
  std::function<nlohmann::json()> updater_entry;
  // Waits out the check's back-off between attempts, returning early once
  // `stop` is requested; updater::sleep_unless_stopped when empty.
  std::function<void(std::chrono::milliseconds, const std::stop_token&)> back_off;
};

// The updater's settings as the application configuration holds them.
[[nodiscard]] core::Expected<updater::UpdaterState, std::string> application_updater_state();
[[nodiscard]] core::Expected<updater::UpdaterState, std::string> updater_state_from_entry(const nlohmann::json* entry);

// The download-time signature check: the configured key, and a signed
// version equal to the announced one as text (leading "v"s aside).
[[nodiscard]] core::Expected<void, std::string> verify_download_signature(std::string_view bytes,
                                                                          std::string_view signature,
                                                                          std::string_view public_key,
                                                                          std::string_view announced, bool binding);

[[nodiscard]] core::Expected<void, std::string> register_update_commands(CommandBodies& bodies,
                                                                        const UpdateCommandDeps& deps);

} // namespace vorn
