// Filter-list text from the network: building must not fail on any rule, the
// engine's questions must answer, every list's report of rules left out must
// hold together, and its cache must load back to the same bytes and the same
// decisions. A 0x01 byte starts another list, so reports are per list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <vorn/content_blocking/engine.h>

namespace cb = vorn::content_blocking;

namespace {

struct Ask {
  std::string_view url, source;
  cb::RequestType type;
};
// Requests that reach each kind of rule: pings and sub-resources of a page
// (the rules of options alone, $denyallow hosts and sites filed by name), a
// top-level document with and without the page it was left from, a frame,
// an address past ASCII (every /regex/ rule is tried on it).
constexpr Ask kAsks[] = {
    {"https://ads.example.com/banner/ad.js?x=1", "https://www.news.example/", cb::RequestType::script},
    {"https://cdn.example/lib.js", "https://www.news.example/a", cb::RequestType::script},
    {"https://track.example/collect", "https://www.news.example/", cb::RequestType::ping},
    {"https://www.news.example/", "", cb::RequestType::document},
    {"https://ads.example.com/", "https://www.news.example/", cb::RequestType::document},
    {"http://0.0.0.0:8080/frame.html", "https://www.news.example/", cb::RequestType::subdocument},
    {"https://re.example/Caf\xc3\xa9/ADS/1.gif", "https://re.example/", cb::RequestType::image},
};

bool same(const std::optional<cb::Decision>& a, const std::optional<cb::Decision>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->matched == b->matched && a->exception == b->exception && a->filter == b->filter);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lists;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\x01', start);
    lists.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto engine = cb::Engine::from_lists(lists);
  const auto& reports = engine.stats().lists;
  if (reports.size() != lists.size()) std::abort();
  for (const auto& report : reports) {
    // A rule left out names its option, as written in the rule.
    if ((report.unsupported_rules == 0) != report.first_unsupported.empty()) std::abort();
    if ((report.unsupported_rules == 0) != report.first_option.empty()) std::abort();
    if (report.first_unsupported.find(report.first_option) == std::string::npos) std::abort();
    if ((report.cosmetic_left_out == 0) != report.first_cosmetic_left_out.empty()) std::abort();
  }
  for (const auto& s : engine.cosmetic("https://www.news.example/a").hide_selectors)
    if (!cb::safe_selector(s)) std::abort();
  const auto bytes = engine.serialize();
  const auto back = cb::Engine::deserialize(bytes);
  if (!back || back->serialize() != bytes) std::abort();
  for (const auto& ask : kAsks) {
    const auto decision = engine.check(ask.url, ask.source, ask.type);
    if (decision && decision->matched && decision->filter.empty()) std::abort();
    if (!same(decision, back->check(ask.url, ask.source, ask.type))) std::abort();
  }
  // The input's first line as an address and as the page it is asked from:
  // any text must be read safely as an address.
  const auto address = text.substr(0, text.find('\n'));
  for (auto type : {cb::RequestType::script, cb::RequestType::document, cb::RequestType::subdocument}) {
    if (!same(engine.check(address, address, type), back->check(address, address, type))) std::abort();
    (void)engine.check(address, "https://www.news.example/", type);
  }
  (void)engine.cosmetic(address);
  return 0;
}
