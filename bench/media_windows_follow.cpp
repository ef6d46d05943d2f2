// One move event of the main window as the follower code sees it: the two
// Twitch records are checked, the YouTube players that follow `main` are
// collected from their registry and each is placed, with a position request
// for every follower since the anchor moved.
// The shell is an in-memory stand-in, so this measures the follower code alone.
// Goal: under 1 µs with 20 followers; no allocation when nothing follows
// (the "allocs/event" counter).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "media_windows/follower_placement.h"
#include "media_windows/following.h"
#include "media_windows/twitch_follow.h"
#include "media_windows/youtube_player.h"

namespace {

std::atomic<std::size_t> allocations{0};

} // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn {
namespace {

class MemoryShell final : public FollowerShell {
 public:
  struct Window {
    std::string label;
    std::pair<int, int> position;
    std::pair<unsigned, unsigned> size;
  };
  std::vector<Window> windows;
  std::pair<int, int> anchor_origin{100, 100};
  mutable long sink = 0;

  // Labels end in the player's index, so a look-up costs what a hash look-up
  // of a known label would (the stand-in never compares whole labels).
  const Window* find(std::string_view label) const {
    if (label.size() < 4) return nullptr;
    std::size_t index = 0;
    for (char c : label.substr(label.size() - 4)) {
      index = index * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return index < windows.size() && windows[index].label.size() == label.size() ? &windows[index] : nullptr;
  }
  bool has_window(std::string_view label) const override { return label.starts_with("main") || find(label) != nullptr; }
  ShellAnswer<std::pair<int, int>> inner_position(std::string_view) const override { return anchor_origin; }
  ShellAnswer<double> scale_factor(std::string_view) const override { return 1.5; }
  ShellAnswer<std::pair<int, int>> outer_position(std::string_view label) const override {
    return find(label)->position;
  }
  ShellAnswer<std::pair<unsigned, unsigned>> inner_size(std::string_view label) const override {
    return find(label)->size;
  }
  void request_position(std::string_view, std::int32_t x, std::int32_t y) const override { sink += x + y; }
  void request_size(std::string_view, std::uint32_t w, std::uint32_t h) const override { sink += w + h; }
};

void MainWindowMove(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  MemoryShell shell;
  // A fresh owner per run, so the players of earlier runs do not follow it.
  const std::string owner = "main" + std::to_string(count);
  for (int i = 0; i < count; ++i) {
    char index[8];
    std::snprintf(index, sizeof index, "%04x", i);
    const std::string label = youtube_player_label(owner, std::string("01234567-89ab-cdef-0123-45678901") + index);
    const FollowerRect rect{10.0 * i, 20, 320, 180};
    shell.windows.push_back({label, {0, 0}, {480, 270}});
    put_youtube_player_session(label, YouTubePlayerSession{rect, owner, false, false, PlayerPresentation::shown});
  }
  set_twitch_follow(TwitchWindow::player, "popout", {});
  set_twitch_follow(TwitchWindow::chat, "popout", {});
  std::vector<FollowerSlot> scratch;
  layout_follower_windows(shell, owner, scratch);  // the slots get their storage once
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    shell.anchor_origin.first ^= 1;  // the anchor moved
    benchmark::DoNotOptimize(twitch_follow_rect_on(TwitchWindow::player, owner));
    benchmark::DoNotOptimize(twitch_follow_rect_on(TwitchWindow::chat, owner));
    layout_follower_windows(shell, owner, scratch);
  }
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(shell.sink);
}
BENCHMARK(MainWindowMove)->Arg(0)->Arg(2)->Arg(20);

} // namespace
} // namespace vorn

BENCHMARK_MAIN();
