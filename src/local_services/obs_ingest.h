#pragma once

// The OBS ingest: OBS Studio publishes into a loopback WHIP endpoint with a
// bearer token, and a screen share takes the stream's pictures and sound as
// its own. This holds what the whole ingest shares: the settings file
// `obs-whip.json` (port, token, `used`), the one current OBS stream and its
// claim by a consumer, the endpoint's counters, and the wait that hands a
// share its first picture.
//
// Any local process can reach the endpoint, so the token file is owner-only
// and replaced atomically under one lock for every load-modify-write, and
// ICE runs on the loopback networks only.
//
// Thread-safety: every function may be called from any thread. The endpoint
// serves each connection on a thread of its own; the peer connection's
// handlers run on the WebRTC kit's threads; the wait blocks its caller (the
// share's capture thread).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/connection_gate.h>
#include <vorn/core/connection_workers.h>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>
#include <vorn/media_bindings/media_track.h>
#include <vorn/media_bindings/peer_connection.h>
#include <vorn/media_bindings/peer_connection_factory.h>
#include <vorn/media_bindings/video.h>

#include "local_services/obs_settings.h"

namespace vorn {

inline constexpr std::string_view kObsLogTarget = "vorn_desktop_lib::obs_ingest";
inline constexpr std::string_view kObsSettingsName = "obs-whip.json";
inline constexpr std::string_view kObsRejectedEvent = "obs-whip:rejected";
inline constexpr std::uint32_t kObsMaxConnections = 8;
// Connections on their request's head at once; a newcomer pushes out the
// oldest (see core::ConnectionGate).
inline constexpr std::uint32_t kObsHeadPlaces = 64;
// The endpoint's fixed set of connection threads: one for each place of the
// gate, and as many again for connections the gate has shut whose threads
// have yet to let go of them, so that a newcomer is read at once even while
// a crowd of callers pushes out head after head.
inline constexpr std::uint32_t kObsConnectionThreads = 2 * (kObsHeadPlaces + kObsMaxConnections);

inline constexpr std::string_view kObsWaitCancelled = "obs wait cancelled";
inline constexpr std::string_view kObsNotConnected = "obs-timeout: OBS did not connect";
inline constexpr std::string_view kObsNoVideo = "obs-video: OBS sent no video";
inline constexpr std::string_view kObsStoppedEarly = "obs-video: OBS stopped before its first picture";
inline constexpr std::string_view kObsNoPicture = "obs-video: OBS sent no picture";

// A wake-all notification: wakes the waiters present when it is signalled
// and stores nothing for later ones.
class ObsWaiter;
class ObsNotifier {
 public:
  ObsNotifier() = default;
  ObsNotifier(const ObsNotifier&) = delete;
  ObsNotifier& operator=(const ObsNotifier&) = delete;

  void notify_all();
  // The count of signals so far; a wait returns once it moves past `seen`.
  [[nodiscard]] std::uint64_t generation() const;
  // True when signalled after `seen` within `timeout`.
  bool wait_for(std::uint64_t seen, std::chrono::steady_clock::duration timeout) const;

 private:
  friend class ObsWaiter;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;             // guarded by mutex_
  mutable std::vector<ObsWaiter*> waiters_;  // guarded by mutex_
};

// One caller waiting for the first signal of several notifiers. A signal
// that comes between two waits is kept for the next one, so none is missed
// between a check and the wait that follows it.
class ObsWaiter {
 public:
  // Null notifiers are skipped. The notifiers must outlive the waiter.
  explicit ObsWaiter(std::initializer_list<const ObsNotifier*> notifiers);
  ~ObsWaiter();
  ObsWaiter(const ObsWaiter&) = delete;
  ObsWaiter& operator=(const ObsWaiter&) = delete;

  // Returns once one of the notifiers has signalled since the last wait (or
  // since construction), or when `timeout` passes.
  void wait_for(std::chrono::steady_clock::duration timeout);

 private:
  friend class ObsNotifier;
  void wake();

  std::vector<const ObsNotifier*> notifiers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t wakes_ = 0;  // guarded by mutex_
  std::uint64_t seen_ = 0;   // guarded by mutex_
};

// The optional cancel signal of a wait: any signal after the wait began
// cancels it, even one that comes while the wait is busy elsewhere.
class ObsCancel {
 public:
  explicit ObsCancel(std::shared_ptr<const ObsNotifier> signal)
      : signal_(std::move(signal)), seen_(signal_ ? signal_->generation() : 0) {}
  [[nodiscard]] bool signalled() const { return signal_ && signal_->generation() != seen_; }
  [[nodiscard]] const ObsNotifier* notifier() const { return signal_.get(); }

 private:
  std::shared_ptr<const ObsNotifier> signal_;
  std::uint64_t seen_;
};

// What the peer connection's handlers may still do; `ObsStream::close`
// switches the track and state handlers off before closing the connection.
struct ObsStream;
struct ObsHandlers {
  std::weak_ptr<ObsStream> stream;
  std::atomic<bool> tracks_on{true};
  std::atomic<bool> state_on{true};
  std::mutex gathering_lock;
  std::function<void()> gathered;  // guarded by gathering_lock; fired once
};

// One OBS stream: OBS's peer connection and its first video and audio track.
struct ObsStream {
  std::string id;
  media_bindings::PeerConnectionPtr peer_connection;
  std::shared_ptr<ObsHandlers> handlers;
  mutable std::mutex video_lock;
  std::optional<media_bindings::MediaTrack> video_track;  // guarded by video_lock
  mutable std::mutex audio_lock;
  std::optional<media_bindings::MediaTrack> audio_track;  // guarded by audio_lock
  ObsNotifier changed;
  std::atomic<bool> ended{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> claimed{false};

  // Marks the stream ended and wakes its waiters. Idempotent.
  void end();
  // end(), then once: handlers off, peer connection closed.
  void close();
};
using ObsStreamPtr = std::shared_ptr<ObsStream>;

// What the ingest needs of the application.
struct ObsEnv {
  // The application data directory; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // Emits `obs-whip:rejected` with {reason} to every window.
  std::function<void(std::string_view reason)> emit_rejected;
};

// The ingest's time limits; the defaults are the product's.
struct ObsTimings {
  std::chrono::milliseconds connection{15'000};
  // OBS sends its request head at once: a connection that trickles or
  // withholds it gives its slot back after this.
  std::chrono::milliseconds request_head{2'000};
  // From the end of the head: an offer is a few kilobytes that follow the
  // head at once, so a trickled body is let go well before `connection`.
  std::chrono::milliseconds request_body{5'000};
  std::chrono::milliseconds ice_gathering{2'000};
  std::chrono::milliseconds kit_step{5'000};
  std::chrono::milliseconds rejection_shown{60'000};
  std::chrono::milliseconds accept_retry{200};
  std::chrono::milliseconds video_track{10'000};
  std::chrono::milliseconds first_picture{30'000};
  std::chrono::milliseconds connect_tick{200};
  std::chrono::milliseconds video_tick{100};
  std::chrono::milliseconds startup_delay{5'000};
};

struct ObsRejection {
  std::string reason;
  std::chrono::steady_clock::time_point at;
};

// The inner record every task, command and consumer shares.
struct ObsIngestShared {
  ObsEnv env;
  ObsTimings timings;
  std::once_flag env_once;

  ObsNotifier stream_arrived;
  std::mutex stream_lock;
  ObsStreamPtr current_stream;  // guarded by stream_lock
  // Held over every load-modify-write of the settings and the file.
  std::mutex settings_lock;
  std::optional<ObsSettings> settings;  // guarded by settings_lock
  std::mutex start_lock;                // serialises starts of the endpoint
  std::mutex rejection_lock;
  std::optional<ObsRejection> last_rejection;  // guarded by rejection_lock
  std::mutex port_lock;
  std::optional<std::uint16_t> endpoint_port;  // guarded by port_lock
  std::atomic<std::uint32_t> waiting_consumers{0};
  // Head places, and kObsMaxConnections for offers that passed the guards.
  core::ConnectionGate open_connections{kObsHeadPlaces, kObsMaxConnections};
  core::ConnectionWorkers connection_workers{"vorn-obs-conn", kObsConnectionThreads,
                                             kObsHeadPlaces + kObsMaxConnections};
  std::atomic<bool> moved{false};
  std::atomic<bool> connecting{false};
  // The one peer-connection factory of every OBS connection, made by the first offer.
  std::mutex factory_lock;
  media_bindings::PeerConnectionFactoryPtr factory;  // guarded by factory_lock
  bool shut_down = false;                            // guarded by factory_lock; no factory after it
};
using ObsIngestPtr = std::shared_ptr<ObsIngestShared>;

[[nodiscard]] std::optional<std::filesystem::path> obs_settings_path(const ObsIngestShared& ingest);
// The cached settings, read from the file on first use; fresh ones when it is
// missing or invalid (not written until the next save).
[[nodiscard]] ObsSettings load_obs_settings(ObsIngestShared& ingest);
// Replaces the cached settings and the file (atomically, owner-only). A
// failed write is logged; the settings stay in memory.
void save_obs_settings(ObsIngestShared& ingest, const ObsSettings& settings);
// Load, change and save under the one settings lock; answers what was saved.
ObsSettings update_obs_settings(ObsIngestShared& ingest, const std::function<void(ObsSettings&)>& change);

void clear_current_obs_stream(ObsIngestShared& ingest, const ObsStreamPtr& stream);
[[nodiscard]] bool obs_stream_connected(ObsIngestShared& ingest);
[[nodiscard]] std::optional<std::string> recent_obs_rejection(ObsIngestShared& ingest);
void record_obs_rejection(ObsIngestShared& ingest, std::string_view reason, bool announce);

struct ObsEndpointInfo {
  std::string url;
  std::string token;
  bool connected = false;
  bool moved = false;
  std::optional<std::string> rejected;
};
constexpr auto json_describe(const ObsEndpointInfo*) {
  using core::json_field;
  return core::json_record<ObsEndpointInfo>(
      "ObsEndpointInfo", core::UnknownFields::skip, json_field("url", &ObsEndpointInfo::url),
      json_field("token", &ObsEndpointInfo::token), json_field("connected", &ObsEndpointInfo::connected),
      json_field("moved", &ObsEndpointInfo::moved), json_field("rejected", &ObsEndpointInfo::rejected));
}

// The endpoint (whip_server.cpp): starts it when it is not listening yet.
[[nodiscard]] core::Expected<std::uint16_t, std::string> start_obs_endpoint(const ObsIngestPtr& ingest);
[[nodiscard]] core::Expected<ObsEndpointInfo, std::string> describe_obs_endpoint(const ObsIngestPtr& ingest);
// `obs_whip_new_token`: a new token saved, then the info.
[[nodiscard]] core::Expected<ObsEndpointInfo, std::string> renew_obs_token(const ObsIngestPtr& ingest);
// After the start-up delay, starts the endpoint for a user who has connected OBS before.
void run_obs_startup(const ObsIngestPtr& ingest);

// At application exit: closes the current stream and lets go of the
// factory, so that its threads end before the process's static teardown
// (they outlive it only while a consumer still holds a track). Offers that
// come later fail. Not on one of the kit's threads. True when a live stream
// was closed.
bool shut_down_obs_ingest(ObsIngestShared& ingest);

// A consumer's hold on the current stream; releasing it parks the stream
// for the next share, or removes and closes it once it has ended.
class ObsStreamClaim {
 public:
  ObsStreamClaim(ObsStreamPtr stream, ObsIngestPtr ingest) : stream_(std::move(stream)), ingest_(std::move(ingest)) {}
  ObsStreamClaim(ObsStreamClaim&& other) noexcept = default;
  ObsStreamClaim& operator=(ObsStreamClaim&& other) noexcept;
  ObsStreamClaim(const ObsStreamClaim&) = delete;
  ObsStreamClaim& operator=(const ObsStreamClaim&) = delete;
  ~ObsStreamClaim() { release(); }

  [[nodiscard]] const ObsStreamPtr& stream() const { return stream_; }
  void release();

 private:
  ObsStreamPtr stream_;
  ObsIngestPtr ingest_;
};

// The current stream claimed for the caller; an ended one is closed and cleared.
[[nodiscard]] ObsStreamPtr try_claim_obs_stream(ObsIngestShared& ingest);
void end_obs_stream_on_picture_stop(const ObsStreamClaim& claim, std::string_view why);

// What a share gets from OBS.
struct ObsFeed {
  std::optional<media_bindings::MediaTrack> audio_track;
  media_bindings::I420Frame first_frame;
  std::unique_ptr<media_bindings::NativeVideoStream> frames;
  ObsStreamClaim claim;
};

// Makes sure the endpoint runs, waits up to `deadline` for OBS, claims its
// stream, waits for its video track and first picture. `stop` is read at
// every turn and ends the wait with "obs wait cancelled"; so does a signal
// of `cancel`, when given, at once.
[[nodiscard]] core::Expected<ObsFeed, std::string> wait_for_obs_stream(
    const ObsIngestPtr& ingest, std::chrono::milliseconds deadline, const std::atomic<bool>& stop,
    std::shared_ptr<const ObsNotifier> cancel = nullptr);

} // namespace vorn
