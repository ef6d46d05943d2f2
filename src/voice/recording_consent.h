#pragma once

// Which participants consented to being recorded (with their consent tokens)
// and which declined, checked and normalised from the web interface's input.
//
// Thread-safety: pure functions over values.

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <vorn/core/expected.h>

namespace vorn {

inline constexpr std::size_t kMaxRecordingConsents = 32;

struct RecordingConsent {
  std::map<std::string, std::string> consents;  // lowercase UUID -> token, ascending
  std::vector<std::string> declined;            // lowercase UUIDs, first appearance order
  friend bool operator==(const RecordingConsent&, const RecordingConsent&) = default;
};

[[nodiscard]] core::Expected<RecordingConsent, std::string> validate_recording_consent(
    std::unordered_map<std::string, std::string> consents, std::vector<std::string> declined);

} // namespace vorn
