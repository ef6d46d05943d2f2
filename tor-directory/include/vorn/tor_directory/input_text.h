#pragma once

// A directory document in memory: an owned string (valid UTF-8 by
// construction) or owned bytes. Stored documents are read into bytes of our
// own, never mapped: the cache directory is outside input, and a mapped file
// that another program truncates kills the process at the next read. Bytes
// are checked as UTF-8 on first use; a successful check is remembered, a
// failing one is repeated on every call.
//
// Thread-safety: the remembered check is not synchronised; an InputText is
// used by one thread at a time (it may move between threads).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"

namespace vorn::tor_directory {

// Checks `bytes` as UTF-8; nullopt when valid.
[[nodiscard]] std::optional<Utf8Error> validate_utf8(std::string_view bytes);

class InputText {
 public:
  [[nodiscard]] static InputText from_string(std::string text) { return InputText(Text{std::move(text)}); }
  [[nodiscard]] static InputText from_bytes(std::string bytes) { return InputText(Bytes{std::move(bytes)}); }
  // The raw bytes, checked or not.
  [[nodiscard]] std::string_view raw() const;

 private:
  friend core::Expected<std::string_view, Utf8Error> input_text_from_bytes(const InputText& input);
  struct Text { std::string text; };
  struct Bytes { std::string bytes; };
  template <typename F>
  explicit InputText(F form) : form_(std::move(form)) {}

  std::variant<Text, Bytes> form_;
  mutable bool checked_ = false;
};

// The document as UTF-8 text, or where its bytes stop being UTF-8. Callers
// report a failure of a cached document as BadUtf8InCache.
[[nodiscard]] core::Expected<std::string_view, Utf8Error> input_text_from_bytes(const InputText& input);

} // namespace vorn::tor_directory
