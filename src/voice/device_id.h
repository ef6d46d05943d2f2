#pragma once

// The id by which the web interface knows an audio device, and its rules.
//
// A device's name (the ALSA PCM name) is its id whenever the page can carry
// it as it is: text of valid UTF-8 that does not read as "no specific
// device". Those ids are the ones saved settings hold and never change. Any
// other name (bytes that are not UTF-8, an empty name, a name of 32 or more
// hexadecimal digits, a name beginning with the escape prefix "%raw") gets an
// escaped id instead:
//   "%raw:" then the name, each byte that is not part of a valid UTF-8
//   sequence, each '%' and each control character (below U+0020, U+007F)
//   written as '%' and two upper-case hexadecimal digits;
//   when that is longer than 512 bytes (the longest device id a clip
//   carries), "%raw#" and the 64 lower-case hexadecimal digits of the name's
//   SHA-256.
// So distinct names give distinct ids, and every id is valid UTF-8 without a
// NUL. The host never turns an id back into a device string: it selects the
// device whose own name gives that id, so no text of the page reaches the
// device library.
//
// Thread-safety: plain value; pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

class DeviceId {
 public:
  static constexpr std::string_view kEscapedPrefix = "%raw:";
  static constexpr std::string_view kDigestPrefix = "%raw#";
  static constexpr std::size_t kMaxEscapedBytes = 512;

  // The id of the device with this name.
  [[nodiscard]] static DeviceId of_name(std::string_view name);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // Whether `id`, as the page sent it, is the id of the device named `name`.
  [[nodiscard]] static bool names(std::string_view id, std::string_view name);

  friend bool operator==(const DeviceId&, const DeviceId&) = default;

 private:
  explicit DeviceId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// What the page shows for the device: its name, or for a name that is not
// valid UTF-8 its lossy text (display only, never an id).
[[nodiscard]] std::string device_label(std::string_view name);

} // namespace vorn
