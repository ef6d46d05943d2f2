#include "hooks_app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "app/devtools_gate_plugin.h"
#include "mini_browser/opener_worker.h"
#include "vorn/core/log_filter.h"
#include "vorn/shell/ipc.h"
#include "webview_pump.h"

namespace vorn::testing {

namespace {

boost::asio::awaitable<void> finished_job() { co_return; }

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>hooks</title></head><body>
<script>
  window.addEventListener('load', () => __VORN__.core.invoke('loaded'));
</script>
</body></html>)HTML";

shell::AssetResponse serve(const shell::AssetRequest& request) {
  if (request.path == "/page.html" || request.path == "/theater-popout.html" || request.path == "/stream-pip.html") {
    return shell::AssetResponse{200, {{"Content-Type", "text/html"}},
                                std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
  }
  const std::string missing = "no such asset";
  return shell::AssetResponse{404, {{"Content-Type", "text/plain"}},
                              std::vector<std::uint8_t>(missing.begin(), missing.end())};
}

} // namespace

HooksApp& HooksApp::get() {
  static HooksApp app;
  return app;
}

HooksApp::HooksApp() {
  // Private homes for the run records, and the recording browser opener.
  data_home_ = dir_ / "data";
  std::filesystem::create_directories(data_home_);
  ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  const auto bin = dir_ / "bin";
  opened_file_ = dir_ / "opened.txt";
  write_plain(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_file_.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

  core::process_logger().configure(core::LogFilter::parse("debug").value(), {log_});
  runtime_ = std::make_unique<core::Runtime>(core::RuntimeConfig{2});

  HookServices services;
  auto rec = [this](std::string name) { return [this, name] { record(name); }; };
  auto rec_app = [this](std::string name) { return [this, name](const shell::App&) { record(name); }; };
  auto rec_label = [this](std::string name) {
    return [this, name](const shell::App&, std::string_view label) { record(name + ":" + std::string(label)); };
  };
  services.teardown_stale_youtube_players = rec_label("youtube");
  services.emit_service_changed = rec_app("service_changed");
  services.reset_tor_for_page_load = rec("tor");
  services.reset_account_links = rec("links");
  services.close_all_call_media = rec("call_media");
  services.reset_update_policy = rec("update_policy");
  services.attenuation_end = rec("attenuation_end");
  services.mini_browser_page_load_hook = rec_app("mini_browser");
  services.close_twitch_windows = rec_app("twitch");
  services.shell_webview_inventory = rec_label("inventory");
  services.stop_media_publish_on_reload = [this](shell::App) {
    record("media_publish");
    return finished_job();
  };
  services.guard_main_window_bounds = rec_app("bounds_guard");
  services.mini_browser_window_hook = rec_label("mb_window");
  services.refresh_child_windows = rec_label("children");
  services.layout_follower_windows = rec_label("followers");
  services.note_main_window_close = [this](bool quitting, std::string_view why) {
    record(std::string(quitting ? "note_close:quit" : "note_close:hide") + (why.empty() ? "" : ":" + std::string(why)));
  };
  services.tray_available = [this](const shell::App&) { return tray_available_.load(); };
  services.quit_from_user = rec_app("quit");
  services.follow_main_window_twitch = rec_app("follow_twitch");
  services.mini_browser_window_state_hook = rec_label("mb_state");
  services.show_main_window = rec_app("show_main");
  services.save_window_state = rec("save_state");
  hooks_ = std::make_shared<ShellHooks>(std::move(services), *runtime_, clock_, close_quits_, hidden_at_login_);

  shell::AppBuilder builder;
  // Links leave through the opener worker, as in the assembled application.
  builder.manage(std::make_shared<OpenerWorker>(OpenerWorker::Inputs{}));
  builder.plugin(devtools_gate_plugin());
  install_shell_hooks(builder, hooks_);
  builder.assets(serve)
      .access_check([](const shell::AccessRequest&) -> shell::Result<std::vector<shell::AccessEntry>> {
        return std::vector<shell::AccessEntry>{shell::AccessEntry{shell::PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
      })
      .invoke_handler([this](shell::CommandCall call) {
        if (call.request.command != "loaded") return false;
        loaded_[call.request.webview_label] = true;
        (void)call.reply.ok(nullptr);
        return true;
      });
  builder.on_setup([this](shell::App& app) -> shell::Result<void> {
    hooks_->bind(app);
    return {};
  });
  auto built = builder.build();
  if (!built) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  app_.emplace(std::move(*built));
  for (const char* name : {"vorn-window-hidden", "vorn-window-shown"}) {
    (void)app_->listen(name, [this, event = std::string(name)](const shell::Event&) { ++events_[event]; });
  }
  for (const char* label : {"main", "other"}) {
    shell::WindowConfig config;
    config.label = label;
    config.url = "page.html";
    config.width = 320;
    config.height = 240;
    if (auto window = app_->create_window(config); !window) ADD_FAILURE() << window.error();
  }
}

void HooksApp::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> HooksApp::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HooksApp::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

int HooksApp::count(const std::string& call) {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<std::string> HooksApp::opened() {
  std::vector<std::string> lines;
  std::istringstream in(read_all(opened_file_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void HooksApp::clear_opened() {
  std::error_code ignored;
  std::filesystem::remove(opened_file_, ignored);
}

bool HooksApp::wait_loaded(const std::string& label) {
  return pump_until([&] { return loaded_[label]; });
}

bool HooksApp::run_script(const std::string& label, const std::string& script) {
  auto webview = app_->webview(label);
  if (!webview) return false;
  const auto result = start_in_page(webview->native(), script);
  return pump_until([&] { return result->done; });
}

} // namespace vorn::testing
