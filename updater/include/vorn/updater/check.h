#pragma once

// The release check: ask the endpoints, one after another, for the release
// document and judge it (release.h). Two entry points share it: the updater
// command's one attempt (UpdaterBuilder -> Updater::check) and the program's
// own check_for_update, which asks the update guard before each of three
// attempts and may be sent to a mirror.
//
// Thread-safety: the checks block their thread for the network requests (run
// them on the blocking pool); the records are values.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/http_fetch.h>
#include <vorn/core/semver.h>
#include <vorn/core/url.h>

#include "vorn/updater/config.h"
#include "vorn/updater/error.h"
#include "vorn/updater/release.h"

namespace vorn::updater {

// "vorn-updater/<version>": the user agent of the check and the plain download.
[[nodiscard]] std::string updater_user_agent();

// Managed state of the shell: read-only after start-up.
struct UpdaterState {
  Config config;
  core::HttpHeaderList headers;
  std::optional<std::string> target;
  std::shared_ptr<const VersionComparator> comparator;
};

struct Updater;

class UpdaterBuilder {
 public:
  UpdaterBuilder(Config config, core::SemanticVersion current_version);
  // Copies the state; installs the downgrade comparator when the state has
  // none and `allowDowngrades` is set; takes the AppImage path when known.
  [[nodiscard]] static UpdaterBuilder from_state(const UpdaterState& state, const core::SemanticVersion& version,
                                                 const std::optional<std::filesystem::path>& appimage);

  // InsecureTransportProtocol unless every URL is https (or insecure transport is allowed).
  [[nodiscard]] core::Expected<void, Error> endpoints(std::vector<core::Url> urls);
  // Http for a bad name or a control character in the value; replaces a header of that name.
  [[nodiscard]] core::Expected<void, Error> header(const std::string& name, const std::string& value);
  void timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  void proxy(std::string url) { proxy_ = std::move(url); }
  void target(std::string text) { target_ = std::move(text); }
  void client_hook(ClientHook hook) { client_hook_ = std::make_shared<const ClientHook>(std::move(hook)); }
  void executable_path(std::filesystem::path path) { executable_path_ = std::move(path); }
  void bundle(BundleKind kind) { bundle_ = kind; }

  [[nodiscard]] core::Expected<Updater, Error> build() const;

 private:
  Config config_;
  core::SemanticVersion current_version_;
  core::HttpHeaderList headers_;
  std::optional<std::vector<core::Url>> endpoints_;
  std::optional<std::string> target_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::string> proxy_;
  std::shared_ptr<const VersionComparator> comparator_;
  std::shared_ptr<const ClientHook> client_hook_;
  std::optional<std::filesystem::path> executable_path_;
  BundleKind bundle_ = bundle_type();
};

struct Updater {
  std::vector<core::Url> endpoints;
  core::HttpHeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  core::SemanticVersion current_version;
  std::shared_ptr<const VersionComparator> comparator;
  std::shared_ptr<const ClientHook> client_hook;
  Config config;
  std::filesystem::path executable_path;
  BundleKind bundle = BundleKind::Unknown;
  // Once stop is requested, a request in flight is cut and no further
  // endpoint is asked: the check ends with the HttpClient error of the cut.
  std::stop_token stop;

  // No update, an Update, or the error that ended the check.
  [[nodiscard]] core::Expected<std::optional<Update>, Error> check() const;
};

// "%7B%7B"/"{{" variables replaced for this updater.
[[nodiscard]] std::string template_endpoint(std::string text, const Updater& updater);
// Every control byte, byte from 0x7F up and "+" percent-encoded.
[[nodiscard]] std::string encode_version(std::string_view version);

// The guard's answer before an attempt: a mirror (or none for the configured
// endpoints), or the refusal text.
using AuthorizeDownload = std::function<core::Expected<std::optional<core::Url>, std::string>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct CheckForUpdateDeps {
  std::function<UpdaterBuilder()> make_builder;
  AuthorizeDownload authorize;
  // Waits out a back-off; it should return early once `stop` is requested
  // (sleep_unless_stopped does both).
  Sleeper sleep;
  // Requested by whoever gave up on the check: the request in flight is cut,
  // a back-off ends, and no further attempt is made.
  std::stop_token stop;
};

// Sleeps for `pause`, or until stop is requested on `stop`, whichever comes first.
void sleep_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop);

inline constexpr std::string_view kNoUpdateText = "no update available";
inline constexpr std::string_view kMirrorUnavailableText = "rejected: update mirror unavailable";
// What an abandoned check ends with; its caller has gone and never reads it.
inline constexpr std::string_view kCheckAbandonedText = "update check abandoned";

// Up to three attempts (2 s and 5 s apart, the last over IPv4 only).
[[nodiscard]] core::Expected<Update, std::string> check_for_update(const CheckForUpdateDeps& deps);

} // namespace vorn::updater
