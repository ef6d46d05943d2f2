/*
 * Normalises a requested share, lists what can be shared and computes picture sizes. The functions
 * are independent of each other, except that listing asks for the session type first; the one
 * piece of shared state is the flag that admits a single X11 listing at a time.
 */
#include "media/native_video/share_options.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <vorn/core/text.h>

namespace vorn::native_video {

namespace {

// One X11 enumeration at a time in the process.
std::atomic<bool> g_sources_loading{false};

} // namespace

core::Expected<ShareOptions, std::string> parse_screen_source_id(ShareOptions options) {
  if (options.kind == "screen" || options.kind == "window" || options.kind == "portal") {
    // Window and portal ids must be numeric too; the "0" listed for the portal passes.
    if (!core::parse_decimal<std::uint64_t>(options.id)) return core::unexpected(std::string("invalid screen id"));
  } else if (options.kind != "obs" || options.id != "obs") {
    return core::unexpected(std::string("invalid screen source"));
  }
  options.width = std::clamp<std::uint32_t>(options.width, 16, 3840);
  options.height = std::clamp<std::uint32_t>(options.height, 16, 2160);
  // Rounds up to the next supported rate above 15: 16 gives 30, 31 gives 60, and 0 gives 15.
  options.fps = options.fps < 16 ? 15 : options.fps <= 30 ? 30 : 60;
  options.bitrate = std::clamp<std::uint64_t>(options.bitrate, 500000, 22000000);
  return options;
}

bool is_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::string_view(type) == "wayland";
}

core::Expected<std::vector<ScreenSourceInfo>, std::string> list_screen_sources(const CapturerFactory& capturers) {
  std::vector<ScreenSourceInfo> list;
  if (is_wayland_session()) {
    list.push_back({"0", "portal", ""});
  } else {
    // The flag is tested and set in one step. `Clear` is built only after winning it, so a refused
    // caller can't reset the flag of the running listing.
    if (g_sources_loading.exchange(true)) return core::unexpected(std::string("screen sources are still loading"));
    struct Clear {
      ~Clear() { g_sources_loading.store(false); }
    } clear;
    for (const auto [type, kind] : {std::pair{CaptureSourceType::screen, "screen"},
                                    std::pair{CaptureSourceType::window, "window"}}) {
      // A missing factory or capturer skips that kind without an error, so the list may hold OBS
      // alone.
      ScreenCapturerPtr capturer = capturers ? capturers(type, true) : nullptr;
      if (!capturer) continue;
      auto sources = capturer->sources();
      if (sources.size() > kMaxSourcesPerKind) sources.resize(kMaxSourcesPerKind);
      for (const auto& source : sources) list.push_back({std::to_string(source.id), kind, source.title});
    }
  }
  list.push_back({"obs", "obs", "OBS"});
  return list;
}

FrameSize fit_capture_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t box_width,
                           std::uint32_t box_height) {
  const double width_ratio = static_cast<double>(box_width) / std::max<double>(source_width, 1);
  const double height_ratio = static_cast<double>(box_height) / std::max<double>(source_height, 1);
  // The tighter side decides: 1000x502 in a 500x500 box has ratios 0.5 and about 0.996, so 0.5
  // gives 500x251, made even as 500x250.
  double scale = std::min(width_ratio, height_ratio);
  if (std::isnan(scale)) scale = width_ratio;
  scale = std::min(scale, 1.0);
  const auto side = [scale](std::uint32_t value) {
    const double scaled = std::clamp(static_cast<double>(value) * scale, 0.0, 4294967295.0);
    // Clearing the lowest bit rounds odd sides down; a zero side ends up as 2.
    auto out = static_cast<std::uint32_t>(std::trunc(scaled)) & ~1U;
    return out < 3 ? 2U : out;
  };
  return {side(source_width), side(source_height)};
}

} // namespace vorn::native_video
