#pragma once

// The user's choice of main-window frame: the application's own frame drawn by
// the web interface in an undecorated window, or the system's title bar and
// borders. The choice lives in `window-frame.json` in the application data
// directory (the bare JSON string "vorn" or "system") and takes effect at the
// next start: process entry reads it before GTK starts, and the frame in force
// for this run (the launch frame) is fixed at its first read.
//
// Thread-safety: WindowFrameStore may be used from any thread. Saves are
// serialised by the frame lock; readers take no lock because a save replaces
// the file in one rename, so they see the old or the new content.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/files.h"
#include "vorn/core/expected.h"
#include "vorn/core/json_record.h"

namespace vorn {

inline constexpr const char* kWindowFrameFileName = "window-frame.json";

enum class WindowFrame { vorn, system };

constexpr auto json_describe(const WindowFrame*) {
  return core::json_enum<WindowFrame>("WindowFrame", core::json_variant("vorn", WindowFrame::vorn),
                                      core::json_variant("system", WindowFrame::system));
}

// Parses the file's bytes: one JSON string naming a frame, white space around
// it allowed. Anything else (another JSON value, an unknown or capitalised
// name, trailing content) is absent.
[[nodiscard]] std::optional<WindowFrame> parse_window_frame(std::string_view bytes);

// The compact file content: "\"vorn\"" or "\"system\"".
[[nodiscard]] std::string encode_window_frame(WindowFrame frame);

class WindowFrameStore {
 public:
  // `app_data_dir`: the shell's application data directory or its error text.
  explicit WindowFrameStore(core::DirResult app_data_dir);

  WindowFrameStore(const WindowFrameStore&) = delete;
  WindowFrameStore& operator=(const WindowFrameStore&) = delete;

  // The path of window-frame.json, or the resolver's error text.
  [[nodiscard]] core::DirResult path() const;

  // The stored frame; `vorn` whenever it cannot be read or parsed. Never fails.
  [[nodiscard]] WindowFrame read() const;

  // Stores `frame` through window-frame.json.tmp and a rename, creating the
  // directory when needed. On failure the stored frame is unchanged.
  [[nodiscard]] core::Expected<void, std::string> save(WindowFrame frame);

  // The frame in force for this run: the stored frame as read by the first
  // caller; concurrent first callers wait for that one read.
  [[nodiscard]] WindowFrame launch_frame();

 private:
  core::DirResult app_data_dir_;
  std::mutex frame_lock_;
  // Set while a save runs; left set when a save threw, like a poisoned lock.
  bool poisoned_ = false;
  std::once_flag launch_once_;
  WindowFrame launch_frame_ = WindowFrame::vorn;
};

// Command bodies (synchronous).
[[nodiscard]] WindowFrame get_window_frame(const WindowFrameStore& store);
[[nodiscard]] core::Expected<void, std::string> set_window_frame(WindowFrameStore& store,
                                                                 WindowFrame frame);
[[nodiscard]] WindowFrame get_launch_window_frame(WindowFrameStore& store);

} // namespace vorn
