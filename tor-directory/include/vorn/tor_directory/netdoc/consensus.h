#pragma once

// Microdescriptor-flavour consensuses: the network's signed list of relays,
// each naming the digest of its microdescriptor. parse() reads the text in one
// pass without copying it (relay entries hold only fixed-size fields) and
// hashes it as it goes: SHA3-256 of the signed part and of the whole text for
// the cache, SHA-1/SHA-256 of the signed part for the signatures. A parsed
// consensus is not trusted until check_signatures() passes with the
// authorities' certificates.
//
// Thread-safety: immutable values once built.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/tor_directory/netdoc/authcert.h"
#include "vorn/tor_directory/netdoc/crypto.h"
#include "vorn/tor_directory/netdoc/reader.h"
#include "vorn/tor_directory/protocols.h"
#include "vorn/tor_directory/storage.h"

namespace vorn::tor_directory::netdoc {

enum RelayFlag : std::uint32_t {
  kFlagAuthority = 1u << 0,
  kFlagBadExit = 1u << 1,
  kFlagExit = 1u << 2,
  kFlagFast = 1u << 3,
  kFlagGuard = 1u << 4,
  kFlagHSDir = 1u << 5,
  kFlagMiddleOnly = 1u << 6,
  kFlagNoEdConsensus = 1u << 7,
  kFlagRunning = 1u << 8,
  kFlagStable = 1u << 9,
  kFlagStaleDesc = 1u << 10,
  kFlagSybil = 1u << 11,
  kFlagV2Dir = 1u << 12,
  kFlagValid = 1u << 13,
};

struct RouterStatus {
  std::array<char, 19> nickname_chars{};
  std::uint8_t nickname_length = 0;
  Fingerprint rsa_identity{};
  MdDigest md_digest{};
  std::uint32_t flags = 0;
  std::uint32_t bandwidth = 0;
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t or_port = 0;

  [[nodiscard]] std::string_view nickname() const { return {nickname_chars.data(), nickname_length}; }
  [[nodiscard]] bool has(RelayFlag flag) const { return (flags & flag) != 0; }
};

struct DirectorySignature {
  enum class Algorithm { sha1, sha256 };
  Algorithm algorithm = Algorithm::sha1;
  AuthCertKeyIds key_ids; // identity fingerprint and signing-key digest
  std::vector<std::uint8_t> signature;
};

// What a validated consensus offers.
class MdConsensus {
 public:
  [[nodiscard]] const Lifetime& lifetime() const { return lifetime_; }
  [[nodiscard]] const std::vector<RouterStatus>& relays() const { return relays_; }
  [[nodiscard]] const std::map<std::string, std::int32_t, std::less<>>& params() const { return params_; }
  [[nodiscard]] const ProtocolStatuses& protocols() const { return protocols_; }

 private:
  friend class UncheckedMdConsensus;
  explicit MdConsensus(Lifetime lifetime) : lifetime_(lifetime) {}
  Lifetime lifetime_;
  std::vector<RouterStatus> relays_;
  std::map<std::string, std::int32_t, std::less<>> params_;
  ProtocolStatuses protocols_;
};

class UncheckedMdConsensus {
 public:
  // The longest lifetime we believe: anything longer is refused as
  // implausible, so a bad document cannot pin a client to it for months.
  static constexpr auto kMaxLifetime = std::chrono::hours(24 * 7);

  [[nodiscard]] static ParseResult<UncheckedMdConsensus> parse(std::string_view text);

  [[nodiscard]] const Lifetime& lifetime() const { return body_->lifetime(); }
  [[nodiscard]] const std::vector<DirectorySignature>& signatures() const { return signatures_; }
  [[nodiscard]] std::size_t relay_count() const { return body_->relays().size(); }
  [[nodiscard]] std::size_t signed_length() const { return signed_length_; }
  [[nodiscard]] const Sha3Digest& sha3_of_signed() const { return sha3_signed_; }
  [[nodiscard]] const Sha3Digest& sha3_of_whole() const { return sha3_whole_; }

  // How many authorities the client trusts; the majority rules below use it.
  void set_n_authorities(std::size_t n) { n_authorities_ = n; }
  [[nodiscard]] std::size_t n_authorities() const { return n_authorities_; }

  // More than half of `authorities` (distinct identities) signed it.
  [[nodiscard]] bool authorities_are_correct(std::span<const Fingerprint> authorities) const;
  // Key ids of the signatures that no certificate of `certs` covers.
  [[nodiscard]] std::vector<AuthCertKeyIds> key_ids_not_in(std::span<const AuthCert> certs) const;
  // More than half of n_authorities() have a signature with a certificate in `certs`.
  [[nodiscard]] bool certs_suffice(std::span<const AuthCert> certs) const;
  // Good signatures from more than half of n_authorities() distinct
  // authorities, or the reason why not.
  [[nodiscard]] core::Expected<std::shared_ptr<const MdConsensus>, std::string> check_signatures(
      std::span<const AuthCert> certs) const;

 private:
  std::shared_ptr<MdConsensus> body_;
  std::vector<DirectorySignature> signatures_;
  std::size_t signed_length_ = 0;
  Sha3Digest sha3_signed_{};
  Sha3Digest sha3_whole_{};
  Sha1Digest sha1_signed_{};
  Sha256Digest sha256_signed_{};
  std::size_t n_authorities_ = 0;
};

// The signed part of a consensus text: through "directory-signature " of its
// first signature. nullopt when there is no signature line.
[[nodiscard]] std::optional<std::size_t> consensus_signed_length(std::string_view text);

} // namespace vorn::tor_directory::netdoc
