#include "voice/voice_output.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "voice/separate_outputs.h"

namespace vorn {

namespace {

constexpr float kSampleScale = 1.0F / 32768.0F;
constexpr std::size_t kMaxClipSamples = 960'000;
constexpr std::size_t kMaxQueuedClips = 8;

float clamp_volume(float volume, float max) { return std::isfinite(volume) ? std::clamp(volume, 0.0F, max) : 1.0F; }

// One lock tried once; the guard owns it only when it was free.
using TryLock = std::unique_lock<std::mutex>;
TryLock try_lock(std::mutex& mutex) { return TryLock(mutex, std::try_to_lock); }

} // namespace

float soft_knee(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude <= 0.8F) return x;
  const float e = magnitude - 0.8F;
  const float h = 1.0F - 0.8F;
  return std::copysign(0.8F + h * e / (e + h), x);
}

float sanitized_input_volume(float volume) { return clamp_volume(volume, 4.0F); }
float sanitized_output_volume(float volume) { return clamp_volume(volume, 2.0F); }

VoiceOutputShared::VoiceOutputShared(std::uint64_t generation_, bool muted_, bool deafened_, OutputSide side,
                                     float input_volume_, float output_volume_, ProcessingOptions processing_,
                                     std::map<std::string, float> user_volumes_)
    : generation(generation_),
      processing(processing_),
      routes(std::make_unique<RouteState>()),
      user_volumes(std::move(user_volumes_)) {
  muted = muted_;
  deafened = deafened_;
  output_side = static_cast<std::uint32_t>(side);
  input_volume = sanitized_input_volume(input_volume_);
  output_volume = sanitized_output_volume(output_volume_);
}

VoiceOutputShared::~VoiceOutputShared() = default;

std::string voice_state_json(VoiceOutputShared& shared) {
  std::map<std::string, std::string> consents;
  std::vector<std::string> declined;
  {
    std::lock_guard lock(shared.consent_mutex);
    if (!shared.consent.consents.empty()) consents = shared.consent.consents;
    declined = shared.consent.declined;
  }
  const bool muted = shared.muted.load();
  const bool deafened = shared.deafened.load();
  const bool separate = shared.separate_output_allowed.load();
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["muted"] = muted;
    out["deafened"] = deafened;
    if (separate) out["separateOutput"] = true;
    if (!consents.empty()) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& [id, token] : consents) object[id] = token;
      out["recordingConsent"] = std::move(object);
    }
    if (!declined.empty()) out["recordingDeclined"] = declined;
    std::string text;
    text.reserve(128);
    text = out.dump();
    return text;
  } catch (const nlohmann::json::exception&) {
    return fmt::format(R"({{"muted":{},"deafened":{}}})", muted, deafened);
  }
}

namespace {

// The next frame of a voice, after the catch-up rule for people's voices.
std::optional<VoiceFrame> next_frame(IncomingVoice& voice, VoiceInstant now, bool& dropped_one) {
  using namespace std::chrono_literals;
  for (;;) {
    auto frame = voice.frames->try_pop();
    if (!frame) return std::nullopt;
    if (!voice.person) return frame;
    const auto age = frame->captured_at > now ? VoiceInstant::duration::zero() : now - frame->captured_at;
    if (age < 30ms || voice.frames->size() < 2) {
      voice.behind_since.reset();
      return frame;
    }
    if (age >= 60ms && !voice.behind_since) voice.behind_since = now;
    if (voice.behind_since && !dropped_one && now - *voice.behind_since >= 100ms) {
      const bool quiet = std::all_of(frame->samples.begin(), frame->samples.end(),
                                     [](std::int16_t s) { return s > -33 && s < 33; });
      if (quiet) {
        dropped_one = true;
        continue;
      }
    }
    return frame;
  }
}

// Copies the voice's next samples into the scratch; false when not one came.
bool fill_scratch(IncomingVoice& voice, std::span<float> scratch, VoiceInstant now) {
  std::size_t filled = 0;
  bool dropped_one = false;
  while (filled < scratch.size()) {
    if (voice.position >= voice.current.size()) {
      auto frame = voice.frames ? next_frame(voice, now, dropped_one) : std::nullopt;
      if (!frame) {
        voice.behind_since.reset();
        std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(filled), scratch.end(), 0.0F);
        return filled > 0;
      }
      voice.current = std::move(frame->samples);
      voice.position = 0;
      continue;
    }
    const std::size_t n = std::min(scratch.size() - filled, voice.current.size() - voice.position);
    for (std::size_t i = 0; i < n; ++i) scratch[filled + i] = voice.current[voice.position + i] * kSampleScale;
    filled += n;
    voice.position += n;
  }
  return true;
}

void refresh_volumes(IncomingVoices& voices, VoiceOutputShared& shared) {
  auto users = try_lock(shared.user_volumes_mutex);
  if (!users.owns_lock()) return;
  auto streams = try_lock(shared.stream_volumes_mutex);
  if (!streams.owns_lock()) return;
  auto media = try_lock(shared.media_mutex);
  if (!media.owns_lock()) return;
  for (auto& voice : voices.voices) {
    if (voice.media) {
      const auto found = shared.media_volumes.find(voice.identity);
      voice.volume = found != shared.media_volumes.end() ? found->second : shared.media_default;
    } else if (voice.stream) {
      const auto found = shared.stream_volumes.find(voice.identity);
      voice.volume = found != shared.stream_volumes.end() ? found->second : 1.0F;
    } else {
      const auto found = shared.user_volumes.find(voice.identity);
      voice.volume = found != shared.user_volumes.end() ? found->second : 1.0F;
    }
  }
}

void send_slot(OutputSlot& slot, bool silenced) {
  RouteShared& route = *slot.route;
  route.silence.store(silenced);
  for (float& sample : slot.mix) sample = soft_knee(sample);
  auto block = route.free.try_pop();
  if (!block) block = route.filled.try_pop();
  if (!block) return;
  block->assign(slot.mix.begin(), slot.mix.end());
  if (route.filled.try_push(*block) != core::RingPush::accepted) (void)route.free.try_push(*block);
}

} // namespace

bool mix_voices(IncomingVoices& voices, VoiceOutputShared& shared, std::span<float> scratch, std::span<float> out,
                VoiceInstant now) {
  std::fill(out.begin(), out.end(), 0.0F);
  auto list = try_lock(voices.mutex);
  if (!list.owns_lock()) return false;
  auto table = try_lock(shared.output_mutex);
  if (!table.owns_lock()) return false;

  const bool silenced = shared.deafened.load() || shared.ended.load();
  const float output_volume = shared.output_volume.load();
  const bool balance = shared.balance_incoming_voices.load();
  refresh_volumes(voices, shared);
  for (auto& slot : shared.slots) std::fill(slot.mix.begin(), slot.mix.end(), 0.0F);

  // The balance's pitch search runs at the end of each voice's 20 ms block,
  // that is in every other callback; a voice starting its analysis joins
  // whichever half of the voices evaluates less often in this callback, so
  // the searches of many voices are spread over both.
  const std::uint64_t frames = scratch.size() / 2;
  std::size_t evaluating_now = 0, evaluating_next = 0;
  if (balance) {
    for (const auto& voice : voices.voices) {
      if (!voice.balance || voice.balance->starts_analysis(balance)) continue;
      ++(voice.balance->frames_to_evaluation() <= frames ? evaluating_now : evaluating_next);
    }
  }

  bool reached_main = false;
  const std::size_t main_count = std::min(scratch.size(), out.size());
  for (auto& voice : voices.voices) {
    const bool had_data = fill_scratch(voice, scratch, now);
    if (voice.balance) {
      std::uint64_t lead_in = 0;
      if (voice.balance->starts_analysis(balance)) {
        // Without a lead-in the first block ends in the next callback.
        if (evaluating_now < evaluating_next) {
          lead_in = frames;
          ++evaluating_now;
        } else {
          ++evaluating_next;
        }
      }
      voice.balance->process(scratch, balance, lead_in);
    }
    if (!had_data || silenced) continue;
    if (!(voice.volume > 0.0F)) continue;
    const float gain = std::min(voice.volume * output_volume, kMaxVoiceGain);

    const SlotRoute* route = nullptr;
    if (voice.person && !shared.slot_routes.empty()) {
      const auto found = shared.slot_routes.find(voice.identity);
      if (found != shared.slot_routes.end() && found->second.slot < shared.slots.size() &&
          !shared.slots[found->second.slot].route->closed.load()) {
        route = &found->second;
      }
    }
    if (route == nullptr || route->keep_in_main) {
      for (std::size_t i = 0; i < main_count; ++i) out[i] += scratch[i] * gain;
      reached_main = true;
    }
    if (route != nullptr) {
      OutputSlot& slot = shared.slots[route->slot];
      const std::size_t channels = slot.route->channels;
      const std::size_t frames = std::min(scratch.size() / 2, kBlockFrames);
      for (std::size_t k = 0; k < frames && (k + 1) * channels <= slot.mix.size(); ++k) {
        const float left = scratch[2 * k] * gain;
        const float right = scratch[2 * k + 1] * gain;
        float* frame = slot.mix.data() + k * channels;
        if (route->channel) {
          frame[std::min<std::size_t>(*route->channel, channels - 1)] += (left + right) * 0.5F;
        } else if (channels == 1) {
          frame[0] += (left + right) * 0.5F;
        } else {
          frame[0] += left;
          frame[1] += right;
        }
      }
    }
  }
  if (reached_main) {
    for (float& sample : out) sample = soft_knee(sample);
  }
  for (auto& slot : shared.slots) {
    if (!slot.route->closed.load()) send_slot(slot, silenced);
  }
  return reached_main;
}

void mix_clips(VoiceOutputShared& shared, std::span<float> out, VoiceInstant now) {
  auto queue = try_lock(shared.clip_mutex);
  if (!queue.owns_lock() || shared.clips.empty()) return;
  if (shared.deafened.load()) {
    for (auto& clip : shared.clips) clip->position = clip->samples.size();
    return;
  }
  bool added = false;
  for (auto& clip : shared.clips) {
    if (now >= clip->deadline) {
      clip->position = clip->samples.size();
      continue;
    }
    const std::size_t position = clip->position.load();
    const std::size_t left = clip->samples.size() - std::min(position, clip->samples.size());
    const std::size_t n = std::min(out.size(), left);
    for (std::size_t i = 0; i < n; ++i) out[i] += clip->samples[position + i] * kSampleScale * clip->volume;
    clip->position = position + n;
    added = added || n > 0;
  }
  if (added) {
    for (float& sample : out) sample = soft_knee(sample);
  }
}

void queue_session_clip(VoiceOutputShared& shared, std::uint32_t clip_id, std::vector<std::int16_t> clip, float volume,
                        VoiceInstant now) {
  if (shared.deafened.load() || clip.empty()) return;
  if (clip.size() > kMaxClipSamples) clip.resize(kMaxClipSamples);
  volume = std::isfinite(volume) ? std::clamp(volume, 0.0F, 4.0F) : 1.0F;
  const auto duration = std::chrono::duration<double>(static_cast<double>(clip.size()) * 0.5 / 48000.0);
  const auto deadline = now + std::chrono::duration_cast<VoiceInstant::duration>(duration) + std::chrono::milliseconds(500);
  std::lock_guard lock(shared.clip_mutex);
  std::erase_if(shared.clips, [](const auto& entry) { return entry->finished(); });
  if (shared.clips.size() > kMaxQueuedClips - 1) shared.clips.erase(shared.clips.begin());
  shared.clips.push_back(std::make_unique<ClipPlayback>(std::move(clip), deadline, clip_id, volume));
}

} // namespace vorn
