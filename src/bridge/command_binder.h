#pragma once

// Typed command bodies. A module declares its bodies as rows next to its code:
//
//   CommandBinder<GeneralDeps> bind(bodies, deps);
//   bind.row<&add_blocked_app_body>("add_blocked_app", {"exeName", "displayName"});
//   return bind.result();
//
// A body is a plain function `R body(const Deps&, const CommandInvocation&, Args...)`
// whose `Args` are the command's keyed arguments in declaration order. When the
// row is registered, the keys it names and the types of `Args` are checked
// against the command's declaration; a mismatch is an error naming the command,
// which fails start-up, so a body never sees an argument it did not ask for.
//
// What the body returns is the answer: `void` when the body answers through
// `inv.reply` itself (asynchronous work), otherwise the value is written as the
// invoke's answer (`core::Expected` errors as their text, records through their
// ordered JSON mapping). Where the body runs is the declaration's business.
//
// Rows are registered on the main thread before the event loop runs; the
// module's dependencies are copied once and shared by its bodies.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

#include "bridge/command_bodies.h"
#include "bridge/command_lookup.h"
#include "bridge/command_signature.h"

namespace vorn {

namespace binder_detail {

template <class T>
struct is_optional : std::false_type {
  using type = T;
};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<core::Expected<T, E>> : std::true_type {
  using value_type = T;
};

// Whether a bound value of this declared kind can be handed over as T.
template <class T>
[[nodiscard]] constexpr bool accepts(ValueKind kind) {
  if constexpr (std::is_same_v<T, std::string>) {
    return kind == ValueKind::text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kind == ValueKind::boolean;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return kind == ValueKind::u32 || kind == ValueKind::u8;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return kind == ValueKind::u64;
  } else if constexpr (std::is_same_v<T, float>) {
    return kind == ValueKind::f32;
  } else if constexpr (std::is_same_v<T, double>) {
    return kind == ValueKind::f64;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return kind == ValueKind::json || kind == ValueKind::channel || kind == ValueKind::list ||
           kind == ValueKind::map || kind == ValueKind::record || kind == ValueKind::choice;
  } else {
    static_assert(sizeof(T) == 0, "a body parameter must be a bound argument type");
    return false;
  }
}

template <class T>
struct Param {
  using Value = std::remove_cvref_t<T>;
  static constexpr bool optional = is_optional<Value>::value;
  using Inner = typename is_optional<Value>::type;
};

template <class T>
[[nodiscard]] T take(const BoundValue& value) {
  using P = Param<T>;
  if constexpr (P::optional) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<typename P::Inner>(value);
  } else {
    return std::get<typename P::Inner>(value);
  }
}

template <class T>
[[nodiscard]] CommandAnswer to_answer_of(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, CommandAnswer>) {
    return std::forward<T>(value);
  } else if constexpr (is_expected<V>::value) {
    if (!value) return CommandAnswer::error(std::forward<T>(value).error());
    if constexpr (std::is_void_v<typename is_expected<V>::value_type>) {
      return CommandAnswer::value(nullptr);
    } else {
      return to_answer_of(std::forward<T>(value).value());
    }
  } else if constexpr (is_optional<V>::value) {
    if (!value) return CommandAnswer::value(nullptr);
    return to_answer_of(*std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
    return CommandAnswer::ordered(value);
  } else if constexpr (std::is_same_v<V, RawBytes>) {
    return CommandAnswer::bytes(std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, nlohmann::json> || std::is_same_v<V, std::string> ||
                       std::is_same_v<V, std::nullptr_t> || std::is_arithmetic_v<V>) {
    return CommandAnswer::value(nlohmann::json(std::forward<T>(value)));
  } else {
    // Records, and lists and maps of them, through their one JSON mapping.
    return CommandAnswer::ordered(core::json_encode(value));
  }
}

template <class F>
struct BodyTraits;
template <class R, class D, class... Args>
struct BodyTraits<R (*)(const D&, const CommandInvocation&, Args...)> {
  using Result = R;
  using Deps = D;
  using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
  static constexpr std::size_t arity = sizeof...(Args);
};

// The keyed parameters of a signature, in binding order.
[[nodiscard]] std::vector<const ParamDecl*> keyed_params(const CommandSignature& signature);

// Checks one row against the declaration: keys in order, then each type.
template <class Arguments, std::size_t... I>
[[nodiscard]] core::Expected<void, std::string> check_types(std::string_view name,
                                                            const std::vector<const ParamDecl*>& params,
                                                            std::index_sequence<I...>) {
  std::string error;
  auto check_one = [&](std::size_t index, bool optional, bool accepted) {
    if (!error.empty()) return;
    const ParamDecl& param = *params[index];
    if (param.optional != optional || !accepted) {
      error = "the body of " + std::string(name) + " takes `" + param.key +
              "` as another type than its declaration";
    }
  };
  (check_one(I, Param<std::tuple_element_t<I, Arguments>>::optional,
             accepts<typename Param<std::tuple_element_t<I, Arguments>>::Inner>(params[I]->type.kind)),
   ...);
  if (!error.empty()) return core::unexpected(std::move(error));
  return {};
}

[[nodiscard]] core::Expected<void, std::string> check_keys(std::string_view name,
                                                           const std::vector<const ParamDecl*>& params,
                                                           std::initializer_list<std::string_view> keys);

} // namespace binder_detail

template <class Deps>
class CommandBinder {
 public:
  CommandBinder(CommandBodies& bodies, Deps deps)
      : bodies_(bodies), deps_(std::make_shared<const Deps>(std::move(deps))) {}

  // Registers `Body` for the command `name`, whose keyed arguments are `keys`
  // in declaration order. The first failing row is kept for result(); later
  // rows are still tried so that one run names every fault in the log.
  template <auto Body>
  CommandBinder& row(std::string_view name, std::initializer_list<std::string_view> keys = {}) {
    auto registered = bind<Body>(name, keys);
    if (!registered && first_error_.empty()) first_error_ = std::move(registered).error();
    return *this;
  }

  [[nodiscard]] core::Expected<void, std::string> result() const {
    if (!first_error_.empty()) return core::unexpected(first_error_);
    return {};
  }

 private:
  template <auto Body>
  core::Expected<void, std::string> bind(std::string_view name, std::initializer_list<std::string_view> keys) {
    using Traits = binder_detail::BodyTraits<decltype(Body)>;
    static_assert(std::is_same_v<typename Traits::Deps, Deps>, "a body takes its module's dependencies");
    const auto id = find_command(name);
    if (!id) return core::unexpected("no command is declared as " + std::string(name));
    const auto params = binder_detail::keyed_params(command_signature(*id));
    if (auto keyed = binder_detail::check_keys(name, params, keys); !keyed) return keyed;
    if (params.size() != Traits::arity) {
      return core::unexpected("the body of " + std::string(name) + " takes " + std::to_string(Traits::arity) +
                              " keyed arguments, its declaration has " + std::to_string(params.size()));
    }
    if (auto typed = binder_detail::check_types<typename Traits::Arguments>(
            name, params, std::make_index_sequence<Traits::arity>{});
        !typed) {
      return typed;
    }
    return bodies_.register_body(name, [deps = deps_](CommandInvocation& inv) {
      invoke<Body>(*deps, inv, std::make_index_sequence<Traits::arity>{});
    });
  }

  template <auto Body, std::size_t... I>
  static void invoke(const Deps& deps, CommandInvocation& inv, std::index_sequence<I...>) {
    using Traits = binder_detail::BodyTraits<decltype(Body)>;
    using Arguments = typename Traits::Arguments;
    const auto& all = inv.args.all();
    std::array<const BoundValue*, sizeof...(I) + 1> keyed{};
    std::size_t n = 0;
    for (const auto& arg : all) {
      if (arg.source == ParamSource::payload && n < sizeof...(I)) keyed[n++] = &arg.value;
    }
    if constexpr (std::is_void_v<typename Traits::Result>) {
      Body(deps, inv, binder_detail::take<std::tuple_element_t<I, Arguments>>(*keyed[I])...);
    } else {
      inv.reply.send(binder_detail::to_answer_of(
          Body(deps, inv, binder_detail::take<std::tuple_element_t<I, Arguments>>(*keyed[I])...)));
    }
  }

  CommandBodies& bodies_;
  std::shared_ptr<const Deps> deps_;
  std::string first_error_;
};

} // namespace vorn
