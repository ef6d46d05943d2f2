#pragma once

// Strict JSON records: one declaration gives a reader and a writer.
//
// A record is a plain struct plus one `json_describe` function found by
// argument-dependent lookup in the struct's namespace:
//
//   struct JournalEntry { std::string app; float original = 0; std::uint64_t at = 0; };
//   constexpr auto json_describe(const JournalEntry*) {
//     using vorn::core::json_field;
//     return vorn::core::json_record<JournalEntry>(
//         "JournalEntry", vorn::core::UnknownFields::skip,
//         json_field("app", &JournalEntry::app),
//         json_field("original", &JournalEntry::original),
//         json_field("at", &JournalEntry::at, vorn::core::Presence::defaulted));
//   }
//
// Enumerations read and written as strings are declared the same way with
// `json_enum` and `json_variant`.
//
// Reading (`json_read`) is strict: keys are compared byte for byte, a key given
// twice is refused, undeclared keys are skipped whole or refused (per record),
// a record may also be given as an array of its field values in declaration
// order, integers refuse fractions, negatives (unsigned) and out-of-range
// values, and nothing but whitespace may follow the value. Errors are values
// whose texts follow the usual JSON reader wording ("duplicate field `k`",
// "invalid type: string \"x\", expected u8", ...) followed by
// " at line L column C".
//
// `json_bind` binds an already parsed nlohmann value to a type with the same
// rules and texts, without a position. `json_encode` / `json_dump` write the
// value back: records as objects with their fields in declaration order, an
// empty optional as null, a non-finite float as null.
//
// Supported member types: bool, integers of 8 to 64 bits, float, double,
// std::string, std::optional<T>, std::vector<T>, std::map<std::string, T>
// (a repeated key keeps the later value), nlohmann::json (any value; a key
// repeated in one of its objects is refused), nested records and described
// enumerations.
//
// Thread-safety: everything here is a pure function of its arguments and may be
// called from any thread.

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/core/expected.h"

namespace vorn::core {

// Nesting deeper than this is refused ("recursion limit exceeded"); it keeps a
// hostile document from costing unbounded memory in the reader's stack.
inline constexpr std::size_t kJsonDepthLimit = 128;

// A reading or binding failure. `line` is 0 when no position is known (values
// bound from an already parsed document).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when a position is known.
  [[nodiscard]] std::string text() const;
};

struct JsonReadOptions {
  std::size_t depth_limit = kJsonDepthLimit;
};

// Whether a record refuses keys it does not declare.
enum class UnknownFields { skip, deny };

// What happens when a field is absent (from an object, or at the end of the
// array form): `required` fails with "missing field" / "invalid length",
// `defaulted` keeps the member's initial value (none for an optional member).
enum class Presence { required, defaulted };

template <typename T, typename M>
struct JsonField {
  std::string_view name;
  M T::*member;
  Presence presence;
};

template <typename T, typename... Fields>
struct JsonRecordSpec {
  std::string_view name;
  UnknownFields unknown;
  std::tuple<Fields...> fields;
};

template <typename E>
struct JsonVariant {
  std::string_view name;
  E value;
};

template <typename E, std::size_t N>
struct JsonEnumSpec {
  std::string_view name;
  std::array<JsonVariant<E>, N> variants;
};

namespace json_detail {
template <typename M>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
} // namespace json_detail

// A field; absent optional members read as none, every other member is required.
template <typename T, typename M>
[[nodiscard]] constexpr JsonField<T, M> json_field(std::string_view name, M T::*member) {
  return {name, member,
          json_detail::IsOptional<M>::value ? Presence::defaulted : Presence::required};
}

template <typename T, typename M>
[[nodiscard]] constexpr JsonField<T, M> json_field(std::string_view name, M T::*member,
                                                   Presence presence) {
  return {name, member, presence};
}

template <typename T, typename... Fields>
[[nodiscard]] constexpr JsonRecordSpec<T, Fields...> json_record(std::string_view name,
                                                                 UnknownFields unknown,
                                                                 Fields... fields) {
  static_assert(sizeof...(Fields) <= 64, "records are limited to 64 fields");
  return {name, unknown, std::tuple<Fields...>{fields...}};
}

template <typename E>
[[nodiscard]] constexpr JsonVariant<E> json_variant(std::string_view name, E value) {
  return {name, value};
}

template <typename E, typename... V>
[[nodiscard]] constexpr JsonEnumSpec<E, sizeof...(V)> json_enum(std::string_view name,
                                                                V... variants) {
  return {name, {variants...}};
}

namespace json_detail {

// ---- events shared by the text parser and the value walker ----

enum class EventKind {
  null_value,
  boolean,
  signed_integer,
  unsigned_integer,
  floating,
  string,
  key,
  start_object,
  end_object,
  start_array,
  end_array,
};

struct Event {
  EventKind kind = EventKind::null_value;
  bool boolean = false;
  std::int64_t signed_integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  // String or key text; for a float, the token as written when known.
  std::string_view text;
};

class ValueReader;

// What a reader wants after an event.
struct Step {
  enum class Kind { more, done, push, replace, skip, fail };
  Kind kind = Kind::more;
  // push/skip: hand the current event to the child (or skipper) as well.
  bool redeliver = false;
  std::unique_ptr<ValueReader> child;
  std::string error;

  static Step more() { return {}; }
  static Step done() { return {Kind::done}; }
  static Step push(std::unique_ptr<ValueReader> child, bool redeliver) {
    return {Kind::push, redeliver, std::move(child)};
  }
  static Step replace(std::unique_ptr<ValueReader> child) {
    return {Kind::replace, true, std::move(child)};
  }
  static Step skip(bool redeliver) { return {Kind::skip, redeliver}; }
  static Step fail(std::string error) { return {Kind::fail, false, nullptr, std::move(error)}; }
};

// Consumes the events of one JSON value into its destination.
class ValueReader {
 public:
  virtual ~ValueReader() = default;
  virtual Step on_event(const Event& event) = 0;
};

// Error texts.
[[nodiscard]] std::string describe_found(const Event& event);
[[nodiscard]] Step invalid_type(const Event& event, std::string_view expected);
[[nodiscard]] std::string invalid_value_integer(std::string_view found, std::string_view expected);
[[nodiscard]] std::string one_of(const std::vector<std::string_view>& names,
                                 std::string_view none_text);
[[nodiscard]] std::string unknown_field(std::string_view field,
                                        const std::vector<std::string_view>& fields);
[[nodiscard]] std::string unknown_variant(std::string_view variant,
                                          const std::vector<std::string_view>& variants);
[[nodiscard]] std::string invalid_length(std::size_t found, std::string_view expected);
// True when a float token is written as a plain integer (it overflowed 64 bits).
[[nodiscard]] bool is_integer_token(std::string_view token);
[[nodiscard]] double shortest_double(float value);

// Drivers: feed one value's events to `root`.
[[nodiscard]] Expected<void, JsonError> read_text(std::string_view text,
                                                  std::unique_ptr<ValueReader> root,
                                                  const JsonReadOptions& options);
[[nodiscard]] Expected<void, JsonError> read_value(const nlohmann::json& value,
                                                   std::unique_ptr<ValueReader> root);
[[nodiscard]] Expected<void, JsonError> read_value(const nlohmann::ordered_json& value,
                                                   std::unique_ptr<ValueReader> root);

// ---- kinds ----

template <typename T>
concept Described = requires(const T* p) { json_describe(p); };

template <typename S>
struct IsRecordSpec : std::false_type {};
template <typename T, typename... F>
struct IsRecordSpec<JsonRecordSpec<T, F...>> : std::true_type {};

template <typename T>
concept Record = Described<T> && std::is_class_v<T> &&
                 IsRecordSpec<decltype(json_describe(static_cast<const T*>(nullptr)))>::value;

template <typename T>
concept Enum = Described<T> && std::is_enum_v<T>;

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8;

template <typename T>
struct IsVector : std::false_type {};
template <typename U>
struct IsVector<std::vector<U>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {};

template <typename T>
concept JsonValue = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <typename T>
constexpr auto spec_of() {
  return json_describe(static_cast<const T*>(nullptr));
}

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <typename T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (Integer<T>) {
    return std::string(integer_name<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (IsOptional<T>::value) {
    return expected_name<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (IsStringMap<T>::value) {
    return "a map";
  } else if constexpr (Record<T>) {
    return "struct " + std::string(spec_of<T>().name);
  } else if constexpr (Enum<T>) {
    return "enum " + std::string(spec_of<T>().name);
  } else {
    return "any value";
  }
}

template <typename T>
std::unique_ptr<ValueReader> make_reader(T& out);

class BoolReader final : public ValueReader {
 public:
  explicit BoolReader(bool& out) : out_(out) {}
  Step on_event(const Event& event) override {
    if (event.kind != EventKind::boolean) return invalid_type(event, "a boolean");
    out_ = event.boolean;
    return Step::done();
  }

 private:
  bool& out_;
};

template <Integer T>
class IntegerReader final : public ValueReader {
 public:
  explicit IntegerReader(T& out) : out_(out) {}
  Step on_event(const Event& event) override {
    constexpr std::string_view name = integer_name<T>();
    switch (event.kind) {
      case EventKind::unsigned_integer:
        if (event.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return Step::fail(
              invalid_value_integer(std::to_string(event.unsigned_integer), name));
        }
        out_ = static_cast<T>(event.unsigned_integer);
        return Step::done();
      case EventKind::signed_integer:
        if (event.signed_integer >= 0) {
          Event as_unsigned = event;
          as_unsigned.kind = EventKind::unsigned_integer;
          as_unsigned.unsigned_integer = static_cast<std::uint64_t>(event.signed_integer);
          return on_event(as_unsigned);
        }
        if constexpr (std::is_unsigned_v<T>) {
          return Step::fail(invalid_value_integer(std::to_string(event.signed_integer), name));
        } else {
          if (event.signed_integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
            return Step::fail(
                invalid_value_integer(std::to_string(event.signed_integer), name));
          }
          out_ = static_cast<T>(event.signed_integer);
          return Step::done();
        }
      case EventKind::floating:
        if (is_integer_token(event.text)) {
          return Step::fail(invalid_value_integer(event.text, name));
        }
        return invalid_type(event, name);
      default:
        return invalid_type(event, name);
    }
  }

 private:
  T& out_;
};

template <typename T>
class FloatReader final : public ValueReader {
 public:
  explicit FloatReader(T& out) : out_(out) {}
  Step on_event(const Event& event) override {
    switch (event.kind) {
      case EventKind::unsigned_integer: out_ = static_cast<T>(event.unsigned_integer); break;
      case EventKind::signed_integer: out_ = static_cast<T>(event.signed_integer); break;
      case EventKind::floating: out_ = static_cast<T>(event.floating); break;
      default: return invalid_type(event, expected_name<T>());
    }
    return Step::done();
  }

 private:
  T& out_;
};

class StringReader final : public ValueReader {
 public:
  explicit StringReader(std::string& out) : out_(out) {}
  Step on_event(const Event& event) override {
    if (event.kind != EventKind::string) return invalid_type(event, "a string");
    out_.assign(event.text);
    return Step::done();
  }

 private:
  std::string& out_;
};

// Builds any JSON value from the events.
template <JsonValue J>
class JsonValueReader final : public ValueReader {
 public:
  explicit JsonValueReader(J& out) : out_(out) {}
  Step on_event(const Event& event) override {
    switch (event.kind) {
      case EventKind::null_value: return put(J(nullptr));
      case EventKind::boolean: return put(J(event.boolean));
      case EventKind::signed_integer: return put(J(event.signed_integer));
      case EventKind::unsigned_integer: return put(J(event.unsigned_integer));
      case EventKind::floating: return put(J(event.floating));
      case EventKind::string: return put(J(std::string(event.text)));
      case EventKind::key:
        pending_key_.assign(event.text);
        return Step::more();
      case EventKind::start_object: return open(J::object());
      case EventKind::start_array: return open(J::array());
      case EventKind::end_object:
      case EventKind::end_array:
        open_.pop_back();
        return open_.empty() ? Step::done() : Step::more();
    }
    return Step::more();
  }

 private:
  // Where the value goes; none when its key was already given in this object.
  J* place(J value) {
    if (open_.empty()) {
      out_ = std::move(value);
      return &out_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (parent.contains(pending_key_)) return nullptr;
    J& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  Step duplicate() const { return Step::fail("duplicate field `" + pending_key_ + "`"); }
  Step put(J value) {
    if (place(std::move(value)) == nullptr) return duplicate();
    return open_.empty() ? Step::done() : Step::more();
  }
  Step open(J value) {
    J* placed = place(std::move(value));
    if (placed == nullptr) return duplicate();
    open_.push_back(placed);
    return Step::more();
  }

  J& out_;
  std::vector<J*> open_;
  std::string pending_key_;
};

template <typename U>
class OptionalReader final : public ValueReader {
 public:
  explicit OptionalReader(std::optional<U>& out) : out_(out) {}
  Step on_event(const Event& event) override {
    if (event.kind == EventKind::null_value) {
      out_.reset();
      return Step::done();
    }
    return Step::replace(make_reader(out_.emplace()));
  }

 private:
  std::optional<U>& out_;
};

template <typename U>
class VectorReader final : public ValueReader {
 public:
  explicit VectorReader(std::vector<U>& out) : out_(out) {}
  Step on_event(const Event& event) override {
    if (!open_) {
      if (event.kind != EventKind::start_array) return invalid_type(event, "a sequence");
      out_.clear();
      open_ = true;
      return Step::more();
    }
    if (event.kind == EventKind::end_array) return Step::done();
    return Step::push(make_reader(out_.emplace_back()), true);
  }

 private:
  std::vector<U>& out_;
  bool open_ = false;
};

template <typename U>
class MapReader final : public ValueReader {
 public:
  explicit MapReader(std::map<std::string, U>& out) : out_(out) {}
  Step on_event(const Event& event) override {
    if (!open_) {
      if (event.kind != EventKind::start_object) return invalid_type(event, "a map");
      out_.clear();
      open_ = true;
      return Step::more();
    }
    if (event.kind == EventKind::end_object) return Step::done();
    // A repeated key keeps the later value.
    U& slot = out_[std::string(event.text)];
    slot = U{};
    return Step::push(make_reader(slot), false);
  }

 private:
  std::map<std::string, U>& out_;
  bool open_ = false;
};

template <typename Tuple, typename F>
void visit_field(const Tuple& fields, std::size_t index, F&& f) {
  std::apply(
      [&](const auto&... field) {
        std::size_t i = 0;
        ((i++ == index ? f(field) : void()), ...);
      },
      fields);
}

template <typename Tuple>
std::vector<std::string_view> field_names(const Tuple& fields) {
  return std::apply([](const auto&... field) { return std::vector<std::string_view>{field.name...}; },
                    fields);
}

template <Record T>
class RecordReader final : public ValueReader {
  static constexpr auto spec = spec_of<T>();
  static constexpr std::size_t kFields = std::tuple_size_v<decltype(spec.fields)>;

 public:
  explicit RecordReader(T& out) : out_(out) {}

  Step on_event(const Event& event) override {
    switch (mode_) {
      case Mode::start:
        if (event.kind == EventKind::start_object) {
          mode_ = Mode::object;
          return Step::more();
        }
        if (event.kind == EventKind::start_array) {
          mode_ = Mode::array;
          return Step::more();
        }
        return invalid_type(event, expected_name<T>());
      case Mode::object: return on_object_event(event);
      case Mode::array: return on_array_event(event);
    }
    return Step::more();
  }

 private:
  enum class Mode { start, object, array };

  Step on_object_event(const Event& event) {
    if (event.kind == EventKind::end_object) {
      for (std::size_t i = 0; i < kFields; ++i) {
        if (!seen_[i] && presence(i) == Presence::required) {
          return Step::fail("missing field `" + std::string(name(i)) + "`");
        }
      }
      return Step::done();
    }
    const std::size_t index = find(event.text);
    if (index == kFields) {
      if (spec.unknown == UnknownFields::skip) return Step::skip(false);
      return Step::fail(unknown_field(event.text, field_names(spec.fields)));
    }
    if (seen_[index]) return Step::fail("duplicate field `" + std::string(event.text) + "`");
    seen_.set(index);
    return Step::push(reader(index), false);
  }

  Step on_array_event(const Event& event) {
    if (event.kind == EventKind::end_array) {
      const std::string expected =
          expected_name<T>() + " with " + std::to_string(kFields) + " elements";
      if (count_ > kFields) return Step::fail(invalid_length(count_, expected));
      for (std::size_t i = count_; i < kFields; ++i) {
        if (presence(i) == Presence::required) return Step::fail(invalid_length(count_, expected));
      }
      return Step::done();
    }
    const std::size_t index = count_++;
    // Surplus elements are skipped only to count them for the error text.
    if (index >= kFields) return Step::skip(true);
    return Step::push(reader(index), true);
  }

  static std::size_t find(std::string_view key) {
    std::size_t found = kFields;
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((field.name == key ? (void)(found = i) : void(), ++i), ...); },
               spec.fields);
    return found;
  }
  static std::string_view name(std::size_t index) {
    std::string_view result;
    visit_field(spec.fields, index, [&](const auto& field) { result = field.name; });
    return result;
  }
  static Presence presence(std::size_t index) {
    Presence result = Presence::required;
    visit_field(spec.fields, index, [&](const auto& field) { result = field.presence; });
    return result;
  }
  std::unique_ptr<ValueReader> reader(std::size_t index) {
    std::unique_ptr<ValueReader> result;
    visit_field(spec.fields, index,
                [&](const auto& field) { result = make_reader(out_.*(field.member)); });
    return result;
  }

  T& out_;
  Mode mode_ = Mode::start;
  std::bitset<64> seen_;
  std::size_t count_ = 0;
};

template <Enum E>
class EnumReader final : public ValueReader {
  static constexpr auto spec = spec_of<E>();

 public:
  explicit EnumReader(E& out) : out_(out) {}

  // A variant is a string, or a map with one key naming it and a null value.
  Step on_event(const Event& event) override {
    switch (state_) {
      case State::start:
        if (event.kind == EventKind::string) {
          if (!set(event.text)) return Step::fail(unknown(event.text));
          return Step::done();
        }
        if (event.kind == EventKind::start_object) {
          state_ = State::key;
          return Step::more();
        }
        return invalid_type(event, expected_name<E>());
      case State::key:
        if (event.kind != EventKind::key) return Step::fail(kSingleKey);
        if (!set(event.text)) return Step::fail(unknown(event.text));
        state_ = State::content;
        return Step::more();
      case State::content:
        if (event.kind != EventKind::null_value) return invalid_type(event, "unit variant");
        state_ = State::end;
        return Step::more();
      case State::end:
        if (event.kind != EventKind::end_object) return Step::fail(kSingleKey);
        return Step::done();
    }
    return Step::more();
  }

 private:
  enum class State { start, key, content, end };
  static constexpr const char* kSingleKey = "invalid value: a map, expected map with a single key";

  bool set(std::string_view text) {
    for (const auto& variant : spec.variants) {
      if (variant.name == text) {
        out_ = variant.value;
        return true;
      }
    }
    return false;
  }
  static std::string unknown(std::string_view text) {
    std::vector<std::string_view> names;
    for (const auto& variant : spec.variants) names.push_back(variant.name);
    return unknown_variant(text, names);
  }

  E& out_;
  State state_ = State::start;
};

template <typename T>
std::unique_ptr<ValueReader> make_reader(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<BoolReader>(out);
  } else if constexpr (Integer<T>) {
    return std::make_unique<IntegerReader<T>>(out);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return std::make_unique<FloatReader<T>>(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<StringReader>(out);
  } else if constexpr (JsonValue<T>) {
    return std::make_unique<JsonValueReader<T>>(out);
  } else if constexpr (IsOptional<T>::value) {
    return std::make_unique<OptionalReader<typename T::value_type>>(out);
  } else if constexpr (IsVector<T>::value) {
    return std::make_unique<VectorReader<typename T::value_type>>(out);
  } else if constexpr (IsStringMap<T>::value) {
    return std::make_unique<MapReader<typename T::mapped_type>>(out);
  } else if constexpr (Record<T>) {
    return std::make_unique<RecordReader<T>>(out);
  } else if constexpr (Enum<T>) {
    return std::make_unique<EnumReader<T>>(out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping: declare json_describe for it");
  }
}

template <typename T>
nlohmann::ordered_json encode(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return nlohmann::ordered_json(shortest_double(value));
  } else if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_same_v<T, double> ||
                       std::is_same_v<T, std::string>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (JsonValue<T>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? encode(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(encode(element));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, element] : value) out[key] = encode(element);
    return out;
  } else if constexpr (Record<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::apply([&](const auto&... field) { ((out[std::string(field.name)] = encode(value.*(field.member))), ...); },
               spec_of<T>().fields);
    return out;
  } else if constexpr (Enum<T>) {
    for (const auto& variant : spec_of<T>().variants) {
      if (variant.value == value) return nlohmann::ordered_json(std::string(variant.name));
    }
    // A value outside the declared variants cannot be written faithfully.
    return nlohmann::ordered_json(nullptr);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping: declare json_describe for it");
  }
}

[[nodiscard]] Expected<std::string, std::string> dump_compact(const nlohmann::ordered_json& value);

} // namespace json_detail

// Reads one JSON text strictly into a T.
template <typename T>
[[nodiscard]] Expected<T, JsonError> json_read(std::string_view text,
                                               const JsonReadOptions& options = {}) {
  T out{};
  auto read = json_detail::read_text(text, json_detail::make_reader(out), options);
  if (!read) return unexpected(std::move(read).error());
  return out;
}

// Binds an already parsed value to a T with the reader's rules and texts.
template <typename T, typename J>
  requires json_detail::JsonValue<J>
[[nodiscard]] Expected<T, JsonError> json_bind(const J& value) {
  T out{};
  auto read = json_detail::read_value(value, json_detail::make_reader(out));
  if (!read) return unexpected(std::move(read).error());
  return out;
}

// The JSON value of a T; records keep their declaration order.
template <typename T>
[[nodiscard]] nlohmann::ordered_json json_encode(const T& value) {
  return json_detail::encode(value);
}

// Compact JSON text of a T (no whitespace). Fails with the writer's text, e.g.
// for a string that is not valid UTF-8.
template <typename T>
[[nodiscard]] Expected<std::string, std::string> json_dump(const T& value) {
  return json_detail::dump_compact(json_detail::encode(value));
}

} // namespace vorn::core
