#pragma once

// The Tor layer's one process-wide record: at most one Tor runtime, the one of
// the account the web interface last configured. Everything that reaches Tor
// (onion sockets, onion services, the holder, relays through Tor, private
// calls) obtains the live runtime here with with_tor_state().
//
// - A TorRuntime carries the account's keys, its friends' keys, the onion
//   service settings, the onion socket registry, the private-call state and
//   a shared TorClientSlot. It is closed once (its closed watch turns true)
//   when it is replaced, stopped, removed by a page load or replaced by its
//   post-setup copy at its setup deadline.
// - A TorClientSlot holds at most one bootstrapped Tor client. One caller
//   builds while the others wait; a failed build leaves it empty for the next
//   caller, and a client whose tor has died counts as absent.
// - start_tor_client() builds the account's tor in direct mode; when the
//   Snowflake program is installed beside our executable and the direct
//   bootstrap has not finished within 12 s, it starts over in Snowflake mode
//   on directories of its own.
//
// Every failure reaches the web interface as "Peerweave Tor unavailable".
//
// Locks, in this order: the state mutex (short, never across a suspension),
// a runtime's private-call mutex, its admission index. configure_lock
// serialises configure and stop; client_build_lock lets one client be
// constructed at a time in the process. The state itself is a pointer swap
// that cannot fail half-way, so no failure leaves a runtime installed that a
// stop or a secret clear meant to take out.
//
// Thread-safety: every member may be called from any thread; the coroutines
// run on the layer's executor (a strand per task on the process runtime).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/command_call.h"
#include "peerweave/tor/device_record.h"
#include "peerweave/tor/key_bytes.h"
#include "peerweave/tor/private_call_accepts.h"
#include "vorn/core/files.h"
#include "vorn/core/bounded_queue.h"
#include "vorn/core/clock.h"
#include "vorn/core/expected.h"
#include "vorn/core/semaphore.h"
#include "vorn/core/sync.h"
#include "vorn/core/watch.h"
#include "vorn/tor_client/tor_client.h"
#include "vorn/tor_client/torrc.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxOnionSockets = 32;
inline constexpr std::size_t kOnionSocketQueue = 8;
inline constexpr std::size_t kIncomingStreamPermits = 8;
// How long a direct bootstrap may take before Snowflake is tried instead.
inline constexpr std::chrono::seconds kDirectBootstrapLimit{12};
inline constexpr std::string_view kTorLogTarget = "vorn_desktop::peerweave_tor";

using SharedTorClient = std::shared_ptr<tor_client::TorClient>;
using TorLayerResult = core::Expected<void, std::string>;
template <typename T>
using TorExpected = core::Expected<T, std::string>;

[[nodiscard]] core::Unexpected<std::string> tor_unavailable();

// Completes once the watch says true, or its sender is gone.
[[nodiscard]] boost::asio::awaitable<void> until_closed(core::WatchReceiver<bool> closed);

// The account's Tor client, shared by the runtimes of one account.
class TorClientSlot {
 public:
  // The client when one is filled and its tor still runs; a client whose tor
  // ended is dropped here so that the next caller builds again.
  [[nodiscard]] SharedTorClient client();
  void fill(SharedTorClient client);
  [[nodiscard]] core::AsyncMutex& build_lock() { return build_lock_; }

 private:
  std::mutex mutex_;
  SharedTorClient client_;
  core::AsyncMutex build_lock_;
};
using TorClientSlotPtr = std::shared_ptr<TorClientSlot>;

// One message for an onion socket's task: a packet to write, answered once
// it has been flushed (or the answer slot closes when the task drops it).
struct OnionSocketSend {
  std::vector<std::uint8_t> packet;
  core::ReplySender<core::Expected<void, std::string>> written;
};

struct OnionSocketHandle {
  core::QueueReceiver<OnionSocketSend> messages;
  std::shared_ptr<core::WatchSender<bool>> closed;
};

// One private-call admission the call code granted; the runtime holds it
// weakly and ends it when its device is no longer admitted.
struct PrivateCallAdmission {
  DeviceKey device_key{};
  core::Clock::time_point deadline{};
  core::WatchSender<bool> closed{false};
};

// The account's keys and settings as configure derives them.
struct TorRuntimeSettings {
  std::string account_id;
  std::optional<core::Clock::time_point> setup_deadline;
  bool listen = false;
  bool require_tor_relays = false;
  DeviceKeySet allowed_device_keys;
  std::set<DeviceKey> friend_auth_keys;  // byte order
  SecretSeed device_signing_key{};
  SecretSeed client_auth_key{};
  SecretSeed onion_key{};
  std::shared_ptr<EventChannel> events;  // the configuring call's onEvent
};

class TorRuntime {
 public:
  TorRuntime(TorRuntimeSettings settings, TorClientSlotPtr slot,
             std::optional<PrivateCallDeviceTable> private_call);
  ~TorRuntime();
  TorRuntime(const TorRuntime&) = delete;
  TorRuntime& operator=(const TorRuntime&) = delete;

  [[nodiscard]] const TorRuntimeSettings& settings() const { return settings_; }
  [[nodiscard]] const std::string& account_id() const { return settings_.account_id; }
  [[nodiscard]] std::uint64_t event_channel_id() const;
  [[nodiscard]] const TorClientSlotPtr& slot() const { return slot_; }

  [[nodiscard]] bool closed() const { return closed_.get(); }
  // Observes the close from now on (already closed: the receiver's get() says so).
  [[nodiscard]] core::WatchReceiver<bool> closed_watch() const { return closed_.subscribe(); }
  // Sets the closed watch, then ends every private call (an empty private-call
  // configuration). Idempotent.
  void close();

  [[nodiscard]] core::Semaphore& incoming_stream_permits() { return incoming_permits_; }

  // Socket registry: at most 32 sockets, ids unique, none after close.
  [[nodiscard]] TorExpected<OnionSocketHandle> register_onion_socket(const std::string& socket_id);
  // Removes the entry only while it still holds this very signal, so a task
  // ending late never removes a newer socket under the same id.
  void unregister_onion_socket(const std::string& socket_id, const std::shared_ptr<core::WatchSender<bool>>& closed);
  [[nodiscard]] std::size_t onion_socket_count() const;
  // Ends the socket under this id (its closed watch turns true and its queue
  // closes); nothing when no socket has it.
  void close_onion_socket(const std::string& socket_id);
  // Queues a packet for the socket without waiting; false when no socket has
  // the id or its queue is full or closed.
  [[nodiscard]] bool queue_onion_send(const std::string& socket_id, OnionSocketSend message);

  // Private calls. apply_private_call_config replaces the table and ends the
  // admissions and peers it no longer covers.
  void apply_private_call_config(std::optional<PrivateCallDeviceTable> table, core::Clock::time_point now);
  [[nodiscard]] std::optional<std::string> private_call_generation() const;
  void admit_private_call(const std::shared_ptr<PrivateCallAdmission>& admission);
  // Runs `look` on the private-call table under its lock (never across a
  // wait); false without a table.
  bool with_private_call_table(const std::function<void(const PrivateCallDeviceTable&)>& look) const;
  // The receivers of incoming private-call streams and their set-up permits.
  [[nodiscard]] PrivateCallAccepts& private_call_accepts() { return private_call_accepts_; }
  // Every onion service of the runtime is up.
  [[nodiscard]] bool onion_services_complete() const { return ready_service_count() == service_group_count(); }

  // Onion services that are up; the count the services bump.
  std::uint64_t add_ready_service();
  [[nodiscard]] std::uint64_t ready_service_count() const;
  // The number of services: friend keys per 160, at least 1.
  [[nodiscard]] std::size_t service_group_count() const;
  // Bumps the ready count and, when that completes every group and a
  // private-call table is set, sends "privatecallready" on the events channel.
  void mark_service_ready();
  // Takes back one service's count when tor dropped it under a live runtime.
  void mark_service_down();
  // Sends "privatecallready" when every service is up and a table is set.
  void announce_private_call_ready_if_complete() const;
  // True for the first caller only: launches that keep failing are logged
  // once per runtime.
  [[nodiscard]] bool first_launch_failure() { return !launch_failure_logged_.exchange(true); }

 private:
  TorRuntimeSettings settings_;
  TorClientSlotPtr slot_;
  core::WatchSender<bool> closed_{false};
  core::Semaphore incoming_permits_{kIncomingStreamPermits};

  mutable std::mutex sockets_mutex_;
  struct SocketEntry {
    core::QueueSender<OnionSocketSend> sender;
    std::shared_ptr<core::WatchSender<bool>> closed;
  };
  std::map<std::string, SocketEntry> sockets_;

  mutable std::mutex private_call_mutex_;
  std::optional<PrivateCallDeviceTable> private_call_;
  std::mutex admissions_mutex_;
  std::vector<std::weak_ptr<PrivateCallAdmission>> admissions_;
  PrivateCallAccepts private_call_accepts_;

  std::atomic<std::uint64_t> ready_services_{0};
  std::atomic<bool> launch_failure_logged_{false};
};
using TorRuntimePtr = std::shared_ptr<TorRuntime>;

// The post-setup copy: same account, keys, friends' keys, onion key, events
// channel and relay rule; listening off, no deadline, no device keys, no
// private calls, fresh registries. It keeps the Tor client only when relays
// must go through Tor.
[[nodiscard]] TorRuntimePtr post_setup_copy(const TorRuntime& runtime);

// Builds one unbootstrapped Tor client from a torrc description.
using TorClientFactory =
    std::function<boost::asio::awaitable<tor_client::TorResult<tor_client::TorClientPtr>>(tor_client::TorrcOptions)>;

// What the layer needs from the rest of the application.
struct TorLayerDeps {
  boost::asio::any_io_executor executor;
  core::Clock* clock = nullptr;
  // The application data directory, asked on every client build.
  std::function<core::DirResult()> app_data_dir;
  TorClientFactory make_client;
  // vorn-snowflake-client beside the executable, when installed.
  std::function<std::optional<std::filesystem::path>()> snowflake_program;
  // Neighbours the layer ends when the runtime goes away.
  std::function<void()> stop_onion_holder;
  std::function<void()> close_relay_sockets;
};

// Which tor to build: the mode's own state and cache directories under the
// account's Tor directory, Snowflake when a program is given.
[[nodiscard]] tor_client::TorrcOptions tor_client_options(const std::filesystem::path& tor_dir,
                                                          const std::optional<std::filesystem::path>& snowflake);

// How long a socket cut off by its runtime's end may keep that runtime's tor
// client up to end its stream in order (socket_tasks.h).
inline constexpr std::chrono::seconds kStreamEndLimit{2};

class TorLayer {
 public:
  explicit TorLayer(TorLayerDeps deps);

  // Held while a cut-off socket ends its stream: its tor client is still up,
  // and two tor processes cannot share one data directory, so a new client
  // waits (at most kStreamEndLimit) until no StreamEnding is left.
  class StreamEnding {
   public:
    explicit StreamEnding(TorLayer& layer);
    ~StreamEnding();
    StreamEnding(const StreamEnding&) = delete;
    StreamEnding& operator=(const StreamEnding&) = delete;

   private:
    TorLayer& layer_;
  };

  [[nodiscard]] const TorLayerDeps& deps() const { return deps_; }
  [[nodiscard]] core::Clock& clock() const { return *deps_.clock; }

  // The live runtime of this account: installed, same account (bytes), not
  // closed, setup deadline not reached.
  [[nodiscard]] TorExpected<TorRuntimePtr> with_tor_state(std::string_view account_id);
  // The same for work a page started through `caller`: also unavailable once
  // that page is being left, checked under the state lock so that a call which
  // arrived before a page-load reset never reaches a runtime installed after it.
  [[nodiscard]] TorExpected<TorRuntimePtr> with_tor_state(std::string_view account_id, const EventChannel& caller);
  // The installed runtime whatever its state, for configure's comparison.
  [[nodiscard]] TorRuntimePtr current();

  // Removes this account's runtime (bumping tor_epoch) and closes it; then
  // stops the holder and the relay sockets. Another account's runtime stays.
  void stop_account_tor(std::string_view account_id);
  // A page load in the main window: every runtime goes, a waiting configure
  // fails, the holder and the relay sockets end.
  void reset_tor_layer();
  // The epoch relays may connect directly under; none while the installed
  // runtime requires Tor for relays.
  [[nodiscard]] std::optional<std::uint64_t> direct_relay_epoch();

  [[nodiscard]] std::uint64_t configure_generation() const { return configure_generation_.load(); }
  [[nodiscard]] std::uint64_t tor_epoch() const { return tor_epoch_.load(); }
  [[nodiscard]] core::AsyncMutex& configure_lock() { return configure_lock_; }

  // Installs `runtime` unless the generation moved on since `generation`, the
  // page of its events channel is being left, or the runtime's deadline has
  // passed; closes the one it replaces. Bumps tor_epoch when `relays_changed`.
  [[nodiscard]] TorLayerResult install(const TorRuntimePtr& runtime, std::uint64_t generation, bool relays_changed);

  // Starts the task that replaces `runtime` by its post-setup copy at
  // `deadline`. The task holds the runtime weakly.
  void spawn_setup_expiry(const TorRuntimePtr& runtime, core::Clock::time_point deadline);

  // The runtime's bootstrapped Tor client, building it on first use. Ends
  // with "Peerweave Tor unavailable" as soon as the runtime closes.
  [[nodiscard]] boost::asio::awaitable<TorExpected<SharedTorClient>> start_tor_client(TorRuntimePtr runtime);

  void stop_onion_holder() const;
  void close_relay_sockets() const;

 private:
  // with_tor_state's checks; the state lock is held.
  [[nodiscard]] TorExpected<TorRuntimePtr> live_runtime(std::string_view account_id) const;
  [[nodiscard]] boost::asio::awaitable<TorExpected<SharedTorClient>> build_client(TorRuntimePtr runtime);
  [[nodiscard]] boost::asio::awaitable<TorExpected<SharedTorClient>> construct(
      const std::filesystem::path& tor_dir, const std::optional<std::filesystem::path>& snowflake);

  TorLayerDeps deps_;
  std::mutex state_mutex_;
  TorRuntimePtr runtime_;
  std::atomic<std::uint64_t> configure_generation_{0};
  std::atomic<std::uint64_t> tor_epoch_{0};
  core::AsyncMutex configure_lock_;
  core::AsyncMutex client_build_lock_;
  std::mutex stream_ends_mutex_;
  core::WatchSender<std::size_t> stream_ends_{0};
};

// "Peerweave Tor unavailable" unless the window is `main`; then the central
// account id check, whose own texts pass through.
[[nodiscard]] TorLayerResult require_main_central_account(std::string_view window_label,
                                                          std::string_view account_id);

} // namespace vorn::peerweave
