#pragma once

// Wires the command bodies that the feature modules already provide into the
// command table: window frame, start-up preferences, voice rejoin snapshot,
// previous-run crash record and exit intent, application lists, game
// detection, download folders, system figures, and the Peerweave record
// store, account secrets and identity keys.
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
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "command_table/command_bodies.h"
#include "commands/download_folders.h"
#include "crash_report/app_data_dir.h"
#include "lib/startup_files.h"
#include "peerweave_secrets/keychain.h"
#include "system_monitor/system_stats.h"
#include "window_frame/window_frame.h"

namespace vorn {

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
};

// Registers every body listed in the module comment. Fails with the first
// registration error (a name not declared, or a body already registered); the
// bodies registered before it stay.
[[nodiscard]] core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies,
                                                                        const CommandDeps& deps);

} // namespace vorn
