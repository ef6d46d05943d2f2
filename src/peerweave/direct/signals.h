#pragma once

// Signed direct signals: the records two devices exchange through the web
// interface to open a direct link (descriptions, candidate batches, single
// candidates), the exact bytes each signature covers, Ed25519 signing and
// strict verification, the rules an SDP text and an ICE candidate must meet,
// which candidate addresses a route admits, and the lower-case hexadecimal
// forms of tags, keys and signatures.
//
// Every refusal is the one text "Invalid Peerweave direct signal". Nothing
// here keeps state or takes a lock; the WebRTC kit's parsers (the last steps
// of a description's and a candidate's check) live in signal_kit.h so that
// these rules can be built and fuzzed without the kit.
//
// Thread-safety: pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/core/expected.h>
#include <vorn/core/json_record.h>

namespace vorn::peerweave {

inline constexpr std::string_view kInvalidDirectSignal = "Invalid Peerweave direct signal";
inline constexpr std::string_view kDirectUnavailable = "Peerweave direct connection unavailable";
inline constexpr std::string_view kDirectSignalLabel = "vorn-peerweave-direct-signal-v1";

inline constexpr std::size_t kMaxSdpBytes = 12'288;
inline constexpr std::size_t kMinCandidateBytes = 10;
inline constexpr std::size_t kMaxCandidateBytes = 512;
inline constexpr std::size_t kMaxSdpMidBytes = 32;
inline constexpr std::int32_t kMaxSdpMLineIndex = 7;
inline constexpr std::size_t kMaxBatchCandidates = 24;

template <typename T>
using SignalResult = core::Expected<T, std::string>;

[[nodiscard]] core::Unexpected<std::string> invalid_signal();
[[nodiscard]] core::Unexpected<std::string> direct_unavailable();
// The same, for a key, signature or digest that could not be made: with
// libsodium's reason when the library is missing.
[[nodiscard]] core::Unexpected<std::string> direct_unavailable_for_keys();

enum class Route : std::uint8_t { direct, lan, friend_relay };

// "direct", "lan", "friend-relay": the literals of the signed bytes.
[[nodiscard]] std::string_view route_name(Route route);
[[nodiscard]] std::optional<Route> route_from_name(std::string_view name);

// Which side of the signal this device is.
enum class Direction : std::uint8_t { signing, verifying };

// The six values every signature of a link covers.
struct LinkIdentity {
  std::string local_account;
  std::string local_device;
  std::string peer_account;
  std::string peer_device;
  std::string session_id;
  Route route = Route::direct;

  friend bool operator==(const LinkIdentity&, const LinkIdentity&) = default;
};

struct Candidate {
  std::string sdp;  // "candidate:...", without "a=" and without a line end
  std::string sdpMid;
  std::int32_t sdpMLineIndex = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct CandidateBatch {
  std::vector<Candidate> candidates;
  std::string signature;
};

struct Description {
  std::string sdp;
  std::string fingerprint;
  std::string signature;
};

constexpr auto json_describe(const Candidate*) {
  using core::json_field;
  return core::json_record<Candidate>("Candidate", core::UnknownFields::skip, json_field("sdp", &Candidate::sdp),
                                      json_field("sdpMid", &Candidate::sdpMid),
                                      json_field("sdpMLineIndex", &Candidate::sdpMLineIndex));
}
constexpr auto json_describe(const CandidateBatch*) {
  using core::json_field;
  return core::json_record<CandidateBatch>("CandidateBatch", core::UnknownFields::skip,
                                           json_field("candidates", &CandidateBatch::candidates),
                                           json_field("signature", &CandidateBatch::signature));
}
constexpr auto json_describe(const Description*) {
  using core::json_field;
  return core::json_record<Description>("Description", core::UnknownFields::skip,
                                        json_field("sdp", &Description::sdp),
                                        json_field("fingerprint", &Description::fingerprint),
                                        json_field("signature", &Description::signature));
}

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 signing key (seed and public key, as libsodium keeps them).
// Wiped when destroyed. Made and used through libsodium, opened on first use:
// without it no key is made and nothing is signed ("Peerweave direct
// connection unavailable"), never a key or signature of zeros.
class SigningKey {
 public:
  [[nodiscard]] static SignalResult<SigningKey> from_seed(std::span<const std::uint8_t, 32> seed);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  [[nodiscard]] PublicKey public_key() const;
  [[nodiscard]] SignalResult<Signature> sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};
};

// ---- hexadecimal forms (lower case only) ----

[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t length);
[[nodiscard]] SignalResult<std::array<std::uint8_t, 16>> parse_hex_tag16(std::string_view text);
[[nodiscard]] SignalResult<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text);

// ---- the signed bytes ----

// Appends `text` as a JSON string with the escaping both devices reproduce
// byte for byte: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx, every
// other byte (also "/" and non-ASCII) as it is.
void append_signal_string(std::string& out, std::string_view text);

[[nodiscard]] std::string description_signing_bytes(const LinkIdentity& identity, Direction direction,
                                                    std::string_view kind, std::string_view fingerprint,
                                                    std::string_view sdp);
// The batch's forms are checked first (1 to 24 candidates, each well formed).
[[nodiscard]] SignalResult<std::string> candidate_batch_signing_bytes(const LinkIdentity& identity,
                                                                      Direction direction,
                                                                      std::span<const Candidate> candidates);
[[nodiscard]] std::string candidate_signing_bytes(const LinkIdentity& identity, Direction direction,
                                                  std::string_view first, std::string_view second,
                                                  const Candidate& candidate);

// ---- forms ----

// The SHA-256 DTLS fingerprint of an SDP text: 64 lower-case digits, after the
// text's size, bytes and line rules.
[[nodiscard]] SignalResult<std::string> sdp_fingerprint(std::string_view sdp);
// The lines of an SDP text: split at LF, a trailing CR of a line removed, no
// empty line after a final LF; none when a CR stands anywhere else.
[[nodiscard]] std::optional<std::vector<std::string_view>> sdp_lines(std::string_view sdp);

[[nodiscard]] bool candidate_text_well_formed(std::string_view text);
[[nodiscard]] bool sdp_mid_well_formed(std::string_view mid);
[[nodiscard]] bool candidate_well_formed(const Candidate& candidate);

// Whether a candidate line (without "a=") may be used on the route.
[[nodiscard]] bool candidate_allowed_for_route(std::string_view candidate, Route route);

// Whether the WebRTC kit's candidate parser takes `text`, a candidate
// attribute without "a=" and without a line end, decided here as the kit
// decides it but without building the kit's candidate (every one of which
// draws a random id from the secure generator). The kit reads "candidate",
// one or more ":", then fields split at single spaces (so two spaces make an
// empty field): foundation, component (int), transport ("udp", "tcp" or
// "ssltcp" in any letter case), priority (u32), address (any text), port
// (int, 0 to 65535), "typ", type ("host", "srflx", "relay" or "prflx"); then
// an optional "raddr" pair, an optional "rport" pair (a port), an optional
// "tcptype" pair ("active", "passive" or "so", on TCP only), and name-value
// pairs of which "generation" (u32), "network-id" and "network-cost" (u16)
// must carry numbers. Its numbers are decimal over the whole field, first
// byte a digit or "-", within the field's type: "+1" is refused, "-1" is an
// int, "-0" is every type's 0.
[[nodiscard]] bool kit_reads_candidate(std::string_view text);

// The SDP text without the candidate lines of its media sections, when the
// kit's candidate parser takes each of them; none when it refuses one. What
// the kit's description parse decides is the same for both texts: it parses
// a section's candidate lines one by one and only collects them (its
// collection checks each new one against all before it, so a text full of
// candidates costs it the square of their count). A line without its line
// end is left in for the kit to judge.
[[nodiscard]] std::optional<std::string> sdp_without_section_candidates(std::string_view sdp);

// The SDP text with every line ending in CRLF and each candidate written as
// "a=<text>" right after its section's "a=mid:" line, as long as the whole
// text stays within 12,288 bytes; a candidate that does not fit is skipped.
[[nodiscard]] std::string embed_candidates(std::string_view sdp, std::span<const Candidate> candidates);

// ---- signatures ----

[[nodiscard]] std::string signature_hex(const Signature& signature);
// `key`'s signature of `message` as signature_hex writes it, or sign's error.
[[nodiscard]] SignalResult<std::string> sign_hex(const SigningKey& key, std::string_view message);
// Strict Ed25519: a non-canonical S, and a small-order key or R, are refused.
[[nodiscard]] SignalResult<void> verify_signature_hex(const PublicKey& key, std::string_view message,
                                                      std::string_view signature);

[[nodiscard]] SignalResult<Description> sign_description(const LinkIdentity& identity, const SigningKey& key,
                                                         bool answer, std::string_view sdp);
// The checks of a received description that need no SDP parser: fingerprint,
// signature, and every candidate line admitted on the route.
[[nodiscard]] SignalResult<void> check_description(const LinkIdentity& identity, const PublicKey& peer,
                                                   bool answer, const Description& description);

// 0 to 24 candidates: a link's batch is signed even when empty, while a
// received batch must hold one at least.
[[nodiscard]] SignalResult<CandidateBatch> sign_candidate_batch(const LinkIdentity& identity, const SigningKey& key,
                                                                std::span<const Candidate> candidates);
// The checks of a received batch that need no candidate parser: forms,
// signature, and every candidate admitted on the route.
[[nodiscard]] SignalResult<void> check_candidate_batch(const LinkIdentity& identity, const PublicKey& peer,
                                                       const CandidateBatch& batch);

} // namespace vorn::peerweave
