// Request paths of the `vornstudio` scheme, which any page of the Studio (or
// a page it was tricked into loading) may ask for. Every answer carries the
// isolation headers; a miss shows the path as text, never as markup.


#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_windows/studio_scheme.h"

namespace {

class OneFile final : public vorn::Assets {
 public:
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path) const override {
    if (path == "/studio.html" || path == "studio.html") return std::vector<std::uint8_t>{'o', 'k'};
    return std::nullopt;
  }
  [[nodiscard]] std::vector<vorn::PolicyHash> page_hashes(std::string_view) const override { return {}; }
};

bool has(const vorn::shell::AssetResponse& response, std::string_view name, std::string_view value) {
  for (const auto& [key, text] : response.headers) {
    if (key == name && text == value) return true;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  static const OneFile assets;
  const auto response = vorn::serve_studio_asset(assets, path);
  if (!has(response, "Cross-Origin-Opener-Policy", "same-origin") ||
      !has(response, "Cross-Origin-Embedder-Policy", "require-corp")) {
    std::abort();
  }
  std::string_view key_view;
  const std::string key = vorn::studio_asset_key(path);
  key_view = key;
  while (key_view.starts_with('/')) key_view.remove_prefix(1);  // the second look-up drops them all
  if (response.status == 200) {
    if (key_view != "studio.html") std::abort();
  } else if (response.status == 404) {
    const std::string page(response.body.begin(), response.body.end());
    // The page has no script of its own: one in it came from the path.
    if (page.find("<script") != std::string::npos) std::abort();
  } else {
    std::abort();
  }
  (void)vorn::studio_mime_type(path);
  return 0;
}
