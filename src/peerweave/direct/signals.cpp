#include "peerweave/direct/signals.h"

#include <arpa/inet.h>
#include <sodium.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include <vorn/core/hex.h>
#include <vorn/core/library_reasons.h>
#include <vorn/core/on_demand.h>

#include "peerweave/direct/addresses.h"

#include "vorn/core/text.h"

namespace vorn::peerweave {
namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
constexpr std::string_view kSha256 = "sha-256 ";
constexpr std::string_view kCandidatePrefix = "candidate:";

template <std::size_t N>
SignalResult<std::array<std::uint8_t, N>> parse_lower_hex(std::string_view text) {
  if (!is_lower_hex(text, N * 2)) return invalid_signal();
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(core::hex_digit_value(text[2 * i]) << 4 | core::hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

// [label, route, session, sender account, sender device, receiver account,
//  receiver device, kind, second, ...]: everything but the payload and the
// closing bracket.
// `payload` is room to keep for what follows, so a large payload is not copied
// again as it grows.
std::string signal_prefix(const LinkIdentity& id, Direction direction, std::string_view kind,
                          std::string_view second, std::size_t payload = 0) {
  const bool signing = direction == Direction::signing;
  std::string out;
  out.reserve(256 + payload);
  out += '[';
  const std::string_view parts[] = {
      kDirectSignalLabel,
      route_name(id.route),
      id.session_id,
      signing ? id.local_account : id.peer_account,
      signing ? id.local_device : id.peer_device,
      signing ? id.peer_account : id.local_account,
      signing ? id.peer_device : id.local_device,
      kind,
      second,
  };
  for (const auto part : parts) {
    append_signal_string(out, part);
    out += ',';
  }
  return out;
}

// An unsigned 16-bit number, one leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool mdns_host_name(std::string_view host) {
  if (host.size() > 79 || !host.ends_with(".local")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

} // namespace

core::Unexpected<std::string> invalid_signal() { return core::unexpected(std::string(kInvalidDirectSignal)); }
core::Unexpected<std::string> direct_unavailable() { return core::unexpected(std::string(kDirectUnavailable)); }
core::Unexpected<std::string> direct_unavailable_for_keys() {
  return core::unexpected(core::on_demand::with_reason(std::string(kDirectUnavailable), core::sodium_unavailable_reason()));
}

std::string_view route_name(Route route) {
  switch (route) {
    case Route::direct: return "direct";
    case Route::lan: return "lan";
    case Route::friend_relay: return "friend-relay";
  }
  return "direct";
}

std::optional<Route> route_from_name(std::string_view name) {
  if (name == "direct") return Route::direct;
  if (name == "lan") return Route::lan;
  if (name == "friend-relay") return Route::friend_relay;
  return std::nullopt;
}

SignalResult<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  SigningKey key;
  PublicKey public_key{};
  if (crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data()) != 0)
    return direct_unavailable_for_keys();
  return key;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

PublicKey SigningKey::public_key() const {
  PublicKey key{};
  std::memcpy(key.data(), secret_.data() + 32, key.size());
  return key;
}

SignalResult<Signature> SigningKey::sign(std::string_view message) const {
  Signature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), secret_.data()) != 0)
    return direct_unavailable_for_keys();
  return signature;
}

SignalResult<std::string> sign_hex(const SigningKey& key, std::string_view message) {
  auto signature = key.sign(message);
  if (!signature) return core::unexpected(std::move(signature).error());
  return signature_hex(*signature);
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SignalResult<std::array<std::uint8_t, 16>> parse_hex_tag16(std::string_view text) {
  return parse_lower_hex<16>(text);
}

SignalResult<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) { return parse_lower_hex<32>(text); }

namespace {

// The bytes a signed string writes escaped: controls, the quotation mark and the backslash.
constexpr auto kSignalEscaped = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[static_cast<std::size_t>(byte)] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// The letter of a two-byte escape ("\n" and its kin), 0 for a byte written as
// \u00xx, for every escaped byte.
constexpr auto kShortEscape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

// A description's text is up to 12 KiB and is signed and checked whole, so
// its byte scans look at 16 bytes at a time where the processor has SSE2 (every
// x86-64 one); the byte-at-a-time loops after them finish the text and are
// the whole scan elsewhere.

#if defined(__SSE2__)
// The bytes of 16 at `at` that the signed strings escape, one bit each.
std::uint32_t escaped_mask(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// Writes the escape of `c` at `out`; the end of what it wrote.
char* write_escape(char* out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  *out++ = '\\';
  if (const char letter = kShortEscape[byte]; letter != 0) {
    *out++ = letter;
    return out;
  }
  *out++ = 'u';
  *out++ = '0';
  *out++ = '0';
  *out++ = core::kLowerHexDigits[byte >> 4];
  *out++ = core::kLowerHexDigits[byte & 0x0f];
  return out;
}

} // namespace

void append_signal_string(std::string& out, std::string_view text) {
  // Written in place, with room for the quotes and a two-byte escape at one
  // byte in eight (an SDP text's CRLF line ends need far fewer); the room
  // grows only when the escapes outgrow it.
  std::size_t at = out.size();
  out.resize(at + text.size() + text.size() / 8 + 8);
  out[at++] = '"';
  std::size_t run = 0;  // start of the bytes written as they are, not yet copied
  const auto escape = [&](std::size_t escaped) {
    // The rest of the text, the longest escape and the closing quote.
    const std::size_t needed = at + (text.size() - run) + 6 + 1;
    if (needed > out.size()) out.resize(needed + text.size() / 4);
    char* write = out.data() + at;
    std::memcpy(write, text.data() + run, escaped - run);
    write = write_escape(write + (escaped - run), text[escaped]);
    run = escaped + 1;
    at = static_cast<std::size_t>(write - out.data());
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= text.size(); i += 32) {
    for (std::uint32_t mask = escaped_mask(text.data() + i) | escaped_mask(text.data() + i + 16) << 16; mask != 0;
         mask &= mask - 1) {
      escape(i + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (kSignalEscaped[static_cast<unsigned char>(text[i])]) escape(i);
  }
  if (run < text.size()) std::memcpy(out.data() + at, text.data() + run, text.size() - run);
  at += text.size() - run;
  out[at++] = '"';
  out.resize(at);
}

std::string description_signing_bytes(const LinkIdentity& identity, Direction direction, std::string_view kind,
                                      std::string_view fingerprint, std::string_view sdp) {
  std::string out = signal_prefix(identity, direction, kind, fingerprint, sdp.size() + sdp.size() / 8 + 16);
  append_signal_string(out, sdp);
  out += ']';
  return out;
}

namespace {

// The signed bytes of a batch of `least` to 24 well-formed candidates.
SignalResult<std::string> batch_signing_bytes(const LinkIdentity& identity, Direction direction,
                                              std::span<const Candidate> candidates, std::size_t least) {
  if (candidates.size() < least || candidates.size() > kMaxBatchCandidates) return invalid_signal();
  if (!std::all_of(candidates.begin(), candidates.end(), candidate_well_formed)) return invalid_signal();
  // Well formed, a candidate is printable ASCII with no escapes but for a
  // quotation mark or backslash, and its index is one digit.
  std::size_t payload = 2;
  for (const auto& candidate : candidates) payload += candidate.sdp.size() + candidate.sdpMid.size() + 10;
  std::string out = signal_prefix(identity, direction, "candidates", "", payload);
  out += '[';
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    append_signal_string(out, candidates[i].sdp);
    out += ',';
    append_signal_string(out, candidates[i].sdpMid);
    out += ',';
    out += static_cast<char>('0' + candidates[i].sdpMLineIndex);
    out += ']';
  }
  out += "]]";
  return out;
}

} // namespace

SignalResult<std::string> candidate_batch_signing_bytes(const LinkIdentity& identity, Direction direction,
                                                        std::span<const Candidate> candidates) {
  return batch_signing_bytes(identity, direction, candidates, 1);
}

std::string candidate_signing_bytes(const LinkIdentity& identity, Direction direction, std::string_view first,
                                    std::string_view second, const Candidate& candidate) {
  std::string out = signal_prefix(identity, direction, first, second);
  out += "{\"sdp\":";
  append_signal_string(out, candidate.sdp);
  out += ",\"sdpMid\":";
  append_signal_string(out, candidate.sdpMid);
  out += ",\"sdpMLineIndex\":";
  out += std::to_string(candidate.sdpMLineIndex);
  out += "}]";
  return out;
}

namespace {

// Visible ASCII, space, LF and CR.
constexpr auto kSdpByteAllowed = [] {
  std::array<bool, 256> table{};
  for (int byte = 0x21; byte <= 0x7e; ++byte) table[static_cast<std::size_t>(byte)] = true;
  table[' '] = table['\n'] = table['\r'] = true;
  return table;
}();

// The value of an "a=fingerprint:" line (without its line end): "sha-256 "
// and 32 colon-separated pairs of hexadecimal digits, lowered.
std::optional<std::array<char, 64>> fingerprint_line_value(std::string_view line) {
  std::string_view rest = line.substr(kFingerprintPrefix.size());
  if (!rest.starts_with(kSha256)) return std::nullopt;
  rest.remove_prefix(kSha256.size());
  if (rest.size() != 32 * 3 - 1) return std::nullopt;
  std::array<char, 64> digits{};
  for (std::size_t part = 0; part < 32; ++part) {
    const std::size_t at = part * 3;
    if (part > 0 && rest[at - 1] != ':') return std::nullopt;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = rest[at + k];
      if (core::hex_digit_value(c) < 0) return std::nullopt;
      digits[part * 2 + k] = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
  }
  return digits;
}

// What one pass over an SDP text found.
struct SdpScan {
  std::array<char, 64> fingerprint{};
  // Where each line beginning "a=candidate:" starts (the text is at most
  // 12,288 bytes).
  std::vector<std::uint16_t> candidate_lines;
};

// The room a description's text needs as a signed string: every byte escaped
// as two at most, the quotes, and one block the scan stores past its end.
constexpr std::size_t signed_sdp_room(std::size_t size) { return 2 * size + 2 + 16; }

// One pass over an SDP text, as sdp_fingerprint reads it: its size, bytes and
// line ends, its fingerprint lines (one value), and where its candidate lines
// start, which are only located here: they are read after the signature.
// With `kWrite`, the text is also written at `out` as a signed string (room:
// signed_sdp_room) and `out` is left after it; what was written is of no use
// when the text is refused.
//
// A description is up to 12 KiB and is read whole on every check, so the pass
// looks at 16 bytes at a time where the processor has SSE2 (every x86-64 one):
// a block without a line end, quotation mark or backslash is checked and
// copied at once, and the pass restarts after each such byte. The loop at the
// end finishes the text, and is the whole pass elsewhere.
template <bool kWrite>
bool scan_sdp(std::string_view sdp, SdpScan& scan, char*& out) {
  if (sdp.size() > kMaxSdpBytes) return false;
  const char* const in = sdp.data();
  const std::size_t n = sdp.size();
  bool found = false;
  bool lines_ok = true;
  const auto at_line = [&](std::size_t start) {
    const std::string_view rest = sdp.substr(start);
    if (rest.size() < 2 || rest[0] != 'a' || rest[1] != '=') return;
    if (rest.starts_with(kFingerprintPrefix)) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);  // a CR anywhere else refuses the text
      const auto value = fingerprint_line_value(line);
      if (!value || (found && *value != scan.fingerprint)) lines_ok = false;
      if (value) scan.fingerprint = *value;
      found = true;
    } else if (rest.substr(2).starts_with(kCandidatePrefix)) {
      scan.candidate_lines.push_back(static_cast<std::uint16_t>(start));
    }
  };
  // The byte at `i` is an LF, a CR, a quotation mark or a backslash: written
  // escaped (a CRLF pair at once); the index after it.
  const auto special_at = [&](std::size_t i) -> std::size_t {
    const char c = in[i];
    if (c == '\r' && i + 1 < n && in[i + 1] == '\n') {
      if constexpr (kWrite) {
        std::memcpy(out, "\\r\\n", 4);
        out += 4;
      }
      at_line(i + 2);
      return i + 2;
    }
    if constexpr (kWrite) out = write_escape(out, c);
    if (c == '\n') at_line(i + 1);
    return i + 1;
  };

  if constexpr (kWrite) *out++ = '"';
  at_line(0);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each block is read again one byte on, so the byte after each of its CRs
  // is at hand; the byte checks of overlapping blocks simply repeat.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i visible_span = _mm_set1_epi8(0x7e - 0x20);
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  __m128i allowed = _mm_set1_epi8(-1);
  __m128i lone_cr = _mm_setzero_si128();
  while (i + 17 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
    const __m128i from_space = _mm_sub_epi8(v, space);
    const __m128i printable = _mm_cmpeq_epi8(_mm_min_epu8(from_space, visible_span), from_space);
    const __m128i crs = _mm_cmpeq_epi8(v, cr);
    const __m128i lfs = _mm_cmpeq_epi8(v, lf);
    allowed = _mm_and_si128(allowed, _mm_or_si128(printable, _mm_or_si128(lfs, crs)));
    lone_cr = _mm_or_si128(lone_cr, _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), crs));
    __m128i special_bytes = _mm_or_si128(crs, lfs);
    if constexpr (kWrite) {
      special_bytes = _mm_or_si128(special_bytes,
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    }
    const auto special = static_cast<std::uint32_t>(_mm_movemask_epi8(special_bytes));
    if (special == 0) {
      if constexpr (kWrite) out += 16;
      i += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(special));
    if constexpr (kWrite) out += plain;
    i = special_at(i + plain);
  }
  if (_mm_movemask_epi8(allowed) != 0xffff || _mm_movemask_epi8(lone_cr) != 0) return false;
#endif
  while (i < n) {
    const char c = in[i];
    if (!kSdpByteAllowed[static_cast<unsigned char>(c)]) return false;
    if (c == '\r' && (i + 1 == n || in[i + 1] != '\n')) return false;
    if (c == '\r' || c == '\n' || c == '"' || c == '\\') {
      i = special_at(i);
      continue;
    }
    if constexpr (kWrite) *out++ = c;
    ++i;
  }
  if constexpr (kWrite) *out++ = '"';
  return lines_ok && found;
}

} // namespace

std::optional<std::vector<std::string_view>> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < sdp.size()) {
    const std::size_t lf = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A CR ends a line only right before its LF.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

SignalResult<std::string> sdp_fingerprint(std::string_view sdp) {
  SdpScan scan;
  char* unused = nullptr;
  if (!scan_sdp<false>(sdp, scan, unused)) return invalid_signal();
  return std::string(scan.fingerprint.data(), scan.fingerprint.size());
}

bool candidate_text_well_formed(std::string_view text) {
  if (text.size() < kMinCandidateBytes || text.size() > kMaxCandidateBytes) return false;
  if (!text.starts_with(kCandidatePrefix)) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7e;
  });
}

bool sdp_mid_well_formed(std::string_view mid) {
  if (mid.empty() || mid.size() > kMaxSdpMidBytes) return false;
  return std::all_of(mid.begin(), mid.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool candidate_well_formed(const Candidate& candidate) {
  return candidate_text_well_formed(candidate.sdp) && sdp_mid_well_formed(candidate.sdpMid) &&
         candidate.sdpMLineIndex >= 0 && candidate.sdpMLineIndex <= kMaxSdpMLineIndex;
}

bool candidate_allowed_for_route(std::string_view candidate, Route route) {
  // Only the first eight pieces count: they are taken in place.
  std::array<std::string_view, 8> pieces;
  std::size_t count = 0;
  for (std::size_t at = 0; count < pieces.size();) {
    while (at < candidate.size() && core::is_ascii_white_space(candidate[at])) ++at;
    if (at == candidate.size()) break;
    const std::size_t start = at;
    while (at < candidate.size() && !core::is_ascii_white_space(candidate[at])) ++at;
    pieces[count++] = candidate.substr(start, at - start);
  }
  if (count < 7) return false;
  const auto port = parse_port(pieces[5]);
  if (!port || *port == 0) return false;
  if (pieces[6] != "typ") return false;
  const std::string_view type = count > 7 ? pieces[7] : std::string_view();
  if (route == Route::friend_relay && type != "relay") return false;
  const std::string_view address = pieces[4];
  const auto ip = parse_ip_literal(address);
  if (!ip) return type == "host" && mdns_host_name(address);
  if (ip->v4) {
    const auto& a = *ip->v4;
    if (ipv4_unusable(a)) return false;
    if (route != Route::lan) return true;
    return type == "host" && ipv4_private_or_link_local(a);
  }
  const auto& a = ip->v6;
  if (ipv6_mapped(a) || ipv6_unusable(a)) return false;
  if (route != Route::lan) return true;
  return type == "host" && ipv6_unique_local_or_link_local(a);
}

namespace {

// A number as the kit reads a field into T: strtoll or strtoull over the
// whole field in base 10, its first byte a digit or "-", the value within T
// (for an unsigned T a "-" passes only before a zero). The value, or none.
template <typename T>
std::optional<std::int64_t> kit_number(std::string_view field) {
  static_assert(sizeof(T) <= 4);
  if (field.empty()) return std::nullopt;
  const bool negative = field.front() == '-';
  if (negative) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  // Past 2^40 every field is out of range; the value stops growing there.
  std::int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 40);
  }
  if (negative) value = -value;
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return value;
}

// A port: an int from 0 to 65535.
bool kit_port(std::string_view field) {
  const auto value = kit_number<std::int32_t>(field);
  return value && *value >= 0 && *value <= 65'535;
}

// Whether an SDP line is one the kit's media-section parse hands to its
// candidate parser: "a=candidate" alone or followed by ":" or a space.
bool kit_candidate_attribute(std::string_view line) {
  constexpr std::string_view kAttribute = "a=candidate";
  return line.starts_with(kAttribute) &&
         (line.size() == kAttribute.size() || line[kAttribute.size()] == ':' || line[kAttribute.size()] == ' ');
}

} // namespace

bool kit_reads_candidate(std::string_view text) {
  if (!text.starts_with(kCandidatePrefix) || text.find('\n') != std::string_view::npos) return false;
  std::string_view value = text.substr(kCandidatePrefix.size());
  while (value.starts_with(':')) value.remove_prefix(1);
  // The fields, split at every single space.
  std::array<std::string_view, 64> inline_fields;
  std::vector<std::string_view> more_fields;
  std::size_t count = 0;
  const auto push = [&](std::string_view field) {
    if (count < inline_fields.size()) {
      inline_fields[count] = field;
    } else {
      if (more_fields.empty()) more_fields.assign(inline_fields.begin(), inline_fields.end());
      more_fields.push_back(field);
    }
    ++count;
  };
  for (std::size_t start = 0;;) {
    const std::size_t space = value.find(' ', start);
    if (space == std::string_view::npos) {
      push(value.substr(start));
      break;
    }
    push(value.substr(start, space - start));
    start = space + 1;
  }
  const std::string_view* fields = more_fields.empty() ? inline_fields.data() : more_fields.data();

  if (count < 8 || fields[6] != "typ") return false;
  if (!kit_number<std::int32_t>(fields[1]) || !kit_number<std::uint32_t>(fields[3]) || !kit_port(fields[5])) {
    return false;
  }
  const std::string_view transport = fields[2];
  const bool udp = core::ascii_iequals(transport, "udp");
  const bool tcp = core::ascii_iequals(transport, "tcp") || core::ascii_iequals(transport, "ssltcp");
  if (!udp && !tcp) return false;
  const std::string_view type = fields[7];
  if (type != "host" && type != "srflx" && type != "relay" && type != "prflx") return false;

  std::size_t at = 8;
  if (count >= at + 2 && fields[at] == "raddr") at += 2;
  if (count >= at + 2 && fields[at] == "rport") {
    if (!kit_port(fields[at + 1])) return false;
    at += 2;
  }
  if (count >= at + 2 && fields[at] == "tcptype") {
    const std::string_view tcptype = fields[at + 1];
    if (tcptype != "active" && tcptype != "passive" && tcptype != "so") return false;
    if (!tcp) return false;
    at += 2;
  }
  // Name-value pairs; a last lone field is passed over.
  for (; at + 1 < count; at += 2) {
    const std::string_view name = fields[at];
    const std::string_view field = fields[at + 1];
    if (name == "generation") {
      if (!kit_number<std::uint32_t>(field)) return false;
    } else if (name == "network-id" || name == "network-cost") {
      if (!kit_number<std::uint16_t>(field)) return false;
    }
  }
  return true;
}

std::optional<std::string> sdp_without_section_candidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  bool in_media = false;
  std::size_t kept_from = 0;  // the start of the text not yet copied
  for (std::size_t start = 0; start < sdp.size();) {
    const std::size_t lf = sdp.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = sdp.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) in_media = true;
    if (in_media && kit_candidate_attribute(line)) {
      if (!kit_reads_candidate(line.substr(2))) return std::nullopt;
      out.append(sdp.substr(kept_from, start - kept_from));
      kept_from = lf + 1;
    }
    start = lf + 1;
  }
  out.append(sdp.substr(kept_from));
  return out;
}

std::string embed_candidates(std::string_view sdp, std::span<const Candidate> candidates) {
  // Walks the lines the way sdp_fingerprint does; a text it refuses for a lone
  // CR is still normalised line by line so the caller's own check reports it.
  std::vector<std::string_view> lines;
  if (auto split = sdp_lines(sdp)) {
    lines = std::move(*split);
  } else {
    lines.push_back(sdp);
  }
  std::size_t normalised = 0;
  for (const auto line : lines) normalised += line.size() + 2;
  // The budget is what the normalised text leaves of the limit: CRLF endings
  // grow the text, so the input's own length would let candidates through
  // that push the description past what the peer (and our own signer)
  // accepts.
  std::size_t budget = normalised < kMaxSdpBytes ? kMaxSdpBytes - normalised : 0;
  std::string out;
  out.reserve(std::min(normalised + budget, kMaxSdpBytes + 64));
  int section = -1;
  std::optional<std::string_view> mid;
  for (const auto line : lines) {
    out += line;
    out += "\r\n";
    if (line.starts_with("m=")) {
      ++section;
      mid.reset();
      continue;
    }
    if (!line.starts_with("a=mid:")) continue;
    mid = line.substr(6);
    for (const auto& candidate : candidates) {
      if (candidate.sdpMLineIndex != section || candidate.sdpMid != *mid) continue;
      const std::size_t cost = candidate.sdp.size() + 4;
      if (cost > budget) continue;
      out += "a=";
      out += candidate.sdp;
      out += "\r\n";
      budget -= cost;
    }
  }
  return out;
}

std::string signature_hex(const Signature& signature) { return core::to_lower_hex(signature); }

SignalResult<void> verify_signature_hex(const PublicKey& key, std::string_view message, std::string_view signature) {
  auto bytes = parse_lower_hex<64>(signature);
  if (!bytes) return invalid_signal();
  if (crypto_sign_verify_detached(bytes->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.data()) != 0) {
    return invalid_signal();
  }
  return {};
}

SignalResult<Description> sign_description(const LinkIdentity& identity, const SigningKey& key, bool answer,
                                           std::string_view sdp) {
  auto fingerprint = sdp_fingerprint(sdp);
  if (!fingerprint) return core::unexpected(std::move(fingerprint).error());
  const auto message =
      description_signing_bytes(identity, Direction::signing, answer ? "answer" : "offer", *fingerprint, sdp);
  auto signature = sign_hex(key, message);
  if (!signature) return core::unexpected(std::move(signature).error());
  return Description{std::string(sdp), *fingerprint, std::move(*signature)};
}

SignalResult<void> check_description(const LinkIdentity& identity, const PublicKey& peer, bool answer,
                                     const Description& description) {
  const std::string_view sdp = description.sdp;
  if (sdp.size() > kMaxSdpBytes) return invalid_signal();
  // 1. The text's own fingerprint is the one signed (its bytes and line ends
  // are checked on the way). The same pass writes the signed bytes, whose
  // second text is the fingerprint claimed; they are used only once it
  // matches.
  const std::string prefix = signal_prefix(identity, Direction::verifying, answer ? "answer" : "offer",
                                           description.fingerprint);
  const auto message = std::make_unique_for_overwrite<char[]>(prefix.size() + signed_sdp_room(sdp.size()) + 1);
  std::memcpy(message.get(), prefix.data(), prefix.size());
  char* end = message.get() + prefix.size();
  SdpScan scan;
  if (!scan_sdp<true>(sdp, scan, end)) return invalid_signal();
  *end++ = ']';
  if (std::string_view(scan.fingerprint.data(), scan.fingerprint.size()) != description.fingerprint) {
    return invalid_signal();
  }
  // 2. The signature; its form before any cryptography.
  if (!is_lower_hex(description.signature, 128)) return invalid_signal();
  const std::string_view signed_bytes(message.get(), static_cast<std::size_t>(end - message.get()));
  if (auto verified = verify_signature_hex(peer, signed_bytes, description.signature); !verified) return verified;
  // 3. Every candidate line admitted on the route.
  for (const std::size_t start : scan.candidate_lines) {
    std::string_view line = sdp.substr(start, sdp.find('\n', start) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);  // the text has a CR only before an LF
    if (!candidate_allowed_for_route(line.substr(2), identity.route)) return invalid_signal();
  }
  return {};
}

SignalResult<CandidateBatch> sign_candidate_batch(const LinkIdentity& identity, const SigningKey& key,
                                                  std::span<const Candidate> candidates) {
  // A link with nothing left to announce still signs its batch, empty: the
  // page learns that gathering is over. Received, an empty batch is refused.
  auto message = batch_signing_bytes(identity, Direction::signing, candidates, 0);
  if (!message) return core::unexpected(std::move(message).error());
  auto signature = sign_hex(key, *message);
  if (!signature) return core::unexpected(std::move(signature).error());
  return CandidateBatch{{candidates.begin(), candidates.end()}, std::move(*signature)};
}

SignalResult<void> check_candidate_batch(const LinkIdentity& identity, const PublicKey& peer,
                                         const CandidateBatch& batch) {
  auto message = candidate_batch_signing_bytes(identity, Direction::verifying, batch.candidates);
  if (!message) return core::unexpected(std::move(message).error());
  if (auto verified = verify_signature_hex(peer, *message, batch.signature); !verified) return verified;
  for (const auto& candidate : batch.candidates) {
    if (!candidate_allowed_for_route(candidate.sdp, identity.route)) return invalid_signal();
  }
  return {};
}

} // namespace vorn::peerweave
