#include "peerweave/calls/call_media/call_checks.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <vorn/core/hex.h>
#include <vorn/core/text.h>

#include "peerweave/tor/key_bytes.h"

namespace vorn::peerweave {
namespace {

namespace mb = media_bindings;

constexpr std::string_view kSdpProfile = "UDP/TLS/RTP/SAVPF";
constexpr std::size_t kMaxSourceIdBytes = 256;

bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The next whitespace-separated field of `rest`, advancing it.
std::string_view next_field(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_field_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_field_space(rest[end])) ++end;
  auto field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

bool valid_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

bool is_direction(std::string_view line) {
  return line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive";
}

std::uint64_t clamp_u64(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return std::clamp(value, low, high);
}

const std::string* member_text(const nlohmann::json& members, const char* key) {
  auto it = members.find(key);
  if (it == members.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<double> member_number(const nlohmann::json& members, const char* key) {
  auto it = members.find(key);
  if (it == members.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool public_address(std::string_view text) {
  const std::string address(text);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const auto host = ntohl(v4.s_addr);
    return (host >> 24) != 127 && host != 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return !IN6_IS_ADDR_LOOPBACK(&v6) && !IN6_IS_ADDR_UNSPECIFIED(&v6);
  }
  return false;
}

struct CandidateSeen {
  bool found = false;
  bool relay = false;
  bool is_public = false;
};

CandidateSeen candidate_of(const mb::StatsEntry& entry) {
  CandidateSeen seen;
  seen.found = true;
  if (const auto* type = member_text(entry.members, "candidateType")) seen.relay = *type == "relay";
  const auto* address = member_text(entry.members, "address");
  if (address == nullptr) address = member_text(entry.members, "ip");
  seen.is_public = address != nullptr && public_address(*address);
  return seen;
}

CallResult<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  if (crypto_hash_sha256(digest.data(), bytes.data(), bytes.size()) != 0) return call_media_unavailable_for_libraries();
  return core::to_lower_hex(digest);
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

} // namespace

CallResult<bool> check_call_sdp(std::string_view sdp, bool share, bool expect_recvonly, bool allow_screen_sound) {
  const std::string_view expected = !share ? "a=sendrecv" : (expect_recvonly ? "a=recvonly" : "a=sendonly");
  std::array<std::string_view, 2> tokens{};
  std::size_t sections = 0;
  bool section_direction = false;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    auto line = sdp.substr(0, end);
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (line.size() < 2) continue;
    if (line.starts_with("m=")) {
      if (sections == 2 || (sections > 0 && !section_direction)) return call_media_unavailable();
      std::string_view rest = line;
      tokens[sections] = next_field(rest);
      if (!valid_port(next_field(rest))) return call_media_unavailable();
      if (next_field(rest) != kSdpProfile) return call_media_unavailable();
      ++sections;
      section_direction = false;
      continue;
    }
    if (line.size() == 10 && is_direction(line)) {
      if (sections == 0 || section_direction || line != expected) return call_media_unavailable();
      section_direction = true;
    }
  }
  if (sections == 0 || !section_direction) return call_media_unavailable();
  if (sections == 1 && ((!share && tokens[0] == "m=audio") || (share && tokens[0] == "m=video"))) return false;
  if (sections == 2 && share && allow_screen_sound && tokens[0] == "m=video" && tokens[1] == "m=audio") return true;
  return call_media_unavailable();
}

std::optional<std::vector<mb::CodecCapability>> prefer_h264_order(std::span<const mb::CodecCapability> codecs) {
  auto is_h264 = [](const mb::CodecCapability& codec) { return core::ascii_iequals(codec.name, "h264"); };
  if (std::none_of(codecs.begin(), codecs.end(), is_h264)) return std::nullopt;
  std::vector<mb::CodecCapability> ordered(codecs.begin(), codecs.end());
  std::stable_partition(ordered.begin(), ordered.end(), is_h264);
  return ordered;
}

CallResult<CameraLaneSettings> camera_lane_settings(const ScreenSource& source) {
  if (source.kind != "camera" || source.id.empty() || source.id.size() > kMaxSourceIdBytes ||
      source.capture_audio.value_or(false)) {
    return call_media_unavailable();
  }
  CameraLaneSettings settings;
  settings.id = source.id;
  settings.width = std::clamp<std::uint32_t>(source.width.value_or(1280), 160, 1920);
  settings.height = std::clamp<std::uint32_t>(source.height.value_or(720), 120, 1080);
  settings.fps = source.fps ? std::clamp<std::uint32_t>(*source.fps, 10, 30) : 24;
  settings.bitrate = source.bitrate ? clamp_u64(*source.bitrate, 150'000, 4'000'000) : 1'500'000;
  return settings;
}

CallResult<ScreenLaneSettings> screen_lane_settings(const ScreenSource& source) {
  // The screen capture itself takes no sound: asked for, the sound goes on
  // the share's screen-sound lane.
  ScreenLaneSettings settings;
  settings.sound = source.capture_audio.value_or(false);
  settings.id = source.id;
  settings.kind = source.kind;
  settings.width = source.width.value_or(1920);
  settings.height = source.height.value_or(1080);
  settings.fps = source.fps.value_or(30);
  settings.bitrate = clamp_u64(source.bitrate.value_or(4'000'000), 500'000, 22'000'000);
  settings.capture_cursor = source.capture_cursor.value_or(true);
  return settings;
}

std::uint32_t lane_max_bitrate(VideoKind kind, std::uint64_t bitrate, bool private_route) {
  if (private_route) bitrate = std::min<std::uint64_t>(bitrate, kind == VideoKind::screen ? 1'000'000 : 256'000);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bitrate, std::numeric_limits<std::uint32_t>::max()));
}

ShareLevel choose_share_level(VideoKind kind, bool route_not_private, std::uint32_t available_bps,
                              ShareLevel current) {
  if (kind == VideoKind::camera || route_not_private) {
    return route_not_private ? ShareLevel::ungoverned : ShareLevel::full;
  }
  if (available_bps != 0 && available_bps < 100'000) return ShareLevel::paused;
  if (available_bps > 119'999) return ShareLevel::full;
  return current == ShareLevel::paused ? ShareLevel::paused : ShareLevel::full;
}

ShareBitrates share_bitrates(ShareLevel level, VideoKind kind, std::uint32_t configured_max, bool screen_sound) {
  ShareBitrates out;
  std::uint32_t video = configured_max;
  if (level == ShareLevel::full) video = kind == VideoKind::screen ? 1'000'000 : 256'000;
  if (level == ShareLevel::paused) video = 64'000;
  if (screen_sound && level != ShareLevel::ungoverned) {
    const std::uint32_t sound = level == ShareLevel::full ? 128'000 : 16'000;
    video = video > sound ? video - sound : 0;
  }
  out.video = std::min(video, configured_max);
  if (screen_sound) out.screen_sound = level == ShareLevel::paused ? 16'000 : 128'000;
  return out;
}

int share_pacing(ShareLevel level, VideoKind kind) {
  if (kind == VideoKind::camera) return level == ShareLevel::ungoverned ? 0 : 5;
  switch (level) {
    case ShareLevel::ungoverned: return 0;
    case ShareLevel::full: return 5;
    case ShareLevel::paused: return 1;
  }
  return 0;
}

std::optional<RouteStats> route_class_from_stats(std::span<const mb::StatsEntry> report, bool private_route,
                                                 bool hybrid) {
  const std::string* pair_id = nullptr;
  for (const auto& entry : report) {
    if (entry.type != "transport") continue;
    const auto* selected = member_text(entry.members, "selectedCandidatePairId");
    if (selected != nullptr && !selected->empty()) {
      pair_id = selected;
      break;
    }
  }
  if (pair_id == nullptr) return std::nullopt;
  const mb::StatsEntry* pair = nullptr;
  for (const auto& entry : report) {
    if (entry.type == "candidate-pair" && entry.id == *pair_id) {
      pair = &entry;
      break;
    }
  }
  if (pair == nullptr) return std::nullopt;
  const auto* local_id = member_text(pair->members, "localCandidateId");
  const auto* remote_id = member_text(pair->members, "remoteCandidateId");

  std::optional<double> rtt;
  CandidateSeen local;
  CandidateSeen remote;
  for (const auto& entry : report) {
    if (entry.type == "remote-inbound-rtp") {
      const auto measurements = member_number(entry.members, "roundTripTimeMeasurements");
      const auto seconds = member_number(entry.members, "roundTripTime");
      if (measurements && *measurements != 0 && seconds) rtt = *seconds * 1000.0;
    } else if (entry.type == "local-candidate" && local_id != nullptr && entry.id == *local_id) {
      local = candidate_of(entry);
    } else if (entry.type == "remote-candidate" && remote_id != nullptr && entry.id == *remote_id) {
      remote = candidate_of(entry);
    }
  }

  RouteStats stats;
  const bool both_public = local.found && remote.found && local.is_public && remote.is_public;
  if (private_route && (!hybrid || !both_public)) {
    stats.route = "private";
  } else {
    if (!local.found || !remote.found) return std::nullopt;
    stats.route = (local.relay || remote.relay) ? "relay" : "direct";
  }
  if (rtt && std::isfinite(*rtt) && *rtt >= 0) stats.rttMs = rtt;
  const auto bitrate = member_number(pair->members, "availableOutgoingBitrate");
  if (bitrate && std::isfinite(*bitrate) && *bitrate > 0) stats.availableBps = bitrate;
  return stats;
}

CallResult<std::string> call_lane_digest(CallRoute route, std::optional<VideoKind> share, std::string_view parent_digest,
                             const CallTag& call_tag, std::span<const std::uint8_t, 32> session_key) {
  std::vector<std::uint8_t> bytes;
  if (route == CallRoute::hybrid) append(bytes, kHybridLaneLabel);
  if (route == CallRoute::private_only) append(bytes, kPrivateLaneLabel);
  if (!share) {
    append(bytes, kVoiceLaneLabel);
  } else {
    append(bytes, *share == VideoKind::screen ? kScreenLaneLabel : kCameraLaneLabel);
    append(bytes, parent_digest);
  }
  bytes.insert(bytes.end(), call_tag.begin(), call_tag.end());
  bytes.insert(bytes.end(), session_key.begin(), session_key.end());
  auto digest = sha256_hex(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return digest;
}

CallResult<std::string> ice_restart_digest(std::string_view lane_digest, std::uint32_t revision) {
  std::vector<std::uint8_t> bytes;
  append(bytes, kIceRestartLabel);
  append(bytes, lane_digest);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(revision >> shift));
  return sha256_hex(bytes);
}

CallResult<MediaKey> share_key(const CallTag& call_tag, const MediaKey& media_key, VideoKind kind) {
  const auto label = kind == VideoKind::screen ? kScreenLaneLabel : kCameraLaneLabel;
  MediaKey derived{};
  hkdf_sha256(media_key, call_tag,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
              derived);
  return derived;
}

std::optional<FrameSize> frame_output_size(FrameSize frame, FrameSize requested) {
  auto usable = [](std::uint32_t side) { return side >= 2 && side <= 8192; };
  if (!usable(frame.width) || !usable(frame.height)) return std::nullopt;
  if (static_cast<std::uint64_t>(frame.width) * frame.height > 33'554'432ULL) return std::nullopt;
  const double box_width = std::clamp<std::uint32_t>(requested.width, 16, 1920);
  const double box_height = std::clamp<std::uint32_t>(requested.height, 16, 1080);
  const double scale = std::min({box_width / frame.width, box_height / frame.height, 1.0});
  auto side = [&](std::uint32_t length) {
    auto scaled = static_cast<std::uint32_t>(std::floor(length * scale));
    scaled &= ~1U;
    return std::max<std::uint32_t>(scaled, 2);
  };
  return FrameSize{side(frame.width), side(frame.height)};
}

} // namespace vorn::peerweave
