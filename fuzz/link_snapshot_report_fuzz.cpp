// Addresses a hidden preview page navigates to (its reports are page-written
// query strings) and page bodies read piece by piece for the archive cut.
// A delivered report carries at most the head cap and an address on the
// allowed sites; the cut keeps a prefix of the page that ends just before the
// chapters marker.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media_windows/link_snapshot.h"

namespace {

bool allowed_host(const std::string& host) {
  return host == vorn::kArchiveHost || host == vorn::kWikiHost || host == vorn::kTipsHost ||
         host == vorn::kTipsWwwHost;
}

void check_navigation(std::string_view text) {
  vorn::LinkSnapshotSlot slot;
  auto waiting = slot.arm();
  const bool allowed = vorn::on_link_snapshot_navigation(slot, text);
  if (waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    if (allowed) std::abort();  // a report is always cancelled
    const auto report = waiting.get();
    if (report.body.size() > vorn::kLinkSnapshotReportHeadCap) std::abort();
    if (report.status < 100 || report.status > 599) std::abort();
    const auto address = vorn::core::whatwg::parse(report.final_url);
    if (!address || address.value().scheme != "https" || !allowed_host(address.value().hostname())) std::abort();
  }
  if (allowed && text != "about:blank") {
    const auto parsed = vorn::core::whatwg::parse(text);
    if (!parsed || parsed.value().scheme != "https" || !allowed_host(parsed.value().hostname())) std::abort();
  }
  if (const auto parsed = vorn::core::whatwg::parse(text)) (void)vorn::link_snapshot_site(parsed.value());
}

void check_cut(std::string_view page) {
  // The first byte chooses the piece size.
  if (page.empty()) return;
  const std::size_t step = static_cast<unsigned char>(page.front()) % 40 + 1;
  page.remove_prefix(1);
  vorn::ArchivePageCut cut;
  std::string buffer;
  for (std::size_t at = 0; at < page.size(); at += step) {
    buffer.append(page.substr(at, step));
    if (cut.after_append(buffer)) {
      if (!page.starts_with(buffer)) std::abort();
      if (page.substr(buffer.size()).find(vorn::kArchiveChaptersMarker) != 0) std::abort();
      return;
    }
  }
  if (buffer != page) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_navigation(text);
  check_cut(text);
  return 0;
}
