// The texts desktop audio reads from outside: /proc/<pid>/stat and status
// files (another process chooses its own command name), the pid texts a
// sound server client reports, and the audio target a page sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/linux_share_audio/audio_target.h"
#include "media/linux_share_audio/proc_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace audio = vorn::linux_share_audio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)audio::parse_stat_start_time(text);
  const auto stat = audio::parse_stat_line(text);
  (void)stat.parent();
  (void)stat.flags();
  (void)stat.start_time();
  (void)audio::parse_status_uid(text);
  (void)audio::parse_status_nspids(text);
  (void)audio::parse_reported_pid(text);
  (void)audio::is_excluded_app_name(text, text);
  (void)audio::parse_audio_target(text);
  return 0;
}
