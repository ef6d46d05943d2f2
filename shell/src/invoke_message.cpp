// The message a page's bridge posts for an invoke, read with a bound on how
// deep its payload nests.

#include "invoke_message.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <vorn/core/base64.h>
#include <vorn/core/text.h>

#include "vorn/shell/page_api.h"

namespace vorn::shell::detail {

namespace {

// How deep an invoke's payload may nest (the payload itself is level one): far
// beyond any command's arguments. Deeper input is refused while it is read, so
// it never becomes a value that a recursive copy or walk could overflow the
// main thread's stack with.
constexpr std::size_t kPayloadDepthLimit = 128;
// The message object wraps the payload.
constexpr std::size_t kMessageDepthLimit = kPayloadDepthLimit + 1;

constexpr std::string_view kCommandMember = "cmd";
constexpr std::string_view kPayloadMember = "payload";

// Builds the message value from the parser's events and stops at the first
// container past the depth limit, remembering which command and argument it
// was reading so the refusal can say so.
class BoundedMessageBuilder {
 public:
  explicit BoundedMessageBuilder(nlohmann::json& out) : dom_(out, /*allow_exceptions=*/false) {}
  // Reads the payload alone, as the member `payload` of the message of `command`.
  BoundedMessageBuilder(nlohmann::json& out, std::string command)
      : dom_(out, /*allow_exceptions=*/false), depth_(1), top_key_(kPayloadMember), command_(std::move(command)) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(std::int64_t value) { return dom_.number_integer(value); }
  bool number_unsigned(std::uint64_t value) { return dom_.number_unsigned(value); }
  bool number_float(double value, const std::string& token) { return dom_.number_float(value, token); }
  bool string(std::string& value) {
    if (depth_ == 1 && top_key_ == kCommandMember) command_ = value;
    return dom_.string(value);
  }
  bool binary(nlohmann::json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) {
    if (!enter()) return false;
    if (depth_ >= kArgumentValueDepth) {
      if (member_names_.size() <= depth_) member_names_.resize(depth_ + 1);
      member_names_[depth_].clear();
    }
    return dom_.start_object(size);
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      top_key_ = name;
      argument_key_.reset();
    } else if (depth_ == 2 && top_key_ == kPayloadMember) {
      argument_key_ = name;
    } else if (depth_ >= kArgumentValueDepth && top_key_ == kPayloadMember && argument_key_ &&
               !member_names_[depth_].insert(name).second) {
      repeated_members_.emplace(*argument_key_, name);
    }
    return dom_.key(name);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& error) {
    syntax_error_ = error.what();
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] std::map<std::string, std::string> take_repeated_members() { return std::move(repeated_members_); }
  [[nodiscard]] const std::optional<std::string>& syntax_error() const { return syntax_error_; }

  // The refusal of a message past the limit, worded as the argument binder words its own.
  [[nodiscard]] std::string too_deep_text() const {
    const std::string reason = "recursion limit exceeded";
    if (!command_) return "Invoke payload is nested too deeply: " + reason;
    if (!argument_key_) return "invalid args for command `" + *command_ + "`: " + reason;
    return "invalid args `" + *argument_key_ + "` for command `" + *command_ + "`: " + reason;
  }

 private:
  bool enter() {
    if (++depth_ <= kMessageDepthLimit) return true;
    too_deep_ = true;
    return false;
  }

  // Objects inside an argument's value: the message is depth 1, the payload 2.
  static constexpr std::size_t kArgumentValueDepth = 3;

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  // The member names seen so far in each open object inside an argument, by depth.
  std::vector<std::set<std::string>> member_names_;
  std::map<std::string, std::string> repeated_members_;
  std::size_t depth_ = 0;
  std::string top_key_;
  std::optional<std::string> command_;
  std::optional<std::string> argument_key_;
  bool too_deep_ = false;
  std::optional<std::string> syntax_error_;
};

// Reads the payloads the page API sends most: objects, arrays, integers, plain
// strings and literals, straight into the value the JSON library's reader
// would build, without its per-read set-up. Anything else (a fraction or
// exponent, a \u escape, a byte outside printable ASCII, an integer beyond 64
// bits, a payload past the depth limit) ends the read with nothing, and the
// library then reads the payload and decides. Numbers take the library's
// types: unsigned without a sign, signed with one.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

class QuickPayloadReader {
 public:
  explicit QuickPayloadReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // The whole text as one value, or nothing.
  [[nodiscard]] std::optional<nlohmann::json> read() {
    nlohmann::json value;
    if (!value_into(value, 1)) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value_into(nlohmann::json& out, std::size_t depth) {
    skip_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object_into(out, depth);
      case '[': return array_into(out, depth);
      case '"': {
        std::string text;
        if (!string_into(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number_into(out);
    }
  }

  bool object_into(nlohmann::json& out, std::size_t depth) {
    if (depth > kPayloadDepthLimit) return false;
    ++at_;
    out = nlohmann::json::object();
    skip_space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skip_space();
      if (at_ == end_ || *at_ != '"') return false;
      std::string key;
      if (!string_into(key)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      // A repeated name is left to the library's reader, which notes it.
      if (out.contains(key)) return false;
      if (!value_into(out[std::move(key)], depth + 1)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  bool array_into(nlohmann::json& out, std::size_t depth) {
    if (depth > kPayloadDepthLimit) return false;
    ++at_;
    out = nlohmann::json::array();
    skip_space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    while (true) {
      out.push_back(nullptr);
      if (!value_into(out.back(), depth + 1)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  bool string_into(std::string& out) {
    ++at_;
    const char* run = at_;
    while (at_ != end_) {
      const char c = *at_;
      if (c == '"') {
        out.append(run, at_);
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7e) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      out.append(run, at_);
      if (++at_ == end_) return false;
      switch (*at_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
      run = ++at_;
    }
    return false;
  }

  bool number_into(nlohmann::json& out) {
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const std::size_t count = static_cast<std::size_t>(at_ - digits);
    // No digits, a leading zero before more digits, or more than 19 digits (the
    // most that cannot overflow 64 bits below).
    if (count == 0 || count > 19 || (count > 1 && *digits == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    std::uint64_t magnitude = 0;
    for (const char* d = digits; d != at_; ++d) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
    if (!negative) {
      out = magnitude;
      return true;
    }
    constexpr auto kMostNegative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kMostNegative) return false;
    out = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    return true;
  }

  const char* at_;
  const char* end_;
};

} // namespace

// The message as the page API writes it for a call with a JSON payload and no
// headers, {"cmd":"<name>","payload":<value>}, with a plain ASCII name: the
// payload read on its own, which gives what reading the whole message gives.
// Nothing for any other text, or a payload that does not read cleanly: the
// whole message is read then, and its refusal worded as always.
std::optional<ParsedMessage> parse_plain_message(std::string_view text) {
  constexpr std::string_view head = "{\"cmd\":\"";
  constexpr std::string_view between = "\",\"payload\":";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  const std::size_t name_end = text.find('"', head.size());
  if (name_end == std::string_view::npos || name_end == head.size()) return std::nullopt;
  const std::string_view name = text.substr(head.size(), name_end - head.size());
  for (const char c : name) {
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
  }
  if (text.substr(name_end).substr(0, between.size()) != between) return std::nullopt;
  const std::size_t payload_start = name_end + between.size();
  if (payload_start >= text.size() - 1) return std::nullopt;
  const std::string_view payload = text.substr(payload_start, text.size() - 1 - payload_start);
  // The JSON reader takes a NUL byte for the end of its input: read alone, a
  // payload cut short by one would pass where the whole message is refused.
  if (payload.find('\0') != std::string_view::npos) return std::nullopt;
  // It also skips a byte order mark at the start of its input, which in the
  // middle of the whole message is no JSON.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ParsedMessage parsed;
  parsed.command = std::string(name);
  if (auto quick = QuickPayloadReader(payload).read()) {
    parsed.payload = std::move(*quick);
    return parsed;
  }
  nlohmann::json value;
  BoundedMessageBuilder builder(value, parsed.command);
  if (!nlohmann::json::sax_parse(payload, &builder) || builder.too_deep()) return std::nullopt;
  parsed.payload = std::move(value);
  parsed.repeated_members = builder.take_repeated_members();
  return parsed;
}

bool same_payload(const InvokeBody& a, const InvokeBody& b) {
  const auto* ja = std::get_if<nlohmann::json>(&a);
  const auto* jb = std::get_if<nlohmann::json>(&b);
  if (ja == nullptr || jb == nullptr) return a == b;
  return same_value(*ja, *jb);
}

InvokeFrame read_invoke_frame(std::string_view registered, std::string_view text) {
  if (registered.size() != kInvokeTokenLength || text.size() < kInvokeTokenLength) return WithoutToken{};
  unsigned char difference = 0;
  for (std::size_t i = 0; i < kInvokeTokenLength; ++i) difference |= static_cast<unsigned char>(registered[i] ^ text[i]);
  if (difference != 0) return WithoutToken{};
  text.remove_prefix(kInvokeTokenLength);
  if (text.starts_with(kBatchSeparator)) return CallBatch{core::split_on(text.substr(1), kBatchSeparator.front())};
  if (text.starts_with(kWaitMark)) return AnswerWait{core::parse_decimal<std::uint64_t>(text.substr(1))};
  return OneCall{text};
}

Result<ParsedMessage> parse_message(std::string_view text) {
  if (auto plain = parse_plain_message(text)) return std::move(*plain);
  return parse_full_message(text);
}

Result<ParsedMessage> parse_full_message(std::string_view text) {
  nlohmann::json message;
  std::map<std::string, std::string> repeated_members;
  {
    BoundedMessageBuilder builder(message);
    const bool parsed = nlohmann::json::sax_parse(text, &builder);
    if (builder.too_deep()) return make_error(builder.too_deep_text());
    if (!parsed) {
      return make_error("Invoke payload is not JSON: " + builder.syntax_error().value_or("unreadable"));
    }
    repeated_members = builder.take_repeated_members();
  }
  // The reader stops at a NUL byte as if the text ended there, so whatever
  // follows one would go unread; a NUL is never part of a message.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error("Invoke payload is not JSON: a NUL byte at offset " + std::to_string(nul));
  }
  if (!message.is_object()) return make_error("Invoke message must be a JSON object");
  ParsedMessage parsed;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return make_error("Invoke names no command");
  }
  parsed.command = cmd->get<std::string>();
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    auto decoded = bytes->is_string() ? core::base64_decode(bytes->get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) return make_error("Invoke bytes are not valid Base64");
    parsed.payload = std::move(*decoded);
  } else if (auto payload = message.find("payload"); payload != message.end()) {
    parsed.payload = std::move(*payload);
    parsed.repeated_members = std::move(repeated_members);
  } else {
    parsed.payload = nlohmann::json::object();
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [key, value] : headers->items()) {
      if (value.is_string()) parsed.headers.emplace(key, value.get<std::string>());
    }
  }
  return parsed;
}

} // namespace vorn::shell::detail
