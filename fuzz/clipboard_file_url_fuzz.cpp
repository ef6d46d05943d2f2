// The "file:" URLs of a pasted "text/uri-list", as any other application may
// put them on the clipboard. A path that comes out must be absolute, free of
// NULs and of "." and ".." segments, and the same URL must give it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/file_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto path = vorn::file_url_to_path(url);
  if (!path) return 0;
  if (path->empty() || path->front() != '/') std::abort();
  if (path->find('\0') != std::string::npos) std::abort();
  std::size_t start = 1;
  while (start <= path->size()) {
    auto slash = path->find('/', start);
    if (slash == std::string::npos) slash = path->size();
    const std::string_view segment = std::string_view(*path).substr(start, slash - start);
    if (segment == "." || segment == "..") std::abort();
    start = slash + 1;
  }
  if (vorn::file_url_to_path(url) != path) std::abort();
  return 0;
}
