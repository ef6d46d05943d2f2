#include "voice/voice_phase.h"

#include <cstring>

#include <fmt/format.h>

#include "records/breadcrumbs.h"

namespace vorn {

std::uint64_t VoicePhaseLog::age_ms(std::chrono::steady_clock::time_point started) const {
  const auto elapsed = clock_() - started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void VoicePhaseLog::set_phase(std::uint64_t generation, const char* phase, std::string_view detail) {
  if (generation == 0) return;
  std::chrono::steady_clock::time_point started;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || generation_ != generation) started_ = clock_();
    phase_ = phase;
    generation_ = generation;
    started = *started_;
  }
  std::string message = fmt::format("native voice: {} gen={} +{}ms", phase, generation, age_ms(started));
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  sink_(message);
}

void VoicePhaseLog::breadcrumb(std::uint64_t generation, std::string_view text) {
  std::uint64_t age = 0;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != nullptr && generation_ == generation && started_) age = age_ms(*started_);
  }
  sink_(fmt::format("native voice: {} gen={} +{}ms", text, generation, age));
}

std::optional<std::string> VoicePhaseLog::note() {
  std::lock_guard lock(mutex_);
  if (phase_ == nullptr || !started_ || std::strcmp(phase_, "torn down") == 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(clock_() - *started_).count();
  return fmt::format("phase={} gen={} {:.1f}s since join", phase_, generation_, seconds);
}

VoicePhaseLog& process_voice_phase() {
  static VoicePhaseLog log([] { return std::chrono::steady_clock::now(); },
                           [](std::string_view message) { append_breadcrumb(message); });
  return log;
}

void set_voice_phase(std::uint64_t generation, const char* phase, std::string_view detail) {
  process_voice_phase().set_phase(generation, phase, detail);
}

void voice_breadcrumb(std::uint64_t generation, std::string_view text) {
  process_voice_phase().breadcrumb(generation, text);
}

std::optional<std::string> voice_phase_note() { return process_voice_phase().note(); }

} // namespace vorn
