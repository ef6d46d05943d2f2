#pragma once

// The ground under every document the update guard accepts: the canonical
// JSON text that signatures, digests and size bounds are computed on, the
// signing input with its domain label, the two-of-three threshold signature
// check, the key-set records `Keys` and `Root` with their validation, the
// shape check of key-role documents and the trusted clock.
//
// Canonical JSON: null/true/false as words; unsigned and negative integers in
// plain decimal; other numbers in the shortest text that reads back to the
// same double, laid out as Python's repr lays out floats: fixed notation when
// the decimal exponent e of d.ddd×10^e lies in -4 <= e < 16 (an integral value
// keeps ".0": 1.0, 1e15 -> "1000000000000000.0"), otherwise "d.ddde±XX" with
// at least two exponent digits (1e16 -> "1e+16", 1e-5 -> "1e-05"); strings
// with `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx,
// everything else (0x7F, non-ASCII, "/") as is; object members in ascending
// byte order of their names; no whitespace. A signer using
// json.dumps(doc, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
// writes the same text.
//
// Nothing here holds state, logs or reports text: answers are values or
// true/false, and callers turn every false into the guard refusal.
//
// Thread-safety: pure functions; any thread. `trusted_now` reads fields the
// caller guards with the update-guard lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

namespace vorn::peerweave {

inline constexpr std::string_view kBeaconDomain = "vorn-peerweave-beacon-v1";
inline constexpr std::string_view kReleaseDomain = "vorn-peerweave-release-v1";
inline constexpr std::string_view kUpdateRootDomain = "vorn-peerweave-update-root-v1";

// Counters and times read from guard documents stay below 2^53.
inline constexpr std::uint64_t kDocumentIntegerBound = 1ULL << 53;

[[nodiscard]] std::string canonical_json(const nlohmann::json& value);

// The key set of one generation. Only the threshold keys sign documents.
struct Keys {
  std::string maintenance;
  std::vector<std::string> threshold;  // exactly 3
  std::optional<std::string> carrier;

  [[nodiscard]] bool operator==(const Keys&) const = default;
};

// A key set with the generation at which it is in force.
struct Root {
  std::uint64_t generation = 0;
  Keys keys;

  [[nodiscard]] bool operator==(const Root&) const = default;
};

constexpr auto json_describe(const Keys*) {
  using core::json_field;
  return core::json_record<Keys>("Keys", core::UnknownFields::deny, json_field("maintenance", &Keys::maintenance),
                                 json_field("threshold", &Keys::threshold), json_field("carrier", &Keys::carrier));
}

constexpr auto json_describe(const Root*) {
  using core::json_field;
  return core::json_record<Root>("Root", core::UnknownFields::deny, json_field("generation", &Root::generation),
                                 json_field("keys", &Root::keys));
}

// Readers: an object with exactly the record's members or an array of its
// values in order; any other shape, or a threshold of another length than 3,
// is an error whose text is never shown.
[[nodiscard]] core::Expected<Keys, std::string> read_keys(const nlohmann::json& value);
[[nodiscard]] core::Expected<Root, std::string> read_root(const nlohmann::json& value);
[[nodiscard]] core::Expected<Root, std::string> read_root_text(std::string_view text);

// The written form of a key set: maintenance, threshold and, when present, carrier.
[[nodiscard]] nlohmann::json keys_json(const Keys& keys);

// Whether a document member equals the written form of the key set, value for value.
[[nodiscard]] bool keys_equal_json(const Keys& keys, const nlohmann::json& member);

// The canonical text of {"document": <document without sigs>, "domain": label}.
[[nodiscard]] std::string signing_input(const nlohmann::json& document, std::string_view label);

// True when `sigs` holds 2 or 3 entries, every one a distinct threshold key of
// `keys` with a valid strict Ed25519 signature over the signing input.
[[nodiscard]] bool verify_document_signatures(const nlohmann::json& document, const Keys& keys,
                                              std::string_view label);

// Four distinct, well-formed, not small-order Ed25519 keys and a well-formed carrier.
[[nodiscard]] bool validate_key_set(const Keys& keys);

// The member shape of a key-role document for `role`; signatures are not looked at.
[[nodiscard]] bool is_key_role_document(const nlohmann::json& document, std::string_view role);

// `trusted_time_ms` advanced by the whole milliseconds since `trusted_instant`, saturating.
[[nodiscard]] std::uint64_t trusted_now(std::uint64_t trusted_time_ms,
                                        std::optional<std::chrono::steady_clock::time_point> trusted_instant,
                                        std::chrono::steady_clock::time_point now);

// Lower-case hexadecimal SHA-256; none without libsodium (opened on first
// use), so a digest never stands in as one of zeros.
[[nodiscard]] std::optional<std::string> sha256_hex(std::string_view bytes);

// A JSON value as an unsigned integer: an unsigned number, or a non-negative
// signed one; never a float.
[[nodiscard]] std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
// A JSON value as a signed 64-bit integer; never a float.
[[nodiscard]] std::optional<std::int64_t> json_signed(const nlohmann::json& value);

// 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_lower_hex_key(std::string_view text);

} // namespace vorn::peerweave
