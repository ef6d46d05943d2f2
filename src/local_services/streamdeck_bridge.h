#pragma once

// The Stream Deck bridge: a small HTTP service on 127.0.0.1 through which a
// Stream Deck plugin reads the application's state and triggers voice
// actions that the page carries out. The plugin proves itself with a bearer
// token kept in `streamdeck/token.json`; `streamdeck/config.json` holds the
// on/off setting.
//
// Any local process can connect, so the bridge compares tokens in constant
// time, refuses requests a browser sends (they carry an Origin), gives each
// request a fixed time to arrive, and holds connections in the places of a
// core::ConnectionGate: kStreamDeckHeadPlaces for heads, the oldest pushed
// out by a newcomer, and kStreamDeckMaxConnections for requests with the
// token past their head. A request without the token is answered from its
// head, in its head place. So however many local callers trickle heads
// without the token, a plugin's request, whose head comes whole at once, is
// read and served.
//
// Thread-safety: every function may be called from any thread. The bridge
// runs an accept thread, and serves connections on the record's fixed set
// of connection threads (kept across stops and starts); all of them share
// one StreamDeckShared record behind its mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/core/connection_gate.h>
#include <vorn/core/connection_workers.h>
#include <vorn/core/expected.h>
#include <vorn/core/sync.h>

#include "local_services/streamdeck_request.h"

namespace vorn {

inline constexpr std::string_view kStreamDeckPoisonedText = "streamdeck bridge mutex poisoned";
inline constexpr std::string_view kStreamDeckNoDataDirText = "Could not resolve app data directory";
inline constexpr std::string_view kStreamDeckNoTokenPathText = "Could not resolve token path";
inline constexpr std::string_view kStreamDeckRequestEvent = "vorn:streamdeck:request";
inline constexpr std::string_view kStreamDeckPluginBundleHint =
    "integrations/streamdeck/dist/com.vorn.chat.streamdeck.streamDeckPlugin";
inline constexpr int kStreamDeckMaxConnections = 8;
inline constexpr int kStreamDeckHeadPlaces = 64;
// The bridge's fixed set of connection threads: one for each place of the
// gate, and as many again for connections the gate has shut whose threads
// have yet to let go of them, so that a newcomer is read at once even while
// a crowd of callers pushes out head after head.
inline constexpr int kStreamDeckConnectionThreads = 2 * (kStreamDeckHeadPlaces + kStreamDeckMaxConnections);

// What the bridge needs of the application.
struct StreamDeckEnv {
  // The application data directory; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // Emits `vorn:streamdeck:request` to the main window.
  std::function<core::Expected<void, std::string>(const nlohmann::json& payload)> emit_request;
  std::uint16_t port = kStreamDeckBridgePort;
  // How long a forwarded request waits for the page's answer.
  std::chrono::milliseconds reply_wait{10'000};
  // How long a connection may take to send its whole request, and its head:
  // a client on this machine sends its head at once, so one that trickles or
  // withholds it gives its slot back early.
  std::chrono::milliseconds request_wait{10'000};
  std::chrono::milliseconds head_wait{2'000};
  // From the end of the head: a plugin's body is a few bytes sent with it, so
  // one that trickles gives its slot back well before `request_wait`.
  std::chrono::milliseconds body_wait{3'000};
};

struct StreamDeckRunning {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // False once the accept loop has ended, by a stop or by an accept error.
  std::shared_ptr<std::atomic<bool>> alive;
  std::thread accept_thread;
};

// Everything the bridge's threads and commands share.
struct StreamDeckShared {
  std::mutex mutex;
  bool poisoned = false;                                            // guarded by mutex
  std::string token;                                                // guarded by mutex
  nlohmann::json snapshot = nlohmann::json::object();               // guarded by mutex
  std::map<std::string, core::ReplySender<nlohmann::json>> pending;  // guarded by mutex
  std::optional<StreamDeckRunning> running;                         // guarded by mutex
  bool enabled = false;                                             // guarded by mutex
  // Serialises every read-modify-write of the two files.
  std::mutex files_mutex;
  core::ConnectionGate connections{kStreamDeckHeadPlaces, kStreamDeckMaxConnections};
  // Kept across stops and starts: a request still being served when the
  // bridge stops is answered as before.
  core::ConnectionWorkers connection_workers{"vorn-sd-conn", kStreamDeckConnectionThreads,
                                             kStreamDeckHeadPlaces + kStreamDeckMaxConnections};
};

struct StreamDeckStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = kStreamDeckBridgePort;
  std::optional<std::string> token_path;
};
[[nodiscard]] nlohmann::ordered_json streamdeck_status_json(const StreamDeckStatus& status);

[[nodiscard]] std::optional<std::filesystem::path> streamdeck_bridge_dir(const StreamDeckEnv& env);
[[nodiscard]] core::Expected<std::string, std::string> read_streamdeck_token(const StreamDeckEnv& env,
                                                                            StreamDeckShared& shared);
[[nodiscard]] core::Expected<void, std::string> write_streamdeck_token_file(const StreamDeckEnv& env,
                                                                           StreamDeckShared& shared,
                                                                           std::string_view token);
[[nodiscard]] core::Expected<void, std::string> run_streamdeck_bridge(const StreamDeckEnv& env,
                                                                     const std::shared_ptr<StreamDeckShared>& shared);
void stop_streamdeck_bridge(const StreamDeckEnv& env, StreamDeckShared& shared);
[[nodiscard]] core::Expected<StreamDeckStatus, std::string> streamdeck_status(const StreamDeckEnv& env,
                                                                             StreamDeckShared& shared);
// The start-up step: reads the setting and the token, starts the bridge when on.
void start_streamdeck_bridge(const StreamDeckEnv& env, const std::shared_ptr<StreamDeckShared>& shared);

[[nodiscard]] core::Expected<StreamDeckStatus, std::string> streamdeck_set_enabled(
    const StreamDeckEnv& env, const std::shared_ptr<StreamDeckShared>& shared, bool enabled);
[[nodiscard]] core::Expected<StreamDeckStatus, std::string> streamdeck_regenerate_token(
    const StreamDeckEnv& env, const std::shared_ptr<StreamDeckShared>& shared);
[[nodiscard]] core::Expected<void, std::string> streamdeck_push_snapshot(StreamDeckShared& shared,
                                                                        nlohmann::json snapshot);
[[nodiscard]] core::Expected<void, std::string> streamdeck_complete_request(StreamDeckShared& shared,
                                                                           const std::string& id,
                                                                           nlohmann::json result);

// Answers one accepted connection; its place closes it.
void handle_streamdeck_request(core::ConnectionGate::Place& place, const StreamDeckEnv& env,
                               const std::shared_ptr<StreamDeckShared>& shared, const std::string& token);

// A fresh version-4 UUID text from the system's random source.
[[nodiscard]] std::string streamdeck_random_uuid();

} // namespace vorn
