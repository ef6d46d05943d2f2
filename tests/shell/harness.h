#pragma once

// One shell application shared by the shell tests: two windows ("main", "other") on a
// harness page of the application's own scheme, a handful of test commands, and helpers
// that pump the GTK main loop until something happened.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/shell/app.h"
#include "vorn/shell/channel.h"
#include "vorn/shell/ipc.h"

namespace vorn::shell::testing {

// How long a test waits for the page or the host before it fails (a guard, not a measure).
inline constexpr int kWaitMs = 15000;

// Managed state the "count" command changes.
struct Counter {
  int value = 0;
};

struct SeenInvoke {
  std::string command;
  std::string window_label;
  std::string webview_label;
  PageOrigin origin = PageOrigin::remote;
  std::string url;
  std::map<std::string, std::string> headers;
  InvokeBody payload;
};

class Harness {
 public:
  static Harness& get();

  App& app() { return *app_; }
  // Pumps the main loop until `done` holds; false after kWaitMs.
  bool pump_until(const std::function<bool()>& done, int timeout_ms = kWaitMs);
  void pump_for(int ms);
  // Waits for the page of `label` to report that it loaded.
  bool wait_ready(const std::string& label);
  // The value a page reported under `key`, waiting for it.
  std::optional<nlohmann::json> wait_report(const std::string& key);
  bool has_report(const std::string& key) const { return reports_.contains(key); }
  // Runs an async function body in the page's main world and returns its awaited result as JSON.
  // `world` names a script world; empty is the page's main world.
  std::optional<nlohmann::json> eval(const std::string& label, const std::string& body, const std::string& world = {});
  // The invoke token of the page load `label` shows, once its bridge has run.
  std::optional<std::string> invoke_token(const std::string& label);
  // Posts a hand-made invoke message as the page API would, with the page load's
  // token; `message` is JavaScript for its text. The answer object.
  std::optional<nlohmann::json> raw_invoke(const std::string& label, const std::string& message);

  std::vector<SeenInvoke>& invokes() { return invokes_; }
  std::vector<Event>& host_events() { return host_events_; }
  // The error a second answer of the "twice" command got.
  std::optional<std::string>& second_reply_error() { return second_reply_error_; }
  struct PageLoad {
    std::string label;
    PageLoadEvent::Kind kind;
    std::string url;
  };
  std::vector<PageLoad>& page_loads() { return page_loads_; }
  // The channel the "keep" command was last given.
  std::optional<Channel>& kept_channel() { return kept_channel_; }
  std::vector<std::string>& navigations() { return navigations_; }
  std::vector<std::string>& new_windows() { return new_windows_; }
  std::vector<std::string>& created_webviews() { return created_webviews_; }
  bool plugin_setup_ran() const { return plugin_setup_ran_; }
  std::vector<AssetRequest>& asset_requests() { return asset_requests_; }

 private:
  Harness();

  std::optional<App> app_;
  std::map<std::string, nlohmann::json> reports_;
  std::map<std::string, bool> ready_;
  std::vector<SeenInvoke> invokes_;
  std::vector<Event> host_events_;
  std::optional<std::string> second_reply_error_;
  std::optional<Channel> kept_channel_;
  std::vector<PageLoad> page_loads_;
  std::vector<std::string> navigations_;
  std::vector<std::string> new_windows_;
  std::vector<std::string> created_webviews_;
  bool plugin_setup_ran_ = false;
  std::vector<AssetRequest> asset_requests_;
};

} // namespace vorn::shell::testing
