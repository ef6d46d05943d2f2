#include "second_start_app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/deep_link.h"
#include "app/single_instance.h"
#include "vorn/shell/deep_link.h"
#include "vorn/shell/global_shortcut.h"
#include "vorn/shell/ipc.h"
#include "vorn/shell/single_instance.h"

namespace vorn::testing {

namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>second start</title></head><body>
<script>
  const seen = (event, payload) => __VORN__.core.invoke('seen', { event, payload: payload === undefined ? null : payload });
  (async () => {
    for (const name of ['deep-link', 'barrier']) {
      await __VORN__.event.listen(name, (e) => seen(name, e.payload));
    }
    seen('ready', null);
  })();
</script>
</body></html>)HTML";

shell::AssetResponse serve(const shell::AssetRequest& request) {
  if (request.path == "/page.html") {
    return shell::AssetResponse{200, {{"Content-Type", "text/html"}}, std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
  }
  return shell::AssetResponse{404, {{"Content-Type", "text/plain"}}, {}};
}

} // namespace

SecondStartApp& SecondStartApp::get() {
  static SecondStartApp instance;
  return instance;
}

SecondStartApp::SecondStartApp() {
  for (const char* dir : {"data", "config", "cache"}) std::filesystem::create_directories(root_ / dir);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  core::process_logger().configure(core::LogFilter{}, {log_});

  shell::AppBuilder builder;
  builder.plugin(shell::single_instance_plugin(kTestIdentifier, single_instance_handler));
  builder.plugin(make_deep_link_plugin());
  builder.plugin(shell::global_shortcut_plugin());
  builder.assets(serve);
  builder.access_check([](const shell::AccessRequest&) -> shell::Result<std::vector<shell::AccessEntry>> {
    return std::vector<shell::AccessEntry>{shell::AccessEntry{shell::PageOrigin::local, {}, {"*"}, {}, std::nullopt}};
  });
  builder.invoke_handler([this](shell::CommandCall call) {
    if (call.request.command != "seen") return false;
    const auto& args = *call.request.json();
    if (args.at("event") == "ready") {
      page_ready_ = true;
    } else if (args.at("event") == "barrier") {
      ++barriers_;
    } else {
      page_events_.push_back(args);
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
  app_->listen("deep-link://new-url", [this](const shell::Event& event) { new_url_events_.push_back(event.payload); });
  // As the setup sequence does: the application's listener of the facility's event.
  (void)shell::on_open_url(*app_, [app = *app_](const shell::Event& event) { on_deep_link(app, event); });
  app_->listen("vorn-window-shown", [this](const shell::Event&) { ++shown_; });
  shell::WindowConfig config;
  config.label = "main";
  config.url = "page.html";
  config.title = "second start test";
  config.width = 400;
  config.height = 300;
  config.visible = false;
  if (auto window = app_->create_window(config); !window) ADD_FAILURE() << window.error();
  if (!pump_until([this] { return page_ready_; })) ADD_FAILURE() << "the test page did not start";
}

bool SecondStartApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool SecondStartApp::settle() {
  const int target = barriers_ + 1;
  if (!app_->emit_to("main", "barrier", target)) return false;
  return pump_until([&] { return barriers_ >= target; });
}

void SecondStartApp::reset() {
  // Each case starts with the main window hidden to the tray: only a show of
  // a hidden window announces itself, a visible one is just focused.
  if (auto main = app_->window("main")) (void)main->hide();
  page_events_.clear();
  new_url_events_.clear();
  shown_ = 0;
  log_->clear();
}

std::vector<core::LogRecord> records_with(const core::CapturingLogSink& log, std::string_view message) {
  std::vector<core::LogRecord> out;
  for (auto& record : log.records()) {
    if (record.message == message) out.push_back(record);
  }
  return out;
}

} // namespace vorn::testing
