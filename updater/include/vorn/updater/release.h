#pragma once

// Release evaluation: the bundle kind of the running build, the order of
// versions, the choice of the package for this machine, and the `Update`
// record every later step (download, signature check, installation) reads.
//
// Thread-safety: pure functions; an `Update` is a value (its client hook is a
// shared immutable function).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/http_fetch.h>
#include <vorn/core/semver.h>
#include <vorn/core/url.h>

#include "vorn/updater/config.h"
#include "vorn/updater/error.h"

namespace vorn::updater {

enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// The kind the packaging step wrote into this executable's marker.
[[nodiscard]] BundleKind bundle_type();
// The kind a 27-byte marker names; Unknown for any other text or length.
[[nodiscard]] BundleKind bundle_kind_from_marker(std::string_view marker);
// "deb", "rpm", "appimage", "msi", "nsis" or "unknown".
[[nodiscard]] std::string_view bundle_name(BundleKind kind);
// The platform keys tried without an explicit target, in order.
[[nodiscard]] std::vector<std::string> platform_keys(BundleKind kind);

inline constexpr std::string_view kArchName = "x86_64";
inline constexpr std::string_view kOsName = "linux";

// Applied to a request's client settings just before it is sent.
using ClientHook = std::function<void(core::HttpRequest&)>;
// Current version and the release: whether the release is an update.
using VersionComparator = std::function<bool(const core::SemanticVersion&, const RemoteRelease&)>;

struct Update {
  std::string current_version;
  std::string version;
  std::optional<DateTime> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  std::string target;
  core::Url download_url;
  std::string signature;
  core::HttpHeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::shared_ptr<const ClientHook> client_hook;
  Config config;
  std::filesystem::path executable_path;
};

// The comparator installed when `allowDowngrades` is set: any difference counts.
[[nodiscard]] bool allow_downgrades_comparator(const core::SemanticVersion& current, const RemoteRelease& release);

struct EvaluationInput {
  core::SemanticVersion current_version;
  std::shared_ptr<const VersionComparator> comparator;
  std::optional<std::string> explicit_target;
  BundleKind bundle = BundleKind::Unknown;
  core::HttpHeaderList headers;
  std::optional<std::string> proxy;
  std::shared_ptr<const ClientHook> client_hook;
  Config config;
  std::filesystem::path executable_path;
};

// No update (nothing), an `Update`, or TargetNotFound / TargetsNotFound.
[[nodiscard]] core::Expected<std::optional<Update>, Error> evaluate_release(const EvaluationInput& updater,
                                                                            const RemoteRelease& release,
                                                                            const nlohmann::json& raw_json,
                                                                            const std::string& target);

} // namespace vorn::updater
