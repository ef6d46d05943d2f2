#include "app/deep_link.h"

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_config.h"
#include "app/handshake_listeners.h"
#include "crash_report/scrub.h"
#include "records/desktop_log.h"
#include "desktop/show_main_window.h"
#include "vorn/core/log.h"

namespace vorn {

namespace {

// The links of an event, or none when the payload is not a list of strings.
std::optional<std::vector<std::string>> links_of(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    links.push_back(item.get<std::string>());
  }
  return links;
}

std::string scrubbed_list(const std::vector<std::string>& links) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& link : links) list.push_back(scrub_report_text(link));
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

shell::DesktopEntry vorn_desktop_entry(std::string program) {
  shell::DesktopEntry entry;
  entry.name = "Vorn";
  entry.comment = "Chat and communities";
  entry.program = std::move(program);
  entry.icon = std::string(kAppIdentifier);
  entry.categories = {"Network", "InstantMessaging", "Chat"};
  for (const auto& scheme : deep_link_schemes(application_config())) {
    entry.mime_types.push_back(shell::scheme_mime_type(scheme));
  }
  return entry;
}

shell::Plugin make_deep_link_plugin() {
  shell::DeepLinkConfig config;
  config.schemes = deep_link_schemes(application_config());
  config.desktop_file_id = std::string(kDesktopFileId);
  config.entry = vorn_desktop_entry();
  return shell::deep_link_plugin(std::move(config));
}

void on_deep_link(const shell::App& app, const shell::Event& event) {
  const auto links = links_of(event.payload);
  if (!links) return;
  VORN_INFO(kDesktopLogTarget, "Deep link received", {"urls", scrubbed_list(*links)});
  show_main_window(app);
  for (const auto& link : *links) {
    if (auto sent = app.emit_to("main", kDeepLinkEvent, link); !sent) {
      VORN_WARN(kDesktopLogTarget, "Failed to emit deep-link event to frontend", {"error", sent.error()});
    }
  }
}

void forward_first_start_link(const shell::App& app) {
  auto* links = app.try_state<shell::DeepLinks>();
  if (links == nullptr) return;
  auto first = links->current();
  if (first.empty()) return;
  // Until the page reports ready it may have no listener for the link.
  auto pending = std::make_shared<std::atomic<bool>>(true);
  (void)app.listen(std::string(kFrontendReadyEvent),
                   [app, pending, payload = nlohmann::json(first)](const shell::Event& event) {
                     if (event.source_webview != kMainWindowLabel || !pending->exchange(false)) return;
                     on_deep_link(app, shell::Event{std::string(shell::kDeepLinkNewUrlEvent), payload});
                   });
}

shell::Result<void> register_deep_link_schemes(const shell::App& app) {
  auto* links = app.try_state<shell::DeepLinks>();
  if (links == nullptr) return shell::make_error("The deep-link plugin is not registered");
  return links->register_schemes();
}

} // namespace vorn
