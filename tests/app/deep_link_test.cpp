// Deep links: the application's listener of the facility's event, the links
// the facility accepts, and the desktop entry that registers the scheme.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/deep_link.h"
#include "scoped_env.h"
#include "second_start_app.h"
#include "vorn/shell/deep_link.h"
#include "vorn/shell/desktop_entry.h"
#include "vorn/shell/single_instance.h"

namespace vorn::testing {
namespace {

shell::Event new_url(nlohmann::json payload) {
  return shell::Event{"deep-link://new-url", std::move(payload), {}};
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(DeepLink, EachLinkOfAnEventReachesMainInOrderAfterOneShow) {
  auto& h = SecondStartApp::get();
  h.reset();
  on_deep_link(h.app(), new_url({"vorn://a", "vorn://b?x=1"}));
  ASSERT_TRUE(h.settle());
  ASSERT_EQ(h.page_events().size(), 2U);
  EXPECT_EQ(h.page_events()[0]["payload"], "vorn://a");
  EXPECT_EQ(h.page_events()[1]["payload"], "vorn://b?x=1");
  EXPECT_EQ(h.shown_count(), 1);
  EXPECT_EQ(records_with(h.log(), "Deep link received").size(), 1U);
}

TEST(DeepLink, UnreadablePayloadsAreDroppedSilently) {
  auto& h = SecondStartApp::get();
  h.reset();
  for (const auto& payload : {nlohmann::json("vorn://a"), nlohmann::json{{"url", "vorn://a"}},
                              nlohmann::json::array({"vorn://a", 7}), nlohmann::json()}) {
    on_deep_link(h.app(), new_url(payload));
  }
  ASSERT_TRUE(h.settle());
  EXPECT_TRUE(h.page_events().empty());
  EXPECT_EQ(h.shown_count(), 0);
  EXPECT_TRUE(h.log().records().empty());
}

TEST(DeepLink, LinksAreScrubbedBeforeTheyReachTheLog) {
  auto& h = SecondStartApp::get();
  h.reset();
  on_deep_link(h.app(), new_url({"vorn://auth/callback?code=SECRET1&state=SECRET2"}));
  ASSERT_TRUE(h.settle());
  const auto records = records_with(h.log(), "Deep link received");
  ASSERT_EQ(records.size(), 1U);
  ASSERT_EQ(records[0].fields.size(), 1U);
  EXPECT_EQ(records[0].fields[0].name, "urls");
  EXPECT_EQ(records[0].fields[0].value, R"(["vorn://auth/callback?code=<redacted>&state=<redacted>"])");
  // The interface still gets the link itself.
  ASSERT_EQ(h.page_events().size(), 1U);
  EXPECT_EQ(h.page_events()[0]["payload"], "vorn://auth/callback?code=SECRET1&state=SECRET2");
}

TEST(DeepLink, ASecondStartWithALinkBecomesTheCurrentList) {
  auto& h = SecondStartApp::get();
  h.reset();
  std::optional<shell::Result<void>> sent;
  std::thread sender([&] { sent.emplace(shell::send_second_start(kTestIdentifier, {"vorn-desktop", "vorn://y"}, "/")); });
  ASSERT_TRUE(h.pump_until([&] { return sent.has_value(); }));
  sender.join();
  ASSERT_TRUE(*sent);
  auto* links = h.app().try_state<shell::DeepLinks>();
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(links->current(), std::vector<std::string>{"vorn://y"});
}

TEST(DeepLink, OnlyAbsoluteUrlsOfTheConfiguredSchemeAreLinks) {
  auto* links = SecondStartApp::get().app().try_state<shell::DeepLinks>();
  ASSERT_NE(links, nullptr);
  struct Case {
    const char* text;
    bool link;
  };
  const Case cases[] = {
      {"vorn://x", true},          {"VORN://x", true},     {"vorn://invite/abc?code=1", true},
      {"https://vorn.chat/", false}, {"vornx://x", false},  {"vorn", false},
      {"--vorn-autostart", false}, {"", false},            {"/home/u/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(links->as_deep_link(c.text).has_value(), c.link) << c.text;
}

TEST(DesktopEntry, ThePackagedEntryIsTheOneTheProgramWrites) {
  const auto packaged = std::filesystem::path(VORN_PACKAGING_DIR) / std::string(kDesktopFileId);
  EXPECT_EQ(read_all(packaged), shell::render_desktop_entry(vorn_desktop_entry()));
  EXPECT_EQ(run("desktop-file-validate " + quoted(packaged)), 0);
}

TEST(DesktopEntry, ProgramPathsAreQuotedForTheExecKey) {
  struct Case {
    const char* program;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/vorn-desktop", "/usr/bin/vorn-desktop"},
      {"/opt/My Apps/Vorn.AppImage", R"("/opt/My Apps/Vorn.AppImage")"},
      {"/tmp/100%/vorn", R"("/tmp/100%%/vorn")"},
      {R"(/tmp/a"b$c/vorn)", R"("/tmp/a\\"b\\$c/vorn")"},
      {R"(/tmp/back\slash)", R"("/tmp/back\\\\slash")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::exec_program_argument(c.program), c.exec) << c.program;
}

TEST(DesktopEntry, RegisteringTheSchemeWritesAValidHandlerForTheRunningAppImage) {
  auto& h = SecondStartApp::get();
  auto* links = h.app().try_state<shell::DeepLinks>();
  ASSERT_NE(links, nullptr);
  const std::string appimage = "/opt/My Apps/Vorn 100%.AppImage";
  ScopedEnv env("APPIMAGE", appimage.c_str());
  ASSERT_TRUE(links->register_schemes());

  const auto dir = h.root() / "data" / "applications";
  const auto entry = read_all(dir / std::string(kDesktopFileId));
  EXPECT_NE(entry.find("Exec=\"/opt/My Apps/Vorn 100%%.AppImage\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vorn;\n"), std::string::npos) << entry;
  EXPECT_EQ(run("desktop-file-validate " + quoted(dir / std::string(kDesktopFileId))), 0) << entry;
  if (run("command -v update-desktop-database") == 0) {
    const auto cache = read_all(dir / "mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/vorn=chat.vorn.desktop.desktop;"), std::string::npos) << cache;
  }
}

} // namespace
} // namespace vorn::testing
