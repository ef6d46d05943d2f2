#include "peerweave/update_guard/documents.h"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <vorn/core/hex.h>

namespace vorn::peerweave {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void write_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Shortest round-trip digits, laid out with Python's repr thresholds.
void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // Parsed JSON never holds these; written as null like other JSON writers.
    out += "null";
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out += sign;
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

void write_canonical(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case T::number_float: write_float(out, value.get<double>()); return;
    case T::string: write_string(out, value.get_ref<const std::string&>()); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(out, element);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // nlohmann::json keeps members in a std::map: ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, name);
        out.push_back(':');
        write_canonical(out, member);
      }
      out.push_back('}');
      return;
    }
    case T::binary:
    case T::discarded: out += "null"; return;
  }
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto pair = core::parse_hex_u64(text.substr(i, 2));
    if (!pair) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*pair));
  }
  return bytes;
}

// Identity after multiplying by the cofactor 8: the point lies in the small-order subgroup.
bool is_small_order(const std::uint8_t* point) {
  // [8]P via three doublings, done as additions of the point to itself.
  std::array<std::uint8_t, 32> p{};
  std::copy_n(point, 32, p.begin());
  for (int i = 0; i < 3; ++i) {
    std::array<std::uint8_t, 32> sum{};
    if (crypto_core_ed25519_add(sum.data(), p.data(), p.data()) != 0) return true;
    p = sum;
  }
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  return p == identity;
}

// A compressed Edwards point that decodes onto the curve. libsodium's point
// check would also refuse small-order points, which validation tests
// separately; adding the identity only decodes the point.
bool decodes_as_point(const std::uint8_t* bytes) {
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 32> out{};
  return crypto_core_ed25519_add(out.data(), bytes, identity.data()) == 0;
}

bool valid_signature_key(const std::vector<std::uint8_t>& key) {
  return key.size() == 32 && decodes_as_point(key.data());
}

std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    units += (c >= 0xf0) ? 2 : 1;
  }
  return units;
}

bool bounded_string_array(const nlohmann::json& value) {
  if (!value.is_array() || value.size() > 64) return false;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    const auto size = element.get_ref<const std::string&>().size();
    if (size < 1 || size > 2048) return false;
  }
  return true;
}

bool document_counter(const nlohmann::json& value) {
  const auto n = json_unsigned(value);
  return n && *n < kDocumentIntegerBound;
}

} // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

core::Expected<Keys, std::string> read_keys(const nlohmann::json& value) {
  auto keys = core::json_bind<Keys>(value);
  if (!keys) return core::unexpected(keys.error().text());
  if (keys.value().threshold.size() != 3) return core::unexpected(std::string("threshold must hold three keys"));
  return std::move(keys).value();
}

core::Expected<Root, std::string> read_root(const nlohmann::json& value) {
  auto root = core::json_bind<Root>(value);
  if (!root) return core::unexpected(root.error().text());
  if (root.value().keys.threshold.size() != 3) return core::unexpected(std::string("threshold must hold three keys"));
  return std::move(root).value();
}

core::Expected<Root, std::string> read_root_text(std::string_view text) {
  auto root = core::json_read<Root>(text);
  if (!root) return core::unexpected(root.error().text());
  if (root.value().keys.threshold.size() != 3) return core::unexpected(std::string("threshold must hold three keys"));
  return std::move(root).value();
}

nlohmann::json keys_json(const Keys& keys) {
  nlohmann::json out = nlohmann::json::object();
  out["maintenance"] = keys.maintenance;
  out["threshold"] = keys.threshold;
  if (keys.carrier) out["carrier"] = *keys.carrier;
  return out;
}

bool keys_equal_json(const Keys& keys, const nlohmann::json& member) { return keys_json(keys) == member; }

std::string signing_input(const nlohmann::json& document, std::string_view label) {
  nlohmann::json copy = document;
  if (copy.is_object()) copy.erase("sigs");
  nlohmann::json wrapper = nlohmann::json::object();
  wrapper["document"] = std::move(copy);
  wrapper["domain"] = std::string(label);
  return canonical_json(wrapper);
}

bool verify_document_signatures(const nlohmann::json& document, const Keys& keys, std::string_view label) {
  if (!sodium_ready() || !document.is_object()) return false;
  const auto sigs = document.find("sigs");
  if (sigs == document.end() || !sigs->is_array() || sigs->size() < 2 || sigs->size() > 3) return false;
  const std::string input = signing_input(document, label);
  std::set<std::string> seen;
  std::size_t passed = 0;
  for (const auto& entry : *sigs) {
    if (!entry.is_object() || entry.size() != 2) return false;
    const auto key = entry.find("key");
    const auto signature = entry.find("signature");
    if (key == entry.end() || signature == entry.end() || !key->is_string() || !signature->is_string()) return false;
    const auto& key_text = key->get_ref<const std::string&>();
    bool is_threshold = false;
    for (const auto& threshold : keys.threshold) is_threshold = is_threshold || threshold == key_text;
    if (!is_threshold) return false;
    if (!seen.insert(key_text).second) return false;
    const auto key_bytes = decode_hex(key_text);
    const auto sig_bytes = decode_hex(signature->get_ref<const std::string&>());
    if (!key_bytes || key_bytes->size() != 32 || !sig_bytes) return false;
    if (!valid_signature_key(*key_bytes)) return false;
    if (sig_bytes->size() != crypto_sign_BYTES) return false;
    // libsodium's verification is the strict form: canonical S, R and the key
    // decoding, and small-order R or key refused.
    if (crypto_sign_verify_detached(sig_bytes->data(), reinterpret_cast<const unsigned char*>(input.data()),
                                    input.size(), key_bytes->data()) != 0) {
      return false;
    }
    ++passed;
  }
  return passed >= 2;
}

bool is_lower_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validate_key_set(const Keys& keys) {
  if (!sodium_ready() || keys.threshold.size() != 3) return false;
  const std::array<const std::string*, 4> signers = {&keys.maintenance, &keys.threshold[0], &keys.threshold[1],
                                                     &keys.threshold[2]};
  std::set<std::string> distinct;
  for (const auto* key : signers) distinct.insert(*key);
  if (distinct.size() != 4) return false;
  for (const auto* key : signers) {
    if (!is_lower_hex_key(*key)) return false;
    const auto bytes = decode_hex(*key);
    if (!bytes || !decodes_as_point(bytes->data()) || is_small_order(bytes->data())) return false;
  }
  return !keys.carrier || is_lower_hex_key(*keys.carrier);
}

bool is_key_role_document(const nlohmann::json& document, std::string_view role) {
  if (!document.is_object()) return false;
  std::string_view counter = "seq";
  std::string_view own = "seq";
  if (role == "keys") {
    counter = "generation";
    own = "keys";
  } else if (role == "activate") {
    counter = "generation";
    own = "authorizes";
  }
  for (const auto& [name, value] : document.items()) {
    (void)value;
    if (name != "version" && name != "note" && name != "sigs" && name != "role" && name != "issued_at" &&
        name != counter && name != "relays" && name != "mirrors" && name != own) {
      return false;
    }
  }
  const auto version = document.find("version");
  if (version == document.end() || json_unsigned(*version) != 1u) return false;
  const auto role_member = document.find("role");
  if (role_member == document.end() || !role_member->is_string() || role_member->get_ref<const std::string&>() != role) {
    return false;
  }
  const auto issued_at = document.find("issued_at");
  if (issued_at == document.end() || !document_counter(*issued_at)) return false;
  const auto counter_member = document.find(std::string(counter));
  if (counter_member == document.end() || !document_counter(*counter_member)) return false;
  if (const auto note = document.find("note"); note != document.end()) {
    if (!note->is_string() || utf16_units(note->get_ref<const std::string&>()) > 1024) return false;
  }
  for (const char* name : {"mirrors", "relays"}) {
    if (const auto member = document.find(name); member != document.end() && !bounded_string_array(*member)) {
      return false;
    }
  }
  return true;
}

std::uint64_t trusted_now(std::uint64_t trusted_time_ms,
                          std::optional<std::chrono::steady_clock::time_point> trusted_instant,
                          std::chrono::steady_clock::time_point now) {
  if (!trusted_instant) return trusted_time_ms;
  const auto elapsed = now - *trusted_instant;
  if (elapsed.count() <= 0) return trusted_time_ms;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (ms > std::numeric_limits<std::uint64_t>::max() - trusted_time_ms) return std::numeric_limits<std::uint64_t>::max();
  return trusted_time_ms + ms;
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  if (crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 0)
    return std::nullopt;
  return core::to_lower_hex(std::span<const std::uint8_t>(digest));
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_signed(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

} // namespace vorn::peerweave
