#pragma once

// Reading ICY metadata out of a radio stream: the `icy-metaint` header, the
// framing of audio and metadata blocks, and the stream title field.
//
// ICY servers send `metaint` audio bytes, then one length byte (times 16 is the
// metadata block's size, 0 for none), then the block, over and over. Only the
// metadata block is buffered (at most 255 × 16 bytes); audio is only counted.
//
// Thread-safety: pure functions; an IcyFramer belongs to one reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// The title in a metadata text ("StreamTitle='…';…"), or nothing when the
// field is absent, unquoted, unterminated or blank.
[[nodiscard]] std::optional<std::string> extract_stream_title(std::string_view text);

// The value of `icy-metaint` as a positive count of audio bytes, or nothing
// when the header is missing, empty, holds an unprintable character, is not
// an unsigned decimal (one leading `+` allowed) or is zero.
[[nodiscard]] std::optional<std::uint64_t> parse_icy_metaint(std::optional<std::string_view> value);

// Walks the ICY framing of one connection's body, piece by piece, and
// reports each change of title (the first title of a connection included).
class IcyFramer {
 public:
  using TitleSink = std::function<void(const std::optional<std::string>& title)>;

  IcyFramer(std::uint64_t metaint, TitleSink on_change);

  void feed(std::span<const std::uint8_t> bytes);

 private:
  enum class Phase { audio, length, metadata };

  void handle_block();

  std::uint64_t metaint_;
  TitleSink on_change_;
  Phase phase_ = Phase::audio;
  std::uint64_t audio_left_;
  std::size_t meta_len_ = 0;
  std::string meta_buf_;
  std::optional<std::string> last_title_;
};

} // namespace vorn
