#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app_context/app_config.h"

namespace vorn {
namespace {

class EmptyAssets final : public Assets {
 public:
  std::optional<std::vector<std::uint8_t>> find_asset(std::string_view) const override { return {}; }
  std::vector<PolicyHash> page_hashes(std::string_view) const override { return {}; }
};

std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') {  // EVP_DecodeBlock keeps padding bytes
    text.remove_suffix(1);
    out.pop_back();
  }
  return out;
}

TEST(AppConfig, IdentityAndPackage) {
  auto context = generate_context(std::make_unique<EmptyAssets>());
  ASSERT_TRUE(context) << context.error();
  const AppContext& c = context.value();
  EXPECT_EQ(c.config.product_name, "Vorn");
  EXPECT_EQ(c.config.version, "0.9.697");
  EXPECT_EQ(c.config.identifier, "chat.vorn.desktop");
  EXPECT_EQ(c.package.name, "Vorn");
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 9, 697, "", ""}));
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.build_package_name, "vorn-desktop");
  EXPECT_EQ(c.page_pattern, PagePattern::direct);
  EXPECT_FALSE(c.dock_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());
  ASSERT_NE(c.assets, nullptr);
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.config.build.frontend_dist, "../../web/dist");
  EXPECT_EQ(c.config.build.dev_url, "http://localhost:5174/");
}

TEST(AppConfig, MainWindowRecord) {
  const AppConfig config = application_config();
  ASSERT_EQ(config.app.windows.size(), 1u);
  const WindowRecord& w = config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vorn");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.focus && w.focusable && w.shadow);
  EXPECT_FALSE(w.create || w.visible || w.decorations || w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_EQ(w.background_color, (RgbaColor{12, 20, 32, 255}));
  ASSERT_TRUE(w.additional_browser_args.has_value());
  EXPECT_EQ(w.additional_browser_args->size(), 280u);
  EXPECT_FALSE(w.devtools.has_value());
}

TEST(AppConfig, ContentSecurityPolicyHasTwelveDirectivesInOrder) {
  const auto& security = application_config().app.security;
  ASSERT_TRUE(security.content_security_policy.has_value());
  const std::string& csp = *security.content_security_policy;
  std::vector<std::string> names;
  for (std::size_t start = 0; start < csp.size();) {
    std::size_t end = csp.find("; ", start);
    if (end == std::string::npos) end = csp.size();
    const std::string directive = csp.substr(start, end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "base-uri", "object-src", "script-src",
                                             "style-src", "img-src", "font-src", "media-src",
                                             "connect-src", "worker-src", "frame-src",
                                             "form-action"}));
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_NE(csp.find("/musickit/v3/ "), std::string::npos);
  EXPECT_NE(csp.find("/iframe_api "), std::string::npos);
  EXPECT_NE(csp.find(" blob: vorn:;"), std::string::npos);
  EXPECT_EQ(security.csp_exempt_directives, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(security.dev_content_security_policy.has_value());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.asset_scope.enabled);
  EXPECT_EQ(security.asset_scope.deny,
            (std::vector<std::string>{"$APPDATA/peerweave", "$APPDATA/peerweave/**",
                                      "$APPDATA/peerweave-keys-v1", "$APPDATA/peerweave-keys-v1/**"}));
}

TEST(AppConfig, PluginSettings) {
  const AppConfig config = application_config();
  EXPECT_EQ(config.plugins.size(), 3u);
  EXPECT_EQ(deep_link_schemes(config), std::vector<std::string>{"vorn"});
  EXPECT_EQ(shell_open_pattern(config), "https?://.+");
  const UpdaterSettings updater = updater_settings(config);
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/desktop/latest.json"));
  EXPECT_EQ(updater.windows_install_mode, "quiet");
  EXPECT_EQ(updater.pubkey, updater_pubkey());
  ASSERT_EQ(config.bundle.external_programs.size(), 1u);
  EXPECT_EQ(config.bundle.external_programs[0].file_name, "vorn-snowflake-client");
  EXPECT_EQ(config.bundle.icons.front(), "icons/32x32.png");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string_view key = updater_pubkey();
  EXPECT_EQ(key.size(), 152u);
  const std::string file = base64_decode(key);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  const std::string line = file.substr(newline + 1, file.size() - newline - 2);
  EXPECT_EQ(file.back(), '\n');
  ASSERT_EQ(line.size(), 56u);
  const std::string raw = base64_decode(line);
  ASSERT_EQ(raw.size(), 42u);
  EXPECT_EQ(raw.substr(0, 2), "Ed");
}

TEST(AppConfig, ShellOpenMustMatchTheWholeTarget) {
  const AppConfig config = application_config();
  EXPECT_TRUE(check_shell_open_target(config, "https://vorn.chat/x"));
  EXPECT_TRUE(check_shell_open_target(config, "http://example.org"));
  for (const char* refused :
       {"mailto:someone@example.org", "file:///etc/passwd", "x https://vorn.chat", "https://", ""}) {
    const auto result = check_shell_open_target(config, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_NE(result.error().find("https?://.+"), std::string::npos);
  }
}

TEST(SemanticVersion, ParsesStrictly) {
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+b.5").value(), (SemanticVersion{1, 2, 3, "rc.1", "b.5"}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1..3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(PageScripts, CoreFirstThenTheTenWrappersInOrder) {
  const auto scripts = global_script_api();
  std::vector<std::string> properties;
  for (const auto& s : scripts) properties.emplace_back(s.property);
  EXPECT_EQ(properties, (std::vector<std::string>{"", "autostart", "deepLink", "dialog", "fs",
                                                  "globalShortcut", "notification", "process",
                                                  "shell", "updater", "windowState"}));
  EXPECT_FALSE(scripts[0].text.empty());
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    const std::string text(scripts[i].text);
    EXPECT_NE(text.find("if (!api || typeof api !== \"object\") return;"), std::string::npos);
    EXPECT_NE(text.find("\"plugin:" + std::string(scripts[i].plugin) + "|\""), std::string::npos);
    EXPECT_NE(text.find("writable: false, enumerable: false"), std::string::npos);
  }
}

} // namespace
} // namespace vorn
