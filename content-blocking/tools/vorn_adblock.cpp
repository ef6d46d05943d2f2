// vorn-adblock: asks the content-blocking engine from the command line.
//   vorn-adblock [--list FILE]... [--cache FILE] [--write-cache FILE] check URL SOURCE TYPE
//   vorn-adblock [--list FILE]... [--cache FILE] cosmetic URL
// Answers one JSON object on standard output; exit status 2 on bad usage.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/content_blocking/engine.h"

namespace cb = vorn::content_blocking;

namespace {
int usage() {
  std::cerr << "usage: vorn-adblock [--list FILE]... [--cache FILE] [--write-cache FILE] "
               "(check URL SOURCE TYPE | cosmetic URL)\n";
  return 2;
}
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}
} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> lists;
  std::string cache, write_cache;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if ((args[i] == "--list" || args[i] == "--cache" || args[i] == "--write-cache") && i + 1 < args.size()) {
      std::string text;
      if (args[i] == "--write-cache") {
        write_cache = args[++i];
        continue;
      }
      if (!read_file(args[i + 1], text)) {
        std::cerr << "vorn-adblock: cannot read " << args[i + 1] << "\n";
        return 1;
      }
      (args[i] == "--list" ? lists.emplace_back() : cache) = std::move(text);
      ++i;
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage();
  cb::Engine engine;
  if (!cache.empty()) {
    auto loaded = cb::Engine::deserialize(cache);
    if (!loaded) {
      std::cerr << "vorn-adblock: the cache is not usable\n";
      return 1;
    }
    engine = std::move(*loaded);
  } else {
    std::vector<std::string_view> views(lists.begin(), lists.end());
    engine = cb::Engine::from_lists(views);
  }
  if (!write_cache.empty()) {
    std::ofstream(write_cache, std::ios::binary) << engine.serialize();
  }
  const std::string& command = args[i];
  nlohmann::json answer;
  if (command == "check" && args.size() - i == 4) {
    const auto type = cb::request_type_from_name(args[i + 3]);
    if (!type) return usage();
    const auto decision = engine.check(args[i + 1], args[i + 2], *type);
    if (!decision) {
      answer = {{"matched", false}, {"error", "no request can be formed from the address"}};
    } else {
      answer = {{"matched", decision->matched}, {"filter", std::string(decision->filter)}, {"exception", decision->exception}};
    }
  } else if (command == "cosmetic" && args.size() - i == 2) {
    const auto res = engine.cosmetic(args[i + 1]);
    answer = {{"hide_selectors", res.hide_selectors}, {"generichide", res.generichide}};
  } else {
    return usage();
  }
  std::cout << answer.dump() << "\n";
  return 0;
}
