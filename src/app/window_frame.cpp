#include "vorn/core/files.h"
#include "app/window_frame.h"


namespace vorn {

namespace {

constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

bool first_non_space_is(std::string_view bytes, char wanted) {
  const auto at = bytes.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && bytes[at] == wanted;
}

} // namespace

std::optional<WindowFrame> parse_window_frame(std::string_view bytes) {
  // Only the bare string form is a frame; the reader would also take a
  // one-key object naming the variant.
  if (!first_non_space_is(bytes, '"')) {
    return std::nullopt;
  }
  auto frame = core::json_read<WindowFrame>(bytes);
  if (!frame) {
    return std::nullopt;
  }
  return *frame;
}

std::string encode_window_frame(WindowFrame frame) {
  return frame == WindowFrame::system ? "\"system\"" : "\"vorn\"";
}

WindowFrameStore::WindowFrameStore(core::DirResult app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

core::DirResult WindowFrameStore::path() const {
  if (!app_data_dir_) {
    return core::unexpected(app_data_dir_.error());
  }
  return app_data_dir_.value() / kWindowFrameFileName;
}

WindowFrame WindowFrameStore::read() const {
  const auto file = path();
  if (!file) {
    return WindowFrame::vorn;
  }
  const auto bytes = core::read_whole_file(file.value());
  if (!bytes) {
    return WindowFrame::vorn;
  }
  return parse_window_frame(bytes.value()).value_or(WindowFrame::vorn);
}

core::Expected<void, std::string> WindowFrameStore::save(WindowFrame frame) {
  std::lock_guard lock(frame_lock_);
  if (poisoned_) {
    return core::unexpected(std::string(kPoisonedLock));
  }
  poisoned_ = true;
  auto result = [&]() -> core::Expected<void, std::string> {
    const auto file = path();
    if (!file) {
      return core::unexpected(file.error());
    }
    return core::replace_file(file.value(), encode_window_frame(frame));
  }();
  poisoned_ = false;
  return result;
}

WindowFrame WindowFrameStore::launch_frame() {
  std::call_once(launch_once_, [this] { launch_frame_ = read(); });
  return launch_frame_;
}

WindowFrame get_window_frame(const WindowFrameStore& store) { return store.read(); }

core::Expected<void, std::string> set_window_frame(WindowFrameStore& store, WindowFrame frame) {
  return store.save(frame);
}

WindowFrame get_launch_window_frame(WindowFrameStore& store) { return store.launch_frame(); }

} // namespace vorn
