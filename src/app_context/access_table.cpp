#include "app_context/access_table.h"

#include <array>
#include <span>

#include "app_context/permission_sets.h"

namespace vorn {
namespace {

using Names = std::string_view;

// Window sets. The pop-outs and the studio are the application's own pages
// (a foreign origin is refused before this table is read) and may need the
// sign-in, so they share the refresh token; the account store stays `main`'s.
constexpr std::array<Names, 5> kAppWindows = {"main", "chat-popout-*", "dm-popout-*",
                                              "portal-popout-*", "studio"};
constexpr std::array<Names, 1> kMainWindow = {"main"};
constexpr std::array<Names, 4> kBeaconReadWindows = {"main", "chat-popout-*", "dm-popout-*",
                                                     "portal-popout-*"};
constexpr std::array<Names, 1> kYoutubePlayerWindows = {"youtube-player-*"};

constexpr std::array<Names, 167> kAppWindowPluginCommands = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|version", "plugin:app|shell_version",
    "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
    "plugin:deep-link|get_current", "plugin:dialog|message", "plugin:dialog|open",
    "plugin:dialog|save", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|open",
    "plugin:fs|read", "plugin:fs|read_file", "plugin:fs|remove", "plugin:fs|stat",
    "plugin:fs|write", "plugin:fs|write_file", "plugin:global-shortcut|is_registered",
    "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size", "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get",
    "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled",
    "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked", "plugin:menu|set_enabled", "plugin:menu|set_icon",
    "plugin:menu|set_text", "plugin:menu|text", "plugin:notification|batch",
    "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel",
    "plugin:notification|get_active", "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted", "plugin:notification|list_channels",
    "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|remove_listener",
    "plugin:notification|request_permission", "plugin:notification|show", "plugin:path|basename",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:process|exit", "plugin:process|restart", "plugin:resources|close",
    "plugin:screenshots|clear_screenshots", "plugin:screenshots|get_monitor_screenshot",
    "plugin:screenshots|get_screenshotable_monitors",
    "plugin:screenshots|get_screenshotable_windows", "plugin:screenshots|get_window_screenshot",
    "plugin:screenshots|remove_monitor_screenshot",
    "plugin:screenshots|remove_window_screenshot", "plugin:shell|open", "plugin:tray|get_by_id",
    "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible", "plugin:webview|create_webview",
    "plugin:webview|create_webview_window", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|set_webview_focus",
    "plugin:webview|set_webview_position", "plugin:webview|set_webview_size",
    "plugin:webview|set_webview_zoom", "plugin:webview|webview_close",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window-state|filename", "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state", "plugin:window|activity_name",
    "plugin:window|available_monitors", "plugin:window|close", "plugin:window|create",
    "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|hide", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|maximize", "plugin:window|minimize", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|set_always_on_top", "plugin:window|set_badge_count",
    "plugin:window|set_badge_label", "plugin:window|set_focus", "plugin:window|set_focusable",
    "plugin:window|set_fullscreen", "plugin:window|set_ignore_cursor_events",
    "plugin:window|set_overlay_icon", "plugin:window|set_position", "plugin:window|set_size",
    "plugin:window|show", "plugin:window|start_dragging", "plugin:window|start_resize_dragging",
    "plugin:window|theme", "plugin:window|title", "plugin:window|unmaximize",
};

constexpr std::array<Names, 3> kMainPluginCommands = {"plugin:updater|check", "plugin:updater|download",
                                                      "plugin:updater|install"};

struct Grant {
  std::span<const Names> windows;
  std::span<const Names> permission_sets;
  std::span<const Names> permissions;
  std::span<const Names> plugin_commands;
};

constexpr std::array<Names, 4> kAppWindowSets = {"vorn-app-commands", "apple-music-user-token",
                                                 "mnemonic-device-key", "secure-refresh-token"};
constexpr std::array<Names, 1> kMainSets = {"peerweave-account-store"};
constexpr std::array<Names, 7> kMainPermissions = {
    "peerweave-beacon-http", "peerweave-beacon-service-publish", "peerweave-card-relay",
    "peerweave-direct",      "peerweave-mailbox-relay",          "peerweave-tor",
    "peerweave-updates"};
constexpr std::array<Names, 1> kBeaconReadPermissions = {"peerweave-beacon-service-read"};
constexpr std::array<Names, 1> kYoutubePermissions = {"allow-youtube-player-snapshot"};

constexpr std::array<Grant, 4> kGrants = {{
    {kAppWindows, kAppWindowSets, {}, kAppWindowPluginCommands},
    {kMainWindow, kMainSets, kMainPermissions, kMainPluginCommands},
    {kBeaconReadWindows, {}, kBeaconReadPermissions, {}},
    {kYoutubePlayerWindows, {}, kYoutubePermissions, {}},
}};

void add_entry(std::map<std::string, std::vector<shell::AccessEntry>, std::less<>>& table,
               std::string_view key, const shell::AccessEntry& entry) {
  auto& entries = table[std::string(key)];
  // An entry repeated unchanged adds nothing.
  for (const auto& existing : entries) {
    if (existing.windows == entry.windows) return;
  }
  entries.push_back(entry);
}

} // namespace

bool label_matches(std::string_view pattern, std::string_view label) noexcept {
  // Iterative glob with one backtracking point, enough for "*" anywhere.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

AccessTable build_application_access_table() {
  std::map<std::string, std::vector<shell::AccessEntry>, std::less<>> allowed;
  for (const Grant& grant : kGrants) {
    shell::AccessEntry entry;
    entry.context = shell::PageOrigin::local;
    entry.windows.assign(grant.windows.begin(), grant.windows.end());
    const auto add_permission = [&](std::string_view identifier) {
      if (const Permission* permission = find_permission(identifier)) {
        for (const auto command : permission->allow) add_entry(allowed, command, entry);
      }
    };
    for (const auto set_name : grant.permission_sets) {
      if (const PermissionSet* set = find_permission_set(set_name)) {
        for (const auto identifier : set->permissions) add_permission(identifier);
      }
    }
    for (const auto identifier : grant.permissions) add_permission(identifier);
    for (const auto key : grant.plugin_commands) add_entry(allowed, key, entry);
  }
  std::map<std::string, GlobalScope, std::less<>> scopes;
  scopes["fs"] = GlobalScope{{nlohmann::json{{"path", "$APPDATA/vorn/security/*"}},
                              nlohmann::json{{"path", "$APPDATA/vorn/security"}}},
                             {}};
  return AccessTable(std::move(allowed), std::move(scopes));
}

core::Expected<std::vector<shell::AccessEntry>, std::string> AccessTable::check(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const CallerOrigin& origin) const {
  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return core::unexpected(not_allowed_text(key));
  std::vector<shell::AccessEntry> admitting;
  for (const shell::AccessEntry& entry : it->second) {
    const bool origin_fits =
        entry.context == shell::PageOrigin::local
            ? !origin.remote
            : origin.remote && label_matches(entry.remote_url_pattern, origin.url);
    if (!origin_fits) continue;
    bool admits = false;
    for (const auto& pattern : entry.webviews) {
      admits = admits || label_matches(pattern, webview_label);
    }
    for (const auto& pattern : entry.windows) {
      admits = admits || label_matches(pattern, window_label);
    }
    if (admits) admitting.push_back(entry);
  }
  if (admitting.empty()) return core::unexpected(not_allowed_text(key));
  return admitting;
}

const GlobalScope* AccessTable::global_scope(std::string_view plugin) const {
  const auto it = global_scopes_.find(plugin);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

} // namespace vorn
