#include "media_windows/follower_placement.h"

namespace vorn {

namespace {

std::string not_found(std::string_view label) { return "window '" + std::string(label) + "' not found"; }

} // namespace

bool AppFollowerShell::has_window(std::string_view label) const { return app_.window(label).has_value(); }

ShellAnswer<std::pair<int, int>> AppFollowerShell::inner_position(std::string_view label) const {
  auto window = app_.window(label);
  if (!window) return core::unexpected(not_found(label));
  auto answer = window->inner_position();
  if (!answer) return core::unexpected(answer.error());
  return *answer;
}

ShellAnswer<double> AppFollowerShell::scale_factor(std::string_view label) const {
  auto window = app_.window(label);
  if (!window) return core::unexpected(not_found(label));
  auto answer = window->scale_factor();
  if (!answer) return core::unexpected(answer.error());
  return *answer;
}

ShellAnswer<std::pair<int, int>> AppFollowerShell::outer_position(std::string_view label) const {
  auto window = app_.window(label);
  if (!window) return core::unexpected(not_found(label));
  auto answer = window->outer_position();
  if (!answer) return core::unexpected(answer.error());
  return *answer;
}

ShellAnswer<std::pair<unsigned, unsigned>> AppFollowerShell::inner_size(std::string_view label) const {
  auto window = app_.window(label);
  if (!window) return core::unexpected(not_found(label));
  auto answer = window->inner_size();
  if (!answer) return core::unexpected(answer.error());
  return *answer;
}

void AppFollowerShell::request_position(std::string_view label, std::int32_t x, std::int32_t y) const {
  if (auto window = app_.window(label)) (void)window->set_position(x, y);
}

void AppFollowerShell::request_size(std::string_view label, std::uint32_t width, std::uint32_t height) const {
  if (auto window = app_.window(label)) (void)window->set_physical_size(width, height);
}

ShellAnswer<FollowerBounds> place_follower_window(const FollowerShell& shell, std::string_view anchor,
                                                  const FollowerRect& rect) {
  if (!shell.has_window(anchor)) return core::unexpected("anchor window '" + std::string(anchor) + "' not found");
  auto origin = shell.inner_position(anchor);
  if (!origin) return core::unexpected(origin.error());
  auto scale = shell.scale_factor(anchor);
  if (!scale) return core::unexpected(scale.error());
  return follower_bounds(origin->first, origin->second, *scale, rect);
}

ShellAnswer<FollowerBounds> place_follower_window(const shell::App& app, std::string_view anchor,
                                                  const FollowerRect& rect) {
  return place_follower_window(AppFollowerShell(app), anchor, rect);
}

void place_followers(const FollowerShell& shell, std::string_view anchor, std::span<const FollowerSlot> followers) {
  if (followers.empty()) return;
  // The anchor is asked once per pass: it does not move while the pass runs.
  if (!shell.has_window(anchor)) return;
  auto origin = shell.inner_position(anchor);
  if (!origin) return;
  auto scale = shell.scale_factor(anchor);
  if (!scale) return;
  for (const FollowerSlot& follower : followers) {
    if (!shell.has_window(follower.label)) continue;
    const FollowerBounds bounds = follower_bounds(origin->first, origin->second, *scale, follower.rect);
    auto position = shell.outer_position(follower.label);
    if (!position || position->first != bounds.x || position->second != bounds.y) {
      shell.request_position(follower.label, bounds.x, bounds.y);
    }
    auto size = shell.inner_size(follower.label);
    if (!size || size->first != bounds.width || size->second != bounds.height) {
      shell.request_size(follower.label, bounds.width, bounds.height);
    }
  }
}

} // namespace vorn
