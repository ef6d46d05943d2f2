#pragma once

// Participants of a crowded room for the tests and benchmarks that measure
// the loopback room service or one participant apart from the rest: our room
// clients, each publishing a tone, what each of them hears of the others
// (counted by the ears below, in the crowd process or in the test's own),
// and the process figures those measurements read from /proc.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "vorn/core/expected.h"
#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/room.h"
#include "vorn/media_bindings/audio.h"
#include "room_joins.h"
#include "test_signals.h"

namespace vorn::livekit_room::crowd {

// How long the crowd benchmarks hold their room: VORN_BENCH_HOLD_S, else two
// minutes.
inline std::chrono::seconds bench_hold_time() {
  const char* text = std::getenv("VORN_BENCH_HOLD_S");
  return std::chrono::seconds(text != nullptr ? std::atoi(text) : 120);
}

inline std::string token(const std::string& key, const std::string& secret, const std::string& room,
                         const std::string& identity) {
  auto claims = testing::join_claims(key, identity, room);
  claims.name = identity;
  claims.expires = testing::now_seconds() + 3600;
  return make_access_token(claims, secret);
}

// A tone on a source of its own, fed 10 ms at a time from its own thread (a
// source's tracks must all be made on one factory).
class ToneFeed {
 public:
  ToneFeed() : thread_([this] { run(); }) {}
  ~ToneFeed() {
    stop_ = true;
    thread_.join();
  }
  ToneFeed(const ToneFeed&) = delete;
  ToneFeed& operator=(const ToneFeed&) = delete;
  [[nodiscard]] const media_bindings::NativeAudioSource& source() const { return source_; }

 private:
  void run() {
    media_bindings::testing::ToneGenerator tone(48000, 1);
    while (!stop_) {
      auto frame = tone.next_10ms();
      if (!source_.capture_frame(frame, 1)) return;  // the source paces the feed
    }
  }
  media_bindings::NativeAudioSource source_{{}, 48000, 1, 50};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it reads the members above
};

struct Member {
  std::unique_ptr<ToneFeed> tone;  // outlives the room's track
  RoomPtr room;
  std::string track_sid;
};

// Joins `identity` and publishes its tone; the error says which step failed.
inline core::Expected<Member, std::string> join_and_publish(const std::string& url, const std::string& token,
                                                            std::chrono::milliseconds publish_timeout) {
  auto tone = std::make_unique<ToneFeed>();
  RoomOptions options;
  options.factory_options.network_ignore_mask = media_bindings::kLoopbackOnlyIgnoreMask;
  // Generous: on a loaded machine the last of a crowd's publisher connections
  // may take this long to come up (its ICE restarted after a failure).
  options.connect_timeout = std::chrono::seconds(60);
  auto room = Room::connect(url, token, options);
  if (!room) return core::unexpected("join: " + room.error());
  auto track = (*room)->create_audio_track("tone", tone->source());
  auto published = (*room)->publish_track(
      TrackPublishOptions{.name = "mic", .kind = TrackKind::audio, .source = TrackSource::microphone, .track = track},
      publish_timeout);
  if (!published) return core::unexpected("publish: " + published.error());
  return Member{std::move(tone), *room, published->sid};
}

// What one participant hears of the others: the remote tracks it is
// subscribed to, how many of them have carried the others' tone at all and
// how many since the previous report (with the fewest tone frames one of its
// tracks gave in that time), and whether it is still in the room.
struct Hearing {
  std::string identity;
  std::size_t subscribed = 0;
  std::size_t heard = 0;
  std::size_t sounding = 0;
  std::uint64_t fewest_frames = 0;
  bool connected = false;
};

// One report line of a crowd process: "IDENTITY:SUBSCRIBED:HEARD:SOUNDING:FEWEST:CONNECTED"
// per participant, separated by spaces (identities hold no ':' or space).
inline std::string hearings_text(const std::vector<Hearing>& hearings) {
  std::string text;
  for (const auto& hearing : hearings) {
    if (!text.empty()) text += ' ';
    text += hearing.identity + ':' + std::to_string(hearing.subscribed) + ':' + std::to_string(hearing.heard) + ':' +
            std::to_string(hearing.sounding) + ':' + std::to_string(hearing.fewest_frames) + ':' +
            (hearing.connected ? "1" : "0");
  }
  return text;
}

// The participants of a report line; nullopt when a field is missing or not a number.
inline std::optional<std::vector<Hearing>> hearings_from(const std::string& text) {
  std::vector<Hearing> hearings;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    std::vector<std::string> fields;
    std::istringstream parts(word);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() != 6) return std::nullopt;
    Hearing hearing;
    hearing.identity = fields[0];
    try {
      hearing.subscribed = std::stoul(fields[1]);
      hearing.heard = std::stoul(fields[2]);
      hearing.sounding = std::stoul(fields[3]);
      hearing.fewest_frames = std::stoull(fields[4]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    hearing.connected = fields[5] == "1";
    hearings.push_back(std::move(hearing));
  }
  return hearings;
}

// The sound of one subscribed remote track, drained as it comes. Only
// frames that carry the publisher's tone count: the kit's playout gives a
// track a frame every 10 ms whether its packets come or not (silence, or a
// concealment that fades out within a fraction of a second).
struct Listening {
  std::unique_ptr<media_bindings::NativeAudioStream> stream;
  std::string publisher;
  std::chrono::steady_clock::time_point subscribed_at = std::chrono::steady_clock::now();
  bool silence_told = false;
  std::uint64_t tone_frames = 0;
  std::uint64_t tone_frames_since_tally = 0;
};

struct Listener {
  RoomPtr room;
  std::string identity;
  std::map<std::string, Listening> tracks;  // by track sid
  bool connected = true;
};

// Listens to everything this process's participants receive: takes their
// room events (subscriptions, unsubscriptions, a disconnect) and counts the
// frames of every subscribed track. Runs on a thread of its own; tally() may
// be called from any other.
class Ears {
 public:
  explicit Ears(const std::vector<crowd::Member>& members) {
    for (const auto& member : members) {
      listeners_.push_back(Listener{member.room, member.room->local_participant().identity, {}, true});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Ears() {
    stop_ = true;
    thread_.join();
  }
  Ears(const Ears&) = delete;
  Ears& operator=(const Ears&) = delete;

  // What each participant hears; the sounding counts start again.
  std::vector<Hearing> tally() {
    std::lock_guard lock(mutex_);
    std::vector<Hearing> hearings;
    for (auto& listener : listeners_) {
      Hearing hearing{.identity = listener.identity, .subscribed = listener.tracks.size(),
                             .connected = listener.connected};
      std::optional<std::uint64_t> fewest;
      for (auto& [sid, listening] : listener.tracks) {
        if (listening.tone_frames > 0) ++hearing.heard;
        tell_of_silence(listener.identity, sid, listening);
        if (listening.tone_frames_since_tally > 0) ++hearing.sounding;
        fewest = std::min(fewest.value_or(listening.tone_frames_since_tally), listening.tone_frames_since_tally);
        listening.tone_frames_since_tally = 0;
      }
      hearing.fewest_frames = fewest.value_or(0);
      hearings.push_back(std::move(hearing));
    }
    return hearings;
  }

 private:
  // A track subscribed this long ago that never carried the tone is named
  // once on the standard error, for the reader of a failed run's log.
  static constexpr auto kSilenceWorthTelling = std::chrono::seconds(30);

  static void tell_of_silence(const std::string& identity, const std::string& sid, Listening& listening) {
    if (listening.tone_frames > 0 || listening.silence_told ||
        std::chrono::steady_clock::now() - listening.subscribed_at < kSilenceWorthTelling) {
      return;
    }
    listening.silence_told = true;
    std::cerr << "livekit_room_crowd: " << identity << " has heard nothing of " << sid << " from "
              << listening.publisher << (listening.stream ? "" : " (no remote track)") << std::endl;
  }

  // Each stream holds a second of sound: a pass every 50 ms loses none.
  static constexpr std::size_t kQueuedFrames = 100;

  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        for (auto& listener : listeners_) listen(listener);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the polling period of the streams, not a wait for an event
    }
  }

  static void listen(Listener& listener) {
    while (auto event = listener.room->next_event(std::chrono::milliseconds(0))) {
      if (event->type == RoomEventType::track_subscribed) {
        auto& listening = listener.tracks[event->track_sid];
        listening.publisher = event->participant_identity;
        if (const auto track = listener.room->remote_track(event->track_sid)) {
          listening.stream = std::make_unique<media_bindings::NativeAudioStream>(*track, 48000, 1, kQueuedFrames);
        }
      } else if (event->type == RoomEventType::track_unsubscribed) {
        listener.tracks.erase(event->track_sid);
      } else if (event->type == RoomEventType::disconnected) {
        listener.connected = false;
      }
    }
    for (auto& [sid, listening] : listener.tracks) {
      while (listening.stream) {
        const auto frame = listening.stream->next_frame(std::chrono::milliseconds(0));
        if (!frame) break;
        if (!media_bindings::testing::carries_tone(frame->data)) continue;
        ++listening.tone_frames;
        ++listening.tone_frames_since_tally;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it reads the members above
};

// A process's threads, or -1 when it is gone.
inline long thread_count(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// User and system processor time of a process so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace vorn::livekit_room::crowd
