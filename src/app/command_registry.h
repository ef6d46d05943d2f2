#pragma once

// The composition root of the command bodies: every module registers its own
// rows (its `commands.cpp`) with the dependencies it needs, taken from the one
// set the process assembles here. Nothing is kept beyond the bodies' own
// copies, so tests build one table per case.
//
// Called on the main thread before the event loop runs. Asynchronous bodies
// run on the given runtime and answer their invoke when they finish.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "app/window_frame.h"
#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "general/download_folders.h"
#include "general/downloads.h"
#include "general/notifications.h"
#include "general/system_stats.h"
#include "media/linux_camera/v4l2_io.h"
#include "peerweave/account/keychain.h"
#include "peerweave/calls/call_media/call_peer.h"
#include "peerweave/holder/holder.h"
#include "peerweave/tor/tor_layer.h"
#include "records/app_data_dir.h"
#include "vorn/core/files.h"

namespace vorn {

struct CommandDeps {
  // The shell's application data directory, or the resolver's error text;
  // asked on every call, so a directory that appears later is found.
  std::function<core::DirResult()> app_data_dir;
  // Runs the asynchronous and blocking work of the bodies. Must outlive every invoke.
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
  // The process's Tor layer (its one runtime record); without one, a layer of
  // this table's own is made when a runtime is given.
  std::shared_ptr<peerweave::TorLayer> tor_layer;
  // The process's one onion holder slot, which the Tor layer above stops;
  // without one, a slot of this table's own is made.
  std::shared_ptr<peerweave::HolderSlot> holder_slot;
  // Makes the calls' peer connections and lanes; none refuses every call.
  std::shared_ptr<peerweave::CallMediaKit> call_media_kit;
  // The cameras' device access; null uses the system's V4L2.
  linux_camera::V4l2IoPtr camera_io;
};

// Registers every module's bodies. Fails with the first registration error (a
// name not declared, a body already registered, or a row whose keys or types
// disagree with its declaration); the bodies registered before it stay.
[[nodiscard]] core::Expected<void, std::string> register_command_bodies(CommandBodies& bodies,
                                                                        const CommandDeps& deps);

} // namespace vorn
