// The mini browser over the real shell and WebKitGTK (under Xvfb): windows
// drawn as layers of their anchor, navigation through content blocking built
// from a local list, cleaned links, events, page modes, incognito profiles,
// the window hooks and the commands' bad input. Pages come from a local
// server on 127.0.0.1; "localhost" on the same port is another site.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/command_bodies.h"
#include "helper_server.h"
#include "loopback_client.h"
#include "media_windows/child_windows.h"
#include "mini_browser/browser.h"
#include "mini_browser/commands.h"
#include "mini_browser/state.h"
#include "temp_dir.h"
#include "vorn/shell/app.h"
#include "webview_pump.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class PageServer : public testing::HelperServer {
 public:
  PageServer() : HelperServer("tests/mini_browser/page_server.py", {std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/mini_browser/pages"}) {}

  // How many requests for `path` (with its query, as sent) the server has had;
  // -1 when it does not answer.
  [[nodiscard]] int requests(const std::string& path) const {
    const std::string count = ask("/requests?" + percent_encoded(path));
    return count.empty() ? -1 : std::atoi(count.c_str());
  }
  // Lets the server answer its held request /held/<name>.
  void release(const std::string& name) const { (void)ask("/release?" + percent_encoded(name)); }
  // The body of the server's answer to GET `path`; empty when there is none.
  [[nodiscard]] std::string ask(const std::string& path) const {
    const int fd = testing::connect_to(static_cast<std::uint16_t>(port()));
    if (fd < 0) return {};
    const std::string ask = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
      ::close(fd);
      return {};
    }
    const std::string answer = testing::read_to_close(fd);
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
  }
  // Everything but letters, digits and "-._~" as %XX.
  static std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
};

struct SeenEvent {
  std::string name;
  nlohmann::json payload;
};

// One application for the whole file: the window "main" (the anchor) and the
// mini-browser state, with the filter list served by the page server.
PageServer& page_server() {
  static PageServer server;  // stopped when the process ends
  return server;
}

struct World {
  testing::TempDir data;
  PageServer& pages = page_server();
  std::optional<shell::App> app;
  std::shared_ptr<MiniBrowserState> state = std::make_shared<MiniBrowserState>();
  std::vector<SeenEvent> events;

  World() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    state->list_context.lists = {{"Test list", pages.url("/list.txt"), true}};
    shell::AppBuilder builder;
    builder.manage(state);
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    app = *built;
    shell::WindowConfig main;
    main.label = "main";
    main.url = pages.url("/anchor.html");
    main.width = 800;
    main.height = 600;
    auto window = app->create_window(main);
    if (!window) ADD_FAILURE() << window.error();
    (void)testing::wait_page_loaded(window->webview()->native());
  }

  void watch(const std::string& label) {
    for (const char* suffix : {"navigating", "blocked-nav", "loaded", "adblock-paused", "title", "blocked", "reader"}) {
      const std::string name = "mini-browser:" + label + ":" + suffix;
      app->listen(name, [this, name](const shell::Event& event) { events.push_back({name, event.payload}); });
    }
  }

  bool saw(const std::string& name, const nlohmann::json& payload) const {
    for (const auto& e : events) {
      if (e.name == name && e.payload == payload) return true;
    }
    return false;
  }
  // Index of the first such event, or -1.
  int index_of(const std::string& name, const nlohmann::json& payload) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].name == name && events[i].payload == payload) return static_cast<int>(i);
    }
    return -1;
  }
  bool wait_for(const std::string& name, const nlohmann::json& payload) {
    return testing::pump_until([&] { return saw(name, payload); });
  }

  WebKitWebView* view(const std::string& label) {
    auto found = app->webview(label);
    return found ? found->native() : nullptr;
  }
};

World& world() {
  static World* instance = new World();  // lives to the end of the process, as the shell does
  return *instance;
}

void pump_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  testing::pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

std::string dump(const std::vector<SeenEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.name + " " + e.payload.dump() + "\n";
  return out;
}

class MiniBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w.app); }
  // A failed test leaves no mini browser behind for the next one.
  void TearDown() override {
    if (w.app) close_all_mini_browsers(*w.app);
  }

  CreateArgs args(const std::string& label, const std::string& url) {
    CreateArgs a;
    a.label = label;
    a.url = url;
    a.x = 10;
    a.y = 20;
    a.w = 300;
    a.h = 200;
    a.viewport_w = 800;
    return a;
  }

  // A window showing page1 with the engine ready, in the shared or an incognito profile.
  void open_at_first_page(const std::string& label, bool incognito) {
    w.watch(label);
    const std::string page1 = w.pages.url("/page1.html");
    CreateArgs create = args(label, page1);
    create.incognito = incognito;
    ASSERT_TRUE(mini_browser_create(*w.app, create));
    ASSERT_TRUE(wait_engine());
    ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page1));
  }

  bool wait_engine() {
    return testing::pump_until([&] { return w.state->adblock.has_engine() && !w.state->adblock_worker_running; });
  }

  std::optional<nlohmann::json> in_page(const std::string& label, const std::string& body) {
    return testing::call_in_page(w.view(label), body);
  }

  // Where the layer's view sits inside the anchor's overlay (overlay children
  // have windows of their own, so their allocation starts at 0, 0).
  bool layer_at(const std::string& label, int x, int y, int width, int height) {
    GtkWidget* view = GTK_WIDGET(w.view(label));
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(w.view("main")));
    int at_x = -1;
    int at_y = -1;
    if (gtk_widget_get_parent(view) != overlay) return false;
    gtk_widget_translate_coordinates(view, overlay, 0, 0, &at_x, &at_y);
    return at_x == x && at_y == y && gtk_widget_get_allocated_width(view) == width &&
           gtk_widget_get_allocated_height(view) == height;
  }

  World& w = world();
};

TEST_F(MiniBrowserTest, BrowsesALocalPageAsALayerOfItsAnchorWithCleanedLinksBlockingAndCounts) {
  const std::string label = "mini-browser:one";
  w.watch(label);
  const std::string page1 = w.pages.url("/page1.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page1)));
  ASSERT_TRUE(wait_engine());

  // Drawn inside the main window: its view sits in main's overlay at the rectangle.
  auto entry = child_window_entry(label);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mount, ChildMount::layer);
  GtkWidget* main_overlay = gtk_widget_get_parent(GTK_WIDGET(w.view("main")));
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(w.view(label))), main_overlay);
  EXPECT_FALSE(widget_in_window(GTK_WIDGET(w.view(label))));

  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page1));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":title", "Page One"));
  const int navigating = w.index_of("mini-browser:" + label + ":navigating", page1);
  const int loaded = w.index_of("mini-browser:" + label + ":loaded", page1);
  ASSERT_GE(navigating, 0);
  EXPECT_LT(navigating, loaded);
  EXPECT_EQ(w.events[loaded + 1].name, "mini-browser:" + label + ":adblock-paused");
  EXPECT_EQ(w.events[loaded + 1].payload, false);
  EXPECT_TRUE(testing::pump_until([&] { return layer_at(label, 10, 20, 300, 200); }));

  // The host rule and the generic one: two selectors in one style element.
  ASSERT_TRUE(mini_browser_reload(*w.app, label));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":blocked", nlohmann::json({{"cosmetic", 2}, {"network", 0}})))
      << dump(w.events);
  auto hidden = in_page(label, R"JS(
    return { banner: getComputedStyle(document.getElementById('banner')).display,
             styles: document.querySelectorAll('#vorn-ab').length };)JS");
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["banner"], "none");
  EXPECT_GE((*hidden)["styles"], 1);

  // A link asking for a new window with tracking keys opens cleaned, in place.
  const std::string cleaned = w.pages.url("/page2.html?keep=1#frag");
  (void)in_page(label, "document.getElementById('tracked').click(); return true;");
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", cleaned));
  EXPECT_TRUE(w.saw("mini-browser:" + label + ":navigating", cleaned));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":title", "Page Two"));
  EXPECT_EQ(mini_browser_get_stats(*w.app, label).title, "Page Two");

  // Another site that the list blocks: refused, counted, and the page stays.
  const std::string blocked = w.pages.url("/blocked.html", "localhost");
  (void)in_page(label, "location.href = " + nlohmann::json(blocked).dump() + "; return true;");
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":blocked-nav", blocked));
  EXPECT_TRUE(w.saw("mini-browser:" + label + ":blocked", nlohmann::json({{"cosmetic", 2}, {"network", 1}})))
      << dump(w.events);
  pump_for(300);
  EXPECT_EQ(mini_browser_get_stats(*w.app, label).current_url, cleaned);
  EXPECT_EQ(mini_browser_get_stats(*w.app, label).blocked_network, 1u);

  mini_browser_destroy(*w.app, label);
}


TEST_F(MiniBrowserTest, ReaderDarkAndMutedComeBackAfterEveryLoad) {
  const std::string label = "mini-browser:modes";
  w.watch(label);
  const std::string page1 = w.pages.url("/page1.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page1)));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page1));

  auto reader = mini_browser_toggle_reader(*w.app, label);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(*reader);
  EXPECT_TRUE(w.saw("mini-browser:" + label + ":reader", true));
  ASSERT_TRUE(mini_browser_set_dark_mode(*w.app, label, true));
  ASSERT_TRUE(mini_browser_set_muted(*w.app, label, true));

  const std::string page2 = w.pages.url("/page2.html");
  ASSERT_TRUE(mini_browser_navigate(*w.app, label, page2));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page2));
  auto modes = in_page(label, R"JS(
    return { reader: !!document.getElementById('vorn-reader-mode'), scheme: document.documentElement.style.colorScheme,
             darkStyle: !!document.getElementById('vorn-dm'), muted: document.getElementById('clip').muted };)JS");
  ASSERT_TRUE(modes);
  EXPECT_EQ(*modes, nlohmann::json({{"reader", true}, {"scheme", "dark"}, {"darkStyle", true}, {"muted", true}}));

  // Back on the page with the ad-like class names: only real ad classes hide.
  ASSERT_TRUE(mini_browser_navigate(*w.app, label, page1));
  ASSERT_TRUE(testing::pump_until([&] {
    auto ready = in_page(label, R"JS(
      return location.pathname === '/page1.html' && !!document.getElementById('more') &&
             !!document.getElementById('vorn-reader-mode');)JS");
    return ready && *ready == true;
  }));
  auto shown = in_page(label, R"JS(
    const d = (id) => getComputedStyle(document.getElementById(id)).display;
    return { more: d('more'), threads: d('threads'), adtop: d('adtop') };)JS");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, nlohmann::json({{"more", "block"}, {"threads", "block"}, {"adtop", "none"}}));

  auto off = mini_browser_toggle_reader(*w.app, label);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  ASSERT_TRUE(testing::pump_until([&] {
    auto gone = in_page(label, "return !document.getElementById('vorn-reader-mode');");
    return gone && *gone == true;
  }));
  mini_browser_destroy(*w.app, label);
}

TEST_F(MiniBrowserTest, ResizeHideShowAndDestroyFollowTheAnchor) {
  const std::string label = "mini-browser:geometry";
  const std::string page2 = w.pages.url("/page2.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page2)));
  GtkWidget* view = GTK_WIDGET(w.view(label));
  ASSERT_TRUE(testing::pump_until([&] { return layer_at(label, 10, 20, 300, 200); }));

  // The page is 400 CSS pixels wide in an 800-pixel window: everything doubles.
  ASSERT_TRUE(mini_browser_resize(*w.app, label, FollowerRect{5, 6, 100, 50}, std::nullopt, 400, std::nullopt));
  EXPECT_TRUE(testing::pump_until([&] { return layer_at(label, 10, 12, 200, 100); }));
  // A viewport width below 100 is ignored: the earlier one stays in use.
  ASSERT_TRUE(mini_browser_resize(*w.app, label, FollowerRect{5, 6, 100, 50}, std::nullopt, 99, std::nullopt));
  EXPECT_TRUE(testing::pump_until([&] { return layer_at(label, 10, 12, 200, 100); }));
  record_viewport_width("main", 800);

  ASSERT_TRUE(mini_browser_set_visible(*w.app, label, false));
  EXPECT_FALSE(gtk_widget_get_visible(view));
  // Hidden, it only remembers where it belongs.
  ASSERT_TRUE(mini_browser_resize(*w.app, label, FollowerRect{30, 40, 120, 60}, std::nullopt, std::nullopt,
                                  std::nullopt));
  // The anchor goes to the tray and comes back: a hidden browser stays hidden.
  mini_browser_window_state_hook(*w.app, "main");
  mini_browser_show_hook(*w.app, "main");
  EXPECT_FALSE(gtk_widget_get_visible(view));
  ASSERT_TRUE(mini_browser_set_visible(*w.app, label, true));
  EXPECT_TRUE(gtk_widget_get_visible(view));
  EXPECT_TRUE(testing::pump_until([&] { return layer_at(label, 30, 40, 120, 60); }));
  mini_browser_window_state_hook(*w.app, "main");
  EXPECT_FALSE(gtk_widget_get_visible(view));
  mini_browser_show_hook(*w.app, "main");
  EXPECT_TRUE(gtk_widget_get_visible(view));
  EXPECT_TRUE(mini_browser_get_stats(*w.app, label).current_url == page2);

  // Destroying closes the window and takes the layer out of the anchor.
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(w.view("main")));
  mini_browser_destroy(*w.app, label);
  EXPECT_FALSE(w.app->window(label));
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  EXPECT_EQ(g_list_length(children), 1u);  // main's own view only
  g_list_free(children);
  EXPECT_FALSE(w.state->adblock.has_engine());  // the last mini browser took the engine with it
  mini_browser_destroy(*w.app, label);  // a second time is harmless
}

TEST_F(MiniBrowserTest, IncognitoWindowsKeepNothingOnDiskAndTheSwitchKeepsPageAndModes) {
  testing::TempDir fresh;
  ::setenv("XDG_DATA_HOME", fresh.path().c_str(), 1);
  const std::string label = "mini-browser:private";
  w.watch(label);
  const std::string page1 = w.pages.url("/page1.html");
  const std::string page2 = w.pages.url("/page2.html");  // stores nothing
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page2)));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page2));
  struct stat info{};
  const fs::path shared = w.app->path().app_data_dir().value() / "minibrowser" / "shared";
  ASSERT_EQ(::stat(shared.parent_path().c_str(), &info), 0) << shared;
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(mini_browser_set_dark_mode(*w.app, label, true));
  ASSERT_TRUE(mini_browser_toggle_reader(*w.app, label));

  // The switch rebuilds the window in a profile of its own, on the same page and modes.
  const std::size_t before = w.events.size();
  ASSERT_TRUE(mini_browser_set_incognito(*w.app, label, true));
  ASSERT_TRUE(w.view(label));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(w.view(label)));
  ASSERT_TRUE(testing::pump_until([&] {
    for (std::size_t i = before; i < w.events.size(); ++i) {
      if (w.events[i].name == "mini-browser:" + label + ":loaded" && w.events[i].payload == page2) return true;
    }
    return false;
  }));
  ASSERT_TRUE(testing::pump_until([&] {
    auto modes = in_page(label, R"JS(
      return !!document.getElementById('vorn-reader-mode') && document.documentElement.style.colorScheme === 'dark';)JS");
    return modes && *modes == true;
  }));
  EXPECT_TRUE(mini_browser_set_incognito(*w.app, label, true));  // already: untouched

  // The page stores data; the incognito profile keeps it in memory only.
  // Asked once the page has loaded: under load an evaluation sent while the
  // navigation is still under way can miss its answer.
  const std::size_t navigated = w.events.size();
  ASSERT_TRUE(mini_browser_navigate(*w.app, label, page1));
  ASSERT_TRUE(testing::pump_until([&] {
    for (std::size_t i = navigated; i < w.events.size(); ++i) {
      if (w.events[i].name == "mini-browser:" + label + ":loaded" && w.events[i].payload == page1) return true;
    }
    return false;
  }));
  std::optional<nlohmann::json> stored;
  ASSERT_TRUE(testing::pump_until([&] {
    stored = in_page(label, "try { return [location.href, localStorage.getItem('visited')]; } catch (e) { return String(e); }");
    return stored && stored->is_array() && (*stored)[1] == "yes";
  })) << (stored ? stored->dump() : "none");

  // Another incognito window does not see the first one's storage.
  const std::string other = "mini-browser:private2";
  CreateArgs second = args(other, page1);
  second.incognito = true;
  ASSERT_TRUE(mini_browser_create(*w.app, second));
  ASSERT_TRUE(testing::pump_until([&] {
    auto empty = in_page(other, "return location.pathname === '/page1.html' && document.readyState === 'complete' && "
                                "sessionStorage.length === 0;");
    return empty && *empty == true;
  }));
  mini_browser_destroy(*w.app, other);
  mini_browser_destroy(*w.app, label);
  pump_for(500);
  for (const auto& entry : fs::recursive_directory_iterator(fresh.path())) {
    EXPECT_EQ(entry.path().string().find("ephemeral"), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().extension(), ".localstorage") << entry.path();
  }
  ::setenv("XDG_DATA_HOME", w.data.path().c_str(), 1);
}

TEST_F(MiniBrowserTest, BadInputIsRefusedWithoutTouchingOtherWindows) {
  const std::string page = w.pages.url("/page2.html");
  auto refused = [&](CreateArgs a) {
    auto made = mini_browser_create(*w.app, a);
    return made ? std::string("<made>") : made.error();
  };
  EXPECT_EQ(refused(args("main", page)), kBadMiniBrowserLabel);
  EXPECT_EQ(refused(args("mini-browser:with space", page)), kBadMiniBrowserLabel);
  EXPECT_EQ(refused(args("mini-browser:", page)), kBadMiniBrowserLabel);
  EXPECT_EQ(refused(args("mini-browser:" + std::string(65, 'a'), page)), kBadMiniBrowserLabel);
  EXPECT_NE(refused(args("mini-browser:js", "javascript:alert(1)")), "<made>");
  EXPECT_NE(refused(args("mini-browser:data", "data:text/html,hi")), "<made>");
  EXPECT_NE(refused(args("mini-browser:empty", "")), "<made>");
  EXPECT_FALSE(w.app->window("mini-browser:js"));

  // The viewport width is recorded before the address is refused.
  CreateArgs wide = args("mini-browser:blank", "   ");
  wide.anchor = "wide-anchor";
  wide.viewport_w = 1234;
  EXPECT_NE(refused(wide), "<made>");
  EXPECT_EQ(viewport_width_for("wide-anchor"), 1234);

  // An anchor naming no window: built as main's child, then placement fails.
  CreateArgs lost = args("mini-browser:lost", page);
  lost.anchor = "nowhere";
  EXPECT_EQ(refused(lost), "anchor window 'nowhere' not found");
  EXPECT_TRUE(w.app->window("mini-browser:lost"));
  auto entry = child_window_entry("mini-browser:lost");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mount, ChildMount::window);
  EXPECT_EQ(mini_browser_set_visible(*w.app, "mini-browser:lost", true).error(), kWebviewStateNotFound);
  mini_browser_destroy(*w.app, "mini-browser:lost");
  EXPECT_FALSE(w.app->window("mini-browser:lost"));

  // A repeated label leaves the first window and its record alone.
  ASSERT_TRUE(mini_browser_create(*w.app, args("mini-browser:twice", page)));
  EXPECT_NE(refused(args("mini-browser:twice", w.pages.url("/page1.html"))), "<made>");
  EXPECT_EQ(mini_browser_get_stats(*w.app, "mini-browser:twice").blocked_network, 0u);
  {
    std::lock_guard lock(w.state->webviews_lock);
    EXPECT_EQ(w.state->webviews.at("mini-browser:twice").url, page);
  }

  // Commands never act on windows that are not mini browsers.
  EXPECT_EQ(mini_browser_navigate(*w.app, "main", page).error(), kWebviewNotFound);
  EXPECT_EQ(mini_browser_reload(*w.app, "main").error(), kWebviewNotFound);
  EXPECT_EQ(mini_browser_go_back(*w.app, "main").error(), kWebviewNotFound);
  EXPECT_EQ(mini_browser_set_dark_mode(*w.app, "main", true).error(), kWebviewStateNotFound);
  EXPECT_EQ(mini_browser_resize(*w.app, "main", FollowerRect{0, 0, 1, 1}, std::nullopt, std::nullopt, std::nullopt)
                .error(),
            kWebviewNotFound);
  mini_browser_destroy(*w.app, "main");
  EXPECT_TRUE(w.app->window("main"));
  EXPECT_EQ(mini_browser_toggle_adblock_paused(*w.app, "mini-browser:nothing").error(), kNoPageToPause);

  // A page load of the main window closes every mini browser and forgets them.
  close_all_mini_browsers(*w.app);
  EXPECT_FALSE(w.app->window("mini-browser:twice"));
  EXPECT_TRUE(w.app->window("main"));
  std::lock_guard lock(w.state->webviews_lock);
  EXPECT_TRUE(w.state->webviews.empty());
}

TEST_F(MiniBrowserTest, APagesPopUpLoadsInTheSameMiniBrowser) {
  const std::string label = "mini-browser:popup";
  w.watch(label);
  const std::string page1 = w.pages.url("/page1.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page1)));
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page1));
  const std::size_t windows = w.app->windows().size();
  (void)in_page(label, "window.open('/page2.html?from=popup', '_blank'); return true;");
  const std::string page2 = w.pages.url("/page2.html?from=popup");
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page2));
  EXPECT_EQ(w.app->windows().size(), windows);
}

// Frames are no pages: an http frame of a public address, an ad frame the
// list blocks as a document, a frame that moves on by itself and one added
// after the load move neither the address, nor the counts, nor the page.
TEST_F(MiniBrowserTest, FramesMoveNeitherAddressNorCountsNorPage) {
  const std::string label = "mini-browser:frames";
  w.watch(label);
  const std::string framed = w.pages.url("/framed.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, framed)));
  ASSERT_TRUE(wait_engine());
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", framed)) << dump(w.events);
  ASSERT_TRUE(testing::pump_until([&] {
    auto n = in_page(label, "return document.querySelectorAll('iframe').length;");
    return n && *n == 4;
  }));
  const auto at_load = mini_browser_get_stats(*w.app, label);
  pump_for(1500);
  const std::string prefix = "mini-browser:" + label + ":";
  for (const auto& e : w.events) {
    if (e.name.starts_with(prefix) && e.name != prefix + "title" && e.name != prefix + "blocked" &&
        e.name != prefix + "adblock-paused")
      EXPECT_EQ(e.payload, framed) << e.name << "\n" << dump(w.events);
    EXPECT_NE(e.name, prefix + "blocked-nav") << dump(w.events);
  }
  const auto stats = mini_browser_get_stats(*w.app, label);
  // The ad frame's document is one no main frame may load; a frame's is requested.
  EXPECT_GE(w.pages.requests("/blocked.html"), 1);
  EXPECT_EQ(stats.current_url, framed);
  EXPECT_EQ(stats.blocked_network, 0u);
  EXPECT_EQ(stats.blocked_cosmetic, at_load.blocked_cosmetic);
  EXPECT_EQ(stats.title, "Framed");
  auto where = in_page(label, "return location.href;");
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, framed);
  mini_browser_destroy(*w.app, label);
}

// A top-level document is first-party to itself: a link to a site that a
// rule names only as a third party opens, and so does one that a
// first-party exception saves; the list's document rule still refuses its page.
TEST_F(MiniBrowserTest, LinksToSitesOfThirdPartyRulesAndFirstPartyExceptionsOpen) {
  const std::string label = "mini-browser:party";
  w.watch(label);
  const std::string page1 = w.pages.url("/page1.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page1)));
  ASSERT_TRUE(wait_engine());
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", page1));
  // Each link is followed from the first site: within one site nothing is blocked.
  const std::string blocked = w.pages.url("/blocked.html", "localhost");
  (void)in_page(label, "location.href = " + nlohmann::json(blocked).dump() + "; return true;");
  ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":blocked-nav", blocked));
  pump_for(300);
  EXPECT_EQ(mini_browser_get_stats(*w.app, label).current_url, page1);
  EXPECT_EQ(mini_browser_get_stats(*w.app, label).blocked_network, 1u);
  for (const char* path : {"/vendor.html", "/exempt.html"}) {
    if (mini_browser_get_stats(*w.app, label).current_url != page1) {
      (void)in_page(label, "location.href = " + nlohmann::json(page1).dump() + "; return true;");
      ASSERT_TRUE(testing::pump_until([&] { return mini_browser_get_stats(*w.app, label).current_url == page1; }));
    }
    w.events.clear();
    const std::string target = w.pages.url(path, "localhost");
    (void)in_page(label, "location.href = " + nlohmann::json(target).dump() + "; return true;");
    ASSERT_TRUE(w.wait_for("mini-browser:" + label + ":loaded", target)) << dump(w.events);
    EXPECT_TRUE(w.saw("mini-browser:" + label + ":navigating", target));
    EXPECT_FALSE(w.saw("mini-browser:" + label + ":blocked-nav", target));
    EXPECT_EQ(mini_browser_get_stats(*w.app, label).blocked_network, 0u);
  }
  mini_browser_destroy(*w.app, label);
}

// A refused address is never requested: not followed directly, not at the
// end of one redirect or of two (the hops before it are requested), in the
// shared profile and in an incognito one. While the page's site has blocking
// paused, the same kind of address is requested and shown.
TEST_F(MiniBrowserTest, ARefusedNavigationSendsNothingDirectlyOrAtTheEndOfRedirects) {
  for (const bool incognito : {false, true}) {
    const std::string tag = incognito ? "incognito" : "shared";
    const std::string label = "mini-browser:guard-" + tag;
    const std::string prefix = "mini-browser:" + label + ":";
    const std::string page1 = w.pages.url("/page1.html");
    ASSERT_NO_FATAL_FAILURE(open_at_first_page(label, incognito));

    for (int hops = 0; hops <= 2; ++hops) {
      SCOPED_TRACE(tag + ", redirects: " + std::to_string(hops));
      const std::string refused_path = "/blocked.html?" + tag + "=" + std::to_string(hops);
      const std::string refused = w.pages.url(refused_path, "localhost");
      std::string start = refused;
      std::vector<std::string> hop_paths;
      for (int i = 0; i < hops; ++i) {
        hop_paths.push_back("/hop?" + PageServer::percent_encoded(start));
        start = w.pages.url(hop_paths.back(), "localhost");
      }
      w.events.clear();
      const std::string before = mini_browser_get_stats(*w.app, label).current_url;
      (void)in_page(label, "location.href = " + nlohmann::json(start).dump() + "; return true;");
      ASSERT_TRUE(w.wait_for(prefix + "blocked-nav", refused)) << dump(w.events);
      EXPECT_EQ(mini_browser_get_stats(*w.app, label).blocked_network, 1u) << dump(w.events);
      // The stopped load ends, and the page it would have left is still shown.
      ASSERT_TRUE(testing::pump_until([&] { return !webkit_web_view_is_loading(w.view(label)); }));
      EXPECT_EQ(mini_browser_get_stats(*w.app, label).current_url, before);
      auto shown = in_page(label, "return location.href;");
      ASSERT_TRUE(shown);
      EXPECT_EQ(*shown, before);
      // A page loaded after it: a request the refused address got would be in by then.
      const std::string after = w.pages.url("/page2.html?after=" + tag + std::to_string(hops));
      ASSERT_TRUE(mini_browser_navigate(*w.app, label, after));
      ASSERT_TRUE(w.wait_for(prefix + "loaded", after)) << dump(w.events);
      EXPECT_EQ(w.pages.requests(refused_path), 0);
      for (const auto& hop : hop_paths) EXPECT_EQ(w.pages.requests(hop), 1) << hop;
    }

    w.events.clear();
    auto now_paused = mini_browser_toggle_adblock_paused(*w.app, label);
    ASSERT_TRUE(now_paused && now_paused.value());
    const std::string current = mini_browser_get_stats(*w.app, label).current_url;
    ASSERT_TRUE(w.wait_for(prefix + "loaded", current)) << dump(w.events);
    const std::string paused_path = "/blocked.html?" + tag + "=paused";
    const std::string paused = w.pages.url(paused_path, "localhost");
    (void)in_page(label, "location.href = " + nlohmann::json(paused).dump() + "; return true;");
    ASSERT_TRUE(w.wait_for(prefix + "loaded", paused)) << dump(w.events);
    EXPECT_FALSE(w.saw(prefix + "blocked-nav", paused));
    EXPECT_EQ(w.pages.requests(paused_path), 1);
    close_all_mini_browsers(*w.app);  // also forgets the paused site
    ASSERT_TRUE(testing::pump_until([&] { return !w.app->window(label); }));
  }
}

// The page server stands in for the network as a view's web proxy (local
// addresses go direct) and as every public host's https server, whose
// certificate the view takes. Undone when the test ends.
class ProxiedProfile {
 public:
  ProxiedProfile(WebKitWebView* view, const std::string& proxy)
      : data_(webkit_web_view_get_website_data_manager(view)) {
    const char* direct[] = {"127.0.0.1", "localhost", nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
    webkit_website_data_manager_set_network_proxy_settings(data_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    webkit_website_data_manager_set_tls_errors_policy(data_, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  }
  ~ProxiedProfile() {
    webkit_website_data_manager_set_network_proxy_settings(data_, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
    webkit_website_data_manager_set_tls_errors_policy(data_, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  }
  ProxiedProfile(const ProxiedProfile&) = delete;
  ProxiedProfile& operator=(const ProxiedProfile&) = delete;

 private:
  WebKitWebsiteDataManager* data_;
};

// The navigation events of one window, in order: what a navigation showed.
std::vector<std::string> navigation_events(const std::vector<SeenEvent>& events, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    for (const char* suffix : {"navigating", "blocked-nav", "loaded"}) {
      if (e.name == prefix + suffix) out.push_back(std::string(suffix) + " " + e.payload.get<std::string>());
    }
  }
  return out;
}

std::string hop(const std::string& from, const std::string& to, const char* kind = "hop") {
  return from + "/" + kind + "?" + PageServer::percent_encoded(to);
}

// Every redirect chain ends, between any schemes: each hop is judged once
// (one `navigating` each, on its cleaned form), a refused hop ends the chain
// with one `blocked-nav` and nothing after it is requested, a loop is ended
// by the engine's redirect limit with one load error, and an http address of
// a public site is judged as its https form but loaded over http, as
// requested, also where the site has no https at all. In the shared profile
// and an incognito one.
TEST_F(MiniBrowserTest, EveryRedirectChainEndsAndLoadsWhatWasRequested) {
  struct Case {
    std::string name;
    std::string start;
    std::vector<std::string> events;          // navigation events, in order
    std::map<std::string, int> requests;      // requests the server saw, by address
    bool stays = false;                       // the page shown before stays
  };
  for (const bool incognito : {false, true}) {
    const std::string tag = incognito ? "incognito" : "shared";
    const std::string label = "mini-browser:chains-" + tag;
    const std::string prefix = "mini-browser:" + label + ":";
    const std::string page1 = w.pages.url("/page1.html");
    ASSERT_NO_FATAL_FAILURE(open_at_first_page(label, incognito));
    ProxiedProfile proxied(w.view(label), w.pages.url(""));
    int load_errors = 0;
    const gulong failed = g_signal_connect(
        w.view(label), "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer count) -> gboolean {
          ++*static_cast<int*>(count);
          return FALSE;
        }),
        &load_errors);

    std::vector<Case> cases;
    {
      const std::string plain = "http://plain.example/page2.html?t=" + tag;
      cases.push_back({"an http address", plain,
                       {"navigating https://plain.example/page2.html?t=" + tag, "loaded " + plain},
                       {{plain, 1}, {"CONNECT plain.example:443", 0}}});
      const std::string only = "http://httponly.example/page2.html?t=" + tag;
      cases.push_back({"a site with no https", only,
                       {"navigating https://httponly.example/page2.html?t=" + tag, "loaded " + only},
                       {{only, 1}, {"CONNECT httponly.example:443", 0}}});
    }
    for (const char* kind : {"hop", "hop301"}) {
      const std::string target = "http://flip.example/page2.html?" + std::string(kind) + "=" + tag;
      const std::string start = hop("https://flip.example", target, kind);
      cases.push_back({std::string("https redirecting to http by ") + kind, start,
                       {"navigating " + start, "navigating https://flip.example/page2.html?" + std::string(kind) + "=" + tag,
                        "loaded " + target},
                       {{start, 1}, {target, 1}}});
    }
    {
      // http -> https -> http -> https -> http -> https: five hops.
      const std::string last = "https://chain.example/page2.html?t=" + tag;
      std::vector<std::string> chain{last};
      for (int i = 0; i < 5; ++i) chain.push_back(hop(i % 2 == 0 ? "http://chain.example" : "https://chain.example", chain.back()));
      std::reverse(chain.begin(), chain.end());
      Case c{"a chain of five hops between the schemes", chain.front(), {}, {}};
      for (const auto& address : chain) {
        std::string cleaned = address;
        if (cleaned.starts_with("http://")) cleaned.replace(0, 4, "https");
        c.events.push_back("navigating " + cleaned);
        c.requests[address] = 1;
      }
      c.events.push_back("loaded " + last);
      cases.push_back(std::move(c));
    }
    {
      const std::string after = "https://mid.example/page2.html?t=" + tag;
      const std::string refused = hop("https://mid2.example/blocked.html", after);
      const std::string start = hop("http://mid.example", refused);
      std::string cleaned_start = start;
      cleaned_start.replace(0, 4, "https");
      cases.push_back({"a refused hop in the middle of a chain", start,
                       {"navigating " + cleaned_start, "blocked-nav " + refused},
                       {{start, 1}, {refused, 0}, {after, 0}},
                       true});
    }

    for (const auto& c : cases) {
      SCOPED_TRACE(tag + ": " + c.name);
      std::map<std::string, int> before;
      for (const auto& [address, n] : c.requests) before[address] = w.pages.requests(address);
      w.events.clear();
      load_errors = 0;
      (void)in_page(label, "location.href = " + nlohmann::json(c.start).dump() + "; return true;");
      const std::string& last = c.events.back();
      ASSERT_TRUE(testing::pump_until([&] {
        auto seen = navigation_events(w.events, prefix);
        return !seen.empty() && seen.back() == last && !webkit_web_view_is_loading(w.view(label));
      })) << dump(w.events);
      EXPECT_EQ(navigation_events(w.events, prefix), c.events) << dump(w.events);
      for (const auto& [address, n] : c.requests) EXPECT_EQ(w.pages.requests(address) - before[address], n) << address;
      EXPECT_EQ(mini_browser_get_stats(*w.app, label).current_url, c.stays ? page1 : last.substr(last.find(' ') + 1));
      EXPECT_EQ(mini_browser_get_stats(*w.app, label).blocked_network, c.stays ? 1u : 0u);
      // Back to the first page: the next case starts from the same source.
      if (mini_browser_get_stats(*w.app, label).current_url != page1) {
        w.events.clear();
        (void)in_page(label, "location.href = " + nlohmann::json(page1).dump() + "; return true;");
        ASSERT_TRUE(w.wait_for(prefix + "loaded", page1));
      }
    }

    {
      SCOPED_TRACE(tag + ": a redirect loop between two hosts");
      const std::string a = "http://loop-a.example/loop", b = "http://loop-b.example/loop";
      const int a_before = w.pages.requests(a), b_before = w.pages.requests(b);
      w.events.clear();
      load_errors = 0;
      (void)in_page(label, "location.href = " + nlohmann::json(a).dump() + "; return true;");
      ASSERT_TRUE(testing::pump_until([&] { return load_errors > 0 && !webkit_web_view_is_loading(w.view(label)); }))
          << dump(w.events);
      const int a_seen = w.pages.requests(a) - a_before, b_seen = w.pages.requests(b) - b_before;
      // A page loaded after it: a reload the loop started would be in by then.
      const std::string after = w.pages.url("/page2.html?after-loop=" + tag);
      ASSERT_TRUE(mini_browser_navigate(*w.app, label, after));
      ASSERT_TRUE(w.wait_for(prefix + "loaded", after)) << dump(w.events);
      EXPECT_EQ(load_errors, 1);
      EXPECT_GE(a_seen, 1);
      EXPECT_LE(a_seen + b_seen, 41);  // the engine follows at most 20 redirects
      EXPECT_EQ(w.pages.requests(a) - a_before, a_seen);
      EXPECT_EQ(w.pages.requests(b) - b_before, b_seen);
      const auto seen = navigation_events(w.events, prefix);
      // One `navigating` per hop the server saw; then at most the engine's
      // error page for the last one, and the page loaded after it.
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                              [](const std::string& e) { return e.starts_with("navigating https://loop-"); }),
                a_seen + b_seen)
          << dump(w.events);
      EXPECT_LE(std::count_if(seen.begin(), seen.end(),
                              [](const std::string& e) { return e.starts_with("loaded http://loop-"); }),
                1)
          << dump(w.events);
    }
    g_signal_handler_disconnect(w.view(label), failed);
    mini_browser_destroy(*w.app, label);
    ASSERT_TRUE(testing::pump_until([&] { return !w.app->window(label); }));
  }
}

// `navigating` is sent when the navigation is allowed, before the site
// answers (here it holds its answer until told), with the cleaned address,
// and once: not again when the document answers.
TEST_F(MiniBrowserTest, NavigatingIsSentBeforeTheSiteAnswers) {
  const std::string label = "mini-browser:held";
  const std::string prefix = "mini-browser:" + label + ":";
  w.watch(label);
  const std::string page1 = w.pages.url("/page1.html");
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, page1)));
  ASSERT_TRUE(wait_engine());
  ASSERT_TRUE(w.wait_for(prefix + "loaded", page1));
  ProxiedProfile proxied(w.view(label), w.pages.url(""));
  const std::string held = "http://held.example/held/navigating";
  w.events.clear();
  (void)in_page(label, "location.href = " + nlohmann::json(held).dump() + "; return true;");
  ASSERT_TRUE(w.wait_for(prefix + "navigating", "https://held.example/held/navigating")) << dump(w.events);
  // The server has the request, and holds its answer, while the event is already out.
  ASSERT_TRUE(testing::pump_until([&] { return w.pages.requests(held) == 1; }));
  EXPECT_FALSE(w.saw(prefix + "loaded", held));
  w.pages.release("navigating");
  ASSERT_TRUE(w.wait_for(prefix + "loaded", held)) << dump(w.events);
  EXPECT_EQ(navigation_events(w.events, prefix),
            (std::vector<std::string>{"navigating https://held.example/held/navigating", "loaded " + held}));
  mini_browser_destroy(*w.app, label);
}

TEST_F(MiniBrowserTest, AClosingAnchorGivesTheLayerBackToItsOwnWindow) {
  shell::WindowConfig config;
  config.label = "second-anchor";
  config.url = w.pages.url("/anchor.html");
  config.width = 400;
  config.height = 300;
  auto anchor = w.app->create_window(config);
  ASSERT_TRUE(anchor);
  const std::string label = "mini-browser:anchored";
  CreateArgs a = args(label, w.pages.url("/page2.html"));
  a.anchor = "second-anchor";
  ASSERT_TRUE(mini_browser_create(*w.app, a));
  GtkWidget* view = GTK_WIDGET(w.view(label));
  EXPECT_EQ(gtk_widget_get_toplevel(view), GTK_WIDGET(anchor->gtk_window()));

  // Resizing main leaves a browser anchored elsewhere alone.
  mini_browser_window_hook(*w.app, "main");
  EXPECT_EQ(gtk_widget_get_toplevel(view), GTK_WIDGET(anchor->gtk_window()));

  ASSERT_TRUE(anchor->destroy());
  auto window = w.app->window(label);
  ASSERT_TRUE(window);
  EXPECT_EQ(gtk_widget_get_toplevel(view), GTK_WIDGET(window->gtk_window()));
  EXPECT_EQ(child_window_entry(label)->mount, ChildMount::unmounted);
  // Shown while its anchor is gone, it only remembers that it should be.
  ASSERT_TRUE(mini_browser_set_visible(*w.app, label, true));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())));
  mini_browser_destroy(*w.app, label);
  EXPECT_FALSE(w.app->window(label));
}

// The last mini browser closes while the engine is still being built: the
// engine built afterwards is not kept for a run without mini browsers.
TEST_F(MiniBrowserTest, AnEngineFinishedAfterTheLastWindowClosedIsNotKept) {
  ASSERT_TRUE(testing::pump_until([&] { return !w.state->adblock_worker_running; }));
  close_all_mini_browsers(*w.app);
  ASSERT_FALSE(w.state->adblock.has_engine());
  auto cache = w.app->path().app_data_dir();
  ASSERT_TRUE(cache);
  const auto forget_cache = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(*cache)) {
      if (entry.path().filename() == mini_browser::kAdblockCacheFile) fs::remove(entry.path());
    }
  };
  forget_cache();  // so the engine is downloaded, from a list the server holds back
  const auto lists = w.state->list_context.lists;
  w.state->list_context.lists = {{"Held list", w.pages.url("/held/engine-list"), true}};
  const std::string label = "mini-browser:early-close";
  ASSERT_TRUE(mini_browser_create(*w.app, args(label, w.pages.url("/page1.html"))));
  ASSERT_TRUE(testing::pump_until([&] { return w.pages.requests("/held/engine-list") == 1; }));
  mini_browser_destroy(*w.app, label);
  w.pages.release("engine-list");
  EXPECT_TRUE(testing::pump_until([&] { return !w.state->adblock_worker_running; }));
  EXPECT_FALSE(w.state->adblock.has_engine());
  w.state->list_context.lists = lists;
  forget_cache();  // the held list's engine serves no later test
}

TEST(MiniBrowserCommands, EveryDeclaredCommandHasATypedBody) {
  CommandBodies bodies;
  ASSERT_TRUE(register_mini_browser_commands(bodies, MiniBrowserCommandDeps{}));
  for (auto missing : bodies.missing_bodies()) EXPECT_FALSE(missing.starts_with("mini_browser_")) << missing;
}

}  // namespace
}  // namespace vorn
