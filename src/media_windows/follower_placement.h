#pragma once

// Follower windows: separate top-level windows (the Twitch windows, the YouTube
// players, children that could not become layers) kept over a rectangle of their
// anchor window's page. Placement turns the page rectangle into a physical
// screen rectangle; the follower pass re-places every follower of an anchor that
// moved or resized, asking the shell only for what changed.
//
// The window calls go through FollowerShell so that a recording double can
// stand in for the real shell. The pass runs on every move event of every
// window: when nothing follows it touches no window and allocates nothing.
//
// Thread-safety: AppFollowerShell, like the shell's windows, is main-thread only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "media_windows/child_windows.h"
#include "vorn/core/expected.h"
#include "vorn/shell/app.h"

namespace vorn {

template <typename T>
using ShellAnswer = core::Expected<T, std::string>;

// What placement and the follower pass ask of the window shell.
class FollowerShell {
 public:
  virtual ~FollowerShell() = default;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual ShellAnswer<std::pair<int, int>> inner_position(std::string_view label) const = 0;
  [[nodiscard]] virtual ShellAnswer<double> scale_factor(std::string_view label) const = 0;
  [[nodiscard]] virtual ShellAnswer<std::pair<int, int>> outer_position(std::string_view label) const = 0;
  [[nodiscard]] virtual ShellAnswer<std::pair<unsigned, unsigned>> inner_size(std::string_view label) const = 0;
  // Requests: their failures are dropped by every caller, so they report nothing.
  virtual void request_position(std::string_view label, std::int32_t x, std::int32_t y) const = 0;
  virtual void request_size(std::string_view label, std::uint32_t width, std::uint32_t height) const = 0;
};

// The real shell's windows, looked up by label at each call.
class AppFollowerShell final : public FollowerShell {
 public:
  explicit AppFollowerShell(const shell::App& app) : app_(app) {}
  [[nodiscard]] bool has_window(std::string_view label) const override;
  [[nodiscard]] ShellAnswer<std::pair<int, int>> inner_position(std::string_view label) const override;
  [[nodiscard]] ShellAnswer<double> scale_factor(std::string_view label) const override;
  [[nodiscard]] ShellAnswer<std::pair<int, int>> outer_position(std::string_view label) const override;
  [[nodiscard]] ShellAnswer<std::pair<unsigned, unsigned>> inner_size(std::string_view label) const override;
  void request_position(std::string_view label, std::int32_t x, std::int32_t y) const override;
  void request_size(std::string_view label, std::uint32_t width, std::uint32_t height) const override;

 private:
  const shell::App& app_;
};

// Where a follower of `anchor` goes for `rect`; changes nothing.
// "anchor window '{anchor}' not found", or the shell's text for a failed query.
[[nodiscard]] ShellAnswer<FollowerBounds> place_follower_window(const FollowerShell& shell, std::string_view anchor,
                                                                const FollowerRect& rect);
[[nodiscard]] ShellAnswer<FollowerBounds> place_follower_window(const shell::App& app, std::string_view anchor,
                                                                const FollowerRect& rect);

// One follower window of an anchor and its rectangle on the anchor's page.
struct FollowerSlot {
  std::string label;
  FollowerRect rect;
};

// Puts each follower on `anchor`, in order: a position request only when the
// window's outer position differs (or cannot be read), a size request only when
// its inner size differs. Missing windows and placement errors skip the follower.
void place_followers(const FollowerShell& shell, std::string_view anchor, std::span<const FollowerSlot> followers);

} // namespace vorn
