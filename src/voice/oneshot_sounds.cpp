/*
 * Plays short 16-bit clips, each local one on a detached thread with its own output stream.
 * dispatch_clip reads the generation from the first eight bytes: zero leads through parse_clip to
 * play_oneshot_sound, any other value to the session player. A local sound shares one stop flag
 * between the registry, its thread and its stream callback state. Stopping or evicting a sound
 * just raises that flag, and the thread notices it between its steps.
 */
#include "voice/oneshot_sounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <vorn/core/log.h>
#include <vorn/core/threads.h>
#include <vorn/core/utf8.h>

#include "voice/audio_devices.h"
#include "voice/stream_callbacks.h"
#include "voice/voice_event.h"

namespace vorn {

namespace {

// The caller must have checked that offset plus sizeof(T) lies within bytes. Copying avoids an
// unaligned read.
template <typename T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));  // the host is little-endian
  return value;
}

core::Expected<void, std::string> malformed() { return core::unexpected(std::string(kMalformedClip)); }

} // namespace

std::vector<std::int16_t> decode_pcm16_le(std::span<const std::uint8_t> bytes) {
  // Division drops an odd last byte: 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (samples.empty()) return samples;  // an empty clip: memcpy must not see a null pointer
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);  // the host is little-endian
  return samples;
}

// Expects the volume at 8, the clip id at 12, the device name's length at 16, the name at 20
// padded to four bytes, then the samples. With a 5-byte name the padding makes 8, the samples
// start at 28, and a 36-byte body holds 4 of them.
core::Expected<ParsedClip, std::string> parse_clip(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20) return core::unexpected(std::string(kMalformedClip));
  const std::uint32_t n = read_le<std::uint32_t>(bytes, 16);
  if (n > 512) return core::unexpected(std::string(kMalformedClip));
  const std::size_t padded = (static_cast<std::size_t>(n) + 3) / 4 * 4;
  // The padded length is a multiple of four, so this requires the same of the whole body and keeps
  // the samples in whole stereo pairs.
  if (bytes.size() < 20 + padded || (bytes.size() - padded) % 4 != 0) {
    return core::unexpected(std::string(kMalformedClip));
  }
  const std::string_view name(reinterpret_cast<const char*>(bytes.data() + 20), n);
  if (!core::is_valid_utf8(name)) return core::unexpected(std::string(kMalformedClip));
  ParsedClip clip;
  // A zero-length name leaves device_id unset.
  if (!name.empty()) clip.device_id = std::string(name);
  const std::size_t start = 20 + padded;
  // Longer clips are cut at the limit, not rejected.
  const std::size_t end = std::min(bytes.size(), start + kMaxClipSampleBytes);
  clip.samples = decode_pcm16_le(bytes.subspan(start, end - start));
  clip.volume = read_le<float>(bytes, 8);
  clip.clip_id = read_le<std::uint32_t>(bytes, 12);
  return clip;
}

std::optional<std::vector<std::uint8_t>> clip_body_bytes(
    const std::variant<nlohmann::json, std::vector<std::uint8_t>>& body) {
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&body)) return *raw;
  const auto& json = std::get<nlohmann::json>(body);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Elements beyond the cap are neither copied nor checked; a raw body is returned above at its
  // full length.
  const std::size_t count = std::min(json.size(), kMaxClipBodyBytes);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& element = json[i];
    // The JSON library stores signed and unsigned integers as different kinds, hence two branches.
    // A value such as 300, -1 or 1.0 fails both and rejects the whole body.
    if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

OneShotRegistry::StopFlag OneShotRegistry::enter(std::uint32_t clip_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // New entries go to the back, so the front is the oldest. The evicted sound's own later leave
  // finds nothing to erase.
  if (entries_.size() >= kMaxOneshotSounds) {
    entries_.front().stop->store(true);
    entries_.erase(entries_.begin());
  }
  entries_.push_back({clip_id, flag});
  return flag;
}

void OneShotRegistry::leave(const StopFlag& flag) {
  std::lock_guard lock(mutex_);
  // Matches the flag's pointer and not the clip id, because the same clip may be playing more than
  // once.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.stop == flag; });
}

void OneShotRegistry::stop(const std::optional<std::vector<std::uint32_t>>& ids) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    // No list stops every sound, while an empty list stops none. Entries stay listed until their
    // threads call leave.
    if (!ids || std::find(ids->begin(), ids->end(), entry.clip_id) != ids->end()) entry.stop->store(true);
  }
}

std::vector<std::uint32_t> OneShotRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& entry : entries_) out.push_back(entry.clip_id);
  return out;
}

OneShotRegistry& oneshot_registry() {
  static OneShotRegistry registry;
  return registry;
}

// Blocks for the length of the sound, so it belongs on the sound's own thread. Being stopped
// counts as success, which keeps it out of the caller's warning.
core::Expected<void, std::string> open_output_device(const audio::Host& host,
                                                     const std::optional<std::string>& device_id,
                                                     std::vector<std::int16_t> samples,
                                                     std::shared_ptr<std::atomic<bool>> stop, float volume) {
  // A sound stopped or evicted while its thread was still finding its
  // device never opens a stream: a burst of sounds faster than devices open
  // then costs eight streams, not one per sound.
  if (stop->load()) return {};
  const auto device = resolve_device(host, device_id, audio::Direction::output);
  if (!device) return core::unexpected(std::string("no output device"));
  const auto config = choose_output_config(*device, 2);
  if (!config) return core::unexpected(std::string("no 48 kHz configuration"));
  if (stop->load()) return {};
  // Two samples make one stereo frame: 96000 samples last 1 second, and the deadline adds 250 ms
  // to that.
  const auto duration = std::chrono::duration<double>(static_cast<double>(samples.size()) * 0.5 / 48000.0);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration) +
                        std::chrono::milliseconds(250);
  auto state = std::make_shared<OneshotCallbackState>(stop, config->channels, std::move(samples), volume);
  auto stream = device->build_stream(
      audio::Direction::output, *config,
      [state](const audio::DeviceBuffer& buffer, const audio::StreamTimestamps&) { on_oneshot_data(*state, buffer); },
      [](const audio::StreamError& error) { on_oneshot_error(error); });
  if (!stream) return core::unexpected(stream.error().text());
  // A stop raised while the stream was being built drops it before it starts.
  if (stop->load()) return {};
  if (auto started = (*stream)->start(); !started) return core::unexpected(started.error());
  // Sleeping in short steps lets a stop take effect after about 20 ms instead of at the deadline.
  while (std::chrono::steady_clock::now() < deadline && !stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stream->reset();
  return {};
}

void play_oneshot_sound(audio::HostPtr host, OneShotRegistry& registry, std::uint32_t clip_id,
                        std::optional<std::string> device_id, std::vector<std::int16_t> samples, float volume) {
  // Returning before enter keeps an empty clip from evicting a playing one.
  if (samples.empty()) return;
  auto stop = registry.enter(clip_id);
  // NaN and infinity become 1; finite values are clamped, so 9 becomes 4 and -1 becomes 0. NaN
  // needs its own test because clamp would let it through.
  volume = std::isfinite(volume) ? std::clamp(volume, 0.0F, 4.0F) : 1.0F;
  // The detached thread keeps a reference to the registry, which must therefore outlive the sound.
  auto body = [host = std::move(host), &registry, stop, device_id = std::move(device_id),
               samples = std::move(samples), volume]() mutable {
    auto played = open_output_device(*host, device_id, std::move(samples), stop, volume);
    if (!played) VORN_WARN(kVoiceLogTarget, "native voice: one-shot sound failed", {"error", played.error()});
    registry.leave(stop);
  };
  // When the thread does not start, the body never runs, so the entry has to be removed here or it
  // would keep its place.
  if (!core::start_named_detached_thread("vorn-oneshot-sound", std::move(body))) registry.leave(stop);
}

core::Expected<void, std::string> dispatch_clip(const audio::HostPtr& host, OneShotRegistry& registry,
                                                const SessionClipPlayer& session_player,
                                                std::span<const std::uint8_t> body) {
  if (body.size() < 8) return malformed();
  const std::uint64_t generation = read_le<std::uint64_t>(body, 0);
  if (generation == 0) {
    auto clip = parse_clip(body);
    if (!clip) return core::unexpected(clip.error());
    play_oneshot_sound(host, registry, clip->clip_id, std::move(clip->device_id), std::move(clip->samples),
                       clip->volume);
    // Success means the clip was handed over; a device failure on its thread is only logged.
    return {};
  }
  // Session bodies carry no device name, so their samples begin at 16: a 24-byte body holds 4
  // samples.
  if (body.size() < 16 || body.size() % 4 != 0) return malformed();
  const float volume = read_le<float>(body, 8);
  const std::uint32_t clip_id = read_le<std::uint32_t>(body, 12);
  const std::size_t end = std::min<std::size_t>(body.size(), 16 + kMaxClipSampleBytes);
  auto samples = decode_pcm16_le(body.subspan(16, end - 16));
  // A missing player and one that returns false are reported alike, as an ended session.
  if (!session_player || !session_player(generation, std::move(samples), clip_id, volume)) {
    return core::unexpected(std::string(kVoiceSessionEnded));
  }
  return {};
}

void stop_oneshot_sounds(OneShotRegistry& registry, const SessionClipStopper& session_stopper,
                         std::uint64_t generation, const std::optional<std::vector<std::uint32_t>>& ids) {
  if (generation == 0) {
    registry.stop(ids);
    return;
  }
  // Without a stopper the request does nothing; the local registry is not touched for a session's
  // generation.
  if (session_stopper) session_stopper(generation, ids);
}

} // namespace vorn
