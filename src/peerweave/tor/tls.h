#pragma once

// Peerweave TLS: TLS 1.3 streams over onion streams in which both ends prove
// their raw Ed25519 device keys (RFC 7250 raw public keys) instead of X.509
// certificates.
//
// The profile, fixed on both sides: TLS 1.3 only; Ed25519 the only signature
// scheme; raw public keys the only certificate type, presented by both ends;
// the one application protocol "vorn/peerweave/1"; no resumption (no session
// store, no tickets sent or used); no server name sent. The peer's key is
// checked during the handshake against PinnedKeys: the client pins the one
// key it expects, the server the device keys of the account's friends.
//
// Configurations are immutable once built and shared by every stream that
// uses them, from any thread. A TlsStream belongs to the task that made it; one
// reader and one writer may use it at the same time. Runs on the async
// runtime; GnuTLS 3.7 does the TLS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/expected.h>

#include "peerweave/tor/byte_stream.h"
#include "peerweave/tor/key_bytes.h"

namespace vorn::peerweave {

// GnuTLS, opened on first use: the loader's reason when it (or a function
// of it) is missing, after trying to open it; empty when it is there. Any
// thread.
[[nodiscard]] std::string tls_library_missing();

// The same for libsodium alone, all an onion address (the key's) needs.
[[nodiscard]] std::string onion_key_library_missing();

// The same for every library the onion links open on first use (libsodium,
// then GnuTLS): the first one's reason; empty when all are there.
[[nodiscard]] std::string onion_libraries_missing();

inline constexpr std::string_view kPeerweaveAlpn = "vorn/peerweave/1";

inline constexpr std::string_view kPeerKeyNotAuthorized = "Peerweave peer key is not authorized";
inline constexpr std::string_view kRequiresTls13 = "Peerweave requires TLS 1.3";
inline constexpr std::string_view kInvalidSignatureScheme = "Invalid Peerweave signature scheme";

// A presented key is the 44-byte DER SubjectPublicKeyInfo of an Ed25519 key:
// this 12-byte prefix, then the key.
inline constexpr std::size_t kEd25519SpkiBytes = 44;
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix{
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Bytes 12..43 of a 44-byte presented key with the Ed25519 prefix; else none.
// The only way a remote device key is read.
[[nodiscard]] std::optional<DeviceKey> ed25519_key_from_spki(std::span<const std::uint8_t> spki);

// The device keys a handshake admits. Immutable; one lookup per check.
class PinnedKeys {
 public:
  explicit PinnedKeys(DeviceKeySet keys) : keys_(std::move(keys)) {}

  // The chain the peer presented: exactly one entry, a presented Ed25519 key
  // whose device key is in the set. Anything else: "Peerweave peer key is
  // not authorized". Server name, OCSP data and time are never looked at.
  [[nodiscard]] core::Expected<void, std::string> check_chain(
      std::span<const std::span<const std::uint8_t>> chain) const;

  [[nodiscard]] bool contains(const DeviceKey& key) const { return keys_.contains(key); }
  [[nodiscard]] std::size_t size() const { return keys_.size(); }

  // "PinnedKeys({<hex>, ...})", keys in no particular order.
  [[nodiscard]] std::string debug_string() const;

 private:
  DeviceKeySet keys_;
};

// The device's TLS credential: its raw public key as the one chain entry and
// the signing key loaded from the seed. Shared, immutable.
class DeviceCredential;
using DeviceCredentialPtr = std::shared_ptr<const DeviceCredential>;

// Builds the credential from the 32-byte Ed25519 seed. The private key
// document and every copy of the seed this makes are wiped before returning,
// on failure too. Error: GnuTLS's text.
[[nodiscard]] core::Expected<DeviceCredentialPtr, std::string> device_tls_certificate(
    const SecretSeed& seed);

class TlsConfig;
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// The configuration of outgoing streams: presents the device credential and
// admits only a server presenting `expected_peer`. Error: GnuTLS's text
// (callers answer "Peerweave Tor unavailable").
[[nodiscard]] core::Expected<TlsConfigPtr, std::string> client_tls_config(
    const SecretSeed& seed, const DeviceKey& expected_peer);

// The configuration of the onion service: presents the device credential and
// requires a client presenting one of `authorized` (an empty set refuses
// everyone). Error: GnuTLS's text.
[[nodiscard]] core::Expected<TlsConfigPtr, std::string> server_tls_config(const SecretSeed& seed,
                                                                          DeviceKeySet authorized);

// A Peerweave TLS stream over any ByteStream, itself a ByteStream.
class TlsStream final : public ByteStream {
 public:
  // Runs the handshake as the configuration's side over `transport` (owned
  // from then on). Errors: "Peerweave peer key is not authorized" when the
  // peer's key is refused, "Peerweave requires TLS 1.3" or "Invalid Peerweave
  // signature scheme" when the peer got past the profile, "Peerweave Tor
  // unavailable" for every other failure, a missing or other application
  // protocol included.
  [[nodiscard]] static boost::asio::awaitable<core::Expected<std::unique_ptr<TlsStream>, std::string>>
  handshake(TlsConfigPtr config, std::unique_ptr<ByteStream> transport);

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The peer's device key, read from its presented key.
  [[nodiscard]] const DeviceKey& peer_device_key() const;
  // Whether the server sent a resumption ticket (never, in this profile).
  [[nodiscard]] bool resumption_ticket_received() const;

  // A peer that closes without a TLS close alert ends the stream like one
  // that sends it: onion streams end that way.
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Asks the transport.
  boost::asio::awaitable<IoResult<void>> wait_writable() override;
  // The TLS close alert, then the transport's own orderly end of sending.
  boost::asio::awaitable<IoResult<void>> shutdown_write() override;

  // Sends the TLS close alert; the transport stays open for the caller to drop.
  [[nodiscard]] boost::asio::awaitable<IoResult<void>> close();

 private:
  struct Session;
  explicit TlsStream(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

} // namespace vorn::peerweave
