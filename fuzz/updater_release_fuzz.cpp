// What an update endpoint and a package server send the updater: the release
// document (and the configuration reader on the same JSON), its dates, and
// the Content-Range of a resumed download.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vorn/updater/config.h>
#include <vorn/updater/download.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::updater::parse_content_range(text);
  (void)vorn::updater::parse_rfc3339(text);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  if (auto release = vorn::updater::read_release(value)) {
    (void)release.value().download_url("linux-x86_64");
    (void)release.value().signature("linux-x86_64-appimage");
    if (release.value().pub_date) (void)vorn::updater::format_rfc3339(*release.value().pub_date);
  }
  (void)vorn::updater::read_config(value);
  return 0;
}
