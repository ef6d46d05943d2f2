#include "vorn/updater/release.h"

#include <cstring>

#include <vorn/core/log.h>

#include "log_target.h"

// The packaging step overwrites the last three bytes of this field in the
// executable. Volatile keeps the compiler from folding the placeholder in.
extern "C" {
extern volatile const char vorn_updater_bundle_marker[28];
[[gnu::used]] volatile const char vorn_updater_bundle_marker[28] = "VORN-UPDATER-BUNDLE-KINDXXX";
}

namespace vorn::updater {

namespace {

constexpr std::string_view kMarkerPrefix = "VORN-UPDATER-BUNDLE-KIND";

} // namespace

BundleKind bundle_kind_from_marker(std::string_view marker) {
  if (marker.size() != 27 || !marker.starts_with(kMarkerPrefix)) return BundleKind::Unknown;
  const auto code = marker.substr(24);
  if (code == "DEB") return BundleKind::Deb;
  if (code == "RPM") return BundleKind::Rpm;
  if (code == "APP") return BundleKind::AppImage;
  if (code == "MSI") return BundleKind::Msi;
  if (code == "NSS") return BundleKind::Nsis;
  return BundleKind::Unknown;
}

BundleKind bundle_type() {
  static const BundleKind kind = [] {
    char copy[27];
    for (std::size_t i = 0; i < sizeof copy; ++i) copy[i] = vorn_updater_bundle_marker[i];
    return bundle_kind_from_marker(std::string_view(copy, sizeof copy));
  }();
  return kind;
}

std::string_view bundle_name(BundleKind kind) {
  switch (kind) {
    case BundleKind::Deb: return "deb";
    case BundleKind::Rpm: return "rpm";
    case BundleKind::AppImage: return "appimage";
    case BundleKind::Msi: return "msi";
    case BundleKind::Nsis: return "nsis";
    case BundleKind::Unknown: return "unknown";
  }
  return "unknown";
}

std::vector<std::string> platform_keys(BundleKind kind) {
  const std::string base = std::string(kOsName) + "-" + std::string(kArchName);
  if (kind == BundleKind::Unknown) return {base};
  return {base + "-" + std::string(bundle_name(kind)), base};
}

bool allow_downgrades_comparator(const core::SemanticVersion& current, const RemoteRelease& release) {
  return !(current == release.version);
}

core::Expected<std::optional<Update>, Error> evaluate_release(const EvaluationInput& updater,
                                                              const RemoteRelease& release,
                                                              const nlohmann::json& raw_json,
                                                              const std::string& target) {
  const bool is_update = updater.comparator
                             ? (*updater.comparator)(updater.current_version, release)
                             : core::compare_versions(release.version, updater.current_version) > 0;
  if (!is_update) return std::optional<Update>{};

  std::optional<core::Url> url;
  std::string signature;
  if (updater.explicit_target) {
    auto found_url = release.download_url(*updater.explicit_target);
    if (!found_url) return core::unexpected(std::move(found_url).error());
    auto found_sig = release.signature(*updater.explicit_target);
    if (!found_sig) return core::unexpected(std::move(found_sig).error());
    url = std::move(found_url).value();
    signature = std::move(found_sig).value();
  } else {
    const auto keys = platform_keys(updater.bundle);
    for (const auto& key : keys) {
      core::process_logger().emit(core::LogLevel::debug, kLogTarget,
                                  "Searching for updater target '" + key + "' in release data");
      auto found_url = release.download_url(key);
      auto found_sig = release.signature(key);
      if (found_url && found_sig) {
        url = std::move(found_url).value();
        signature = std::move(found_sig).value();
        break;
      }
    }
    if (!url) {
      Error e = error(ErrorKind::TargetsNotFound);
      e.keys = keys;
      return core::unexpected(std::move(e));
    }
  }
  Update update;
  update.current_version = core::to_string(updater.current_version);
  update.version = core::to_string(release.version);
  update.date = release.pub_date;
  update.body = release.notes;
  update.raw_json = raw_json;
  update.target = target;
  update.download_url = std::move(*url);
  update.signature = std::move(signature);
  update.headers = updater.headers;
  update.proxy = updater.proxy;
  update.client_hook = updater.client_hook;
  update.config = updater.config;
  update.executable_path = updater.executable_path;
  return std::optional<Update>(std::move(update));
}

} // namespace vorn::updater
