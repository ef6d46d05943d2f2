#pragma once

// What the user chose to share the sound of: every application that can be
// identified ("desktop"), or one client connection of one process
// incarnation ("app:<pid>:<start time>:<client index>"), so that a reused
// pid or a restarted application never matches.
//
// Thread-safety: plain values and functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/linux_share_audio/proc_readers.h"
#include "vorn/core/expected.h"

namespace vorn::linux_share_audio {

struct AudioTarget {
  enum class Kind { desktop, app };
  Kind kind = Kind::desktop;
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t client = 0;

  [[nodiscard]] static AudioTarget desktop() { return {}; }
  [[nodiscard]] bool is_app() const { return kind == Kind::app; }
  friend bool operator==(const AudioTarget&, const AudioTarget&) = default;
};

inline constexpr const char* kNoAudioTarget = "select an audio app before sharing sound";
inline constexpr const char* kInvalidAudioApp = "invalid audio app";

// "desktop" exactly, or "app:" and three decimal fields (u32 pid ≥ 2, u64
// start time ≠ 0, u32 client ≠ 4294967295; a leading "+" allowed, no "-").
[[nodiscard]] core::Expected<AudioTarget, std::string> parse_audio_target(std::optional<std::string_view> text);

// The id text of an application: "app:<pid>:<start>:<client>".
[[nodiscard]] std::string audio_app_id(std::uint32_t pid, std::uint64_t start_time, std::uint32_t client);

// Desktop is always alive; an App while /proc/<pid>/stat shows the same start time.
[[nodiscard]] bool audio_target_alive(const AudioTarget& target, const ProcFs& proc = {});

} // namespace vorn::linux_share_audio
