#include "vorn/core/files.h"
#include "app/startup_prefs.h"

namespace vorn {

namespace {

constexpr const char* kUnresolvedDataDir = "Could not resolve app data directory";

} // namespace

std::optional<StartupPrefs> parse_startup_prefs(std::string_view bytes) {
  // The reader also takes a record as an array of its values; the file must be
  // an object.
  const auto first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || bytes[first] != '{') {
    return std::nullopt;
  }
  auto prefs = core::json_read<StartupPrefs>(bytes);
  if (!prefs) {
    return std::nullopt;
  }
  return *prefs;
}

std::atomic<bool>& close_quits_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

StartupPrefsStore::StartupPrefsStore(std::optional<std::filesystem::path> app_data_dir,
                                     std::atomic<bool>& close_quits)
    : app_data_dir_(std::move(app_data_dir)), close_quits_(close_quits) {}

std::optional<std::filesystem::path> StartupPrefsStore::path() const {
  if (!app_data_dir_) {
    return std::nullopt;
  }
  return *app_data_dir_ / kStartupPrefsFileName;
}

StartupPrefs StartupPrefsStore::read() const {
  const auto file = path();
  if (!file) {
    return {};
  }
  const auto bytes = core::read_whole_file(*file);
  const auto prefs = bytes ? parse_startup_prefs(bytes.value()) : std::nullopt;
  const StartupPrefs result = prefs.value_or(StartupPrefs{});
  close_quits_.store(result.close_quits);
  return result;
}

core::Expected<void, std::string> StartupPrefsStore::change(const StartupPrefsPatch& patch) {
  StartupPrefs merged = read();
  if (patch.start_minimized) merged.start_minimized = *patch.start_minimized;
  if (patch.close_quits) merged.close_quits = *patch.close_quits;

  const auto file = path();
  if (!file) {
    return core::unexpected(std::string(kUnresolvedDataDir));
  }
  const auto text = core::json_dump(merged);
  if (!text) {
    return core::unexpected(text.error());
  }
  if (auto written = core::replace_file(*file, text.value()); !written) {
    return written;
  }
  close_quits_.store(merged.close_quits);
  return {};
}

StartupPrefs get_startup_prefs(const StartupPrefsStore& store) { return store.read(); }

core::Expected<void, std::string> set_startup_prefs(StartupPrefsStore& store,
                                                    const StartupPrefsPatch& prefs) {
  return store.change(prefs);
}

} // namespace vorn
