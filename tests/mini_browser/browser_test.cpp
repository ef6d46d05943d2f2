// The mini browser over the real shell and WebKitGTK (under Xvfb): windows
// drawn as layers of their anchor, navigation through content blocking built
// from a local list, cleaned links, events, page modes, incognito profiles,
// the window hooks and the commands' bad input. Pages come from a local
// server on 127.0.0.1; "localhost" on the same port is another site.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

class PageServer {
 public:
  PageServer() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const std::string dir = std::string(std::getenv("VORN_SOURCE_DIR")) + "/tests/mini_browser";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", (dir + "/page_server.py").c_str(), (dir + "/pages").c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    std::fclose(f);
  }
  ~PageServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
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

}  // namespace
}  // namespace vorn
