/*
 * Answers the follower code's window queries from a table that the test fills in by label, and
 * records what was asked. Queries are logged in `calls` and geometry changes in `requests`, each
 * in order, so a test can check the two apart. A request does not alter the table: later queries
 * still return what the test put there.
 */
#pragma once

// A window shell double for the follower code: windows with fixed answers, and
// a log of every call made to it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_windows/follower_placement.h"

namespace vorn::testing {

// By default the inner position and scale succeed, with 0,0 and 1, while the outer position and
// inner size fail until they are set. An error text, when present, wins over the value beside it.
struct FakeWindow {
  std::pair<int, int> inner{0, 0};
  double scale = 1;
  std::optional<std::pair<int, int>> outer;  // absent: the query fails
  std::optional<std::pair<unsigned, unsigned>> size;
  std::optional<std::string> inner_error;
  std::optional<std::string> scale_error;
};

class RecordingShell final : public FollowerShell {
 public:
  std::map<std::string, FakeWindow, std::less<>> windows;
  // Mutable because the interface's methods are const but still have to be logged.
  mutable std::vector<std::string> calls;

  [[nodiscard]] bool has_window(std::string_view label) const override {
    calls.push_back("lookup " + std::string(label));
    return windows.find(label) != windows.end();
  }
  [[nodiscard]] ShellAnswer<std::pair<int, int>> inner_position(std::string_view label) const override {
    calls.push_back("inner_position " + std::string(label));
    // The label must be in `windows`, since the entry found is used directly; callers ask
    // `has_window` first. The call is logged before a set error is returned, so failed queries
    // appear too.
    const FakeWindow& w = windows.find(label)->second;
    if (w.inner_error) return core::unexpected(*w.inner_error);
    return w.inner;
  }
  [[nodiscard]] ShellAnswer<double> scale_factor(std::string_view label) const override {
    calls.push_back("scale_factor " + std::string(label));
    const FakeWindow& w = windows.find(label)->second;
    if (w.scale_error) return core::unexpected(*w.scale_error);
    return w.scale;
  }
  [[nodiscard]] ShellAnswer<std::pair<int, int>> outer_position(std::string_view label) const override {
    calls.push_back("outer_position " + std::string(label));
    const FakeWindow& w = windows.find(label)->second;
    if (!w.outer) return core::unexpected(std::string("no position"));
    return *w.outer;
  }
  [[nodiscard]] ShellAnswer<std::pair<unsigned, unsigned>> inner_size(std::string_view label) const override {
    calls.push_back("inner_size " + std::string(label));
    const FakeWindow& w = windows.find(label)->second;
    if (!w.size) return core::unexpected(std::string("no size"));
    return *w.size;
  }
  void request_position(std::string_view label, std::int32_t x, std::int32_t y) const override {
    // The logged form is, for example, `set_position main 30,40`; sizes use an `x`, as in
    // `set_size main 1x90`.
    requests.push_back("set_position " + std::string(label) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  void request_size(std::string_view label, std::uint32_t width, std::uint32_t height) const override {
    requests.push_back("set_size " + std::string(label) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  mutable std::vector<std::string> requests;
};

} // namespace vorn::testing
