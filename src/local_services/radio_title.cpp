/*
 * Turns the body of an ICY radio stream into title changes. The number parse_icy_metaint accepts
 * is the audio interval an IcyFramer counts down; feed then cycles through audio, length byte and
 * metadata, keeping its place in members so that a piece may end anywhere. Each completed block
 * goes to handle_block, which calls the sink only when extract_stream_title gives a result
 * different from the last one.
 */
#include "local_services/radio_title.h"

#include <algorithm>
#include <limits>

#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

namespace vorn {

namespace {

// Must stay lower-case, because it is searched for in lower-cased copies of the text.
constexpr std::string_view kTitleField = "streamtitle=";

} // namespace

std::optional<std::string> extract_stream_title(std::string_view text) {
  const auto at = core::ascii_lowercase(text).find(kTitleField);
  if (at == std::string::npos) return std::nullopt;
  // ASCII lower-casing keeps every byte offset, so `at` holds in the original.
  // Only the start is trimmed: it is asked once for every quote of a block,
  // and a look at the whole rest each time made a block of quotes and
  // trailing white space cost millions of steps.
  const std::string_view rest = core::trim_unicode_start(text.substr(at + kTitleField.size()));
  if (rest.empty()) return std::nullopt;
  const char quote = rest.front();
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::string_view value = rest.substr(1);
  // Titles may hold their own quote character, so a quote closes the value only before the end, a
  // semicolon or a NUL. In 'Don't Stop'; the quote before "t" is passed over and the one before
  // the semicolon ends the title.
  for (std::size_t i = value.find(quote); i != std::string_view::npos; i = value.find(quote, i + 1)) {
    const std::string_view after = core::trim_unicode_start(value.substr(i + 1));
    if (after.empty() || after.front() == ';' || after.front() == '\0') {
      const std::string_view title = core::trim_unicode(value.substr(0, i));
      if (title.empty()) return std::nullopt;
      return std::string(title);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_icy_metaint(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 just fits and 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number == 0) return std::nullopt;
  return number;
}

IcyFramer::IcyFramer(std::uint64_t metaint, TitleSink on_change)
    : metaint_(metaint), on_change_(std::move(on_change)), audio_left_(metaint) {}

void IcyFramer::feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (phase_) {
      case Phase::audio: {
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(audio_left_, bytes.size() - i));
        i += skip;
        audio_left_ -= skip;
        if (audio_left_ == 0) phase_ = Phase::length;
        break;
      }
      case Phase::length: {
        meta_len_ = static_cast<std::size_t>(bytes[i++]) * 16;
        if (meta_len_ == 0) {
          audio_left_ = metaint_;
          phase_ = Phase::audio;
        } else {
          meta_buf_.clear();
          phase_ = Phase::metadata;
        }
        break;
      }
      case Phase::metadata: {
        // A block may span pieces: with 20 of 48 bytes buffered, at most 28 are taken, and
        // whatever follows them is audio again.
        const std::size_t take = std::min(meta_len_ - meta_buf_.size(), bytes.size() - i);
        meta_buf_.append(reinterpret_cast<const char*>(bytes.data() + i), take);
        i += take;
        if (meta_buf_.size() == meta_len_) {
          handle_block();
          audio_left_ = metaint_;
          phase_ = Phase::audio;
        }
        break;
      }
    }
  }
}

void IcyFramer::handle_block() {
  const std::string text = core::utf8_lossy(meta_buf_);
  // A block without the field keeps the current title, whereas a blank or malformed field yields
  // nothing and so clears a title reported earlier.
  if (core::ascii_lowercase(text).find(kTitleField) == std::string::npos) return;
  std::optional<std::string> title = extract_stream_title(text);
  if (title == last_title_) return;
  last_title_ = title;
  on_change_(last_title_);
}

} // namespace vorn
