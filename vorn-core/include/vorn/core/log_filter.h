#pragma once

// Per-target level filter of the process log.
//
// Directive syntax, comma separated: a bare level ("info") sets the level of
// every target; "target=level" sets the level of a target and of the modules
// below it ("event_loop=debug" also covers "event_loop::wake"). Levels are
// trace, debug, info, warn, error and off, in any letter case. The most
// specific matching target wins; targets matched by no directive take the
// bare level, or info when there is none. Empty directives are skipped.
//
// A filter is a plain value: build it once, then read it from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/expected.h"
#include "vorn/core/log_level.h"

namespace vorn::core {

class LogFilter {
 public:
  // Everything at info and above.
  LogFilter() = default;

  // Parses directives; a single invalid directive makes the whole text invalid,
  // with an error naming it.
  [[nodiscard]] static Expected<LogFilter, std::string> parse(std::string_view directives);

  // The filter of the filter variable's value: its directives when the variable
  // is set and every directive is valid, else plain info.
  [[nodiscard]] static LogFilter from_env_value(const char* value);

  // Adds one "target=level" or bare-level directive on top of the others; a
  // later directive for the same target replaces the earlier one.
  void set(std::optional<std::string> target, LogLevel level);

  // True when a record of this level and target passes.
  [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const;

  // The most verbose level any directive lets through: a cheap first test.
  [[nodiscard]] LogLevel most_verbose() const;

 private:
  struct Directive {
    std::string target;
    LogLevel level;
  };

  LogLevel default_level_ = LogLevel::info;
  std::vector<Directive> directives_;
};

} // namespace vorn::core
