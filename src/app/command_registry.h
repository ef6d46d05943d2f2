#pragma once

// Wires the command bodies that the feature modules already provide into the
// command table: window frame, start-up preferences, voice rejoin snapshot,
// previous-run crash record and exit intent, DevTools gate, window state,
// crash and diagnostics reports, allocation tracking, application lists, game
// detection, downloads and download folders, notifications, the desktop log
// bridge, system figures and report, webview management, GPU, webview and
// microphone diagnostics, and the Peerweave record store, account secrets and
// identity keys.
//
// Bodies that act on windows reach the application through the AppHandleSlot
// of the dependencies, which the process fills once the shell is built; until
// then they answer as they do without a main window.
//
// Bodies in the table are plain function pointers, so what they need from the
// running application is kept here as the one set of command dependencies of
// the process: set by register_command_bodies on the main thread before the
// event loop runs, read from any thread afterwards. A later call replaces it
// for the bodies registered by that call (tests build one table per case).
//
// Asynchronous Peerweave bodies run as coroutines on the given runtime and
// answer their invoke when they finish; nothing waits for them.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>
#include <vorn/shell/app.h>

#include "bridge/command_bodies.h"
#include "general/download_folders.h"
#include "general/downloads.h"
#include "general/notifications.h"
#include "records/app_data_dir.h"
#include "records/startup_files.h"
#include "peerweave/account/keychain.h"
#include "general/system_stats.h"
#include "app/window_frame.h"

namespace vorn {

// The application handle for the command bodies, set once the shell has built
// the application (its setup hook is the first moment it exists). Any thread.
class AppHandleSlot {
 public:
  void set(const shell::App& app) {
    std::lock_guard lock(mutex_);
    app_.emplace(app);
  }
  [[nodiscard]] std::optional<shell::App> get() const {
    std::lock_guard lock(mutex_);
    return app_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<shell::App> app_;  // guarded by mutex_
};

struct CommandDeps {
  // The shell's application data directory, or the resolver's error text;
  // asked on every call, so a directory that appears later is found.
  std::function<DirResult()> app_data_dir;
  // Runs the Peerweave store and secret tasks. Must outlive every invoke.
  core::Runtime* runtime = nullptr;
  // The run's window frame record (its launch frame is fixed once per run).
  // Must outlive every invoke.
  WindowFrameStore* frame_store = nullptr;
  // Where the account secrets are kept when the session has a keychain.
  KeychainPtr keychain;
  // Environment and system roots read by the general commands.
  EnvLookup env = process_env;
  SystemRoots roots;
  std::filesystem::path proc_root = "/proc";
  // The file-system scope's test for download folders; null allows nothing
  // beyond the default downloads folder and the user's earlier approvals.
  ScopeAllows download_scope;
  // The file-system scope's "allow this one file", for an overwritten download;
  // may be null.
  ScopeAllowFile download_allow_file;
  // The running application; empty (or never set) before the shell is built.
  std::shared_ptr<AppHandleSlot> app;
  // Makes the desktop notification client; null uses the session bus.
  std::function<NotifierPtr()> make_notifier;
};

// Registers every body listed in the module comment. Fails with the first
// registration error (a name not declared, or a body already registered); the
// bodies registered before it stay.
[[nodiscard]] core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies,
                                                                        const CommandDeps& deps);

} // namespace vorn
