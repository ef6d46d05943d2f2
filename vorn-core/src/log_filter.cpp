/*
 * Parses directives such as "info,net=debug" into a filter and answers whether a record of a given
 * level and target should be logged. The filter holds one default level plus a list of per-target
 * levels, and set is the single place where parsing adds to either. A lookup takes the longest
 * directive that covers the target and falls back to the default. Comparisons rely on the LogLevel
 * values rising from trace to off.
 */
#include "vorn/core/log_filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vorn::core {

namespace {

constexpr std::array<std::pair<std::string_view, LogLevel>, 6> kLevelNames{{
    {"TRACE", LogLevel::trace},
    {"DEBUG", LogLevel::debug},
    {"INFO", LogLevel::info},
    {"WARN", LogLevel::warn},
    {"ERROR", LogLevel::error},
    {"OFF", LogLevel::off},
}};

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Module paths: letters, digits, '_', '-', '.' and "::" separators.
bool valid_target(std::string_view target) {
  if (target.empty()) {
    return false;
  }
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == ':' ||
           c == '.';
  });
}

// "a" covers "a" and "a::b", not "ab".
bool target_covers(std::string_view directive, std::string_view target) {
  // The separator test is what keeps "a" from covering "ab": after the prefix, the rest must be
  // empty or start with "::".
  if (!target.starts_with(directive)) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

} // namespace

std::string_view log_level_name(LogLevel level) {
  for (const auto& [name, value] : kLevelNames) {
    if (value == level) {
      return name;
    }
  }
  return "OFF";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  for (const auto& [name, value] : kLevelNames) {
    // Sizes are compared first because this form of std::equal reads name.size() characters from
    // text without checking its end. Only the input is upper-cased, so the names in the table must
    // stay in capitals; "warn" and "Warn" both match.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return a == std::toupper(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// The first bad directive fails the whole parse. Empty pieces are skipped, so "info,,net=debug,"
// is valid and an empty text gives the default filter. A piece without "=" sets the default level;
// otherwise the split is at the first "=", so "a=b=info" fails on the level "b=info".
Expected<LogFilter, std::string> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    if (!directive.empty()) {
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_log_level(directive);
        if (!level) {
          return unexpected("invalid log directive: " + std::string(directive));
        }
        filter.set(std::nullopt, *level);
      } else {
        const std::string_view target = trim(directive.substr(0, equals));
        const auto level = parse_log_level(trim(directive.substr(equals + 1)));
        if (!valid_target(target) || !level) {
          return unexpected("invalid log directive: " + std::string(directive));
        }
        filter.set(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

// An unset variable and a malformed one both give the default filter: one bad directive discards
// the valid ones beside it. The null check must come first, as parse takes a string_view, which
// cannot be built from null.
LogFilter LogFilter::from_env_value(const char* value) {
  if (value == nullptr) {
    return LogFilter{};
  }
  auto parsed = parse(value);
  return parsed ? std::move(parsed).value() : LogFilter{};
}

void LogFilter::set(std::optional<std::string> target, LogLevel level) {
  if (!target) {
    default_level_ = level;
    return;
  }
  // Overwriting keeps at most one entry per target, so the last directive wins:
  // "net=debug,net=warn" leaves net at warn.
  for (auto& directive : directives_) {
    if (directive.target == *target) {
      directive.level = level;
      return;
    }
  }
  directives_.push_back(Directive{std::move(*target), level});
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  if (level == LogLevel::off) {
    return false;
  }
  LogLevel threshold = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& directive : directives_) {
    // With net=warn and net::http=debug, the target net::http::client gets debug because the
    // longer match wins, whatever the order of the list. Ties cannot arise: covering directives
    // are all prefixes of the target, so two of equal length would be the same entry.
    if (target_covers(directive.target, target) && (!matched || directive.target.size() > best)) {
      threshold = directive.level;
      best = directive.target.size();
      matched = true;
    }
  }
  return level >= threshold;
}

// Gives a lower bound over all targets: a level below it is disabled everywhere, while one at or
// above it still needs the per-target check in enabled. Default info with net=trace gives trace.
LogLevel LogFilter::most_verbose() const {
  LogLevel result = default_level_;
  for (const auto& directive : directives_) {
    result = std::min(result, directive.level);
  }
  return result;
}

} // namespace vorn::core
