#pragma once

// Binding of a command's parameters, in declaration order, from the invoke's
// JSON arguments by key or from the call itself (application, calling window,
// managed state). The first parameter that fails is reported and nothing
// after it is examined. Runs on whichever thread binds: the main thread for
// synchronous commands, a worker for asynchronous ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>

#include "bridge/command_call.h"
#include "bridge/command_kinds.h"
#include "bridge/command_signature.h"

namespace vorn {

// Sent unchanged when the calling web view is not the web view of a window
// created with it.
inline constexpr std::string_view kNotWebviewWindowText = "current webview is not a webview window";

// A bound value: none (absent optional, or an injected item that the body
// reaches through the call site), a scalar, or JSON for lists, maps, records,
// choices, channels and JSON values. Records arrive as objects and choices as
// {"variant": name, "content": value} when their shape is declared here.
using BoundValue = std::variant<std::monostate, std::string, bool, std::uint32_t, std::uint64_t,
                                float, double, nlohmann::json>;

struct BoundArg {
  std::string_view key;
  ParamSource source;
  BoundValue value;
};

class BoundArgs {
 public:
  void push(BoundArg arg) { args_.push_back(std::move(arg)); }
  [[nodiscard]] const std::vector<BoundArg>& all() const noexcept { return args_; }

  // The value bound under a key, when it holds a T (an absent optional holds none).
  template <class T>
  [[nodiscard]] const T* get(std::string_view key) const {
    for (const auto& arg : args_) {
      if (arg.key == key) return std::get_if<T>(&arg.value);
    }
    return nullptr;
  }

 private:
  std::vector<BoundArg> args_;
};

// Binds every declared parameter of the command, or gives the error text of
// the first one that fails.
[[nodiscard]] core::Expected<BoundArgs, std::string> bind_arguments(CommandId id,
                                                                    const CommandRequest& request);

// Binds one keyed value of the given type; the error is the JSON reader's
// reason alone (without the "invalid args" frame).
[[nodiscard]] core::Expected<BoundValue, std::string> bind_value(const ValueType& type,
                                                                 const nlohmann::json& value);

// "invalid args `<key>` for command `<name>`: <reason>"
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);

// For a command whose records refuse a member given twice: the argument error
// the strict reader gives ("duplicate field `<member>`") when the page repeated
// a member inside the argument `key`, else none.
[[nodiscard]] std::optional<std::string> repeated_member_text(const CommandRequest& request,
                                                              std::string_view command, std::string_view key);

} // namespace vorn
