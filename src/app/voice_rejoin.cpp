#include "app/voice_rejoin.h"

#include "vorn/core/files.h"
#include "app_context/app_config.h"
#include "records/run_files.h"

namespace vorn {

namespace {

constexpr const char* kNotMainWindow = "only the main window keeps the call to rejoin";
constexpr const char* kSnapshotTooLarge = "the saved call is too large";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

} // namespace

core::DirResult rejoin_snapshot_path(std::string_view window_label, const core::DirResult& app_data_dir) {
  if (window_label != kMainWindowLabel) {
    return core::unexpected(std::string(kNotMainWindow));
  }
  if (!app_data_dir) {
    return core::unexpected(app_data_dir.error());
  }
  return app_data_dir.value() / kRejoinSnapshotFileName;
}

core::Expected<void, std::string> voice_update_rejoin_save(std::string_view window_label,
                                                           const core::DirResult& app_data_dir,
                                                           const std::optional<std::string>& snapshot) {
  const auto file = rejoin_snapshot_path(window_label, app_data_dir);
  if (!file) {
    return core::unexpected(file.error());
  }
  if (!snapshot) {
    return core::remove_file_if_present(file.value());
  }
  if (snapshot->size() > kRejoinSnapshotMaxBytes) {
    return core::unexpected(std::string(kSnapshotTooLarge));
  }
  return core::replace_file(file.value(), *snapshot);
}

core::Expected<std::optional<std::string>, std::string> voice_update_rejoin_take(
    std::string_view window_label, const core::DirResult& app_data_dir) {
  const auto file = rejoin_snapshot_path(window_label, app_data_dir);
  if (!file) {
    return core::unexpected(file.error());
  }
  auto text = core::read_whole_file(file.value());
  if (!text) {
    if (text.error().not_found()) {
      return std::optional<std::string>{};
    }
    return core::unexpected(text.error().text());
  }
  if (!is_valid_utf8(text.value())) {
    return core::unexpected(std::string(kNotUtf8));
  }
  if (auto removed = core::remove_file_if_present(file.value()); !removed) {
    return core::unexpected(removed.error());
  }
  if (text.value().size() > kRejoinSnapshotMaxBytes) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(text).value());
}

} // namespace vorn
