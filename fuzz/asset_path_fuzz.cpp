// The application scheme's request paths: any URL tail a page or a link can
// ask for, against a small table of assets.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/asset_serving.h"

namespace {

class FuzzAssets final : public vorn::Assets {
 public:
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path) const override {
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
  [[nodiscard]] std::vector<vorn::PolicyHash> page_hashes(std::string_view) const override {
    return {{vorn::PolicyHashKind::script, "sha256-AAAA"}};
  }

 private:
  std::map<std::string, std::string> files_ = {
      {"/index.html", "<!doctype html><title>t</title>"},
      {"/studio/index.html", "<!doctype html><title>s</title>"},
      {"/app.js", "console.log(1)"},
      {"/logo.png", "\x89PNG\r\n\x1a\n"},
  };
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzAssets assets;
  static const std::optional<std::string> policy = std::string("default-src 'self'; script-src 'self'");
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  (void)vorn::requested_asset_path(tail);
  const auto response = vorn::serve_app_asset(assets, policy, tail);
  (void)response.header("Content-Type");
  return 0;
}
