// The tray on a private session bus: a python3-dbusmock StatusNotifierWatcher
// stands in for the panel's tray host, and the menu is read and pressed the
// way a panel does, over dbusmenu (gdbus: GetLayout, Event "clicked"). The
// main page listens for the tray's events and reports them back.
//
// One shell application per process (GTK is process-wide), pumped by hand on
// the test's main thread; a gdbus call runs as a child while the loop turns,
// since this process serves the calls it makes.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/show_main_window.h"
#include "desktop/tray.h"
#include "desktop/tray_icon.h"
#include "desktop/user_quit.h"
#include "temp_dir.h"
#include "vorn/core/log.h"
#include "vorn/core/log_filter.h"
#include "vorn/shell/app.h"
#include "vorn/shell/ipc.h"
#include "webview_pump.h"

namespace vorn::testing {
namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tray</title></head><body>
<script>
  for (const name of ['tray-voice-command', 'vorn-prepare-quit', 'check-for-updates', 'tray-status-change']) {
    __VORN__.event.listen(name, (e) => __VORN__.core.invoke('saw', {event: name, payload: e.payload ?? null}));
  }
  window.addEventListener('load', () => __VORN__.core.invoke('loaded'));
</script>
</body></html>)HTML";

const char* const kTemplate = VORN_SNI_WATCHER_TEMPLATE;

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct MenuNode {
  int id = 0;
  std::string label;
  std::string type;
  bool has_icon = false;
  std::vector<MenuNode> children;
};

MenuNode parse_node(GVariant* node) {
  MenuNode out;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  out.id = id;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) out.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) out.type = text;
  GVariant* icon = g_variant_lookup_value(props, "icon-data", nullptr);
  out.has_icon = icon != nullptr;
  if (icon != nullptr) g_variant_unref(icon);
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out.children.push_back(parse_node(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

std::vector<std::string> labels(const MenuNode& node) {
  std::vector<std::string> out;
  for (const auto& child : node.children) out.push_back(child.type == "separator" ? "-" : child.label);
  return out;
}

const MenuNode* find_label(const MenuNode& node, std::string_view label) {
  for (const auto& child : node.children) {
    if (child.label == label) return &child;
    if (const MenuNode* deeper = find_label(child, label)) return deeper;
  }
  return nullptr;
}

class TrayHost {
 public:
  static TrayHost& get() {
    static TrayHost host;
    return host;
  }

  shell::App& app() { return *app_; }
  core::CapturingLogSink& log() { return *log_; }
  const TempDir& dir() const { return dir_; }

  // Runs a command as a child while the main loop turns; its standard output.
  std::optional<std::string> run(const std::vector<std::string>& argv) {
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (child == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return std::nullopt;
    }
    struct Done {
      bool done = false;
      std::optional<std::string> out;
    } done;
    g_subprocess_communicate_utf8_async(
        child, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* d = static_cast<Done*>(data);
          gchar* out = nullptr;
          if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) &&
              g_subprocess_get_if_exited(G_SUBPROCESS(source)) && g_subprocess_get_exit_status(G_SUBPROCESS(source)) == 0) {
            d->out = out != nullptr ? out : "";
          }
          g_free(out);
          d->done = true;
        },
        &done);
    const bool finished = pump_until([&] { return done.done; });
    g_object_unref(child);
    if (!finished) return std::nullopt;
    return done.out;
  }

  std::optional<std::string> gdbus(const std::string& dest, const std::string& path, const std::string& method,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::optional<std::string> item_property(const std::string& name) {
    auto out = gdbus(unique_name_, item_path_, "org.freedesktop.DBus.Properties.Get",
                     {"org.kde.StatusNotifierItem", name});
    if (!out) return std::nullopt;
    GVariant* value = g_variant_parse(nullptr, out->c_str(), nullptr, nullptr, nullptr);
    if (value == nullptr) return std::nullopt;
    GVariant* inner = g_variant_get_child_value(value, 0);
    GVariant* unboxed = g_variant_get_variant(inner);
    std::string text = g_variant_is_of_type(unboxed, G_VARIANT_TYPE_STRING) ? g_variant_get_string(unboxed, nullptr)
                                                                           : g_variant_print(unboxed, FALSE);
    g_variant_unref(unboxed);
    g_variant_unref(inner);
    g_variant_unref(value);
    return text;
  }

  std::optional<MenuNode> layout() {
    auto out = gdbus(unique_name_, menu_path_, "com.canonical.dbusmenu.GetLayout", {"0", "int32 -1", "[]"});
    if (!out) return std::nullopt;
    GError* error = nullptr;
    GVariant* value = g_variant_parse(G_VARIANT_TYPE("(u(ia{sv}av))"), out->c_str(), nullptr, nullptr, &error);
    if (value == nullptr) {
      std::fprintf(stderr, "layout: %s\n%s\n", error->message, out->substr(0, 600).c_str());
      g_error_free(error);
      return std::nullopt;
    }
    GVariant* root = g_variant_get_child_value(value, 1);
    MenuNode node = parse_node(root);
    g_variant_unref(root);
    g_variant_unref(value);
    return node;
  }

  // The menu once `ready` holds for it (the panel sees changes after a turn of the loop).
  std::optional<MenuNode> layout_when(const std::function<bool(const MenuNode&)>& ready) {
    std::optional<MenuNode> node;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      node = layout();
      if (node && ready(*node)) return node;
      pump_for(std::chrono::milliseconds(50));
    }
    return node;
  }

  std::optional<std::string> title_when(const std::function<bool(const std::string&)>& ready) {
    std::optional<std::string> title;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      title = item_property("Title");
      if (title && ready(*title)) return title;
      pump_for(std::chrono::milliseconds(50));
    }
    return title;
  }

  bool click(std::string_view label) {
    auto node = layout();
    if (!node) return false;
    const MenuNode* item = find_label(*node, label);
    if (item == nullptr) return false;
    return gdbus(unique_name_, menu_path_, "com.canonical.dbusmenu.Event",
                 {std::to_string(item->id), "clicked", "<int32 0>", "0"})
        .has_value();
  }

  // Events the page reported, as "event:payload".
  std::vector<std::string> page_events() { return page_events_; }
  std::vector<std::string> host_events() { return host_events_; }
  std::vector<std::string> calls() { return calls_; }
  void clear() {
    page_events_.clear();
    host_events_.clear();
    calls_.clear();
    log_->clear();
  }
  int left_voice = 0;

  int log_count(std::string_view message) {
    int n = 0;
    for (const auto& record : log_->records()) n += record.message == message ? 1 : 0;
    return n;
  }

 private:
  TrayHost() {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    const auto runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    core::process_logger().configure(core::LogFilter::parse("debug").value(), {log_});

    start_watcher();

    shell::AppBuilder builder;
    builder.assets([](const shell::AssetRequest&) {
      return shell::AssetResponse{200, {{"Content-Type", "text/html"}},
                                  std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
    });
    builder.access_check([](const shell::AccessRequest&) -> shell::Result<std::vector<shell::AccessEntry>> {
      return std::vector<shell::AccessEntry>{shell::AccessEntry{shell::PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
    });
    builder.invoke_handler([this](shell::CommandCall call) {
      if (call.request.command == "loaded") {
        loaded_ = true;
      } else if (call.request.command == "saw") {
        const auto* body = std::get_if<nlohmann::json>(&call.request.payload);
        if (body != nullptr) {
          const auto payload = body->value("payload", nlohmann::json());
          page_events_.push_back(body->value("event", "") + ":" +
                                 (payload.is_string() ? payload.get<std::string>() : std::string()));
        }
      } else {
        return false;
      }
      (void)call.reply.ok(nullptr);
      return true;
    });
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    app_.emplace(std::move(*built));
    for (const char* name : {"tray-status-change", "check-for-updates", "vorn-window-shown"}) {
      (void)app_->listen(name, [this, name](const shell::Event& event) {
        host_events_.push_back(std::string(name) + ":" + (event.payload.is_string() ? event.payload.get<std::string>() : ""));
      });
    }
    shell::WindowConfig config;
    config.label = "main";
    config.url = "page.html";
    config.width = 640;
    config.height = 480;
    if (auto window = app_->create_window(config); !window) ADD_FAILURE() << window.error();
    if (!pump_until([this] { return loaded_; })) ADD_FAILURE() << "the main page did not load";

    TrayServices services;
    services.show_main_window = [this](const shell::App& app) {
      calls_.push_back("show_main_window");
      show_main_window(app);
    };
    services.reload_main_webview = [this](const shell::App&) { calls_.push_back("reload"); };
    services.quit_from_user = [this](const shell::App& app) {
      calls_.push_back("quit");
      // The real sequence up to its timers, which are far enough away never to fire here.
      UserQuitSteps steps;
      steps.mark_exit_intent = [this](std::string_view intent) { calls_.push_back("intent:" + std::string(intent)); };
      steps.grace = std::chrono::hours(24);
      steps.deadline = std::chrono::hours(24);
      quit_from_user(app, steps);
    };
    if (auto tray = build_tray(*app_, services); !tray) ADD_FAILURE() << tray.error();

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    unique_name_ = g_dbus_connection_get_unique_name(bus);
    find_item();
  }

  // The stand-in watcher ends with the test process.
  ~TrayHost() {
    if (watcher_ == nullptr) return;
    g_subprocess_force_exit(watcher_);
    g_subprocess_wait(watcher_, nullptr, nullptr);
    g_object_unref(watcher_);
  }

  void start_watcher() {
    GError* error = nullptr;
    watcher_ = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "/usr/bin/python3", "-m", "dbusmock", "--session",
                                "--template", kTemplate, nullptr);
    if (watcher_ == nullptr) {
      ADD_FAILURE() << error->message;
      std::abort();
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean owned = FALSE;
      if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
      }
      if (owned) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the stand-in StatusNotifierWatcher did not start";
  }

  // The item the indicator registered with the watcher, and its menu's path.
  void find_item() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto out = gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                       {"org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
      if (out && out->find('/') != std::string::npos) {
        const auto start = out->find('/');
        item_path_ = out->substr(start, out->find('\'', start) - start);
        break;
      }
      pump_for(std::chrono::milliseconds(50));
    }
    if (item_path_.empty()) {
      ADD_FAILURE() << "the indicator did not register with the watcher";
      return;
    }
    auto menu = item_property("Menu");
    if (menu) {
      const auto start = menu->find('/');
      menu_path_ = menu->substr(start, menu->find('\'', start) - start);
    }
  }

  TempDir dir_;
  std::shared_ptr<core::CapturingLogSink> log_ = std::make_shared<core::CapturingLogSink>();
  GSubprocess* watcher_ = nullptr;
  std::optional<shell::App> app_;
  bool loaded_ = false;
  std::string unique_name_;
  std::string item_path_;
  std::string menu_path_;
  std::vector<std::string> page_events_;
  std::vector<std::string> host_events_;
  std::vector<std::string> calls_;
};

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    host().clear();
    // Back to the start: out of voice, online, nothing unread.
    tray_update_voice(app(), "main", false, false, false, std::nullopt, nullptr);
    tray_update_status(app(), "main", "online");
    tray_update_unread(app(), "main", 0, false, 115);
    host().clear();
    host().left_voice = 0;
  }
  TrayHost& host() { return TrayHost::get(); }
  shell::App& app() { return host().app(); }
  TraySnapshot snapshot() { return tray_ui(app())->snapshot(); }
  std::function<void(const shell::App&)> count_left() {
    return [this](const shell::App&) { ++host().left_voice; };
  }
};

TEST_F(Tray, MenuLayoutFollowsStatusAndVoice) {
  EXPECT_TRUE(tray_available(app()));
  auto menu = host().layout_when([](const MenuNode&) { return true; });
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels(*menu), (std::vector<std::string>{"Open Vorn", "-", "Status: Online", "-", "Reload Window",
                                                     "Check for Updates", "-", "Quit Vorn"}));
  const MenuNode* status = find_label(*menu, "Status: Online");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(labels(*status), (std::vector<std::string>{"Online", "Away", "Focused", "Do Not Disturb", "Invisible"}));
  for (const auto& item : status->children) EXPECT_TRUE(item.has_icon) << item.label;

  tray_update_voice(app(), "main", true, true, true, std::nullopt, count_left());
  EXPECT_EQ(snapshot().mic_state, TrayMicMode::deafened);
  menu = host().layout_when([](const MenuNode& m) { return find_label(m, "Undeafen") != nullptr; });
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels(*menu), (std::vector<std::string>{"Open Vorn", "-", "Status: Online", "-", "Unmute Microphone",
                                                     "Undeafen", "Disconnect Voice", "-", "Reload Window",
                                                     "Check for Updates", "-", "Quit Vorn"}));
  auto title = host().title_when([](const std::string& t) { return t.find("In voice") != std::string::npos; });
  ASSERT_TRUE(title);
  EXPECT_TRUE(ends_with(*title, " \u00b7 In voice, deafened \u00b7 Deafened")) << *title;
  EXPECT_TRUE(tray_voice_active(app()));
}

TEST_F(Tray, MutedOutOfVoiceShowsTheMarkWithoutVoiceItems) {
  tray_update_voice(app(), "main", false, false, false, "muted", count_left());
  EXPECT_EQ(snapshot().mic_state, TrayMicMode::muted);
  auto title = host().title_when([](const std::string& t) { return t.find("Microphone muted") != std::string::npos; });
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "Vorn (Online) \u00b7 Microphone muted");
  auto menu = host().layout();
  ASSERT_TRUE(menu);
  EXPECT_EQ(find_label(*menu, "Mute Microphone"), nullptr);
}

TEST_F(Tray, LeavingVoiceRunsOneIdleCheck) {
  tray_update_voice(app(), "main", true, false, false, "live", count_left());
  EXPECT_EQ(host().left_voice, 0);
  tray_update_voice(app(), "main", false, false, false, std::nullopt, count_left());
  EXPECT_EQ(host().left_voice, 1);
  EXPECT_EQ(host().log_count("Tray menu refreshed"), 2);
  tray_update_voice(app(), "main", false, false, false, std::nullopt, count_left());
  EXPECT_EQ(host().left_voice, 1);
  EXPECT_EQ(host().log_count("Tray menu refreshed"), 2);
  EXPECT_FALSE(tray_voice_active(app()));
}

TEST_F(Tray, StatusTextsMapOrAreIgnored) {
  tray_update_status(app(), "main", "offline");
  EXPECT_EQ(snapshot().status, TrayStatus::invisible);
  auto menu = host().layout_when([](const MenuNode& m) { return find_label(m, "Status: Invisible") != nullptr; });
  ASSERT_TRUE(menu);
  auto title = host().title_when([](const std::string& t) { return t == "Vorn (Invisible)"; });
  EXPECT_EQ(title.value_or(""), "Vorn (Invisible)");

  const int refreshes = host().log_count("Tray menu refreshed");
  tray_update_status(app(), "main", "away");
  EXPECT_EQ(snapshot().status, TrayStatus::invisible);
  tray_update_status(app(), "main", "invisible");
  EXPECT_EQ(host().log_count("tray_update_status received"), 3);
  EXPECT_EQ(host().log_count("Tray menu refreshed"), refreshes);
}

TEST_F(Tray, UnreadCountScaleAndActivity) {
  tray_update_unread(app(), "main", 1, false, 40);
  EXPECT_EQ(snapshot().badge_scale_percent, 75u);
  auto title = host().title_when([](const std::string& t) { return t.find("unread") != std::string::npos; });
  EXPECT_EQ(title.value_or(""), "Vorn (Online) \u00b7 1 unread message");
  tray_update_unread(app(), "main", 1, false, 400);
  EXPECT_EQ(snapshot().badge_scale_percent, 150u);
  tray_update_unread(app(), "main", 1, false, std::nullopt);
  EXPECT_EQ(snapshot().badge_scale_percent, 150u);
  const int logged = host().log_count("tray_update_unread received");
  tray_update_unread(app(), "main", 1, false, std::nullopt);
  EXPECT_EQ(host().log_count("tray_update_unread received"), logged);

  tray_update_unread(app(), "main", 0, true, std::nullopt);
  title = host().title_when([](const std::string& t) { return t.find("unread") == std::string::npos; });
  EXPECT_EQ(title.value_or(""), "Vorn (Online)");
}

TEST_F(Tray, CommandsFromAPopOutOnlyLog) {
  const TraySnapshot before = snapshot();
  tray_update_voice(app(), "chat-popout-1", true, true, true, "live", count_left());
  tray_update_status(app(), "chat-popout-1", "dnd");
  tray_update_unread(app(), "dm-popout-2", 9, true, 150);
  set_app_icon(app(), "chat-popout-1", "amber");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(tray_icon_art().variant(), "");
  EXPECT_EQ(host().log_count("tray_update_voice ignored (not main webview)"), 1);
  EXPECT_EQ(host().log_count("tray_update_status ignored (not main webview)"), 1);
  EXPECT_EQ(host().log_count("tray_update_unread ignored (not main webview)"), 1);
  EXPECT_EQ(host().log_count("Tray menu refreshed"), 0);
}

TEST_F(Tray, StatusItemsSetTheStatusAndTellThePage) {
  ASSERT_TRUE(host().click("Away"));
  ASSERT_TRUE(pump_until([&] { return !host().host_events().empty(); }));
  EXPECT_EQ(host().host_events(), (std::vector<std::string>{"tray-status-change:idle"}));
  EXPECT_EQ(snapshot().status, TrayStatus::idle);
  EXPECT_TRUE(host().layout_when([](const MenuNode& m) { return find_label(m, "Status: Away") != nullptr; }));

  host().clear();
  ASSERT_TRUE(host().click("Focused"));
  ASSERT_TRUE(pump_until([&] { return !host().host_events().empty(); }));
  EXPECT_EQ(host().host_events(), (std::vector<std::string>{"tray-status-change:focused"}));
  EXPECT_EQ(snapshot().status, TrayStatus::focused);
}

TEST_F(Tray, VoiceItemsSendCommandsToMain) {
  tray_update_voice(app(), "main", true, false, false, "live", count_left());
  ASSERT_TRUE(host().layout_when([](const MenuNode& m) { return find_label(m, "Mute Microphone") != nullptr; }));
  for (const char* label : {"Mute Microphone", "Deafen", "Disconnect Voice"}) ASSERT_TRUE(host().click(label));
  // Only the voice commands: a page report of an earlier test may still arrive.
  auto voice_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : host().page_events()) {
      if (e.starts_with("tray-voice-command:")) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(pump_until([&] { return voice_events().size() >= 3; }));
  EXPECT_EQ(voice_events(),
            (std::vector<std::string>{"tray-voice-command:toggle_mute", "tray-voice-command:toggle_deafen",
                                      "tray-voice-command:disconnect"}));
  // The tray waits for the page to report the new state.
  EXPECT_FALSE(snapshot().muted);
}

TEST_F(Tray, CheckForUpdatesShowsMainThenAsks) {
  ASSERT_TRUE(host().click("Check for Updates"));
  ASSERT_TRUE(pump_until([&] { return !host().host_events().empty(); }));
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"show_main_window"}));
  EXPECT_EQ(host().host_events(), (std::vector<std::string>{"check-for-updates:"}));
  ASSERT_TRUE(host().click("Reload Window"));
  EXPECT_EQ(host().calls().back(), "reload");
}

TEST_F(Tray, QuitTellsMainAndRecordsTheIntent) {
  ASSERT_TRUE(host().click("Quit Vorn"));
  ASSERT_TRUE(pump_until([&] { return !host().page_events().empty(); }));
  EXPECT_EQ(host().calls(), (std::vector<std::string>{"quit", "intent:user-quit"}));
  EXPECT_EQ(host().page_events(), (std::vector<std::string>{"vorn-prepare-quit:"}));
}

TEST_F(Tray, ShowMainWindowFocusesAVisibleWindowAndShowsAHiddenOne) {
  auto main = app().window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->show());
  pump_for(std::chrono::milliseconds(100));
  show_main_window(app());
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(host().host_events().empty());

  ASSERT_TRUE(main->hide());
  pump_for(std::chrono::milliseconds(100));
  show_main_window(app());
  ASSERT_TRUE(pump_until([&] { return !host().host_events().empty(); }));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host().host_events(), (std::vector<std::string>{"vorn-window-shown:"}));
  EXPECT_TRUE(main->is_visible().value());
}

TEST_F(Tray, AppIconVariantRedrawsOnceAndSetsTheWindowIcon) {
  const std::string before = host().item_property("IconName").value_or("");
  set_app_icon(app(), "main", "ocean");
  set_app_icon(app(), "main", "ocean");
  EXPECT_EQ(host().log_count("App icon changed"), 1);
  auto main = app().window("main");
  ASSERT_TRUE(main);
  GdkPixbuf* icon = gtk_window_get_icon(main->gtk_window());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 512);
  // The panel sees the other of the two file names, in an owner-only directory.
  const std::string after = host().item_property("IconName").value_or("");
  EXPECT_NE(after, before);
  const std::string theme = host().item_property("IconThemePath").value_or("");
  struct stat dir_info {};
  ASSERT_EQ(::stat(theme.c_str(), &dir_info), 0) << theme;
  EXPECT_EQ(dir_info.st_mode & 0777, 0700u);
  struct stat file_info {};
  ASSERT_EQ(::stat((theme + "/" + after + ".png").c_str(), &file_info), 0) << after;
  EXPECT_EQ(file_info.st_mode & 0777, 0600u);
  set_app_icon(app(), "main", "");
}

// The quit's deadline, in a child process whose main thread never returns to
// its loop: the process still ends with status 0 within the deadline.
TEST(TrayQuit, DeadlineEndsAStuckProcessWithStatusZero) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/proc/self/exe", "/proc/self/exe", "--quit-child", dir.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(99);
  }
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the quitting process did not end";
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_EQ(read_all(dir / "intent"), "user-quit");
  // The log was flushed before the process ended.
  EXPECT_NE(read_all(dir / "log").find("quit child stuck"), std::string::npos);
}

int quit_child(const char* dir) {
  const std::filesystem::path out(dir);
  ::setenv("XDG_DATA_HOME", (out / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (out / "config").c_str(), 1);
  // A flushing sink: written out on flush, as the product's file log is.
  struct FileSink : core::LogSink {
    std::filesystem::path path;
    std::vector<std::string> lines;
    void write(const core::LogRecord& record) override { lines.push_back(record.message); }
    void flush() override {
      write_plain(path, [&] {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
      }());
    }
  };
  auto file = std::make_shared<FileSink>();
  file->path = out / "log";
  core::process_logger().configure(core::LogFilter::parse("info").value(), {file});
  shell::AppBuilder builder;
  auto built = builder.build();
  if (!built) return 98;
  shell::App app = std::move(*built);
  UserQuitSteps steps = default_user_quit_steps();
  steps.mark_exit_intent = [out](std::string_view intent) { write_plain(out / "intent", std::string(intent)); };
  steps.close_windows = nullptr;
  quit_from_user(app, steps);
  VORN_INFO("tray_test", "quit child stuck");
  // The main thread never comes back to a loop.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace
} // namespace vorn::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--quit-child") return vorn::testing::quit_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
