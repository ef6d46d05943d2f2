#include "general/appimage_icon.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn/core/text.h"
#include "vorn/core/utf8.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// "48x48" gives 48: the digits before the first "x", one optional "+".
std::optional<std::uint32_t> size_of(std::string_view name) {
  name = name.substr(0, name.find('x'));
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t size = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), size);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return size;
}

bool is_png_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "png";
}

std::optional<fs::path> first_png(const fs::path& apps) {
  std::error_code error;
  fs::directory_iterator it(apps, error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    if (is_png_name(core::utf8_lossy(it->path().filename().string()))) return it->path();
  }
  return std::nullopt;
}

} // namespace

std::optional<fs::path> find_largest_app_icon(const fs::path& theme_dir) {
  std::optional<fs::path> best;
  std::uint32_t best_size = 0;
  std::error_code error;
  fs::directory_iterator it(theme_dir, error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    auto size = size_of(core::utf8_lossy(it->path().filename().string()));
    if (!size) continue;
    auto png = first_png(it->path() / "apps");
    if (!png) continue;
    // Later entries of equal size win.
    if (!best || *size >= best_size) {
      best = *png;
      best_size = *size;
    }
  }
  return best;
}

} // namespace vorn
