// The breadcrumb file as a cut reads it (whatever a crash, another program or
// a page's lines left in it). What the cut keeps is at most its budget, and
// every line of it stands in the file in the same order: a cut reorders and
// invents nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/breadcrumbs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string kept = vorn::breadcrumbs_kept_after_cut(content);
  if (kept.size() > vorn::kBreadcrumbKeepBytes) std::abort();
  std::size_t from = 0;
  std::size_t at = 0;
  while (at < kept.size()) {
    const std::size_t end = kept.find('\n', at);
    const std::string_view line =
        std::string_view(kept).substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    const std::size_t found = content.find(line, from);
    if (found == std::string_view::npos) std::abort();
    from = found + line.size();
    at += line.size();
  }
  return 0;
}
