#include "vorn/livekit_room/loopback/room_service.h"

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

namespace vorn::livekit_room::loopback {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kLogTarget = "livekit_room::loopback";
// The protocol version this service speaks to clients.
constexpr int kServerProtocol = 16;
// Requests before the WebSocket upgrade carry only a URL and headers.
constexpr std::uint64_t kMaxHttpBodyBytes = 64 * 1024;
// Kit runtimes of the service: a crowded room's packets (32 publishers to
// 31 subscribers each is 50,000 a second) are more than one network thread
// sends.
constexpr std::size_t kKitRuntimes = 4;
// Each runtime's queues (a few per peer connection, one per sender) share
// these threads: senders are many, their work per frame small.
constexpr std::size_t kKitQueueThreads = 2;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

Target parse_target(std::string_view target) {
  Target parsed;
  const auto question = target.find('?');
  parsed.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return parsed;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    parsed.query[percent_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return parsed;
}

std::optional<livekit::TrackSource> source_from_grant(const std::string& name) {
  if (name == "camera") return livekit::CAMERA;
  if (name == "microphone") return livekit::MICROPHONE;
  if (name == "screen_share") return livekit::SCREEN_SHARE;
  if (name == "screen_share_audio") return livekit::SCREEN_SHARE_AUDIO;
  return std::nullopt;
}

livekit::ParticipantPermission permission_from_grant(const VideoGrant& grant) {
  livekit::ParticipantPermission permission;
  permission.set_can_subscribe(grant.can_subscribe);
  permission.set_can_publish(grant.can_publish);
  permission.set_can_publish_data(grant.can_publish_data);
  permission.set_can_update_metadata(grant.can_update_own_metadata);
  permission.set_hidden(grant.hidden);
  for (const auto& name : grant.can_publish_sources) {
    if (const auto source = source_from_grant(name)) permission.add_can_publish_sources(*source);
  }
  return permission;
}

bool may_publish(const livekit::ParticipantPermission& permission, livekit::TrackSource source) {
  if (!permission.can_publish()) return false;
  if (permission.can_publish_sources_size() == 0) return true;
  for (const int allowed : permission.can_publish_sources()) {
    if (allowed == source) return true;
  }
  return false;
}

// A publisher's video section offered as simulcast: its mid and the rids of
// its layers, lowest first (the order LiveKit's clients list them in).
struct SimulcastSection {
  std::string mid;
  std::vector<std::string> rids;
  std::string rid_extension;  // the offer's "a=extmap:…" line for the rid header extension
};

std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::vector<SimulcastSection> simulcast_sections(const std::string& offer) {
  std::vector<SimulcastSection> sections;
  std::optional<SimulcastSection> current;
  bool simulcast = false;
  const auto close = [&] {
    if (current && simulcast && !current->rids.empty()) sections.push_back(std::move(*current));
    current.reset();
    simulcast = false;
  };
  for (const auto& line : sdp_lines(offer)) {
    if (line.starts_with("m=")) {
      close();
      if (line.starts_with("m=video")) current.emplace();
    } else if (!current) {
      continue;
    } else if (line.starts_with("a=mid:")) {
      current->mid = line.substr(6);
    } else if (line.starts_with("a=rid:")) {
      // "a=rid:<id> send[ <restrictions>]"
      const auto space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, 4, "send") == 0) {
        current->rids.push_back(line.substr(6, space - 6));
      }
    } else if (line.starts_with("a=simulcast:send")) {
      simulcast = true;
    } else if (line.starts_with("a=extmap:") && line.find("sdes:rtp-stream-id") != std::string::npos) {
      current->rid_extension = line;
    }
  }
  close();
  return sections;
}

// The kit's answer with the offer's layers kept: every rid answered, the
// chosen one sending and the others paused, so the publisher sends that one
// layer (the kit receives one stream per section).
std::string answer_simulcast(const std::string& answer, const std::vector<SimulcastSection>& sections,
                             const std::map<std::string, std::string>& chosen_by_mid) {
  std::string out;
  const SimulcastSection* section = nullptr;
  std::vector<std::string> pending;  // this section's lines, flushed with the layers at its end
  bool has_rid_extension = false;
  const auto flush = [&] {
    for (const auto& line : pending) out += line + "\r\n";
    pending.clear();
    if (!section) return;
    if (!has_rid_extension && !section->rid_extension.empty()) out += section->rid_extension + "\r\n";
    const auto chosen = chosen_by_mid.find(section->mid);
    const std::string& sending = chosen != chosen_by_mid.end() ? chosen->second : section->rids.back();
    std::string layers;
    for (const auto& rid : section->rids) {
      out += "a=rid:" + rid + " recv\r\n";
      if (!layers.empty()) layers += ';';
      layers += (rid == sending ? "" : "~") + rid;
    }
    out += "a=simulcast:recv " + layers + "\r\n";
    section = nullptr;
  };
  for (const auto& line : sdp_lines(answer)) {
    if (line.starts_with("m=")) {
      flush();
      has_rid_extension = false;
    }
    if (line.starts_with("a=mid:")) {
      const std::string mid = line.substr(6);
      for (const auto& candidate : sections) {
        if (candidate.mid == mid) section = &candidate;
      }
    }
    if (line.starts_with("a=rid:") || line.starts_with("a=simulcast:")) continue;
    if (line.starts_with("a=extmap:") && line.find("sdes:rtp-stream-id") != std::string::npos) has_rid_extension = true;
    pending.push_back(line);
  }
  flush();
  return out;
}

// The answer with a start for the publisher's bandwidth estimate in its
// simulcast sections (`x-google-start-bitrate`, in kbit/s, on each video
// codec). Following the kit's receiver estimate (see
// simulcast_offer_for_kit), a sender would otherwise climb from its default
// start for many seconds before its top layer has the bitrate it was
// announced with.
std::string with_start_bitrate(const std::string& answer, const std::vector<SimulcastSection>& sections,
                               std::uint32_t kbps) {
  std::string out;
  bool in_section = false;
  std::vector<std::string> section_lines;
  const auto flush = [&] {
    std::set<std::string> with_fmtp;
    std::vector<std::string> media;  // payload types of the section's video codecs
    for (const auto& line : section_lines) {
      const auto space = line.find(' ');
      if (!line.starts_with("a=rtpmap:") || space == std::string::npos) continue;
      const std::string codec = core::ascii_lowercase(line.substr(space + 1));
      if (codec.starts_with("rtx/") || codec.starts_with("red/") || codec.starts_with("ulpfec/") ||
          codec.starts_with("flexfec")) {
        continue;
      }
      media.push_back(line.substr(9, space - 9));
    }
    const auto media_pt = [&](const std::string& line, const char* prefix) -> std::optional<std::string> {
      if (!line.starts_with(prefix)) return std::nullopt;
      const std::string rest = line.substr(std::string_view(prefix).size());
      for (const auto& pt : media) {
        if (rest.starts_with(pt + " ")) return pt;
      }
      return std::nullopt;
    };
    for (const auto& line : section_lines) {
      if (const auto pt = media_pt(line, "a=fmtp:")) with_fmtp.insert(*pt);
    }
    const std::string start = "x-google-start-bitrate=" + std::to_string(kbps);
    for (const auto& line : section_lines) {
      if (in_section && media_pt(line, "a=fmtp:")) {
        out += line + ";" + start + "\r\n";
        continue;
      }
      out += line + "\r\n";
      if (!in_section) continue;
      if (const auto pt = media_pt(line, "a=rtpmap:"); pt && !with_fmtp.contains(*pt)) {
        out += "a=fmtp:" + *pt + " " + start + "\r\n";
      }
    }
    section_lines.clear();
  };
  for (const auto& line : sdp_lines(answer)) {
    if (line.starts_with("m=")) {
      flush();
      in_section = false;
    }
    if (line.starts_with("a=mid:")) {
      const std::string mid = line.substr(6);
      in_section = std::any_of(sections.begin(), sections.end(), [&](const auto& s) { return s.mid == mid; });
    }
    section_lines.push_back(line);
  }
  flush();
  return out;
}

// The offer as the service's kit applies it: its simulcast sections without
// retransmission and without transport-wide congestion feedback. Their
// layers' SSRCs are never signalled, and the kit takes an unsignalled
// stream's packets without either: it drops RTX packets of an SSRC it was
// not told of, and gives no feedback at all for packets that carry a
// transport-wide sequence number on such a stream, so the publisher's
// bandwidth estimate would never leave its start (its top layer held at
// 480×270 for a 640×360 camera). Without them the publisher retransmits on
// the layer's own SSRC and follows the kit's receiver estimate (REMB).
std::string simulcast_offer_for_kit(const std::string& offer) {
  std::vector<std::string> lines = sdp_lines(offer);
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = start + 1;
    while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
    const bool video = lines[start].starts_with("m=video");
    const bool simulcast = video && std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                                lines.begin() + static_cast<std::ptrdiff_t>(end),
                                                [](const auto& line) { return line.starts_with("a=simulcast:send"); });
    std::vector<std::string> rtx;  // payload types, as text
    if (simulcast) {
      for (std::size_t i = start; i < end; ++i) {
        const auto& line = lines[i];
        const auto space = line.find(' ');
        if (line.starts_with("a=rtpmap:") && space != std::string::npos &&
            core::ascii_iequals(line.substr(space + 1, 4), "rtx/")) {
          rtx.push_back(line.substr(9, space - 9));
        }
      }
    }
    const auto names_rtx = [&](const std::string& line) {
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (!line.starts_with(prefix)) continue;
        const std::string rest = line.substr(std::string_view(prefix).size());
        for (const auto& pt : rtx) {
          if (rest.starts_with(pt) && rest.size() > pt.size() && rest[pt.size()] == ' ') return true;
        }
      }
      return false;
    };
    for (std::size_t i = start; i < end; ++i) {
      std::string line = lines[i];
      if (!rtx.empty() && i == start) {
        // "m=video <port> <proto> <pt> <pt> …": drop the RTX payload types.
        std::vector<std::string> words;
        for (std::size_t from = 0; from <= line.size();) {
          const auto space = std::min(line.find(' ', from), line.size());
          words.push_back(line.substr(from, space - from));
          from = space + 1;
        }
        line.clear();
        for (std::size_t w = 0; w < words.size(); ++w) {
          if (w >= 3 && std::find(rtx.begin(), rtx.end(), words[w]) != rtx.end()) continue;
          if (!line.empty()) line += ' ';
          line += words[w];
        }
      } else if (names_rtx(line) || (simulcast && (line.ends_with(" transport-cc") ||
                                                   line.find("transport-wide-cc-extensions") != std::string::npos))) {
        continue;
      }
      out += line + "\r\n";
    }
    start = end;
  }
  return out;
}

class SignalSession;

struct Participant {
  std::string room;
  livekit::ParticipantInfo info;
  bool auto_subscribe = true;
  std::size_t runtime = 0;  // the kit runtime of its connections
  std::shared_ptr<SignalSession> session;  // null while its socket is down
  std::unique_ptr<asio::steady_timer> resume_timer;
  // The participant publishes on `publisher` (it offers) and receives on
  // `subscriber` (we offer), each with its "_reliable" and "_lossy" channels.
  media_bindings::PeerConnectionPtr publisher;
  media_bindings::PeerConnectionPtr subscriber;
  std::map<std::string, media_bindings::DataChannelPtr> subscriber_channels;  // by label
  std::vector<media_bindings::DataChannelPtr> publisher_channels;
  std::uint32_t next_offer_id = 1;
  std::map<std::string, std::string> track_sid_by_cid;
  std::vector<std::string> forwarded;  // track sids sent on `subscriber`
  std::map<std::string, std::string> mid_by_track_sid;  // its media on `publisher`
  bool speaking = false;
  bool renegotiate_subscriber = false;
  // Its subscriber connection failed: the next offer restarts ICE.
  bool subscriber_ice_restart = false;
  // From our subscriber offer's start until its answer is applied.
  bool subscriber_offer_open = false;
  // A publisher offer being answered, and the one that came meanwhile (the
  // newest), answered next: one at a time, in order.
  bool publisher_offer_busy = false;
  std::optional<livekit::SessionDescription> publisher_offer_next;
  // Simulcast publishing: the layers of each video section offered so, and
  // the one it sends (by mid); the highest unless every subscriber asked for less.
  std::vector<SimulcastSection> simulcast;
  std::map<std::string, std::string> sending_rid_by_mid;
  // The layers last told to the publisher in a quality update, by track
  // sid: the one it sends, or none while nobody receives the track.
  std::map<std::string, std::optional<std::size_t>> announced_layer_by_track_sid;
  // Subscribing: the layer asked for each simulcast track (by track sid),
  // as its rank from the lowest.
  std::map<std::string, std::size_t> wanted_layer_by_track_sid;
  // Forwarded tracks it unsubscribed from or disabled: none of their media
  // flows to it, and it wants no layer of them.
  std::set<std::string> unsubscribed_track_sids;
  std::set<std::string> disabled_track_sids;

  void close_media() {
    for (auto& channel : publisher_channels) channel->set_observer(nullptr);
    publisher_channels.clear();
    subscriber_channels.clear();
    publisher.reset();
    subscriber.reset();
  }
};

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

std::uint64_t thread_cpu_ns() {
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

void RoomAudioClock::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || (!held_ && !due_.empty()); });
    if (stop_) return;
    auto due = std::exchange(due_, {});
    lock.unlock();
    for (const auto& weak : due) {
      if (const auto relay = weak.lock()) relay->run_clock();
    }
    lock.lock();
  }
}

// One published track on its way to the subscribers: the publisher's
// receiver feeds a FrameRelay, and every subscriber's connection sends a
// local track on a clock source of the same kind, whose frames the relay
// replaces. The track and its source are made once on each kit runtime, for
// the subscribers whose connections that runtime runs.
struct TrackForward {
  std::string publisher_sid;
  std::string track_sid;
  media_bindings::MediaKind kind = media_bindings::MediaKind::audio;
  std::string video_codec;  // "VP8" or "H264": what the subscribers' senders must use
  std::optional<media_bindings::RtpTransceiver> publisher_transceiver;
  std::shared_ptr<RoomAudioClock> audio_clock;  // the room's
  std::vector<std::unique_ptr<media_bindings::NativeAudioSource>> audio_sources;  // by runtime
  std::vector<std::unique_ptr<media_bindings::NativeVideoSource>> video_sources;  // by runtime
  int video_width = 0;  // the clock pictures' size: the announced one
  int video_height = 0;
  std::vector<media_bindings::MediaTrack> tracks;  // by runtime; after their sources: they go first
  std::shared_ptr<FrameRelay> relay;
  std::shared_ptr<RelayCounts> counts;
  // Audio, on the service's thread: the relay's progress at the last look,
  // and since when its frames have waited for a clock pass that never came.
  std::pair<std::uint64_t, std::uint64_t> watched_progress;
  std::optional<std::chrono::steady_clock::time_point> unclocked_since;

  ~TrackForward() {
    if (relay) relay->stop();
  }
};

// Observer calls arrive on the kit's threads; they are posted to the service's.
template <typename Work>
void post_to(asio::io_context& io, Work work) {
  asio::post(io, std::move(work));
}

struct Room {
  livekit::Room info;
  std::vector<std::shared_ptr<Participant>> participants;  // join order
  std::weak_ptr<RoomAudioClock> audio_clock;  // while an audio track is forwarded
};

} // namespace

// Everything below runs on the service's thread.
struct RoomService::State : std::enable_shared_from_this<RoomService::State> {
  explicit State(RoomServiceOptions service_options)
      : options(std::move(service_options)), acceptor(io) {}

  RoomServiceOptions options;
  asio::io_context io;
  // The kit's runtimes, each with its own network, worker and signalling
  // threads: participants' connections are spread over them in turn, so no
  // one network thread carries every packet of a crowded room.
  std::vector<media_bindings::PeerConnectionFactoryPtr> factories;
  std::size_t next_runtime = 0;
  // The kit's calls that wait for a runtime's signalling thread (offers,
  // answers, candidates) are made here, so the service's thread never waits
  // on a busy runtime: per runtime one strand for the publisher connections
  // and one for the subscriber connections. A join's or a publication's
  // answer then never queues behind the renegotiation with every subscriber
  // that each publication starts.
  asio::thread_pool kit_callers{2 * kKitRuntimes};
  std::vector<asio::strand<asio::thread_pool::executor_type>> publisher_strands;
  std::vector<asio::strand<asio::thread_pool::executor_type>> subscriber_strands;
  std::map<std::string, std::shared_ptr<TrackForward>> forwards;  // by track sid
  std::shared_ptr<RelayCounts> relay_counts = std::make_shared<RelayCounts>();
  tcp::acceptor acceptor;
  std::thread thread;
  std::map<std::string, Room> rooms;
  std::atomic<bool> refuse_resumes{false};
  std::unique_ptr<asio::steady_timer> speaker_timer;
  std::uint64_t next_sid = 1;

  std::string new_sid(const char* prefix) { return prefix + std::to_string(next_sid++); }

  void accept();
  void on_http(tcp::socket socket);

  Room& room_named(const std::string& name) {
    auto& room = rooms[name];
    if (room.info.sid().empty()) {
      room.info.set_sid(new_sid("RM_"));
      room.info.set_name(name);
      room.info.set_creation_time(unix_seconds());
      room.info.set_creation_time_ms(unix_millis());
    }
    return room;
  }

  std::shared_ptr<Participant> find(const std::string& room, const std::string& identity) {
    const auto it = rooms.find(room);
    if (it == rooms.end()) return nullptr;
    for (const auto& participant : it->second.participants) {
      if (participant->info.identity() == identity) return participant;
    }
    return nullptr;
  }

  void join(std::shared_ptr<SignalSession> session, const AccessClaims& claims, bool auto_subscribe);
  // Media: peer connections, candidates and data packets.
  media_bindings::PeerConnectionPtr new_peer_connection(const std::shared_ptr<Participant>& participant,
                                                        livekit::SignalTarget target);
  // Opens the subscriber connection (on the subscribers' strand), then offers
  // it with what the others publish.
  void offer_subscriber(const std::shared_ptr<Participant>& participant);
  asio::awaitable<void> open_subscriber(std::shared_ptr<Participant> participant);
  void on_offer(const std::shared_ptr<Participant>& participant, const livekit::SessionDescription& offer);
  // The kit's steps of a publisher offer, awaited without holding the
  // service's thread, so other signalling (a publication's answer among it)
  // goes on meanwhile.
  asio::awaitable<void> answer_publisher_offer(std::shared_ptr<Participant> participant,
                                               livekit::SessionDescription offer);
  void on_answer(const std::shared_ptr<Participant>& participant, const livekit::SessionDescription& answer);
  void on_trickle(const std::shared_ptr<Participant>& participant, const livekit::TrickleRequest& trickle);
  void relay_data(const std::shared_ptr<Participant>& from, std::string bytes);
  void adopt_channel(const std::shared_ptr<Participant>& participant, media_bindings::DataChannelPtr channel);
  void send_subscriber_offer(const std::shared_ptr<Participant>& participant);
  // The kit's offer and answer steps on the subscriber connection, awaited
  // without holding the service's thread: the other participants' signalling
  // goes on while a crowded connection renegotiates.
  asio::awaitable<void> make_subscriber_offer(std::shared_ptr<Participant> participant);
  asio::awaitable<void> apply_subscriber_answer(std::shared_ptr<Participant> participant, std::string sdp);
  void on_subscription(const std::shared_ptr<Participant>& participant, const livekit::UpdateSubscription& update);
  // A subscriber's wish for a simulcast track's layer: the publisher sends
  // the highest layer any subscriber wants.
  void on_track_settings(const std::shared_ptr<Participant>& participant, const livekit::UpdateTrackSettings& settings);
  void choose_layer(const std::shared_ptr<Participant>& publisher, const std::string& track_sid);
  // choose_layer for every track `subscriber` gets, once its wishes changed.
  void choose_layers_for(const std::shared_ptr<Participant>& subscriber);
  // Whether `member` takes media of the track now.
  static bool receives(const Participant& member, const std::string& track_sid);
  // Starts or stops the media of a forwarded track to one subscriber (its
  // sender's encodings, set on the subscribers' strand).
  void set_forward_flowing(const std::shared_ptr<Participant>& subscriber, const std::string& track_sid, bool flowing);
  std::shared_ptr<Participant> participant_by_sid(const std::string& room, const std::string& sid);
  // A publisher's new media: its tracks for the subscribers are made on the
  // publishers' strand, then every other member subscribes.
  asio::awaitable<void> adopt_published_media(std::shared_ptr<Participant> participant,
                                              media_bindings::RtpTransceiver transceiver);
  // Sends the track to the subscriber: a sender added on the subscribers'
  // strand, then (back here) the offer that brings it.
  void subscribe(const std::shared_ptr<Participant>& subscriber, const std::shared_ptr<TrackForward>& forward);
  void forwarded_sender_added(const std::shared_ptr<Participant>& subscriber,
                              const std::shared_ptr<TrackForward>& forward, bool added);
  // Stops the subscriber's sender of a track and leaves its section
  // inactive, on the subscribers' strand ahead of the offer that tells it;
  // `forward`, when given, is kept until the sender has let go of its track.
  void withdraw_sender(const Participant& subscriber, const std::string& track_sid,
                       std::shared_ptr<const TrackForward> forward);
  // Withdraws a publication: its media stops for every subscriber, the
  // publisher is told, the others see it gone from the participant.
  void unpublish(const std::shared_ptr<Participant>& participant, const std::string& track_sid);
  // Every 300 ms: who speaks, from the RTP audio levels the publishers sent.
  void tick_speakers();
  void watch_audio_clocks();
  void resume(std::shared_ptr<SignalSession> session, const std::string& room, const std::string& sid);
  void on_request(const std::shared_ptr<Participant>& participant, const livekit::SignalRequest& request);
  void on_socket_gone(const std::shared_ptr<Participant>& participant, const SignalSession* session);
  // Removes the participant; with a reason it is told so first.
  void remove(const std::shared_ptr<Participant>& participant, std::optional<livekit::DisconnectReason> reason);
  void broadcast_update(const std::shared_ptr<Participant>& about, bool include_self);
};

namespace {

// One WebSocket on `/rtc`: a participant's signal channel. Writes queue and go
// out one at a time.
class SignalSession : public std::enable_shared_from_this<SignalSession> {
 public:
  SignalSession(std::shared_ptr<RoomService::State> service, websocket::stream<beast::tcp_stream> socket)
      : service_(std::move(service)), ws_(std::move(socket)) {
    ws_.binary(true);
    ws_.read_message_max(kMaxSignalMessageBytes);
  }

  void attach(std::weak_ptr<Participant> participant) { participant_ = std::move(participant); }

  void start_reading() { read(); }

  // Completes the WebSocket upgrade, then calls `then`.
  template <typename Then>
  void accept_upgrade(std::shared_ptr<http::request<http::string_body>> request, Then then) {
    ws_.async_accept(*request, [self = shared_from_this(), request, then = std::move(then)](beast::error_code error) {
      if (!error) then();
    });
  }

  void send(const livekit::SignalResponse& response) { send_bytes(encode(response)); }

  void send_bytes(std::string bytes) {
    if (closing_) return;
    outbox_.push_back(std::move(bytes));
    if (!writing_) write_next();
  }

  // Sends what is queued, then closes.
  void close_after_flush() {
    if (closing_) return;
    closing_ = true;
    if (!writing_) close_now();
  }

  // Closes at once without a close frame, as a dropped network would.
  void drop() {
    closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_read(error);
    });
  }

  void on_read(beast::error_code error) {
    const auto participant = participant_.lock();
    if (error) {
      if (participant) service_->on_socket_gone(participant, this);
      return;
    }
    const auto data = buffer_.cdata();
    auto request = decode_signal_request(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    if (!request) {
      VORN_WARN(kLogTarget, "Closing a signal connection on a bad message", {"error", request.error()});
      if (participant) service_->remove(participant, std::nullopt);
      drop();
      return;
    }
    if (participant) service_->on_request(participant, *request);
    read();
  }

  void write_next() {
    if (outbox_.empty()) {
      writing_ = false;
      if (closing_) close_now();
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->outbox_.pop_front();
      if (error) {
        self->outbox_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  void close_now() {
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  std::shared_ptr<RoomService::State> service_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closing_ = false;
  std::weak_ptr<Participant> participant_;
};

// One HTTP connection until it upgrades to a signal WebSocket or is answered.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<RoomService::State> service, tcp::socket socket)
      : service_(std::move(service)), stream_(std::move(socket)) {}

  void start() {
    parser_.emplace();
    parser_->body_limit(kMaxHttpBodyBytes);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->route();
    });
  }

 private:
  // Every answer lets a page of any origin read it, as a LiveKit server's
  // do: the access token, never the origin, decides who may join. Without it
  // a browser cannot read the 404 of `/rtc/v1/validate` and never falls
  // back to `/rtc`.
  void allow_any_origin(http::response<http::string_body>& response) const {
    const auto& request = parser_->get();
    const auto origin = request[http::field::origin];
    if (origin.empty()) {
      response.set(http::field::access_control_allow_origin, "*");
    } else {
      response.set(http::field::access_control_allow_origin, origin);
    }
    response.set(http::field::vary, "Origin");
  }

  // A browser's preflight: every method the SDK uses, and the headers it asked for.
  void answer_preflight() {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::no_content, 11);
    allow_any_origin(*response);
    response->set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    const auto asked = parser_->get()[http::field::access_control_request_headers];
    if (asked.empty()) {
      response->set(http::field::access_control_allow_headers, "*");
    } else {
      response->set(http::field::access_control_allow_headers, asked);
    }
    response->set(http::field::access_control_max_age, "600");
    send(std::move(response));
  }

  void answer(http::status status, std::string text) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    allow_any_origin(*response);
    response->set(http::field::content_type, "text/plain");
    response->body() = std::move(text);
    send(std::move(response));
  }

  void send(std::shared_ptr<http::response<http::string_body>> response) {
    response->prepare_payload();
    response->keep_alive(false);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  std::string bearer_or_query_token(const Target& target) const {
    const auto& request = parser_->get();
    const auto authorization = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.starts_with(kBearer)) return std::string(authorization.substr(kBearer.size()));
    const auto it = target.query.find("access_token");
    return it == target.query.end() ? std::string() : it->second;
  }

  core::Expected<AccessClaims, std::string> check_token(const Target& target) const {
    const std::string token = bearer_or_query_token(target);
    if (token.empty()) return core::unexpected(std::string("no authorization token"));
    auto claims = verify_access_token(token, service_->options.api_key, service_->options.api_secret, unix_seconds());
    if (!claims) return claims;
    if (!claims->video.room_join) return core::unexpected(std::string("permissions denied: no roomJoin grant"));
    if (claims->video.room.empty()) return core::unexpected(std::string("permissions denied: no room in the grant"));
    if (claims->identity.empty()) return core::unexpected(std::string("permissions denied: no identity"));
    return claims;
  }

  void route() {
    const auto& request = parser_->get();
    if (request.method() == http::verb::options) {
      answer_preflight();
      return;
    }
    const Target target = parse_target(std::string_view(request.target().data(), request.target().size()));
    if (target.path == "/rtc/v1" || target.path.starts_with("/rtc/v1/")) {
      answer(http::status::not_found, "not found");
      return;
    }
    if (target.path == "/rtc/validate") {
      auto claims = check_token(target);
      if (claims) {
        answer(http::status::ok, "success");
      } else {
        answer(http::status::unauthorized, claims.error());
      }
      return;
    }
    if (target.path != "/rtc" && target.path != "/rtc/") {
      answer(http::status::not_found, "not found");
      return;
    }
    auto claims = check_token(target);
    if (!claims) {
      VORN_INFO(kLogTarget, "Refused a join", {"reason", claims.error()});
      answer(http::status::unauthorized, claims.error());
      return;
    }
    if (!websocket::is_upgrade(request)) {
      answer(http::status::bad_request, "expected a WebSocket upgrade");
      return;
    }
    stream_.expires_never();
    auto session = std::make_shared<SignalSession>(service_, websocket::stream<beast::tcp_stream>(std::move(stream_)));
    const bool reconnect = target.query.contains("reconnect") && target.query.at("reconnect") == "1";
    const std::string sid = target.query.contains("sid") ? target.query.at("sid") : std::string();
    const bool auto_subscribe = !target.query.contains("auto_subscribe") || target.query.at("auto_subscribe") != "0";
    auto accepted = std::make_shared<AccessClaims>(*claims);
    auto upgrade = std::make_shared<http::request<http::string_body>>(parser_->release());
    session->accept_upgrade(upgrade, [service = service_, session, accepted, reconnect, sid, auto_subscribe]() {
      if (reconnect) {
        service->resume(session, accepted->video.room, sid);
      } else {
        service->join(session, *accepted, auto_subscribe);
      }
    });
  }

  std::shared_ptr<RoomService::State> service_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

} // namespace
void RoomService::State::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
    if (error) return;  // closed on shutdown
    std::make_shared<HttpSession>(self, std::move(socket))->start();
    self->accept();
  });
}

namespace {

livekit::SignalResponse leave_response(livekit::DisconnectReason reason) {
  livekit::SignalResponse response;
  auto& leave = *response.mutable_leave();
  leave.set_can_reconnect(false);
  leave.set_reason(reason);
  leave.set_action(livekit::LeaveRequest::DISCONNECT);
  return response;
}

} // namespace

void RoomService::State::join(std::shared_ptr<SignalSession> session, const AccessClaims& claims,
                              bool auto_subscribe) {
  auto& room = room_named(claims.video.room);
  if (const auto existing = find(claims.video.room, claims.identity)) {
    remove(existing, livekit::DUPLICATE_IDENTITY);
  }
  auto participant = std::make_shared<Participant>();
  participant->room = claims.video.room;
  participant->runtime = next_runtime++ % factories.size();
  participant->auto_subscribe = auto_subscribe;
  participant->session = session;
  auto& info = participant->info;
  info.set_sid(new_sid("PA_"));
  info.set_identity(claims.identity);
  info.set_name(claims.name);
  info.set_metadata(claims.metadata);
  info.set_state(livekit::ParticipantInfo::JOINED);
  info.set_joined_at(unix_seconds());
  info.set_joined_at_ms(unix_millis());
  info.set_version(1);
  *info.mutable_permission() = permission_from_grant(claims.video);

  livekit::SignalResponse response;
  auto& joined = *response.mutable_join();
  room.info.set_num_participants(static_cast<std::uint32_t>(room.participants.size() + 1));
  *joined.mutable_room() = room.info;
  *joined.mutable_participant() = info;
  for (const auto& other : room.participants) *joined.add_other_participants() = other->info;
  joined.set_server_version("vorn-loopback");
  joined.set_ping_interval(static_cast<std::int32_t>(options.ping_interval.count()));
  joined.set_ping_timeout(static_cast<std::int32_t>(options.ping_timeout.count()));
  joined.mutable_client_configuration()->set_resume_connection(livekit::ENABLED);
  joined.mutable_server_info()->set_version("vorn-loopback");
  joined.mutable_server_info()->set_protocol(kServerProtocol);

  room.participants.push_back(participant);
  session->attach(participant);
  session->send(response);
  session->start_reading();
  offer_subscriber(participant);
  broadcast_update(participant, false);
  VORN_INFO(kLogTarget, "Participant joined", {"room", participant->room}, {"identity", info.identity()});
}

void RoomService::State::resume(std::shared_ptr<SignalSession> session, const std::string& room_name,
                                const std::string& sid) {
  std::shared_ptr<Participant> participant;
  if (const auto it = rooms.find(room_name); it != rooms.end()) {
    for (const auto& candidate : it->second.participants) {
      if (candidate->info.sid() == sid) participant = candidate;
    }
  }
  if (!participant || refuse_resumes) {
    VORN_INFO(kLogTarget, "Refused a resume", {"room", room_name}, {"sid", sid});
    session->send(leave_response(livekit::STATE_MISMATCH));
    session->close_after_flush();
    return;
  }
  if (participant->session) participant->session->drop();
  participant->resume_timer.reset();
  participant->session = session;
  session->attach(participant);
  livekit::SignalResponse response;
  auto& reconnect = *response.mutable_reconnect();
  reconnect.mutable_client_configuration()->set_resume_connection(livekit::ENABLED);
  reconnect.mutable_server_info()->set_version("vorn-loopback");
  reconnect.mutable_server_info()->set_protocol(kServerProtocol);
  session->send(response);
  session->start_reading();
}

void RoomService::State::on_socket_gone(const std::shared_ptr<Participant>& participant,
                                        const SignalSession* session) {
  if (participant->session.get() != session) return;  // an older socket of a resumed participant
  participant->session.reset();
  participant->resume_timer = std::make_unique<asio::steady_timer>(io, options.resume_window);
  participant->resume_timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Participant>(participant)](
                                            beast::error_code error) {
    const auto participant = weak.lock();
    if (error || !participant || participant->session) return;
    self->remove(participant, std::nullopt);
  });
}

void RoomService::State::remove(const std::shared_ptr<Participant>& participant,
                                std::optional<livekit::DisconnectReason> reason) {
  const auto it = rooms.find(participant->room);
  if (it == rooms.end()) return;
  auto& members = it->second.participants;
  const auto position = std::find(members.begin(), members.end(), participant);
  if (position == members.end()) return;
  members.erase(position);
  participant->resume_timer.reset();
  std::erase_if(forwards, [&](const auto& entry) { return entry.second->publisher_sid == participant->info.sid(); });
  // Gone from the room, it wants no layer: its publishers may drop those only it wanted.
  choose_layers_for(participant);
  participant->close_media();
  if (participant->session) {
    if (reason) participant->session->send(leave_response(*reason));
    participant->session->close_after_flush();
    participant->session.reset();
  }
  participant->info.set_state(livekit::ParticipantInfo::DISCONNECTED);
  participant->info.set_disconnect_reason(reason.value_or(livekit::CLIENT_INITIATED));
  participant->info.set_version(participant->info.version() + 1);
  broadcast_update(participant, false);
  VORN_INFO(kLogTarget, "Participant left", {"room", participant->room}, {"identity", participant->info.identity()});
}

void RoomService::State::broadcast_update(const std::shared_ptr<Participant>& about, bool include_self) {
  const auto it = rooms.find(about->room);
  if (it == rooms.end()) return;
  livekit::SignalResponse response;
  *response.mutable_update()->add_participants() = about->info;
  for (const auto& member : it->second.participants) {
    if (member == about && !include_self) continue;
    if (member->session) member->session->send(response);
  }
}

void RoomService::State::on_request(const std::shared_ptr<Participant>& participant,
                                    const livekit::SignalRequest& request) {
  auto& info = participant->info;
  switch (request.message_case()) {
    case livekit::SignalRequest::kPing: {
      livekit::SignalResponse response;
      response.set_pong(request.ping());
      participant->session->send(response);
      break;
    }
    case livekit::SignalRequest::kPingReq: {
      livekit::SignalResponse response;
      response.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
      response.mutable_pong_resp()->set_timestamp(unix_millis());
      participant->session->send(response);
      break;
    }
    case livekit::SignalRequest::kLeave:
      remove(participant, std::nullopt);
      break;
    case livekit::SignalRequest::kUpdateMetadata: {
      const auto& update = request.update_metadata();
      if (!info.permission().can_update_metadata()) {
        livekit::SignalResponse response;
        auto& answer = *response.mutable_request_response();
        answer.set_request_id(update.request_id());
        answer.set_reason(livekit::RequestResponse::NOT_ALLOWED);
        answer.set_message("does not have permission to update own metadata");
        *answer.mutable_update_metadata() = update;
        participant->session->send(response);
        break;
      }
      if (!update.metadata().empty()) info.set_metadata(update.metadata());
      if (!update.name().empty()) info.set_name(update.name());
      for (const auto& [key, value] : update.attributes()) (*info.mutable_attributes())[key] = value;
      info.set_version(info.version() + 1);
      broadcast_update(participant, true);
      if (update.request_id() != 0) {
        livekit::SignalResponse response;
        response.mutable_request_response()->set_request_id(update.request_id());
        response.mutable_request_response()->set_reason(livekit::RequestResponse::OK);
        participant->session->send(response);
      }
      break;
    }
    case livekit::SignalRequest::kAddTrack: {
      const auto& add = request.add_track();
      if (!may_publish(info.permission(), add.source())) {
        livekit::SignalResponse response;
        auto& answer = *response.mutable_request_response();
        answer.set_reason(livekit::RequestResponse::NOT_ALLOWED);
        answer.set_message("does not have permission to publish this source");
        *answer.mutable_add_track() = add;
        participant->session->send(response);
        break;
      }
      livekit::TrackInfo track;
      track.set_sid(new_sid(add.type() == livekit::VIDEO ? "TR_V" : "TR_A"));
      track.set_type(add.type());
      track.set_name(add.name());
      track.set_muted(add.muted());
      track.set_width(add.width());
      track.set_height(add.height());
      track.set_disable_dtx(add.disable_dtx());
      track.set_source(add.source());
      track.set_stereo(add.stereo());
      track.set_disable_red(add.disable_red());
      track.set_encryption(add.encryption());
      track.set_stream(add.stream());
      *track.mutable_layers() = add.layers();
      track.set_simulcast(add.layers_size() > 1);
      track.set_mime_type(add.type() == livekit::VIDEO ? "video/VP8" : "audio/opus");
      if (add.type() == livekit::VIDEO && add.simulcast_codecs_size() > 0 && !add.simulcast_codecs(0).codec().empty()) {
        track.set_mime_type("video/" + add.simulcast_codecs(0).codec());
      }
      *info.add_tracks() = track;
      participant->track_sid_by_cid[add.cid()] = track.sid();
      info.set_is_publisher(true);
      info.set_version(info.version() + 1);
      livekit::SignalResponse response;
      response.mutable_track_published()->set_cid(add.cid());
      *response.mutable_track_published()->mutable_track() = track;
      participant->session->send(response);
      broadcast_update(participant, false);
      break;
    }
    case livekit::SignalRequest::kMute: {
      for (auto& track : *info.mutable_tracks()) {
        if (track.sid() == request.mute().sid()) track.set_muted(request.mute().muted());
      }
      info.set_version(info.version() + 1);
      broadcast_update(participant, false);
      break;
    }
    case livekit::SignalRequest::kOffer:
      on_offer(participant, request.offer());
      break;
    case livekit::SignalRequest::kAnswer:
      on_answer(participant, request.answer());
      break;
    case livekit::SignalRequest::kTrickle:
      on_trickle(participant, request.trickle());
      break;
    case livekit::SignalRequest::kSubscription:
      on_subscription(participant, request.subscription());
      break;
    case livekit::SignalRequest::kTrackSetting:
      on_track_settings(participant, request.track_setting());
      break;
    default:
      break;
  }
}


namespace {

constexpr auto kPeerOperationTimeout = std::chrono::seconds(10);

template <typename T>
media_bindings::BridgeResult<T> await_result(media_bindings::Pending<T> pending) {
  return media_bindings::wait_result(std::move(pending), kPeerOperationTimeout);
}

// Makes a kit call on `strand` and hands back its completion, or an internal
// error "no completion" when the kit gives none in time.
template <typename T>
media_bindings::Pending<T> call_on(const asio::strand<asio::thread_pool::executor_type>& strand,
                                   std::function<media_bindings::Pending<T>()> call) {
  auto reply = core::make_reply<media_bindings::BridgeResult<T>>();
  asio::post(strand, [call = std::move(call), sender = std::move(reply.first)]() mutable {
    (void)sender.send(media_bindings::wait_result(call(), kPeerOperationTimeout));
  });
  return std::move(reply.second);
}

// The kit's completion, awaited on the service's thread.
template <typename T>
asio::awaitable<media_bindings::BridgeResult<T>> kit_result(media_bindings::Pending<T> pending) {
  auto receiving = pending.receive();
  auto reply = co_await std::move(receiving);
  if (!reply) {
    co_return core::unexpected(
        media_bindings::BridgeException(media_bindings::RtcErrorType::internal_error, "no completion"));
  }
  co_return std::move(reply).value();
}

// Runs `work` (kit calls that wait for a runtime's signalling thread) on
// `strand` and hands its result to the coroutine awaiting it on the
// service's thread; nullopt when the work was dropped (the service stopping).
template <typename T>
asio::awaitable<std::optional<T>> on_strand(const asio::strand<asio::thread_pool::executor_type>& strand,
                                            std::function<T()> work) {
  auto reply = core::make_reply<T>();
  asio::post(strand, [work = std::move(work), sender = std::move(reply.first)]() mutable { (void)sender.send(work()); });
  auto receiving = reply.second.receive();
  auto result = co_await std::move(receiving);
  if (!result) co_return std::nullopt;
  co_return std::move(result).value();
}

class ServicePeerObserver : public media_bindings::PeerConnectionObserver {
 public:
  ServicePeerObserver(std::weak_ptr<RoomService::State> service, std::weak_ptr<Participant> participant,
                      livekit::SignalTarget target)
      : service_(std::move(service)), participant_(std::move(participant)), target_(target) {
    if (const auto alive = participant_.lock()) identity_ = alive->info.identity();  // fixed from its join on
  }

  void on_ice_candidate(const media_bindings::IceCandidate& candidate) override {
    const auto service = service_.lock();
    if (!service) return;
    livekit::SignalResponse response;
    response.mutable_trickle()->set_candidateinit(trickle_candidate_init(candidate));
    response.mutable_trickle()->set_target(target_);
    post_to(service->io, [participant = participant_, response] {
      const auto alive = participant.lock();
      if (alive && alive->session) alive->session->send(response);
    });
  }

  void on_connection_change(media_bindings::PeerConnectionState state) override {
    if (state != media_bindings::PeerConnectionState::disconnected &&
        state != media_bindings::PeerConnectionState::failed) {
      return;
    }
    VORN_WARN(kLogTarget, "A participant's media connection went down", {"identity", identity_},
              {"connection", target_ == livekit::PUBLISHER ? "publisher" : "subscriber"},
              {"state", state == media_bindings::PeerConnectionState::failed ? "failed" : "disconnected"});
    // A failed subscriber connection stays failed: we offer, so we restart
    // its ICE (the publisher's side restarts from the participant's offer).
    const auto service = service_.lock();
    if (!service || target_ != livekit::SUBSCRIBER || state != media_bindings::PeerConnectionState::failed) return;
    post_to(service->io, [weak = service_, participant = participant_] {
      const auto self = weak.lock();
      const auto alive = participant.lock();
      if (!self || !alive || !alive->subscriber) return;
      alive->subscriber_ice_restart = true;
      self->send_subscriber_offer(alive);
    });
  }

  void on_track(media_bindings::RtpTransceiver transceiver, std::vector<std::string> /*stream_ids*/) override {
    const auto service = service_.lock();
    if (!service || target_ != livekit::PUBLISHER) return;
    post_to(service->io, [weak = service_, participant = participant_, transceiver] {
      const auto service = weak.lock();
      const auto alive = participant.lock();
      if (service && alive) asio::co_spawn(service->io, service->adopt_published_media(alive, transceiver), asio::detached);
    });
  }

  void on_data_channel(media_bindings::DataChannelPtr channel) override {
    const auto service = service_.lock();
    if (!service) return;
    post_to(service->io, [weak = service_, participant = participant_, channel] {
      const auto service = weak.lock();
      const auto alive = participant.lock();
      if (service && alive) service->adopt_channel(alive, channel);
    });
  }

 private:
  std::weak_ptr<RoomService::State> service_;
  std::weak_ptr<Participant> participant_;
  livekit::SignalTarget target_;
  std::string identity_;
};

// A publisher's data channel: what it sends is relayed to the others.
class RelayObserver : public media_bindings::DataChannelObserver {
 public:
  RelayObserver(std::weak_ptr<RoomService::State> service, std::weak_ptr<Participant> participant)
      : service_(std::move(service)), participant_(std::move(participant)) {}

  void on_message(std::span<const std::uint8_t> data, bool /*binary*/) override {
    const auto service = service_.lock();
    if (!service) return;
    post_to(service->io, [weak = service_, participant = participant_,
                          bytes = std::string(reinterpret_cast<const char*>(data.data()), data.size())]() mutable {
      const auto service = weak.lock();
      const auto alive = participant.lock();
      if (service && alive) service->relay_data(alive, std::move(bytes));
    });
  }

 private:
  std::weak_ptr<RoomService::State> service_;
  std::weak_ptr<Participant> participant_;
};

constexpr const char* kReliableLabel = "_reliable";
constexpr const char* kLossyLabel = "_lossy";

// The publications (track sid by mid) whose section the publisher's latest
// offer no longer sends. On the publishers' strand.
std::vector<std::string> stopped_publications(media_bindings::PeerConnection& publisher,
                                              const std::map<std::string, std::string>& mid_by_track_sid) {
  std::vector<std::string> stopped;
  const auto transceivers = publisher.transceivers();
  for (const auto& [sid, mid] : mid_by_track_sid) {
    // A section the publisher stopped is rejected, and its transceiver gone
    // once the answer is applied.
    bool receiving = false;
    for (const auto& transceiver : transceivers) {
      if (transceiver.mid() != mid) continue;
      const auto current = transceiver.current_direction();
      receiving = current && (*current == media_bindings::TransceiverDirection::recv_only ||
                              *current == media_bindings::TransceiverDirection::send_recv);
    }
    if (!receiving) stopped.push_back(sid);
  }
  return stopped;
}

// A subscriber connection with its "_reliable" and "_lossy" channels; no
// connection when the kit refuses one. On the subscribers' strand.
struct SubscriberConnection {
  media_bindings::PeerConnectionPtr pc;
  std::map<std::string, media_bindings::DataChannelPtr> channels;  // by label
};

// A sender of the forwarded track on a subscriber connection of `runtime`,
// its frames the relay's; false when the kit refuses it. On the
// subscribers' strand of that runtime.
bool add_forwarded_sender(media_bindings::PeerConnection& pc, media_bindings::PeerConnectionFactory& factory,
                          const TrackForward& forward, std::size_t runtime) {
  auto added = pc.add_transceiver(
      forward.tracks[runtime], media_bindings::TransceiverInit{media_bindings::TransceiverDirection::send_only,
                                                               {forward.publisher_sid + "|" + forward.track_sid}, {}});
  if (!added) {
    VORN_WARN(kLogTarget, "Could not add a track for a subscriber", {"error", added.error().message()});
    return false;
  }
  if (forward.kind == media_bindings::MediaKind::video) {
    // The subscriber must take the publisher's codec: the frames are its.
    std::vector<media_bindings::CodecCapability> codecs;
    for (auto& codec : factory.sender_capabilities(media_bindings::MediaKind::video)) {
      if (core::ascii_iequals(codec.name, forward.video_codec) || codec.name == "rtx") codecs.push_back(std::move(codec));
    }
    if (auto chosen = added->set_codec_preferences(codecs); !chosen) {
      VORN_WARN(kLogTarget, "Could not choose the forwarded codec", {"codec", forward.video_codec},
                {"error", chosen.error().message()});
    }
    // The clock pictures must never be scaled or dropped for load: each one
    // carries a frame.
    auto parameters = added->sender().parameters();
    parameters.degradation_preference = media_bindings::DegradationPreference::disabled;
    (void)added->sender().set_parameters(parameters);
  }
  added->sender().set_encoded_frame_hook(forward.relay->add_outlet());
  return true;
}

} // namespace

media_bindings::PeerConnectionPtr RoomService::State::new_peer_connection(
    const std::shared_ptr<Participant>& participant, livekit::SignalTarget target) {
  auto created = factories.at(participant->runtime)->CreatePeerConnection(
      media_bindings::RtcConfiguration{},
      std::make_unique<ServicePeerObserver>(weak_from_this(), participant, target));
  if (!created) {
    VORN_WARN(kLogTarget, "Could not create a peer connection", {"error", created.error().message()});
    return nullptr;
  }
  return std::move(created).value();
}

void RoomService::State::offer_subscriber(const std::shared_ptr<Participant>& participant) {
  asio::co_spawn(io, open_subscriber(participant), asio::detached);
}

asio::awaitable<void> RoomService::State::open_subscriber(std::shared_ptr<Participant> participant) {
  auto opening = on_strand<SubscriberConnection>(
      subscriber_strands.at(participant->runtime), [self = shared_from_this(), participant] {
        SubscriberConnection opened{self->new_peer_connection(participant, livekit::SUBSCRIBER), {}};
        if (!opened.pc) return opened;
        for (const auto& [label, ordered] : {std::pair{kReliableLabel, true}, std::pair{kLossyLabel, false}}) {
          auto channel = opened.pc->create_data_channel(label, media_bindings::DataChannelInit{.ordered = ordered});
          if (channel) opened.channels[label] = std::move(channel).value();
        }
        return opened;
      });
  auto opened = co_await std::move(opening);
  if (!opened || !opened->pc || find(participant->room, participant->info.identity()) != participant) {
    co_return;  // it left meanwhile
  }
  participant->subscriber = std::move(opened->pc);
  participant->subscriber_channels = std::move(opened->channels);
  send_subscriber_offer(participant);
  // What the others already publish.
  for (const auto& [sid, forward] : forwards) {
    if (forward->publisher_sid != participant->info.sid()) subscribe(participant, forward);
  }
}

void RoomService::State::send_subscriber_offer(const std::shared_ptr<Participant>& participant) {
  if (participant->subscriber_offer_open) {
    participant->renegotiate_subscriber = true;  // after the answer to the offer under way
    return;
  }
  participant->subscriber_offer_open = true;
  asio::co_spawn(io, make_subscriber_offer(participant), asio::detached);
}

asio::awaitable<void> RoomService::State::make_subscriber_offer(std::shared_ptr<Participant> participant) {
  const auto pc = participant->subscriber;
  // Each step's pending result is named: g++ 12 frees temporaries in a
  // co_await expression twice.
  const auto& strand = subscriber_strands.at(participant->runtime);
  const media_bindings::OfferOptions options{.ice_restart = std::exchange(participant->subscriber_ice_restart, false)};
  auto creating =
      call_on<media_bindings::SessionDescription>(strand, [pc, options] { return pc->create_offer(options); });
  auto offer = co_await kit_result(std::move(creating));
  if (offer) {
    auto setting = call_on<void>(strand, [pc, description = *offer] { return pc->set_local_description(description); });
    auto applied = co_await kit_result(std::move(setting));
    if (!applied) offer = core::unexpected(applied.error());
  }
  if (participant->subscriber != pc) co_return;  // it left meanwhile
  if (!offer) {
    VORN_WARN(kLogTarget, "Could not make a subscriber offer", {"identity", participant->info.identity()},
              {"error", offer.error().message()});
    participant->subscriber_offer_open = false;
    co_return;
  }
  livekit::SignalResponse response;
  response.mutable_offer()->set_type("offer");
  response.mutable_offer()->set_sdp(offer->sdp);
  response.mutable_offer()->set_id(participant->next_offer_id++);
  if (participant->session) participant->session->send(response);
}

asio::awaitable<void> RoomService::State::apply_subscriber_answer(std::shared_ptr<Participant> participant,
                                                                  std::string sdp) {
  const auto pc = participant->subscriber;
  const media_bindings::SessionDescription description{media_bindings::SdpType::answer, std::move(sdp)};
  auto setting = call_on<void>(subscriber_strands.at(participant->runtime),
                               [pc, description] { return pc->set_remote_description(description); });
  auto applied = co_await kit_result(std::move(setting));
  if (participant->subscriber != pc) co_return;
  if (!applied) {
    VORN_WARN(kLogTarget, "Refused a subscriber answer", {"error", applied.error().message()});
    co_return;  // the offer stays open: a later answer may still apply
  }
  participant->subscriber_offer_open = false;
  if (participant->renegotiate_subscriber) {
    participant->renegotiate_subscriber = false;
    send_subscriber_offer(participant);
  }
}

void RoomService::State::on_offer(const std::shared_ptr<Participant>& participant,
                                  const livekit::SessionDescription& offer) {
  if (!participant->publisher) participant->publisher = new_peer_connection(participant, livekit::PUBLISHER);
  if (!participant->publisher) return;
  if (participant->publisher_offer_busy) {
    participant->publisher_offer_next = offer;
    return;
  }
  participant->publisher_offer_busy = true;
  asio::co_spawn(io, answer_publisher_offer(participant, offer), asio::detached);
}

asio::awaitable<void> RoomService::State::answer_publisher_offer(std::shared_ptr<Participant> participant,
                                                                 livekit::SessionDescription offer) {
  for (;;) {
    const auto pc = participant->publisher;
    const auto& strand = publisher_strands.at(participant->runtime);
    // Set first: the media the offer brings may be forwarded before its
    // answer goes, and choosing a layer reads the sections.
    participant->simulcast = simulcast_sections(offer.sdp());
    const bool simulcast = !participant->simulcast.empty();
    const media_bindings::SessionDescription remote{media_bindings::SdpType::offer,
                                                    simulcast ? simulcast_offer_for_kit(offer.sdp()) : offer.sdp()};
    // Each step's pending result is named: g++ 12 frees temporaries in a
    // co_await expression twice.
    auto setting = call_on<void>(strand, [pc, remote] { return pc->set_remote_description(remote); });
    auto applied = co_await kit_result(std::move(setting));
    if (participant->publisher != pc) co_return;  // it left meanwhile
    if (!applied) {
      VORN_WARN(kLogTarget, "Refused a publisher offer", {"error", applied.error().message()});
      remove(participant, livekit::STATE_MISMATCH);  // told at once, never left waiting for an answer
      co_return;
    }
    auto answering = call_on<media_bindings::SessionDescription>(strand, [pc] { return pc->create_answer(); });
    auto answer = co_await kit_result(std::move(answering));
    if (participant->publisher != pc) co_return;
    if (!answer) {
      VORN_WARN(kLogTarget, "Could not answer a publisher offer", {"error", answer.error().message()});
      remove(participant, livekit::STATE_MISMATCH);
      co_return;
    }
    auto setting_local = call_on<void>(strand, [pc, local = *answer] { return pc->set_local_description(local); });
    applied = co_await kit_result(std::move(setting_local));
    if (participant->publisher != pc) co_return;
    if (!applied) {
      VORN_WARN(kLogTarget, "Could not apply a publisher answer", {"error", applied.error().message()});
      remove(participant, livekit::STATE_MISMATCH);
      co_return;
    }
    // The kit answers a simulcast offer with its layers refused, and receives
    // one stream per section: the publisher gets the layers back in the
    // answer it reads, all but the chosen one paused.
    std::string answer_sdp = answer->sdp;
    if (!participant->simulcast.empty()) {
      answer_sdp = answer_simulcast(answer_sdp, participant->simulcast, participant->sending_rid_by_mid);
      // What its largest simulcast track announced for all its layers.
      std::uint32_t start_bps = 0;
      for (const auto& track : participant->info.tracks()) {
        std::uint32_t total = 0;
        for (const auto& layer : track.layers()) total += layer.bitrate();
        start_bps = std::max(start_bps, total);
      }
      if (start_bps > 0) answer_sdp = with_start_bitrate(answer_sdp, participant->simulcast, start_bps / 1000);
      for (const auto& section : participant->simulcast) {
        VORN_DEBUG(kLogTarget, "Answered a simulcast offer", {"identity", participant->info.identity()},
                   {"mid", section.mid}, {"layers", section.rids.size()},
                   {"sending", participant->sending_rid_by_mid.contains(section.mid)
                                   ? participant->sending_rid_by_mid.at(section.mid)
                                   : section.rids.back()});
      }
    }
    livekit::SignalResponse response;
    response.mutable_answer()->set_type("answer");
    response.mutable_answer()->set_sdp(answer_sdp);
    response.mutable_answer()->set_id(offer.id());
    if (participant->session) participant->session->send(response);
    auto listing = on_strand<std::vector<std::string>>(
        strand, [pc, mids = participant->mid_by_track_sid] { return stopped_publications(*pc, mids); });
    const auto stopped = co_await std::move(listing);
    if (participant->publisher != pc) co_return;
    if (stopped) {
      for (const auto& sid : *stopped) unpublish(participant, sid);
    }
    if (!participant->publisher_offer_next) break;
    offer = std::move(*participant->publisher_offer_next);
    participant->publisher_offer_next.reset();
  }
  participant->publisher_offer_busy = false;
}

void RoomService::State::on_answer(const std::shared_ptr<Participant>& participant,
                                   const livekit::SessionDescription& answer) {
  if (!participant->subscriber || !participant->subscriber_offer_open) return;
  asio::co_spawn(io, apply_subscriber_answer(participant, answer.sdp()), asio::detached);
}

asio::awaitable<void> RoomService::State::adopt_published_media(std::shared_ptr<Participant> participant,
                                                                media_bindings::RtpTransceiver transceiver) {
  const auto pc = participant->publisher;
  const auto& strand = publisher_strands.at(participant->runtime);
  // Each step's pending result is named: g++ 12 frees temporaries in a
  // co_await expression twice.
  auto reading = on_strand<std::pair<std::string, media_bindings::MediaKind>>(strand, [transceiver] {
    const auto remote = transceiver.receiver_track();
    return std::pair{remote.id(), remote.kind()};
  });
  const auto remote = co_await std::move(reading);
  if (!remote || participant->publisher != pc) co_return;
  const auto cid = participant->track_sid_by_cid.find(remote->first);
  if (cid == participant->track_sid_by_cid.end()) {
    VORN_WARN(kLogTarget, "Media for a track that was not announced", {"track", remote->first});
    co_return;
  }
  auto forward = std::make_shared<TrackForward>();
  forward->publisher_sid = participant->info.sid();
  forward->track_sid = cid->second;
  forward->kind = remote->second;
  const livekit::TrackInfo* announced = nullptr;
  for (const auto& track : participant->info.tracks()) {
    if (track.sid() == forward->track_sid) announced = &track;
  }
  const bool encrypted = announced && announced->encryption() != livekit::Encryption::NONE;
  // Key-frame requests go to the publisher through the service's thread,
  // which finds the forward, and are made on the publishers' strand: the
  // kit's encoder threads, where the outlets notice the need, must not wait
  // on its worker thread, and neither must the service's.
  auto ask_key_frame = [weak = weak_from_this(), sid = forward->track_sid, runtime = participant->runtime] {
    const auto self = weak.lock();
    if (!self) return;
    post_to(self->io, [weak, sid, runtime] {
      const auto self = weak.lock();
      if (!self) return;
      const auto it = self->forwards.find(sid);
      if (it == self->forwards.end() || !it->second->publisher_transceiver) return;
      asio::post(self->publisher_strands.at(runtime),
                 [transceiver = *it->second->publisher_transceiver]() mutable { (void)transceiver.request_key_frame(); });
    });
  };
  forward->relay = std::make_shared<FrameRelay>(forward->kind, encrypted, relay_counts, std::move(ask_key_frame));
  forward->publisher_transceiver = transceiver;
  forward->counts = relay_counts;
  if (forward->kind == media_bindings::MediaKind::audio) {
    auto& room = room_named(participant->room);
    forward->audio_clock = room.audio_clock.lock();
    if (!forward->audio_clock) {
      forward->audio_clock = std::make_shared<RoomAudioClock>();
      room.audio_clock = forward->audio_clock;
    }
  } else {
    forward->video_codec = "VP8";
    if (announced && announced->mime_type().starts_with("video/")) {
      forward->video_codec = announced->mime_type().substr(6);
    }
    // The announced size; the carried frames hold their own, which the
    // subscribers decode.
    int width = 640;
    int height = 360;
    if (announced && announced->width() > 0 && announced->height() > 0) {
      width = static_cast<int>(announced->width());
      height = static_cast<int>(announced->height());
    }
    forward->video_width = width;
    forward->video_height = height;
  }
  // The track once per runtime, each made on its runtime's signalling thread.
  auto making = on_strand<std::optional<std::string>>(strand, [forward, factories = factories, transceiver]() mutable {
    if (forward->kind == media_bindings::MediaKind::audio) {
      std::vector<media_bindings::NativeAudioSource*> clocks;
      for (const auto& runtime : factories) {
        forward->audio_sources.push_back(
            std::make_unique<media_bindings::NativeAudioSource>(media_bindings::AudioSourceOptions{}, 48000, 1, 0));
        forward->tracks.push_back(runtime->create_audio_track(forward->track_sid, *forward->audio_sources.back()));
        clocks.push_back(forward->audio_sources.back().get());
      }
      forward->relay->set_clock(std::move(clocks), forward->audio_clock);
    } else {
      std::vector<media_bindings::NativeVideoSource*> clocks;
      for (const auto& runtime : factories) {
        forward->video_sources.push_back(
            std::make_unique<media_bindings::NativeVideoSource>(forward->video_width, forward->video_height, false));
        forward->tracks.push_back(runtime->create_video_track(forward->track_sid, *forward->video_sources.back()));
        clocks.push_back(forward->video_sources.back().get());
      }
      forward->relay->set_clock(std::move(clocks), forward->video_width, forward->video_height);
    }
    transceiver.set_receiver_encoded_frame_hook(forward->relay->inlet());
    return transceiver.mid();
  });
  const auto mid = co_await std::move(making);
  if (!mid || participant->publisher != pc ||
      std::none_of(participant->info.tracks().begin(), participant->info.tracks().end(),
                   [&](const auto& track) { return track.sid() == forward->track_sid; })) {
    co_return;  // it left or withdrew the track meanwhile
  }
  if (*mid) participant->mid_by_track_sid[forward->track_sid] = **mid;
  forwards[forward->track_sid] = forward;
  if (const auto it = rooms.find(participant->room); it != rooms.end()) {
    for (const auto& member : it->second.participants) {
      if (member != participant) subscribe(member, forward);
    }
  }
}

void RoomService::State::unpublish(const std::shared_ptr<Participant>& participant, const std::string& track_sid) {
  auto& tracks = *participant->info.mutable_tracks();
  const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == track_sid; });
  if (it == tracks.end()) return;
  tracks.erase(it);
  participant->mid_by_track_sid.erase(track_sid);
  std::erase_if(participant->track_sid_by_cid, [&](const auto& entry) { return entry.second == track_sid; });
  const auto held = forwards.find(track_sid);
  const std::shared_ptr<const TrackForward> forward = held == forwards.end() ? nullptr : held->second;
  if (const auto room = rooms.find(participant->room); room != rooms.end()) {
    for (const auto& member : room->second.participants) {
      const auto sent = std::find(member->forwarded.begin(), member->forwarded.end(), track_sid);
      if (sent == member->forwarded.end() || !member->subscriber) continue;
      member->forwarded.erase(sent);
      withdraw_sender(*member, track_sid, forward);
      send_subscriber_offer(member);
    }
  }
  forwards.erase(track_sid);  // the withdrawals hold it until the senders let go of its track
  if (participant->session) {
    livekit::SignalResponse response;
    response.mutable_track_unpublished()->set_track_sid(track_sid);
    participant->session->send(response);
  }
  participant->info.set_version(participant->info.version() + 1);
  broadcast_update(participant, false);
}

void RoomService::State::on_track_settings(const std::shared_ptr<Participant>& participant,
                                           const livekit::UpdateTrackSettings& settings) {
  const auto room = rooms.find(participant->room);
  if (room == rooms.end()) return;
  for (const auto& track_sid : settings.track_sids()) {
    for (const auto& publisher : room->second.participants) {
      const auto& tracks = publisher->info.tracks();
      const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == track_sid; });
      if (track == tracks.end() || publisher == participant) continue;
      // A hidden video: its media stops until the subscriber enables it again.
      const bool was_disabled = participant->disabled_track_sids.contains(track_sid);
      if (settings.disabled()) {
        participant->disabled_track_sids.insert(track_sid);
      } else {
        participant->disabled_track_sids.erase(track_sid);
      }
      if (was_disabled != settings.disabled()) set_forward_flowing(participant, track_sid, !settings.disabled());
      if (track->layers_size() >= 2) {
        // The smallest layer that covers the size asked for; else the quality asked for.
        std::vector<livekit::VideoLayer> layers(track->layers().begin(), track->layers().end());
        std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.width() < b.width(); });
        std::size_t wanted = layers.size() - 1;
        if (settings.width() > 0 || settings.height() > 0) {
          for (std::size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].width() >= settings.width() && layers[i].height() >= settings.height()) {
              wanted = i;
              break;
            }
          }
        } else {
          for (std::size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].quality() == settings.quality()) wanted = i;
          }
        }
        participant->wanted_layer_by_track_sid[track_sid] = wanted;
      }
      choose_layer(publisher, track_sid);
    }
  }
}

bool RoomService::State::receives(const Participant& member, const std::string& track_sid) {
  return std::find(member.forwarded.begin(), member.forwarded.end(), track_sid) != member.forwarded.end() &&
         !member.unsubscribed_track_sids.contains(track_sid) && !member.disabled_track_sids.contains(track_sid);
}

std::shared_ptr<Participant> RoomService::State::participant_by_sid(const std::string& room, const std::string& sid) {
  const auto it = rooms.find(room);
  if (it == rooms.end()) return nullptr;
  for (const auto& member : it->second.participants) {
    if (member->info.sid() == sid) return member;
  }
  return nullptr;
}

void RoomService::State::choose_layers_for(const std::shared_ptr<Participant>& subscriber) {
  for (const auto& track_sid : subscriber->forwarded) {
    const auto forward = forwards.find(track_sid);
    if (forward == forwards.end() || forward->second->kind != media_bindings::MediaKind::video) continue;
    if (const auto publisher = participant_by_sid(subscriber->room, forward->second->publisher_sid)) {
      choose_layer(publisher, track_sid);
    }
  }
}

void RoomService::State::set_forward_flowing(const std::shared_ptr<Participant>& subscriber,
                                             const std::string& track_sid, bool flowing) {
  if (!subscriber->subscriber) return;
  asio::post(subscriber_strands.at(subscriber->runtime), [pc = subscriber->subscriber, track_sid, flowing] {
    for (auto& transceiver : pc->transceivers()) {
      const auto track = transceiver.sender().track();
      if (!track || track->id() != track_sid) continue;
      auto parameters = transceiver.sender().parameters();
      for (auto& encoding : parameters.encodings) encoding.active = flowing;
      if (auto set = transceiver.sender().set_parameters(parameters); !set) {
        VORN_WARN(kLogTarget, "Could not pause or resume a forwarded track", {"track", track_sid},
                  {"error", set.error().message()});
      }
    }
  });
}

void RoomService::State::choose_layer(const std::shared_ptr<Participant>& publisher, const std::string& track_sid) {
  const auto mid = publisher->mid_by_track_sid.find(track_sid);
  if (mid == publisher->mid_by_track_sid.end()) return;
  const auto section = std::find_if(publisher->simulcast.begin(), publisher->simulcast.end(),
                                    [&](const auto& s) { return s.mid == mid->second; });
  if (section == publisher->simulcast.end()) return;
  // Rids rank lowest first; a subscriber that asked nothing wants the highest.
  const std::size_t highest = section->rids.size() - 1;
  std::optional<std::size_t> best;
  const auto room = rooms.find(publisher->room);
  if (room == rooms.end()) return;
  for (const auto& member : room->second.participants) {
    if (member == publisher || !receives(*member, track_sid)) continue;
    const auto wanted = member->wanted_layer_by_track_sid.find(track_sid);
    best = std::max(best.value_or(0),
                    wanted == member->wanted_layer_by_track_sid.end() ? highest : std::min(wanted->second, highest));
  }
  // With nobody receiving, the next answer still names one layer (the
  // highest), and the quality update pauses them all.
  const std::string& rid = section->rids[best.value_or(highest)];
  auto& sending = publisher->sending_rid_by_mid[section->mid];
  const bool first = sending.empty() && best == highest;
  sending = rid;
  const auto announced = publisher->announced_layer_by_track_sid.find(track_sid);
  if (announced == publisher->announced_layer_by_track_sid.end() ? first : announced->second == best) return;
  publisher->announced_layer_by_track_sid[track_sid] = best;
  // The layer goes with the publisher's next answer; a publisher that
  // follows quality updates (LiveKit's dynacast) switches now.
  livekit::SignalResponse response;
  auto& update = *response.mutable_subscribed_quality_update();
  update.set_track_sid(track_sid);
  for (const auto& track : publisher->info.tracks()) {
    if (track.sid() != track_sid) continue;
    std::vector<livekit::VideoLayer> layers(track.layers().begin(), track.layers().end());
    std::sort(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.width() < b.width(); });
    // Current clients read the qualities per codec; older ones the plain list.
    auto& codec = *update.add_subscribed_codecs();
    codec.set_codec(core::ascii_lowercase(track.mime_type().starts_with("video/") ? track.mime_type().substr(6)
                                                                              : track.mime_type()));
    for (std::size_t i = 0; i < layers.size(); ++i) {
      auto& quality = *update.add_subscribed_qualities();
      quality.set_quality(layers[i].quality());
      quality.set_enabled(best && i == *best);
      *codec.add_qualities() = quality;
    }
  }
  if (publisher->session) publisher->session->send(response);
  VORN_DEBUG(kLogTarget, "A simulcast track changes layer", {"track", track_sid},
             {"rid", best ? rid : std::string("none")});
}

void RoomService::State::on_subscription(const std::shared_ptr<Participant>& participant,
                                         const livekit::UpdateSubscription& update) {
  if (!participant->subscriber) return;
  // The tracks it is sent (or about to be: their senders are added on the
  // strand ahead of the directions set below).
  std::set<std::string> sids;
  for (const auto& sid : update.track_sids()) {
    if (std::find(participant->forwarded.begin(), participant->forwarded.end(), sid) == participant->forwarded.end()) {
      continue;
    }
    sids.insert(sid);
    if (update.subscribe()) {
      participant->unsubscribed_track_sids.erase(sid);
    } else {
      participant->unsubscribed_track_sids.insert(sid);
    }
  }
  choose_layers_for(participant);
  if (sids.empty()) return;
  const auto direction = update.subscribe() ? media_bindings::TransceiverDirection::send_only
                                            : media_bindings::TransceiverDirection::inactive;
  asio::post(subscriber_strands.at(participant->runtime),
             [weak = weak_from_this(), member = std::weak_ptr<Participant>(participant), pc = participant->subscriber,
              sids = std::move(sids), direction] {
               bool changed = false;
               for (auto& transceiver : pc->transceivers()) {
                 const auto track = transceiver.sender().track();
                 // Forwarded tracks carry their sid as id.
                 if (!track || !sids.contains(track->id()) || transceiver.direction() == direction) continue;
                 if (transceiver.set_direction(direction)) changed = true;
               }
               const auto self = weak.lock();
               if (!changed || !self) return;
               post_to(self->io, [weak, member, pc] {
                 const auto self = weak.lock();
                 const auto alive = member.lock();
                 if (self && alive && alive->subscriber == pc) self->send_subscriber_offer(alive);
               });
             });
}

void RoomService::State::subscribe(const std::shared_ptr<Participant>& subscriber,
                                   const std::shared_ptr<TrackForward>& forward) {
  if (!subscriber->subscriber || subscriber->runtime >= forward->tracks.size()) return;
  if (std::find(subscriber->forwarded.begin(), subscriber->forwarded.end(), forward->track_sid) !=
      subscriber->forwarded.end()) {
    return;
  }
  // Claimed at once, so that no second call adds it while the kit does.
  subscriber->forwarded.push_back(forward->track_sid);
  // Adding a sender waits for the runtime's signalling thread, which a
  // crowd's renegotiations keep busy: it is made on the subscribers' strand
  // (ahead of the offer that brings it), never on the service's thread,
  // which every participant's signalling needs.
  asio::post(subscriber_strands.at(subscriber->runtime),
             [weak = weak_from_this(), member = std::weak_ptr<Participant>(subscriber), pc = subscriber->subscriber,
              factory = factories.at(subscriber->runtime), runtime = subscriber->runtime, forward] {
               const bool added = add_forwarded_sender(*pc, *factory, *forward, runtime);
               const auto self = weak.lock();
               if (!self) return;
               post_to(self->io, [weak, member, pc, forward, added] {
                 const auto self = weak.lock();
                 const auto alive = member.lock();
                 if (self && alive && alive->subscriber == pc) self->forwarded_sender_added(alive, forward, added);
               });
             });
}

void RoomService::State::forwarded_sender_added(const std::shared_ptr<Participant>& subscriber,
                                                const std::shared_ptr<TrackForward>& forward, bool added) {
  const auto claimed = std::find(subscriber->forwarded.begin(), subscriber->forwarded.end(), forward->track_sid);
  if (!added) {
    if (claimed != subscriber->forwarded.end()) subscriber->forwarded.erase(claimed);
    return;
  }
  if (claimed == subscriber->forwarded.end() || !forwards.contains(forward->track_sid)) {
    withdraw_sender(*subscriber, forward->track_sid, forward);  // unpublished meanwhile
    return;
  }
  send_subscriber_offer(subscriber);
  if (forward->kind == media_bindings::MediaKind::video) {
    if (const auto publisher = participant_by_sid(subscriber->room, forward->publisher_sid)) {
      choose_layer(publisher, forward->track_sid);
    }
  }
}

void RoomService::State::withdraw_sender(const Participant& subscriber, const std::string& track_sid,
                                         std::shared_ptr<const TrackForward> forward) {
  if (!subscriber.subscriber) return;
  asio::post(subscriber_strands.at(subscriber.runtime),
             [pc = subscriber.subscriber, track_sid, forward = std::move(forward)] {
               for (auto& transceiver : pc->transceivers()) {
                 const auto track = transceiver.sender().track();
                 if (!track || track->id() != track_sid) continue;
                 // Stopped, not only left inactive: its section is rejected in
                 // the next offer, and once that is answered the kit drops the
                 // transceiver with its sender, its encoder and their buffers
                 // (a 720p camera's came to about 11.5 MB per subscriber, kept
                 // for every unpublished track until the subscriber left).
                 (void)transceiver.sender().set_track(std::nullopt);
                 if (auto stopped = transceiver.stop(); !stopped) {
                   VORN_WARN(kLogTarget, "Could not stop a withdrawn sender", {"track", track_sid},
                             {"error", stopped.error().message()});
                 }
               }
             });
}

void RoomService::State::on_trickle(const std::shared_ptr<Participant>& participant,
                                    const livekit::TrickleRequest& trickle) {
  const bool subscriber = trickle.target() == livekit::SUBSCRIBER;
  const auto& pc = subscriber ? participant->subscriber : participant->publisher;
  if (!pc) return;
  auto parsed = parse_trickle_candidate(trickle.candidateinit());
  if (!parsed) {
    VORN_WARN(kLogTarget, "Ignored a malformed candidate");
    return;
  }
  const media_bindings::IceCandidate candidate = std::move(*parsed);
  if (candidate.candidate.empty()) return;  // end of candidates
  // Applied in order once the remote description is there, after the
  // negotiation steps before it; the result is not needed.
  const auto& strands = subscriber ? subscriber_strands : publisher_strands;
  asio::post(strands.at(participant->runtime), [pc, candidate] { (void)pc->add_ice_candidate(candidate); });
}

void RoomService::State::adopt_channel(const std::shared_ptr<Participant>& participant,
                                       media_bindings::DataChannelPtr channel) {
  channel->set_observer(std::make_shared<RelayObserver>(weak_from_this(), participant));
  participant->publisher_channels.push_back(std::move(channel));
}

void RoomService::State::relay_data(const std::shared_ptr<Participant>& from, std::string bytes) {
  auto packet = decode_data_packet(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!packet) {
    VORN_WARN(kLogTarget, "Dropped a malformed data packet", {"error", packet.error()});
    return;
  }
  // User packets, and encrypted ones, which are carried as they are: only
  // their outer routing fields are the service's to read.
  if (!packet->has_user() && !packet->has_encrypted_packet()) return;
  if (!from->info.permission().can_publish_data()) return;
  // The sender is who the service knows, whatever the packet claims;
  // receivers open an encrypted packet under this identity's key.
  packet->set_participant_identity(from->info.identity());
  packet->set_participant_sid(from->info.sid());
  std::vector<std::string> destinations(packet->destination_identities().begin(),
                                        packet->destination_identities().end());
  if (packet->has_user()) {
    packet->mutable_user()->set_participant_identity(from->info.identity());
    packet->mutable_user()->set_participant_sid(from->info.sid());
    for (const auto& identity : packet->user().destination_identities()) destinations.push_back(identity);
    relay_counts->user_packets++;
  } else {
    relay_counts->encrypted_packets++;
  }
  const std::string wire = encode(*packet);
  const char* label = packet->kind() == livekit::DataPacket::LOSSY ? kLossyLabel : kReliableLabel;
  const auto it = rooms.find(from->room);
  if (it == rooms.end()) return;
  for (const auto& member : it->second.participants) {
    if (member == from) continue;
    if (!destinations.empty() &&
        std::find(destinations.begin(), destinations.end(), member->info.identity()) == destinations.end()) {
      continue;
    }
    const auto channel = member->subscriber_channels.find(label);
    if (channel == member->subscriber_channels.end()) continue;
    if (!channel->second->send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                                              wire.size()),
                               true)) {
      VORN_DEBUG(kLogTarget, "A data packet could not be queued", {"to", member->info.identity()});
    }
  }
}

namespace {

// A participant speaks while one of its unmuted audio tracks was louder than
// this within the interval (RMS over full scale, -40 dBov).
constexpr float kSpeakingLevel = 0.01F;
constexpr auto kSpeakerInterval = std::chrono::milliseconds(300);

} // namespace

void RoomService::State::tick_speakers() {
  // A tick already due when the service stopped finds the timer gone.
  if (!speaker_timer) return;
  for (auto& [name, room] : rooms) {
    livekit::SignalResponse response;
    auto& changed = *response.mutable_speakers_changed();
    for (const auto& participant : room.participants) {
      float level = 0;
      for (const auto& track : participant->info.tracks()) {
        if (track.type() != livekit::AUDIO || track.muted()) continue;
        if (const auto it = forwards.find(track.sid()); it != forwards.end()) {
          level = std::max(level, it->second->relay->take_peak_level());
        }
      }
      const bool speaking = level > kSpeakingLevel;
      if (speaking == participant->speaking && !speaking) continue;
      participant->speaking = speaking;
      auto& speaker = *changed.add_speakers();
      speaker.set_sid(participant->info.sid());
      speaker.set_level(speaking ? level : 0);
      speaker.set_active(speaking);
    }
    if (changed.speakers_size() == 0) continue;
    for (const auto& member : room.participants) {
      if (member->session) member->session->send(response);
    }
  }
  watch_audio_clocks();
  speaker_timer->expires_after(kSpeakerInterval);
  speaker_timer->async_wait([weak = weak_from_this()](beast::error_code error) {
    const auto self = weak.lock();
    if (!error && self) self->tick_speakers();
  });
}

namespace {

// A room clock that has made no pass over frames waiting this long is
// stuck (a sender that blocks it, a pass that never ends): two seconds of
// every track of the room already lost.
constexpr auto kClockStallLimit = std::chrono::seconds(2);

} // namespace

// A publication whose frames reach the relay but never its subscribers'
// senders is the room clock's fault, whatever holds that thread: the room
// gets a new clock, which takes over every relay and settles what they are
// owed, so that no track stays silent behind it. The stuck thread ends
// once it comes back, on a thread of its own, never holding up this one.
void RoomService::State::watch_audio_clocks() {
  const auto now = std::chrono::steady_clock::now();
  std::set<std::shared_ptr<RoomAudioClock>> stuck;
  for (auto& [sid, forward] : forwards) {
    if (forward->kind != media_bindings::MediaKind::audio || !forward->audio_clock) continue;
    const auto progress = forward->relay->clock_progress();
    if (progress.second != forward->watched_progress.second) {
      forward->watched_progress = progress;  // the clock went over it
      forward->unclocked_since.reset();
    } else if (progress.first == forward->watched_progress.first) {
      forward->unclocked_since.reset();  // nothing waits for it
    } else if (!forward->unclocked_since) {
      forward->unclocked_since = now;
    }
    if (forward->unclocked_since && now - *forward->unclocked_since >= kClockStallLimit) {
      stuck.insert(forward->audio_clock);
    }
  }
  for (const auto& clock : stuck) {
    auto fresh = std::make_shared<RoomAudioClock>();
    for (auto& [name, room] : rooms) {
      if (room.audio_clock.lock() == clock) {
        room.audio_clock = fresh;
        VORN_WARN(kLogTarget, "A room's audio clock stalled; a new one clocks its tracks", {"room", name});
      }
    }
    for (auto& [sid, forward] : forwards) {
      if (forward->audio_clock != clock) continue;
      forward->audio_clock = fresh;
      forward->unclocked_since.reset();
      forward->relay->move_clock(fresh);
    }
  }
  for (auto clock : stuck) {
    // Its relays still hold it until each has moved, and its destructor
    // joins a thread that may be in a long pass.
    std::thread([clock = std::move(clock)]() mutable { clock.reset(); }).detach();
  }
}

namespace {

template <typename Result>
Result on_service_thread(RoomService::State& state, std::function<Result()> work) {
  std::packaged_task<Result()> task(std::move(work));
  auto result = task.get_future();
  asio::post(state.io, [&task] { task(); });
  return result.get();
}

} // namespace

RoomService::RoomService(RoomServiceOptions options) : state_(std::make_shared<State>(std::move(options))) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Video is relayed encoded, never decoded.
  for (std::size_t i = 0; i < kKitRuntimes; ++i) {
    state_->publisher_strands.push_back(asio::make_strand(state_->kit_callers.get_executor()));
    state_->subscriber_strands.push_back(asio::make_strand(state_->kit_callers.get_executor()));
    state_->factories.push_back(media_bindings::NewStandardFactory(media_bindings::FactoryOptions{
        .network_ignore_mask = state_->options.network_ignore_mask,
        .decode_video = false,
        .relay_parts = media_bindings::relay_factory_parts(kKitQueueThreads)}));
  }
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->accept();
  state_->speaker_timer = std::make_unique<asio::steady_timer>(state_->io, kSpeakerInterval);
  state_->speaker_timer->async_wait([weak = std::weak_ptr<State>(state_)](beast::error_code error) {
    const auto self = weak.lock();
    if (!error && self) self->tick_speakers();
  });
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

RoomService::~RoomService() {
  on_service_thread<void>(*state_, [this] {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    state_->speaker_timer.reset();
    for (auto& [name, room] : state_->rooms) {
      for (const auto& participant : room.participants) {
        participant->resume_timer.reset();
        if (participant->session) participant->session->drop();
        participant->session.reset();
      }
    }
    for (auto& [name, room] : state_->rooms) {
      for (const auto& participant : room.participants) participant->close_media();
    }
    state_->rooms.clear();
    state_->forwards.clear();
    // Connections first, then their factory.
    state_->factories.clear();
  });
  // The last kit calls complete into the service's thread.
  state_->kit_callers.join();
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RoomService::port() const { return state_->acceptor.local_endpoint().port(); }

std::string RoomService::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> RoomService::identities(const std::string& room) const {
  return on_service_thread<std::vector<std::string>>(*state_, [this, &room] {
    std::vector<std::string> names;
    if (const auto it = state_->rooms.find(room); it != state_->rooms.end()) {
      for (const auto& participant : it->second.participants) names.push_back(participant->info.identity());
    }
    return names;
  });
}

std::optional<livekit::ParticipantInfo> RoomService::participant(const std::string& room,
                                                                 const std::string& identity) const {
  return on_service_thread<std::optional<livekit::ParticipantInfo>>(
      *state_, [this, &room, &identity]() -> std::optional<livekit::ParticipantInfo> {
        const auto participant = state_->find(room, identity);
        if (!participant) return std::nullopt;
        return participant->info;
      });
}

bool RoomService::remove_participant(const std::string& room, const std::string& identity) {
  return on_service_thread<bool>(*state_, [this, &room, &identity] {
    const auto participant = state_->find(room, identity);
    if (!participant) return false;
    state_->remove(participant, livekit::PARTICIPANT_REMOVED);
    return true;
  });
}

bool RoomService::set_permissions(const std::string& room, const std::string& identity,
                                  const livekit::ParticipantPermission& permission) {
  return on_service_thread<bool>(*state_, [this, &room, &identity, &permission] {
    const auto participant = state_->find(room, identity);
    if (!participant) return false;
    *participant->info.mutable_permission() = permission;
    participant->info.set_version(participant->info.version() + 1);
    state_->broadcast_update(participant, true);
    return true;
  });
}

RelayedFrames RoomService::relayed_frames() const {
  const auto& counts = *state_->relay_counts;
  return RelayedFrames{counts.frames.load(),         counts.with_frame_trailer.load(), counts.audio_frames.load(),
                       counts.audio_hook_ns.load(),   counts.audio_clock_ns.load(),     counts.user_packets.load(),
                       counts.encrypted_packets.load(), counts.audio_clock_ticks.load(), counts.audio_clock_most_ticks.load()};
}

std::optional<std::size_t> RoomService::subscriber_transceivers(const std::string& room,
                                                                const std::string& identity) const {
  const auto pc = on_service_thread<media_bindings::PeerConnectionPtr>(*state_, [this, &room, &identity] {
    const auto participant = state_->find(room, identity);
    return participant ? participant->subscriber : nullptr;
  });
  // The kit's own call, which waits for its signalling thread: off the service's.
  if (!pc) return std::nullopt;
  return pc->transceivers().size();
}

bool RoomService::unpublish_track(const std::string& room, const std::string& identity,
                                  const std::string& track_sid) {
  return on_service_thread<bool>(*state_, [this, &room, &identity, &track_sid] {
    const auto participant = state_->find(room, identity);
    if (!participant) return false;
    const auto& tracks = participant->info.tracks();
    if (std::none_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t.sid() == track_sid; })) return false;
    state_->unpublish(participant, track_sid);
    return true;
  });
}

bool RoomService::drop_signal(const std::string& room, const std::string& identity) {
  return on_service_thread<bool>(*state_, [this, &room, &identity] {
    const auto participant = state_->find(room, identity);
    if (!participant || !participant->session) return false;
    participant->session->drop();
    return true;
  });
}

bool RoomService::send_raw(const std::string& room, const std::string& identity, const std::string& bytes) {
  return on_service_thread<bool>(*state_, [this, &room, &identity, &bytes] {
    const auto participant = state_->find(room, identity);
    if (!participant || !participant->session) return false;
    participant->session->send_bytes(bytes);
    return true;
  });
}

void RoomService::refuse_resumes(bool refuse) { state_->refuse_resumes = refuse; }

void RoomService::hold_audio_clocks(bool hold) {
  on_service_thread<void>(*state_, [this, hold] {
    for (auto& [name, room] : state_->rooms) {
      if (const auto clock = room.audio_clock.lock()) clock->hold(hold);
    }
  });
}

void RoomService::close_room(const std::string& room) {
  on_service_thread<void>(*state_, [this, &room] {
    const auto it = state_->rooms.find(room);
    if (it == state_->rooms.end()) return;
    const auto members = it->second.participants;
    for (const auto& participant : members) state_->remove(participant, livekit::ROOM_DELETED);
    state_->rooms.erase(room);
  });
}

} // namespace vorn::livekit_room::loopback
