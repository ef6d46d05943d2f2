#include "app_context/app_config.h"

#include <charconv>
#include <regex>
#include <utility>

#include <vorn/core/version_field.h>

namespace vorn {

VORN_PROGRAM_VERSION_FIELD(kAppVersion);

namespace {

constexpr std::string_view kDefaultUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U3Q0VDOEYyNkQxRjM3QwpSV1I4ODlFbWoreDh6dFhW"
    "cGhiQnUybjBFMk9Sb3Y1K3JDQTA5T2paMW1aYlhkeVZ6Rml3TGNPago=";

#ifdef VORN_UPDATER_PUBKEY
constexpr std::string_view kBuildUpdaterPubkey = VORN_UPDATER_PUBKEY;
#else
constexpr std::string_view kBuildUpdaterPubkey;
#endif

// Hosts of the Vorn service.
constexpr std::string_view kReleaseHost = "https://releases.vorn.chat";
constexpr std::string_view kMediaHost = "https://media.vorn.chat";
constexpr std::string_view kClassicsHost = "https://classics.vorn.chat";
// The window shell's own origin (vorn-app://localhost) in its http form.
constexpr std::string_view kAppOriginHttpForm = "http://vorn-app.localhost:*";

constexpr std::string_view kAdditionalBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
    "ThirdPartyStoragePartitioning,SameSiteByDefaultCookies,CookiesWithoutSameSiteMustBeSecure,"
    "SpareRendererForSitePerProcess,UseDMSAAForTiles --gpu-rasterization-msaa-sample-count=0 "
    "--force-gpu-mem-discardable-limit-mb=64";

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

[[nodiscard]] std::string content_security_policy() {
  const std::string vorn_hosts_frames = std::string(kReleaseHost) + " " + std::string(kMediaHost);
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "base-uri 'self'",
      "object-src 'none'",
      "script-src 'self' blob: 'wasm-unsafe-eval' https://js-cdn.music.apple.com/musickit/v3/ "
      "https://www.youtube.com/iframe_api https://www.youtube.com/s/player/",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' https: data: blob: asset: http://asset.localhost",
      "font-src 'self' data:",
      "media-src 'self' https: http://127.0.0.1:*/v1/ blob: asset: http://asset.localhost",
      "connect-src 'self' http://127.0.0.1:*/v1/ ipc: http://ipc.localhost https: wss: blob: "
      "asset: http://asset.localhost",
      "worker-src 'self' blob:",
      "frame-src " + std::string(kClassicsHost) +
          " https://www.youtube.com https://www.youtube-nocookie.com http://127.0.0.1:* " +
          std::string(kAppOriginHttpForm) +
          " https://player.twitch.tv https://clips.twitch.tv https://www.twitch.tv "
          "https://player.vimeo.com https://w.soundcloud.com https://embed.music.apple.com "
          "https://open.spotify.com https://www.tiktok.com https://www.instagram.com "
          "https://bandcamp.com https://streamable.com https://embed.windy.com " +
          vorn_hosts_frames + " blob: vorn:",
      "form-action 'self'",
  };
  return join(directives, "; ");
}

[[nodiscard]] WindowRecord main_window_record() {
  WindowRecord w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 600;
  w.create = false;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.drag_drop_enabled = false;
  w.shadow = true;
  w.background_color = RgbaColor{12, 20, 32, 255};
  w.additional_browser_args = std::string(kAdditionalBrowserArgs);
  w.allow_link_preview = true;
  w.general_autofill_enabled = true;
  return w;
}

[[nodiscard]] SecurityConfig security_config() {
  SecurityConfig s;
  s.content_security_policy = content_security_policy();
  s.csp_exempt_directives = {"style-src"};
  s.freeze_prototype = false;
  s.asset_scope.enabled = true;
  s.asset_scope.allow = {"$APPDATA/screenshots/**"};
  s.asset_scope.deny = {"$APPDATA/peerweave", "$APPDATA/peerweave/**", "$APPDATA/peerweave-keys-v1",
                        "$APPDATA/peerweave-keys-v1/**"};
  return s;
}

// Enough of a URL check for a compiled-in address: scheme, "://", a host.
[[nodiscard]] bool parses_as_url(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  const std::string_view rest = text.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(0, authority.rfind(':'));
  if (host.empty()) return false;
  if (const auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    std::uint64_t port = 0;
    const std::string_view digits = authority.substr(port_colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return false;
  }
  return true;
}

} // namespace

std::string_view updater_pubkey() {
  return kBuildUpdaterPubkey.empty() ? kDefaultUpdaterPubkey : kBuildUpdaterPubkey;
}

AppConfig application_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);

  config.app.windows = {main_window_record()};
  config.app.security = security_config();
  config.app.with_global_api = true;
  config.app.macos_private_api = false;
  config.app.enable_gtk_app_id = false;

  config.build.frontend_dist = "../../web/dist";
  config.build.dev_url = "http://localhost:5174/";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.external_programs = {
      {"../../../../target/peerweave-snowflake/vorn-snowflake-client", "vorn-snowflake-client"}};
  config.bundle.macos_minimum_system_version = "15.0";

  config.plugins["deep-link"] = {{"desktop", {{"schemes", {"vorn"}}}}};
  config.plugins["shell"] = {{"open", "https?://.+"}};
  config.plugins["updater"] = {
      {"endpoints", {std::string(kReleaseHost) + "/desktop/latest.json"}},
      {"pubkey", std::string(updater_pubkey())},
      // The release tooling writes the version into every signature; without
      // this an older signed package could be served as a newer release.
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "quiet"}}},
  };
  return config;
}

core::Expected<AppContext, std::string> generate_context(std::unique_ptr<const Assets> assets) {
  AppContext context;
  context.config = application_config();
  if (!parses_as_url(context.config.build.dev_url)) {
    return core::unexpected("invalid development server address \"" +
                            context.config.build.dev_url + "\"");
  }
  auto version = parse_semantic_version(context.config.version);
  if (!version) return core::unexpected(version.error());

  context.package.name = context.config.product_name;
  context.package.version = std::move(version).value();
  context.package.authors = "";
  context.package.description =
      "Native desktop wrapper of the Vorn web interface, sharing the cryptography of vorn-core";
  context.package.build_package_name = "vorn-desktop";
  context.default_window_icon = default_window_icon();
  context.page_pattern = PagePattern::direct;
  context.assets = std::move(assets);
  context.global_scripts = global_script_api();
  return context;
}

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  const auto it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return {};
  const auto schemes = it->second.value("desktop", nlohmann::json::object()).value(
      "schemes", nlohmann::json::array());
  std::vector<std::string> out;
  for (const auto& scheme : schemes) {
    if (scheme.is_string()) out.push_back(scheme.get<std::string>());
  }
  return out;
}

std::optional<std::string> shell_open_pattern(const AppConfig& config) {
  const auto it = config.plugins.find("shell");
  if (it == config.plugins.end()) return std::nullopt;
  const auto open = it->second.find("open");
  if (open == it->second.end() || !open->is_string()) return std::nullopt;
  return open->get<std::string>();
}

UpdaterSettings updater_settings(const AppConfig& config) {
  UpdaterSettings settings;
  const auto it = config.plugins.find("updater");
  if (it == config.plugins.end()) return settings;
  const auto& json = it->second;
  for (const auto& endpoint : json.value("endpoints", nlohmann::json::array())) {
    if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
  }
  settings.pubkey = json.value("pubkey", std::string());
  settings.windows_install_mode =
      json.value("windows", nlohmann::json::object()).value("installMode", std::string());
  return settings;
}

core::Expected<void, std::string> check_shell_open_target(const AppConfig& config,
                                                          std::string_view target) {
  const auto pattern = shell_open_pattern(config);
  if (!pattern) return core::unexpected(std::string("opening targets is not allowed"));
  const std::regex expression("^(?:" + *pattern + ")$");
  if (!std::regex_match(target.begin(), target.end(), expression)) {
    return core::unexpected("validation error: target must match the expression " + *pattern);
  }
  return {};
}

} // namespace vorn
