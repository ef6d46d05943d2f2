#pragma once

// Separate outputs: a remote person's voice sent to another output device (or
// one channel of it) when its owner allows it. The route state of a voice
// output lists the wanted routes; the manager thread "vorn-voice-routes"
// opens one stream per routed device (a "vorn-voice-route" thread each),
// watches its callbacks and errors, retries it after 1 s and 5 s, closes it
// after 20 s without routes, and tells the user once per failure streak when
// routed voices fell back to the main output. `apply_routes` turns the state
// into the mixer's output table.
//
// Thread-safety: the route state is guarded by `VoiceOutputShared::route_mutex`,
// taken before the output table's lock and never held while waiting for a
// thread beyond non-blocking checks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <vorn/audio_host/audio_host.h>

#include "voice/voice_event.h"
#include "voice/voice_output.h"

namespace vorn {

using RouteInstant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kRouteOpenFailed =
    "Couldn't open that output, so those voices are playing in your main output.";
inline constexpr std::string_view kRouteLost = "Lost that output, so those voices are back in your main output.";

// The one reply of a route thread: its playing stream or an error text;
// `ended` once the thread is gone (a reply may have come before).
struct RouteReply {
  std::mutex mutex;
  std::optional<std::variant<std::shared_ptr<RouteShared>, std::string>> value;  // guarded by mutex
  bool ended = false;                                                              // guarded by mutex
};

// A route thread with the flag it sets when its body has returned. One that
// is dropped unjoined is left to end by itself (detached).
struct RouteThread {
  RouteThread() = default;
  RouteThread(RouteThread&&) noexcept = default;
  RouteThread& operator=(RouteThread&& other) noexcept {
    if (thread.joinable()) thread.detach();
    thread = std::move(other.thread);
    done = std::move(other.done);
    return *this;
  }
  ~RouteThread() {
    if (thread.joinable()) thread.detach();
  }

  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  [[nodiscard]] bool finished() const { return done->load(); }
};

struct RouteHandle {
  enum class State : std::uint8_t { opening, open, failed };
  State state = State::opening;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<RouteThread> thread;
  std::shared_ptr<RouteReply> reply;
  RouteInstant started_at;
  std::shared_ptr<RouteShared> shared;
  std::uint64_t last_callbacks = 0;
  RouteInstant last_change;
  bool seen_calling_back = false;
  std::uint64_t last_errors = 0;
  std::optional<RouteInstant> last_error_report;
  RouteInstant opened_at;
  std::optional<RouteInstant> idle_since;
  std::uint32_t failures = 0;
  bool notified = false;
  std::optional<RouteInstant> retry_at;
};

struct RouteState {
  std::optional<std::string> output_device;
  std::map<std::string, NativeOutputRoute> routes;
  std::set<std::string> allowed;
  std::map<std::string, RouteHandle> open_outputs;
  std::map<std::string, RouteThread> closing;
  std::set<std::string> waiting;
};

// The wake-up channel of the manager thread: room for one empty message.
struct RoutesWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool message = false;  // guarded by mutex
  bool closed = false;   // guarded by mutex
  void post();
};

// Route threads that did not end within the shutdown wait, per device key;
// a later session waits for them before it opens that device again.
class UnfinishedRouteThreads {
 public:
  void add(std::string key, RouteThread thread);
  // Drops (joins) the finished ones; whether one of `key` still runs.
  bool running(const std::string& key);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, RouteThread>> threads_;  // guarded by mutex_
};

UnfinishedRouteThreads& unfinished_route_threads();

[[nodiscard]] std::string route_device_key(const RouteState& state, const NativeOutputRoute& route);
[[nodiscard]] std::set<std::string> collect_separate_output_identities(
    const std::vector<std::pair<std::string, std::string>>& participants);
[[nodiscard]] std::size_t count_routed(const RouteState& state, const std::string& key);
void apply_routes(RouteState& state, VoiceOutputShared& shared);

// The body of one "vorn-voice-route" thread: opens the device's stream and
// replies once, then plays until the stop flag is set.
void run_route_stream(const audio::Host& host, const std::string& key, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<RouteReply> reply);

[[nodiscard]] RouteHandle start_route_thread(const audio::HostPtr& host, const std::string& key, RouteInstant now);

// One pass of the manager over the route state (locked inside); the user
// messages it gives, in order.
std::vector<std::string> routes_pass(const audio::HostPtr& host, VoiceOutputShared& shared, RouteInstant now);

// Starts the manager thread when it does not run, then wakes it.
void ensure_routes_thread(const audio::HostPtr& host, const VoiceEventEmitter& emitter,
                          const std::shared_ptr<VoiceOutputShared>& shared);
void wake_routes_thread(VoiceOutputShared& shared);

// Stops every separate output of a session; waits up to 1 s for their threads.
void close_separate_outputs(VoiceOutputShared& shared);

} // namespace vorn
