#pragma once

// The relays that carry each published track's encoded frames to its
// subscribers, and the audio clock thread of a room.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "vorn/core/log.h"
#include "vorn/core/sync.h"
#include "vorn/core/text.h"
#include "vorn/livekit_room/access_token.h"
#include "vorn/media_bindings/peer_connection_factory.h"
#include "vorn/media_bindings/relay_factory_parts.h"
#include "vorn/livekit_room/signal_codec.h"
#include "vorn/livekit_room/trickle_candidate.h"

#include "service_common.h"

namespace vorn::livekit_room::loopback {

// Counts of the frames the relays carried, for tests and benchmarks.
struct RelayCounts {
  std::atomic<std::uint64_t> frames{0};  // of end-to-end encrypted tracks
  std::atomic<std::uint64_t> with_frame_trailer{0};
  std::atomic<std::uint64_t> audio_frames{0};  // every received audio frame carried on
  std::atomic<std::uint64_t> audio_hook_ns{0};  // time the hooks spent on those
  std::atomic<std::uint64_t> audio_clock_ns{0};  // processor time spent clocking the audio senders
  std::atomic<std::uint64_t> audio_clock_ticks{0};  // 10 ms ticks handed to the audio senders
  std::atomic<std::uint64_t> audio_clock_most_ticks{0};  // the most one relay's pass handed over
  std::atomic<std::uint64_t> user_packets{0};  // data packets relayed in clear
  std::atomic<std::uint64_t> encrypted_packets{0};  // and end-to-end encrypted
};

inline std::uint64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
}

// Adds the time since `start` to a counter when it goes out of scope.
class HookTimer {
 public:
  explicit HookTimer(std::atomic<std::uint64_t>* total)
      : total_(total), start_(total ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ~HookTimer() {
    if (!total_) return;
    const auto spent = std::chrono::steady_clock::now() - start_;
    total_->fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
                      std::memory_order_relaxed);
  }
  HookTimer(const HookTimer&) = delete;
  HookTimer& operator=(const HookTimer&) = delete;

 private:
  std::atomic<std::uint64_t>* total_;
  std::chrono::steady_clock::time_point start_;
};

class FrameRelay;

// The thread that hands a room's audio senders the clock their relays owe
// them, so that the kit's receive threads, which carry the frames, only
// count it: those threads also run the room's negotiations, which a crowd's
// clock would hold up. One per room while it forwards audio.
class RoomAudioClock {
 public:
  RoomAudioClock() : thread_([this] { run(); }) {}
  ~RoomAudioClock() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  RoomAudioClock(const RoomAudioClock&) = delete;
  RoomAudioClock& operator=(const RoomAudioClock&) = delete;

  // From any thread: `relay` owes its senders clock.
  void post(std::weak_ptr<FrameRelay> relay) {
    {
      std::lock_guard lock(mutex_);
      due_.push_back(std::move(relay));
    }
    wake_.notify_one();
  }

  // While held the clock hands out nothing, as a thread a blocked sender
  // holds would; the service's watch then gives the room a new clock, which
  // settles what is owed.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    wake_.notify_one();
  }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<FrameRelay>> due_;
  bool held_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it reads the members above
};

// Carries one published track's encoded frames, as the publisher sent them
// (still end-to-end encrypted when it encrypts), to its subscribers without
// decoding them.
//
// The publisher's receiver hands every assembled frame to the inlet, which
// queues a copy for each subscriber's sender. The senders are clocked by
// sources the relay feeds per frame it carries, so the clock follows the
// publisher's frames one for one: for video one black picture, for audio
// 20 ms of a quiet hum (what the senders' encoders pack in a packet), never
// silent enough for DTX. The outlet on each encoder's output swaps the frame
// the encoder made for the oldest queued one. Audio is thus forwarded as a
// server forwards packets: every frame, in order, as it came, its timing
// left to the subscriber's jitter buffer; a gap in the publisher's RTP
// timestamps (DTX, a lost packet) stays a gap of as many packets left
// unsent. (A clock of its own, re-timing the frames, must drop some and
// leave holes for others whenever its ticks and the frames' arrival drift
// apart, as they do on a loaded machine.) The packetizer then makes the RTP
// payload descriptor from the carried frame itself: the VP8 descriptor's
// fields that the clock's encoder chose (picture numbers) only have to run
// on without gaps, and H.264 NAL units are found in the data. Frame types
// are read from the data at the subscriber (the VP8 key-frame bit, the
// H.264 IDR unit), so a clock delta frame may carry a key frame.
//
// Video keeps a sound chain of references: a subscriber gets no delta frame
// before its first key frame, and whenever a carried frame is lost on the
// way (a full queue, a clock frame with nothing to carry) it gets none
// until the next key frame. Key frames are asked of the publisher then, and
// whenever a clock encoder makes one: at a subscriber's start, or when the
// subscriber asked its sender for one.
class FrameRelay : public std::enable_shared_from_this<FrameRelay> {
 public:
  struct Frame {
    std::vector<std::uint8_t> data;
    bool key = false;
    // Audio: the clock packets before this frame that stand for the
    // publisher's own gap, sent as nothing.
    std::size_t gap_before = 0;
  };

  FrameRelay(media_bindings::MediaKind kind, bool encrypted, std::shared_ptr<RelayCounts> counts,
             std::function<void()> ask_key_frame)
      : kind_(kind), encrypted_(encrypted), counts_(std::move(counts)), ask_key_frame_(std::move(ask_key_frame)) {}

  class Outlet : public media_bindings::EncodedFrameHook {
   public:
    Outlet(std::weak_ptr<FrameRelay> relay, media_bindings::MediaKind kind) : relay_(std::move(relay)), kind_(kind) {}

    bool on_frame(const media_bindings::EncodedFrame& clock, std::vector<std::uint8_t>& replacement) override {
      const auto relay = relay_.lock();
      HookTimer timer(relay && kind_ == media_bindings::MediaKind::audio ? &relay->counts_->audio_hook_ns : nullptr);
      bool want_key = kind_ == media_bindings::MediaKind::video && clock.key_frame;
      bool send = false;
      {
        std::lock_guard lock(mutex_);
        pushes_since_pull_ = 0;
        if (queue_.empty()) {
          // Audio: a gap, as DTX makes. Video: the clock's picture numbers
          // skip one, so the chain is broken until a key frame.
          if (kind_ == media_bindings::MediaKind::video && in_sync_) {
            in_sync_ = false;
            want_key = true;
          }
        } else if (queue_.front().gap_before > 0) {
          --queue_.front().gap_before;
        } else {
          Frame frame = std::move(queue_.front());
          queue_.pop_front();
          if (kind_ == media_bindings::MediaKind::video && !in_sync_ && !frame.key) {
            want_key = true;
          } else {
            in_sync_ = true;
            replacement = std::move(frame.data);
            send = !replacement.empty();
          }
        }
      }
      if (want_key && relay) relay->want_key_frame();
      return send;
    }

    void push(std::span<const std::uint8_t> data, bool key, std::size_t gap_before) {
      std::lock_guard lock(mutex_);
      if (kind_ == media_bindings::MediaKind::audio) {
        // A sender that has taken nothing for a while is not sending (not
        // started yet, or inactive): what waits for it is stale, and it
        // starts again on the live sound rather than behind a backlog.
        if (pushes_since_pull_ >= kAudioIdleFrames) queue_.clear();
        if (pushes_since_pull_ < kAudioIdleFrames) ++pushes_since_pull_;
      }
      const std::size_t limit = kind_ == media_bindings::MediaKind::audio ? kAudioQueueFrames : kVideoQueueFrames;
      if (queue_.size() == limit) {
        queue_.pop_front();
        in_sync_ = false;
      }
      queue_.push_back(Frame{std::vector<std::uint8_t>(data.begin(), data.end()), key, gap_before});
    }

    // Audio frames wait only while the sender's encoder lags behind the clock
    // they brought (a loaded machine): each has its clock packet coming, so
    // a lagging sender takes them all, in order, up to a second's worth.
    // One that took nothing over 500 ms of frames is not sending. Video
    // waits for its clock.
    static constexpr std::size_t kAudioQueueFrames = 50;

   private:
    static constexpr std::size_t kAudioIdleFrames = 25;
    static constexpr std::size_t kVideoQueueFrames = 8;
    const std::weak_ptr<FrameRelay> relay_;
    const media_bindings::MediaKind kind_;
    std::mutex mutex_;
    std::deque<Frame> queue_;
    bool in_sync_ = false;  // video: the subscriber has every frame since a key frame
    // Audio: frames queued since the sender last took one; a sender that
    // never took any counts as idle.
    std::size_t pushes_since_pull_ = kAudioIdleFrames;
  };

  class Inlet : public media_bindings::EncodedFrameHook {
   public:
    explicit Inlet(std::weak_ptr<FrameRelay> relay) : relay_(std::move(relay)) {}
    bool on_frame(const media_bindings::EncodedFrame& frame, std::vector<std::uint8_t>& /*replacement*/) override {
      const auto relay = relay_.lock();
      if (!relay) return false;
      if (relay->carry(frame) && frame.kind == media_bindings::MediaKind::audio) relay->clock_audio();
      // Video goes on to decoders that decode nothing, so the receiving side
      // keeps its own key-frame and loss handling; audio stops here.
      return frame.kind == media_bindings::MediaKind::video;
    }

   private:
    std::weak_ptr<FrameRelay> relay_;
  };

  std::shared_ptr<Inlet> inlet() { return std::make_shared<Inlet>(weak_from_this()); }

  std::shared_ptr<Outlet> add_outlet() {
    auto outlet = std::make_shared<Outlet>(weak_from_this(), kind_);
    std::lock_guard lock(mutex_);
    std::erase_if(outlets_, [](const auto& weak) { return weak.expired(); });
    outlets_.push_back(outlet);
    return outlet;
  }

  // Video: the sources whose pictures clock the senders (one per kit
  // runtime); the relay captures one on each per frame it carries until `stop`.
  void set_clock(std::vector<media_bindings::NativeVideoSource*> sources, int width, int height) {
    std::lock_guard lock(clock_mutex_);
    clocks_ = std::move(sources);
    black_ = media_bindings::I420Frame::black(width, height);
  }
  // Audio: the same, with sources that pass each 10 ms frame on at once,
  // captured on the room's clock thread.
  void set_clock(std::vector<media_bindings::NativeAudioSource*> sources, std::shared_ptr<RoomAudioClock> clock) {
    std::lock_guard lock(clock_mutex_);
    audio_clocks_ = std::move(sources);
    room_clock_ = std::move(clock);
  }
  // After this no hook touches the clock sources.
  void stop() {
    std::lock_guard lock(clock_mutex_);
    clocks_.clear();
    audio_clocks_.clear();
    room_clock_.reset();
  }

  // On the room's clock thread: hands the senders the clock owed so far.
  void run_clock() {
    const auto start = thread_cpu_ns();
    // Cleared before the clock is taken: a frame carried from here on posts
    // the relay again, and one carried before has its ticks taken below.
    clock_posted_.store(false);
    clock_passes_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t ticks = std::min(owed_ticks_.exchange(0), kMaxOwedTicks);
    counts_->audio_clock_ticks.fetch_add(ticks, std::memory_order_relaxed);
    for (auto most = counts_->audio_clock_most_ticks.load(std::memory_order_relaxed);
         ticks > most && !counts_->audio_clock_most_ticks.compare_exchange_weak(most, ticks);) {
    }
    {
      std::lock_guard lock(clock_mutex_);
      for (std::size_t i = 0; i < ticks; ++i) {
        for (auto* clock : audio_clocks_) (void)clock->capture_frame(hum_, 1);
      }
    }
    counts_->audio_clock_ns.fetch_add(thread_cpu_ns() - start, std::memory_order_relaxed);
  }

  // The loudest RTP audio level since the last call, 0 to 1 over full scale.
  float take_peak_level() { return peak_level_.exchange(0); }

  // Audio: the frames carried and the room clock's passes over them so far.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> clock_progress() const {
    return {carried_audio_.load(std::memory_order_relaxed), clock_passes_.load(std::memory_order_relaxed)};
  }

  // Audio: moves the senders' clock to another room clock, which settles
  // what the last one still owes them.
  void move_clock(std::shared_ptr<RoomAudioClock> clock) {
    {
      std::lock_guard lock(clock_mutex_);
      if (audio_clocks_.empty()) return;  // stopped
      room_clock_ = clock;
    }
    clock_posted_.store(true);
    clock->post(weak_from_this());
  }

 private:
  // A frame that will not fit a packet's worth of audio is not carried.
  static constexpr std::size_t kMaxAudioFrameBytes = 4096;
  // Audio frames and the senders' packets are 20 ms, 960 ticks of Opus's
  // 48 kHz RTP clock; the clock hands them 10 ms at a time.
  static constexpr std::uint32_t kAudioFrameTicks = 960;
  static constexpr std::size_t kClockFramesPerPacket = 2;
  // The most clock a pass hands over: a packet for each frame an outlet can
  // hold. Clock owed beyond that is for frames the outlets have dropped, and
  // repaying it in full made a room clock that once fell behind (one thread
  // clocks every sender of the room) spend each pass on more of the past
  // than the last: on a loaded machine it never caught up, and the senders
  // of every track published meanwhile never got their first packet.
  static constexpr std::size_t kMaxOwedTicks = kClockFramesPerPacket * Outlet::kAudioQueueFrames;
  // A longer jump of the publisher's timestamps (or one backwards) is a new
  // start rather than a gap to keep.
  static constexpr std::uint32_t kMaxAudioGapFrames = 50;
  // Key frames are asked of the publisher at most this often.
  static constexpr auto kKeyFrameInterval = std::chrono::milliseconds(300);

  // Whether the frame went to the outlets.
  bool carry(const media_bindings::EncodedFrame& frame) {
    const bool audio = kind_ == media_bindings::MediaKind::audio;
    HookTimer timer(audio ? &counts_->audio_hook_ns : nullptr);
    std::size_t gap_before = 0;
    if (audio) {
      if (frame.audio_level) {
        // RTP audio levels are -dBov, 127 for silence.
        const float level = *frame.audio_level >= 127 ? 0.0F : std::pow(10.0F, -*frame.audio_level / 20.0F);
        float peak = peak_level_.load(std::memory_order_relaxed);
        while (level > peak && !peak_level_.compare_exchange_weak(peak, level)) {
        }
      }
      // Empty frames (some senders' first ones) carry no audio; their time
      // becomes part of the gap before the next.
      if (frame.data.empty() || frame.data.size() > kMaxAudioFrameBytes) return false;
      counts_->audio_frames.fetch_add(1, std::memory_order_relaxed);
      carried_audio_.fetch_add(1, std::memory_order_relaxed);
      gap_before = audio_gap_before(frame.rtp_timestamp);
    } else if (frame.data.empty()) {
      return false;
    }
    if (encrypted_) {
      counts_->frames++;
      // LiveKit's frame trailer: IV length 12, then the key index (0 here).
      if (frame.data.size() >= 2 && frame.data[frame.data.size() - 2] == 12 && frame.data.back() == 0) {
        counts_->with_frame_trailer++;
      }
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : outlets_) {
        if (const auto outlet = weak.lock()) outlet->push(frame.data, frame.key_frame, gap_before);
      }
    }
    if (!audio) {
      std::lock_guard lock(clock_mutex_);
      if (!clocks_.empty() && black_.width > 0) {
        black_.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        for (auto* clock : clocks_) {
          (void)clock->capture_frame(black_, black_.timestamp_us, media_bindings::VideoRotation::r0);
        }
      }
    }
    return true;
  }

  // How many 20 ms frames the publisher left out before the one with this
  // timestamp. Runs on the publisher's receive thread, as `carry`.
  std::size_t audio_gap_before(std::uint32_t rtp_timestamp) {
    const auto last = last_audio_timestamp_;
    last_audio_timestamp_ = rtp_timestamp;
    if (!last) return 0;
    const auto ahead = static_cast<std::int32_t>(rtp_timestamp - *last);
    if (ahead <= 0) return 0;
    const auto frames = (static_cast<std::uint32_t>(ahead) + kAudioFrameTicks / 2) / kAudioFrameTicks;
    if (frames == 0 || frames > kMaxAudioGapFrames) return 0;
    pending_clock_frames_ += (frames - 1) * kClockFramesPerPacket;
    return frames - 1;
  }

  // Owes the senders the clock for the frame just carried, and for the gap
  // before it: each of their encoders makes one packet per 20 ms, which the
  // outlet fills with that frame (or leaves out, for the gap). The frame is
  // queued first, so its packet finds it.
  void clock_audio() {
    owed_ticks_.fetch_add(kClockFramesPerPacket + std::exchange(pending_clock_frames_, 0));
    // Once until the clock takes it: one pass settles all the relay owes.
    if (clock_posted_.exchange(true)) return;
    std::shared_ptr<RoomAudioClock> clock;
    {
      std::lock_guard lock(clock_mutex_);
      clock = room_clock_;
    }
    if (clock) {
      clock->post(weak_from_this());
    } else {
      clock_posted_.store(false);
    }
  }

  static std::vector<std::int16_t> make_hum() {
    std::vector<std::int16_t> hum(480);
    for (std::size_t i = 0; i < hum.size(); ++i) hum[i] = static_cast<std::int16_t>(i % 48 < 24 ? 64 : -64);
    return hum;
  }

  void want_key_frame() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(key_mutex_);
      if (last_key_request_ && now - *last_key_request_ < kKeyFrameInterval) return;
      last_key_request_ = now;
    }
    if (ask_key_frame_) ask_key_frame_();
  }

  const media_bindings::MediaKind kind_;
  const bool encrypted_;
  const std::shared_ptr<RelayCounts> counts_;
  const std::function<void()> ask_key_frame_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Outlet>> outlets_;
  std::mutex clock_mutex_;
  std::vector<media_bindings::NativeVideoSource*> clocks_;
  media_bindings::I420Frame black_;
  std::vector<media_bindings::NativeAudioSource*> audio_clocks_;
  std::shared_ptr<RoomAudioClock> room_clock_;
  std::atomic<std::size_t> owed_ticks_{0};
  std::atomic<bool> clock_posted_{false};  // waiting in the room clock's list
  std::atomic<std::uint64_t> carried_audio_{0};
  std::atomic<std::uint64_t> clock_passes_{0};
  const std::vector<std::int16_t> hum_ = make_hum();
  // Audio, on the publisher's receive thread: the last carried frame's RTP
  // timestamp, and the clock owed for the gap before the next.
  std::optional<std::uint32_t> last_audio_timestamp_;
  std::size_t pending_clock_frames_ = 0;
  std::mutex key_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_key_request_;
  std::atomic<float> peak_level_{0};
};

} // namespace vorn::livekit_room::loopback
