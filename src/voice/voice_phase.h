#pragma once

// Where the native voice engine stands, for diagnostics: the current phase
// name, the session generation it belongs to and when that generation's first
// phase was recorded. Phase changes and notable voice moments become
// breadcrumb lines "native voice: {} gen={} +{}ms"; the watchdog asks for a
// one-line note of the current phase.
//
// `VoicePhaseLog` is the record with its clock and breadcrumb writer injected;
// the process keeps one (process_voice_phase()) over the breadcrumb file and
// the steady clock, which the free functions below use.
//
// Thread-safety: any thread; one mutex guards the record, and breadcrumbs are
// written after it is released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class VoicePhaseLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view)>;

  VoicePhaseLog(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

  // `phase` must be static text (a name from the fixed set).
  void set_phase(std::uint64_t generation, const char* phase, std::string_view detail);
  void breadcrumb(std::uint64_t generation, std::string_view text);
  [[nodiscard]] std::optional<std::string> note();

 private:
  [[nodiscard]] std::uint64_t age_ms(std::chrono::steady_clock::time_point started) const;

  Clock clock_;
  Sink sink_;
  std::mutex mutex_;
  const char* phase_ = nullptr;  // guarded by mutex_
  std::uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// The process-wide record, writing to the breadcrumb file.
VoicePhaseLog& process_voice_phase();

void set_voice_phase(std::uint64_t generation, const char* phase, std::string_view detail);
void voice_breadcrumb(std::uint64_t generation, std::string_view text);
[[nodiscard]] std::optional<std::string> voice_phase_note();

} // namespace vorn
