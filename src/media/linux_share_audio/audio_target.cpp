/*
 * Converts the user's sound choice between id text and a target value, and checks whether the
 * chosen process still runs. Each malformed app id gets the same error; only an absent choice has
 * its own.
 */
#include "media/linux_share_audio/audio_target.h"

#include <limits>

#include "vorn/core/files.h"
#include "vorn/core/text.h"

namespace vorn::linux_share_audio {

core::Expected<AudioTarget, std::string> parse_audio_target(std::optional<std::string_view> text) {
  if (!text) return core::unexpected(std::string(kNoAudioTarget));
  if (*text == "desktop") return AudioTarget::desktop();
  constexpr std::string_view kPrefix = "app:";
  if (!text->starts_with(kPrefix)) return core::unexpected(std::string(kInvalidAudioApp));
  const auto fields = core::split_on(text->substr(kPrefix.size()), ':');
  if (fields.size() != 3) return core::unexpected(std::string(kInvalidAudioApp));
  const auto pid = core::parse_decimal<std::uint32_t>(fields[0]);
  const auto start = core::parse_decimal<std::uint64_t>(fields[1]);
  const auto client = core::parse_decimal<std::uint32_t>(fields[2]);
  // "app:812:5521:44" passes, while "app:1:5521:44" fails on the pid and "app:812:0:44" on the
  // start time.
  if (!pid || !start || !client || *pid < 2 || *start == 0 || *client == std::numeric_limits<std::uint32_t>::max()) {
    return core::unexpected(std::string(kInvalidAudioApp));
  }
  return AudioTarget{AudioTarget::Kind::app, *pid, *start, *client};
}

std::string audio_app_id(std::uint32_t pid, std::uint64_t start_time, std::uint32_t client) {
  // Nothing is checked here, so values outside the parser's ranges give an id it refuses.
  return "app:" + std::to_string(pid) + ":" + std::to_string(start_time) + ":" + std::to_string(client);
}

bool audio_target_alive(const AudioTarget& target, const ProcFs& proc) {
  if (!target.is_app()) return true;
  if (target.pid <= 1) return false;
  const auto text = core::try_read_file(proc.file(target.pid, "stat"));
  // An unreadable stat file counts as an ended process.
  if (!text) return false;
  return parse_stat_start_time(*text) == target.start_time;
}

} // namespace vorn::linux_share_audio
