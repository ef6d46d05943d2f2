#pragma once

// Reading the desktop clipboard (or the PRIMARY selection) for the web
// interface, in one call and in bounded time: its plain text, its HTML, the
// local files it names and the type of an image it offers. Files are handed
// out as small tokens with their name and size; the paths stay in the host,
// in the paste registry, with the device and inode each path named at paste
// time so that a later fetch can refuse a swapped file. Only a focused chat
// window may read.
//
// Thread-safety: the command runs on the async runtime and reaches GTK only
// through the host's main thread; the registry has its own lock.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>

#include "desktop/clipboard_host.h"
#include "desktop/clipboard_text.h"
#include "desktop/file_url.h"

namespace vorn {

inline constexpr std::string_view kReadNeedsFocus = "Clipboard read requires a focused chat window";

struct PastedFile {
  std::uint32_t token = 0;
  std::string name;
  std::uint64_t size = 0;
};

struct PasteContents {
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<PastedFile> files;
  std::optional<std::string> image;
  bool unanswered = false;
};

// {"text","html","files":[{"token","name","size"}],"image","unanswered"}.
[[nodiscard]] nlohmann::ordered_json to_json(const PasteContents& contents);

// A file of the latest paste: its path and what it was at paste time.
struct PastedPath {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

struct PasteRecord {
  std::optional<std::string> image_type;
  std::optional<core::Clock::time_point> pasted_at;  // none: the empty registry
  bool primary = false;
  std::map<std::uint32_t, PastedPath> files;
};

// The process's record of the latest paste.
class PasteRegistry {
 public:
  void replace(PasteRecord record);
  [[nodiscard]] PasteRecord snapshot() const;

 private:
  mutable std::mutex mutex_;
  PasteRecord record_;  // guarded by mutex_
};
[[nodiscard]] PasteRegistry& paste_registry();

// Target choice and decoding of what the owner delivers.
struct TextTarget {
  std::string name;
  bool utf8 = true;
};
[[nodiscard]] std::optional<TextTarget> choose_text_target(const std::vector<std::string>& offered);
[[nodiscard]] std::optional<std::string> choose_image_target(const std::vector<std::string>& offered);


// The files of a decoded "text/uri-list": regular files only (links followed),
// each with a fresh token; the registry's map is filled alongside.
[[nodiscard]] std::vector<PastedFile> files_from_uri_list(std::string_view list,
                                                         std::map<std::uint32_t, PastedPath>& paths);

// The bytes of one target of a selection, or none (failed hand-off, no answer
// before `timeout` on the clock, unavailable, or a list of targets).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> read_selection_target(
    ClipboardHostPtr host, core::ClockPtr clock, bool primary, std::string target, core::Clock::duration timeout);

// `clipboard_paste_contents`.
[[nodiscard]] boost::asio::awaitable<core::Expected<PasteContents, std::string>> clipboard_paste_contents(
    ClipboardHostPtr host, core::ClockPtr clock, std::string label, bool primary);

} // namespace vorn
