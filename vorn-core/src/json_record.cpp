#include "vorn/core/json_record.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>

namespace vorn::core {

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace json_detail {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string format_double(double value) {
  // The writer's own form: shortest round trip, "1.0" rather than "1".
  return nlohmann::json(value).dump();
}

std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

// Feeds one value's events to a stack of readers. Runs on the caller's thread.
class Driver {
 public:
  Driver(std::unique_ptr<ValueReader> root, std::size_t depth_limit) : depth_limit_(depth_limit) {
    stack_.push_back(std::move(root));
  }

  // False once the value has been refused; `error()` then says why.
  bool deliver(const Event& event) {
    if (failed_) return false;
    if (event.kind == EventKind::start_object || event.kind == EventKind::start_array) {
      if (++depth_ > depth_limit_) return fail("recursion limit exceeded");
    } else if (event.kind == EventKind::end_object || event.kind == EventKind::end_array) {
      --depth_;
    }
    if (skip_armed_) {
      skip(event);
      return true;
    }
    while (true) {
      if (stack_.empty()) return fail("trailing characters");
      Step step = stack_.back()->on_event(event);
      switch (step.kind) {
        case Step::Kind::more: return true;
        case Step::Kind::done: stack_.pop_back(); return true;
        case Step::Kind::fail: return fail(std::move(step.error));
        case Step::Kind::skip:
          skip_armed_ = true;
          skip_depth_ = 0;
          if (step.redeliver) skip(event);
          return true;
        case Step::Kind::push:
          stack_.push_back(std::move(step.child));
          if (!step.redeliver) return true;
          break;
        case Step::Kind::replace: stack_.back() = std::move(step.child); break;
      }
    }
  }

  [[nodiscard]] bool complete() const { return !failed_ && stack_.empty(); }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Consumes one whole value (and whatever it nests) without reading it.
  void skip(const Event& event) {
    if (event.kind == EventKind::key) return;
    if (event.kind == EventKind::start_object || event.kind == EventKind::start_array) {
      ++skip_depth_;
    } else if (event.kind == EventKind::end_object || event.kind == EventKind::end_array) {
      --skip_depth_;
    }
    if (skip_depth_ == 0) skip_armed_ = false;
  }

  bool fail(std::string error) {
    failed_ = true;
    error_ = std::move(error);
    return false;
  }

  std::vector<std::unique_ptr<ValueReader>> stack_;
  std::size_t depth_limit_;
  std::size_t depth_ = 0;
  bool skip_armed_ = false;
  std::size_t skip_depth_ = 0;
  bool failed_ = false;
  std::string error_;
};

// An input iterator over the text that records how far the parser has read,
// so that errors raised from SAX callbacks can name a line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** high_water) : at_(at), high_water_(high_water) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (high_water_ != nullptr) *high_water_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }
  friend bool operator!=(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ != b.at_;
  }

 private:
  const char* at_ = nullptr;
  const char** high_water_ = nullptr;
};

// Line (from 1) and column (bytes since the last line feed) after `consumed`
// bytes of `text`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  const std::string_view read = text.substr(0, consumed);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_feed = read.rfind('\n');
  const std::size_t column = last_feed == std::string_view::npos ? consumed : consumed - last_feed - 1;
  return {line, column};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Maps the parser's syntax errors onto the usual reader wording.
std::string syntax_error_text(std::string_view what, bool at_end) {
  if (contains(what, "; expected end of input")) return "trailing characters";
  if (at_end) {
    if (contains(what, "missing closing quote")) return "EOF while parsing a string";
    if (contains(what, "while parsing object")) return "EOF while parsing an object";
    if (contains(what, "while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  if (contains(what, "control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (contains(what, "surrogate") || contains(what, "UTF-8")) return "invalid unicode code point";
  if (contains(what, "invalid string")) return "invalid escape";
  if (contains(what, "number overflow")) return "number out of range";
  if (contains(what, "invalid number")) return "invalid number";
  if (contains(what, "invalid literal")) {
    // A misspelt true, false or null, or a byte that starts no value at all.
    const bool ident = contains(what, "last read: 't") || contains(what, "last read: 'f") ||
                       contains(what, "last read: 'n");
    return ident ? "expected ident" : "expected value";
  }
  if (contains(what, "while parsing object separator")) return "expected `:`";
  if (contains(what, "while parsing object key")) {
    return contains(what, "unexpected '}'") ? "trailing comma" : "key must be a string";
  }
  if (contains(what, "while parsing object")) return "expected `,` or `}`";
  if (contains(what, "while parsing array")) return "expected `,` or `]`";
  if (contains(what, "while parsing value") && contains(what, "unexpected ']'")) {
    return "trailing comma";
  }
  return "expected value";
}

// nlohmann SAX handler that forwards every event to the driver and keeps the
// position of the first failure.
class SaxAdapter {
 public:
  SaxAdapter(Driver& driver, std::string_view text, const char** high_water)
      : driver_(driver), text_(text), high_water_(high_water) {}

  bool null() { return deliver(Event{EventKind::null_value}, false); }
  bool boolean(bool value) {
    Event event{EventKind::boolean};
    event.boolean = value;
    return deliver(event, false);
  }
  bool number_integer(std::int64_t value) {
    Event event{EventKind::signed_integer};
    event.signed_integer = value;
    return deliver(event, true);
  }
  bool number_unsigned(std::uint64_t value) {
    Event event{EventKind::unsigned_integer};
    event.unsigned_integer = value;
    return deliver(event, true);
  }
  bool number_float(double value, const std::string& token) {
    Event event{EventKind::floating};
    event.floating = value;
    event.text = token;
    return deliver(event, true);
  }
  bool string(std::string& value) {
    Event event{EventKind::string};
    event.text = value;
    return deliver(event, false);
  }
  bool binary(nlohmann::json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*size*/) { return deliver(Event{EventKind::start_object}, false); }
  bool key(std::string& name) {
    Event event{EventKind::key};
    event.text = name;
    return deliver(event, false);
  }
  bool end_object() { return deliver(Event{EventKind::end_object}, false); }
  bool start_array(std::size_t /*size*/) { return deliver(Event{EventKind::start_array}, false); }
  bool end_array() { return deliver(Event{EventKind::end_array}, false); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& ex) {
    // At the end of the input the parser counts one byte past it.
    const std::size_t consumed = std::min(position, text_.size());
    syntax_error_ = syntax_error_text(ex.what(), position > text_.size());
    consumed_at_error_ = consumed;
    return false;
  }

  [[nodiscard]] JsonError error() const {
    JsonError error;
    error.message = syntax_error_.empty() ? driver_.error() : syntax_error_;
    std::tie(error.line, error.column) = line_column(text_, consumed_at_error_);
    return error;
  }

 private:
  bool deliver(const Event& event, bool number) {
    if (driver_.deliver(event)) return true;
    std::size_t consumed = static_cast<std::size_t>(*high_water_ - text_.data());
    // A number is only known to end once the byte after it has been read.
    if (number && consumed > 0 && consumed <= text_.size() &&
        std::string_view("0123456789+-.eE").find(text_[consumed - 1]) == std::string_view::npos) {
      --consumed;
    }
    consumed_at_error_ = consumed;
    return false;
  }

  Driver& driver_;
  std::string_view text_;
  const char** high_water_;
  std::string syntax_error_;
  std::size_t consumed_at_error_ = 0;
};

template <typename J>
bool walk(const J& value, Driver& driver) {
  Event event;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return driver.deliver(Event{EventKind::null_value});
    case nlohmann::json::value_t::boolean:
      event.kind = EventKind::boolean;
      event.boolean = value.template get<bool>();
      return driver.deliver(event);
    case nlohmann::json::value_t::number_integer:
      event.kind = EventKind::signed_integer;
      event.signed_integer = value.template get<std::int64_t>();
      return driver.deliver(event);
    case nlohmann::json::value_t::number_unsigned:
      event.kind = EventKind::unsigned_integer;
      event.unsigned_integer = value.template get<std::uint64_t>();
      return driver.deliver(event);
    case nlohmann::json::value_t::number_float:
      event.kind = EventKind::floating;
      event.floating = value.template get<double>();
      return driver.deliver(event);
    case nlohmann::json::value_t::string:
      event.kind = EventKind::string;
      event.text = value.template get_ref<const std::string&>();
      return driver.deliver(event);
    case nlohmann::json::value_t::binary:
      // Not produced by the JSON text reader; read as the sequence of its bytes.
      if (!driver.deliver(Event{EventKind::start_array})) return false;
      for (const std::uint8_t byte : value.get_binary()) {
        event.kind = EventKind::unsigned_integer;
        event.unsigned_integer = byte;
        if (!driver.deliver(event)) return false;
      }
      return driver.deliver(Event{EventKind::end_array});
    case nlohmann::json::value_t::array:
      if (!driver.deliver(Event{EventKind::start_array})) return false;
      for (const auto& element : value) {
        if (!walk(element, driver)) return false;
      }
      return driver.deliver(Event{EventKind::end_array});
    case nlohmann::json::value_t::object:
      if (!driver.deliver(Event{EventKind::start_object})) return false;
      for (const auto& [name, member] : value.items()) {
        Event key{EventKind::key};
        key.text = name;
        if (!driver.deliver(key) || !walk(member, driver)) return false;
      }
      return driver.deliver(Event{EventKind::end_object});
  }
  return false;
}

template <typename J>
Expected<void, JsonError> read_any_value(const J& value, std::unique_ptr<ValueReader> root) {
  Driver driver(std::move(root), kJsonDepthLimit);
  if (!walk(value, driver) || !driver.complete()) {
    return unexpected(JsonError{driver.failed() ? driver.error() : "invalid value"});
  }
  return {};
}

} // namespace

std::string describe_found(const Event& event) {
  switch (event.kind) {
    case EventKind::null_value: return "null";
    case EventKind::boolean: return event.boolean ? "boolean `true`" : "boolean `false`";
    case EventKind::signed_integer: return "integer `" + std::to_string(event.signed_integer) + "`";
    case EventKind::unsigned_integer:
      return "integer `" + std::to_string(event.unsigned_integer) + "`";
    case EventKind::floating: return "floating point `" + format_double(event.floating) + "`";
    case EventKind::string: return "string " + quoted(event.text);
    case EventKind::start_array: return "a sequence";
    case EventKind::start_object: return "a map";
    case EventKind::key: return "map key " + quoted(event.text);
    case EventKind::end_object:
    case EventKind::end_array: return "end of container";
  }
  return "a value";
}

Step invalid_type(const Event& event, std::string_view expected) {
  return Step::fail("invalid type: " + describe_found(event) + ", expected " + std::string(expected));
}

std::string invalid_value_integer(std::string_view found, std::string_view expected) {
  return "invalid value: integer `" + std::string(found) + "`, expected " + std::string(expected);
}

std::string one_of(const std::vector<std::string_view>& names, std::string_view none_text) {
  if (names.empty()) return std::string(none_text);
  auto tick = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return "expected " + tick(names[0]);
  if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += tick(names[i]);
  }
  return text;
}

std::string unknown_field(std::string_view field, const std::vector<std::string_view>& fields) {
  return "unknown field `" + std::string(field) + "`, " + one_of(fields, "there are no fields");
}

std::string unknown_variant(std::string_view variant,
                            const std::vector<std::string_view>& variants) {
  return "unknown variant `" + std::string(variant) + "`, " +
         one_of(variants, "there are no variants");
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

bool is_integer_token(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double shortest_double(float value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc()) return static_cast<double>(value);
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

Expected<void, JsonError> read_text(std::string_view text, std::unique_ptr<ValueReader> root,
                                    const JsonReadOptions& options) {
  // The parser would skip a byte order mark; JSON texts we read never carry one.
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    return unexpected(JsonError{"expected value", 1, 1});
  }
  Driver driver(std::move(root), options.depth_limit);
  const char* high_water = text.data();
  SaxAdapter sax(driver, text, &high_water);
  const TrackingIterator first(text.data(), &high_water);
  const TrackingIterator last(text.data() + text.size(), nullptr);
  const bool parsed = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || !driver.complete()) return unexpected(sax.error());
  // The parser takes a NUL byte for the end of its input. A NUL can never be
  // part of a value (inside a string it is a control character), so one in a
  // text read whole comes after the value, where only whitespace may.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const auto [line, column] = line_column(text, nul + 1);
    return unexpected(JsonError{"trailing characters", line, column});
  }
  return {};
}

Expected<void, JsonError> read_value(const nlohmann::json& value, std::unique_ptr<ValueReader> root) {
  return read_any_value(value, std::move(root));
}

Expected<void, JsonError> read_value(const nlohmann::ordered_json& value,
                                     std::unique_ptr<ValueReader> root) {
  return read_any_value(value, std::move(root));
}

Expected<std::string, std::string> dump_compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& ex) {
    return unexpected(std::string(ex.what()));
  }
}

} // namespace json_detail

} // namespace vorn::core
