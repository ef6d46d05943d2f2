#pragma once

// The process environment as start-up code sees it, behind a small interface so
// that the display decisions can be tested without touching the test process's
// own environment. Values are raw bytes: a variable may be present but empty or
// not valid UTF-8, and the callers decide what that means.
//
// Thread-safety: ProcessEnv changes the real environment and must only be used
// while the process has a single thread (the first steps of process entry).
// MapEnv belongs to one thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class StartupEnv {
 public:
  virtual ~StartupEnv() = default;
  // The raw value when the variable is present (possibly empty).
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
  virtual void unset(std::string_view name) = 0;
};

// getenv / setenv / unsetenv.
class ProcessEnv final : public StartupEnv {
 public:
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  void unset(std::string_view name) override;
};

using EnvVars = std::map<std::string, std::string, std::less<>>;

// An environment held in a map; for tests and for building a child's variables.
class MapEnv final : public StartupEnv {
 public:
  MapEnv() = default;
  explicit MapEnv(EnvVars vars) : vars_(std::move(vars)) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  void unset(std::string_view name) override;

  [[nodiscard]] const EnvVars& vars() const { return vars_; }

 private:
  EnvVars vars_;
};

// The variable when it is present, not empty and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_value(const StartupEnv& env, std::string_view name);

// The application data directory by vorn-core's rule (core::app_dir), with
// variables that are not valid UTF-8 treated as unset. Absent when no base
// can be found.
[[nodiscard]] std::optional<std::filesystem::path> startup_app_data_dir(const StartupEnv& env);

// The application configuration directory (XDG config base + identifier).
[[nodiscard]] std::optional<std::filesystem::path> startup_app_config_dir(const StartupEnv& env);

} // namespace vorn
