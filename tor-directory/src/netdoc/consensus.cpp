/*
 * Parses a Tor microdescriptor consensus and decides whether enough directory authorities signed
 * it. UncheckedMdConsensus::parse walks the items as a small state machine over the document's
 * sections, fills a body, and stores the digests of the signed part. The other methods work on the
 * collected signatures: they compare signers with known authorities, list the certificates still
 * needed, and tell whether those at hand could be enough. check_signatures does the actual
 * verification and returns the body only when more than half of the authorities have a good
 * signature.
 */
#include "vorn/tor_directory/netdoc/consensus.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace vorn::tor_directory::netdoc {

namespace {

ParseError error_at(std::string message, std::size_t line) { return ParseError{std::move(message), line}; }

// Up to N blank-separated fields without allocating; false if there are more.
template <std::size_t N>
bool fields(std::string_view args, std::array<std::string_view, N>& out, std::size_t& count) {
  count = 0;
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && (args[i] == ' ' || args[i] == '\t')) ++i;
    if (i >= args.size()) break;
    std::size_t start = i;
    while (i < args.size() && args[i] != ' ' && args[i] != '\t') ++i;
    // Tested before the write, so out is never overrun: with N = 3, "a b c d" stores three fields
    // and fails on reaching d.
    if (count == N) return false;
    out[count++] = args.substr(start, i - start);
  }
  return true;
}

// The whole text must be one decimal number that fits Int. Empty text, overflow and trailing
// characters fail, but "12x" has already stored 12 in out, so out means nothing after a false
// return.
template <typename Int>
bool number(std::string_view text, Int& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

std::uint32_t flag_bit(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint32_t> kFlags[] = {
      {"Authority", kFlagAuthority}, {"BadExit", kFlagBadExit},   {"Exit", kFlagExit},
      {"Fast", kFlagFast},           {"Guard", kFlagGuard},       {"HSDir", kFlagHSDir},
      {"MiddleOnly", kFlagMiddleOnly}, {"NoEdConsensus", kFlagNoEdConsensus},
      {"Running", kFlagRunning},     {"Stable", kFlagStable},     {"StaleDesc", kFlagStaleDesc},
      {"Sybil", kFlagSybil},         {"V2Dir", kFlagV2Dir},       {"Valid", kFlagValid},
  };
  for (const auto& [n, bit] : kFlags) {
    if (n == name) return bit;
  }
  // Zero leaves the flag set unchanged when the caller ORs it in.
  return 0; // flags we do not use are accepted and dropped
}

bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t dot = text.find('.', i);
    std::string_view piece = text.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    unsigned value = 0;
    // The length limit keeps each part to three digits, and the range test then refuses values
    // such as 256. Leading zeros are read as decimal, so "010" is 10.
    if (piece.empty() || piece.size() > 3 || !number(piece, value) || value > 255) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    // With no dot left the loop ends early, so "1.2.3" stops with part at 3 and is refused below.
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return part == 4 && text.find('.', i) == std::string_view::npos;
}

} // namespace

// The authorities sign everything from the start through the space after the first
// "directory-signature", so the length includes that keyword and space but nothing after them. The
// diff code uses the same length for its base digest.
std::optional<std::size_t> consensus_signed_length(std::string_view text) {
  constexpr std::string_view kSig = "directory-signature ";
  // The leading newline in the search makes the keyword count only at the start of a line.
  std::size_t pos = text.starts_with(kSig) ? 0 : text.find("\ndirectory-signature ");
  if (pos == std::string_view::npos) return std::nullopt;
  // A position of 0 can also mean that the text begins with the newline of the match, so
  // starts_with is asked again. In that case the result is 0 + 1 + 20 = 21.
  return (pos == 0 && text.starts_with(kSig) ? 0 : pos + 1) + kSig.size();
}

ParseResult<UncheckedMdConsensus> UncheckedMdConsensus::parse(std::string_view text) {
  auto signed_length = consensus_signed_length(text);
  if (!signed_length) return core::unexpected(error_at("consensus has no signature", 0));

  Reader reader(text);
  auto first = reader.next();
  if (!first) return core::unexpected(first.error());
  if (!first.value() || first.value()->keyword != "network-status-version" || first.value()->arg(0) != "3" ||
      first.value()->arg(1) != "microdesc") {
    return core::unexpected(error_at("not a microdescriptor consensus", 1));
  }

  std::optional<SystemTime> valid_after, fresh_until, valid_until;
  std::map<std::string, std::int32_t, std::less<>> params;
  ProtocolStatuses protocols;
  bool vote_status = false;
  std::vector<RouterStatus> relays;
  std::vector<DirectorySignature> signatures;
  // Points into relays, whose growth may move the elements, so it is set anew after each
  // emplace_back and cleared when the relay list is left.
  RouterStatus* current = nullptr;
  bool have_m = false;
  enum class Section { header, authorities, routers, footer, signatures } section = Section::header;

  // Runs wherever a relay entry can close: at the next "r", at the footer and at a signature. An
  // entry is complete only once its "m" line has been seen.
  auto finish_relay = [&](std::size_t line) -> std::optional<ParseError> {
    if (current != nullptr && !have_m) return error_at("relay entry without a microdescriptor digest", line);
    return std::nullopt;
  };

  for (;;) {
    auto next = reader.next();
    if (!next) return core::unexpected(next.error());
    if (!next.value()) break;
    const Item& item = *next.value();
    const std::string_view kw = item.keyword;

    // Handled ahead of the section checks because a signature may follow any section. The section
    // changes before the algorithm is looked at, so even a skipped signature closes the body.
    if (kw == "directory-signature") {
      if (auto e = finish_relay(item.line)) return core::unexpected(*e);
      current = nullptr;
      section = Section::signatures;
      std::array<std::string_view, 3> f{};
      std::size_t n = 0;
      if (!fields(item.args, f, n) || n < 2) return core::unexpected(error_at("bad directory-signature", item.line));
      DirectorySignature sig;
      std::size_t base = 0;
      // The algorithm name is optional. With three fields base becomes 1 and the fingerprints are
      // f[1] and f[2]; with two they are f[0] and f[1].
      if (n == 3) {
        if (f[0] == "sha256") {
          sig.algorithm = DirectorySignature::Algorithm::sha256;
        } else if (f[0] == "sha1") {
          sig.algorithm = DirectorySignature::Algorithm::sha1;
        } else {
          continue; // an algorithm we do not know: not a signature we can use
        }
        base = 1;
      }
      if (!decode_hex_exact(f[base], sig.key_ids.id_fingerprint) ||
          !decode_hex_exact(f[base + 1], sig.key_ids.sk_fingerprint)) {
        return core::unexpected(error_at("bad directory-signature", item.line));
      }
      if (item.object_tag != "SIGNATURE") return core::unexpected(error_at("signature without its object", item.line));
      auto bytes = decode_base64(item.object_body);
      if (!bytes) return core::unexpected(error_at("bad signature object", item.line));
      sig.signature = std::move(*bytes);
      signatures.push_back(std::move(sig));
      continue;
    }
    // Only further signatures may follow the first one; anything else would lie outside the signed
    // part.
    if (section == Section::signatures) return core::unexpected(error_at("item after the signatures", item.line));

    if (kw == "r") {
      if (section == Section::footer) return core::unexpected(error_at("relay after the footer", item.line));
      if (auto e = finish_relay(item.line)) return core::unexpected(*e);
      section = Section::routers;
      std::array<std::string_view, 8> f{};
      std::size_t n = 0;
      // Exactly seven fields are required. The eighth slot lets a line that is one field too long
      // be split and then refused by the count. Fields 2, 3 and 6 are counted but not read.
      if (!fields(item.args, f, n) || n != 7) return core::unexpected(error_at("bad r line", item.line));
      RouterStatus& r = relays.emplace_back();
      // The nickname goes into a fixed array, so its length must be checked before the copy.
      if (f[0].empty() || f[0].size() > r.nickname_chars.size()) {
        return core::unexpected(error_at("bad relay nickname", item.line));
      }
      std::copy(f[0].begin(), f[0].end(), r.nickname_chars.begin());
      r.nickname_length = static_cast<std::uint8_t>(f[0].size());
      if (!decode_base64_exact(f[1], r.rsa_identity)) return core::unexpected(error_at("bad relay identity", item.line));
      if (!parse_ipv4(f[4], r.ipv4) || !number(f[5], r.or_port)) {
        return core::unexpected(error_at("bad relay address", item.line));
      }
      current = &r;
      have_m = false;
      continue;
    }
    if (section == Section::routers && current != nullptr) {
      if (kw == "m") {
        // A second "m" line in one entry is refused instead of replacing the digest.
        if (have_m || !decode_base64_exact(item.arg(0), current->md_digest)) {
          return core::unexpected(error_at("bad m line", item.line));
        }
        have_m = true;
        continue;
      }
      if (kw == "s") {
        for (std::string_view flag : split_args(item.args)) current->flags |= flag_bit(flag);
        continue;
      }
      if (kw == "w") {
        for (std::string_view kv : split_args(item.args)) {
          // "Bandwidth=" is 10 characters long, so "Bandwidth=1200" leaves "1200" to parse. Other
          // keys on the line are ignored.
          if (kv.starts_with("Bandwidth=") && !number(kv.substr(10), current->bandwidth)) {
            return core::unexpected(error_at("bad w line", item.line));
          }
        }
        continue;
      }
      if (kw == "a" || kw == "v" || kw == "pr" || kw == "p") continue;
    }
    if (kw == "directory-footer") {
      if (auto e = finish_relay(item.line)) return core::unexpected(*e);
      current = nullptr;
      section = Section::footer;
      continue;
    }
    if (section == Section::routers) {
      // Unknown items inside a relay entry are allowed by the format.
      continue;
    }
    if (kw == "dir-source") {
      section = Section::authorities;
      continue;
    }
    // The items below count only in the header, so a "params" line after the first dir-source
    // cannot change the values already read.
    if (section != Section::header) continue;
    if (kw == "vote-status") {
      if (item.arg(0) != "consensus") return core::unexpected(error_at("not a consensus", item.line));
      vote_status = true;
    } else if (kw == "valid-after" || kw == "fresh-until" || kw == "valid-until") {
      auto t = parse_time(item.args);
      if (!t) return core::unexpected(error_at("bad time in " + std::string(kw), item.line));
      (kw == "valid-after" ? valid_after : kw == "fresh-until" ? fresh_until : valid_until) = t;
    } else if (kw == "params") {
      for (std::string_view kv : split_args(item.args)) {
        std::size_t eq = kv.find('=');
        std::int32_t value = 0;
        // An empty name or a value that is not a whole number fails the document. The first '='
        // splits the pair, so "a=b=1" fails because "b=1" is not a number. Negative values are
        // accepted, and a repeated name keeps its last value.
        if (eq == std::string_view::npos || eq == 0 || !number(kv.substr(eq + 1), value)) {
          return core::unexpected(error_at("bad params", item.line));
        }
        params.insert_or_assign(std::string(kv.substr(0, eq)), value);
      }
    } else if (kw == "recommended-client-protocols" || kw == "required-client-protocols" ||
               kw == "recommended-relay-protocols" || kw == "required-relay-protocols") {
      auto list = ProtocolList::parse(item.args);
      if (!list) return core::unexpected(error_at("bad " + std::string(kw) + ": " + list.error(), item.line));
      // The keyword picks the destination in two steps: "required-relay-protocols" selects relay
      // here and required on the next line.
      ProtocolStatus& status = kw.find("client") != std::string_view::npos ? protocols.client : protocols.relay;
      (kw.starts_with("recommended") ? status.recommended : status.required) = std::move(list.value());
    }
  }
  if (!vote_status) return core::unexpected(error_at("missing vote-status", 0));
  if (!valid_after || !fresh_until || !valid_until) return core::unexpected(error_at("missing lifetime", 0));
  auto lifetime = Lifetime::create(*valid_after, *fresh_until, *valid_until);
  if (!lifetime) return core::unexpected(error_at("lifetime times are out of order", 0));
  if (*valid_until - *valid_after > kMaxLifetime) return core::unexpected(error_at("implausibly long lifetime", 0));
  // Signatures with an unknown algorithm were skipped, so the list can be empty although signature
  // lines were present.
  if (signatures.empty()) return core::unexpected(error_at("consensus has no usable signature", 0));

  UncheckedMdConsensus out;
  out.body_ = std::shared_ptr<MdConsensus>(new MdConsensus(*lifetime));
  out.body_->relays_ = std::move(relays);
  out.body_->params_ = std::move(params);
  out.body_->protocols_ = std::move(protocols);
  out.signatures_ = std::move(signatures);
  out.signed_length_ = *signed_length;
  std::string_view signed_part = text.substr(0, *signed_length);
  Sha3_256 hasher;
  hasher.update(signed_part);
  // One pass serves both digests: this one covers the signed part, then hashing goes on to the end
  // for the whole text. It relies on digest() leaving the hasher able to take more input.
  out.sha3_signed_ = hasher.digest();
  hasher.update(text.substr(*signed_length));
  out.sha3_whole_ = hasher.digest();
  // Both digests are kept because each signature names its own algorithm, and check_signatures
  // picks the matching one.
  out.sha1_signed_ = sha1(signed_part);
  out.sha256_signed_ = sha256(signed_part);
  return out;
}

// Compares claimed signers only; no signature is verified. Authorities are counted once each, and
// more than half must appear: with 9 listed, 9 / 2 is 4, so 5 are needed. An empty list gives
// false.
bool UncheckedMdConsensus::authorities_are_correct(std::span<const Fingerprint> authorities) const {
  std::set<Fingerprint> signed_by;
  for (const auto& sig : signatures_) {
    if (std::find(authorities.begin(), authorities.end(), sig.key_ids.id_fingerprint) != authorities.end()) {
      signed_by.insert(sig.key_ids.id_fingerprint);
    }
  }
  return signed_by.size() > authorities.size() / 2;
}

std::vector<AuthCertKeyIds> UncheckedMdConsensus::key_ids_not_in(std::span<const AuthCert> certs) const {
  std::vector<AuthCertKeyIds> out;
  std::set<AuthCertKeyIds> seen;  // a sent consensus may carry any number of signatures
  for (const auto& sig : signatures_) {
    bool covered = std::any_of(certs.begin(), certs.end(), [&](const AuthCert& c) { return c.key_ids() == sig.key_ids; });
    // insert reports false for a key pair already seen, so each missing certificate is listed
    // once, in the order of the signatures.
    if (!covered && seen.insert(sig.key_ids).second) out.push_back(sig.key_ids);
  }
  return out;
}

// Tells whether check_signatures could succeed with these certificates. It uses the same threshold
// but verifies nothing, so true does not mean that the signatures are good.
bool UncheckedMdConsensus::certs_suffice(std::span<const AuthCert> certs) const {
  std::set<Fingerprint> covered;
  for (const auto& sig : signatures_) {
    if (std::any_of(certs.begin(), certs.end(), [&](const AuthCert& c) { return c.key_ids() == sig.key_ids; })) {
      covered.insert(sig.key_ids.id_fingerprint);
    }
  }
  return covered.size() > n_authorities_ / 2;
}

// parse() does not set n_authorities_, so it has to be set before this is called. The returned
// pointer shares the parsed body and does not copy it.
core::Expected<std::shared_ptr<const MdConsensus>, std::string> UncheckedMdConsensus::check_signatures(
    std::span<const AuthCert> certs) const {
  std::set<Fingerprint> good;
  std::size_t bad = 0;
  for (const auto& sig : signatures_) {
    auto cert = std::find_if(certs.begin(), certs.end(), [&](const AuthCert& c) { return c.key_ids() == sig.key_ids; });
    // A signature without a matching certificate counts neither as good nor as bad.
    if (cert == certs.end()) continue;
    bool ok = sig.algorithm == DirectorySignature::Algorithm::sha256
                  ? cert->signing_key().verify(sha256_signed_, sig.signature)
                  : cert->signing_key().verify(sha1_signed_, sig.signature);
    if (ok) {
      // A set of identities, so an authority that signed with both SHA-1 and SHA-256 still counts
      // once.
      good.insert(sig.key_ids.id_fingerprint);
    } else {
      ++bad;
    }
  }
  // Bad signatures do not spoil the result if enough good ones remain; bad only chooses the error
  // message.
  if (good.size() > n_authorities_ / 2) return std::shared_ptr<const MdConsensus>(body_);
  return core::unexpected(std::string(bad > 0 ? "bad signature on consensus" : "too few authorities signed the consensus"));
}

} // namespace vorn::tor_directory::netdoc
