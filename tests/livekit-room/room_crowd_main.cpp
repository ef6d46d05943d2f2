// livekit_room_crowd: the loopback room service, or a crowd of our room
// clients, in a process of its own, so that a test or benchmark can read the
// service's threads, processor time and memory (or a participant's) apart,
// and so that no one process decodes the whole crowd's sound.
//
//   livekit_room_crowd serve KEY SECRET
//     prints "url ws://127.0.0.1:PORT" and serves until its standard input closes.
//   livekit_room_crowd join URL KEY SECRET ROOM PREFIX COUNT [PUBLISH_WAIT_S]
//     joins COUNT participants PREFIX0, PREFIX1, … one after another, each
//     publishing a tone and waiting up to PUBLISH_WAIT_S (30 unless given)
//     for the answer; prints "published COUNT slowest MS" (the longest wait
//     for an answer, in milliseconds) and stays until its standard input
//     closes. Each line "tally" it reads is answered with "tally " and what
//     each participant hears (crowd::hearings_text), the sounding counted
//     since the previous tally. A join or publication that fails prints
//     "failed IDENTITY: TEXT" on both outputs and ends the process. A
//     subscribed track that carried no tone for 30 s is named once on the
//     standard error.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/media_bindings/audio.h"
#include "room_crowd.h"

namespace {

using namespace std::chrono_literals;
namespace crowd = vorn::livekit_room::crowd;
using vorn::livekit_room::RoomEventType;

// The sound of one subscribed remote track, drained as it comes. Only
// frames that carry the publisher's tone count: the kit's playout gives a
// track a frame every 10 ms whether its packets come or not (silence, or a
// concealment that fades out within a fraction of a second).
struct Listening {
  std::unique_ptr<vorn::media_bindings::NativeAudioStream> stream;
  std::string publisher;
  std::chrono::steady_clock::time_point subscribed_at = std::chrono::steady_clock::now();
  bool silence_told = false;
  std::uint64_t tone_frames = 0;
  std::uint64_t tone_frames_since_tally = 0;
};

bool carries_tone(const vorn::media_bindings::AudioFrame& frame) {
  const auto [low, high] = std::minmax_element(frame.data.begin(), frame.data.end());
  return low != frame.data.end() &&
         std::max(-static_cast<double>(*low), static_cast<double>(*high)) >= vorn::media_bindings::testing::kToneAmplitude / 2;
}

struct Listener {
  vorn::livekit_room::RoomPtr room;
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
  std::vector<crowd::Hearing> tally() {
    std::lock_guard lock(mutex_);
    std::vector<crowd::Hearing> hearings;
    for (auto& listener : listeners_) {
      crowd::Hearing hearing{.identity = listener.identity, .subscribed = listener.tracks.size(),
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
      std::this_thread::sleep_for(50ms);  // the polling period of the streams, not a wait for an event
    }
  }

  static void listen(Listener& listener) {
    while (auto event = listener.room->next_event(0ms)) {
      if (event->type == RoomEventType::track_subscribed) {
        auto& listening = listener.tracks[event->track_sid];
        listening.publisher = event->participant_identity;
        if (const auto track = listener.room->remote_track(event->track_sid)) {
          listening.stream = std::make_unique<vorn::media_bindings::NativeAudioStream>(*track, 48000, 1, kQueuedFrames);
        }
      } else if (event->type == RoomEventType::track_unsubscribed) {
        listener.tracks.erase(event->track_sid);
      } else if (event->type == RoomEventType::disconnected) {
        listener.connected = false;
      }
    }
    for (auto& [sid, listening] : listener.tracks) {
      while (listening.stream) {
        const auto frame = listening.stream->next_frame(0ms);
        if (!frame) break;
        if (!carries_tone(*frame)) continue;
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

void wait_for_stdin_to_close() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int join(const std::vector<std::string>& args) {
  const std::string& url = args[1];
  const std::size_t count = std::stoul(args[6]);
  const std::chrono::seconds publish_wait(args.size() > 7 ? std::stoul(args[7]) : 30);
  std::vector<crowd::Member> members;
  std::chrono::milliseconds slowest{0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string identity = args[5] + std::to_string(i);
    const auto token = crowd::token(args[2], args[3], args[4], identity);
    const auto start = std::chrono::steady_clock::now();
    auto member = crowd::join_and_publish(url, token, publish_wait);
    if (!member) {
      // On both outputs: the reader of the standard output waits for
      // "published" only, and the standard error reaches the test's log.
      std::cout << "failed " << identity << ": " << member.error() << std::endl;
      std::cerr << "livekit_room_crowd: " << identity << ": " << member.error() << std::endl;
      for (auto& joined : members) joined.room->close();
      return 1;
    }
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    members.push_back(std::move(*member));
  }
  {
    Ears ears(members);
    std::cout << "published " << count << " slowest " << slowest.count() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "tally") std::cout << "tally " << crowd::hearings_text(ears.tally()) << std::endl;
    }
  }
  for (auto& member : members) member.room->close();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") {
    vorn::livekit_room::loopback::RoomServiceOptions options;
    options.api_key = args[1];
    options.api_secret = args[2];
    vorn::livekit_room::loopback::RoomService service(options);
    std::cout << "url " << service.url() << std::endl;
    wait_for_stdin_to_close();
    return 0;
  }
  if ((args.size() == 7 || args.size() == 8) && args[0] == "join") return join(args);
  std::cerr << "usage: livekit_room_crowd serve KEY SECRET | join URL KEY SECRET ROOM PREFIX COUNT [PUBLISH_WAIT_S]\n";
  return 2;
}
