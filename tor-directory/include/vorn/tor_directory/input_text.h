#pragma once

// A directory document in memory: an owned string (valid UTF-8 by
// construction), owned bytes, or a read-only mapping of a blob file. Bytes are
// checked as UTF-8 on first use; a successful check is remembered, a failing
// one is repeated on every call.
//
// Thread-safety: the remembered check is not synchronised; an InputText is
// used by one thread at a time (it may move between threads).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/core/expected.h"
#include "vorn/tor_directory/err.h"

namespace vorn::tor_directory {

// Checks `bytes` as UTF-8; nullopt when valid.
[[nodiscard]] std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// A read-only private mapping of a whole file.
class MappedFile {
 public:
  // Maps the open file `fd` (which may be closed afterwards). nullopt when the
  // file cannot be mapped (an empty file, for instance).
  [[nodiscard]] static std::optional<MappedFile> map(int fd);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  MappedFile(void* addr, std::size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

class InputText {
 public:
  [[nodiscard]] static InputText from_string(std::string text) { return InputText(Text{std::move(text)}); }
  [[nodiscard]] static InputText from_bytes(std::string bytes) { return InputText(Bytes{std::move(bytes)}); }
  [[nodiscard]] static InputText from_mapping(MappedFile file) { return InputText(Mapped{std::move(file)}); }

  [[nodiscard]] bool is_mapped() const { return std::holds_alternative<Mapped>(form_); }
  // The raw bytes, checked or not.
  [[nodiscard]] std::string_view raw() const;

 private:
  friend core::Expected<std::string_view, Utf8Error> input_text_from_bytes(const InputText& input);
  struct Text { std::string text; };
  struct Bytes { std::string bytes; };
  struct Mapped { MappedFile file; };
  template <typename F>
  explicit InputText(F form) : form_(std::move(form)) {}

  std::variant<Text, Bytes, Mapped> form_;
  mutable bool checked_ = false;
};

// The document as UTF-8 text, or where its bytes stop being UTF-8. Callers
// report a failure of a cached document as BadUtf8InCache.
[[nodiscard]] core::Expected<std::string_view, Utf8Error> input_text_from_bytes(const InputText& input);

} // namespace vorn::tor_directory
