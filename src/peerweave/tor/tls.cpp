#include "peerweave/tor/tls.h"

#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <vorn/core/library_reasons.h>
#include <vorn/core/on_demand.h>
#include <vorn/core/sync.h>

namespace vorn::peerweave {
namespace {

// TLS 1.3 only, Ed25519 the only signature scheme, raw public keys the only
// certificate type of either side; key exchange and ciphers are GnuTLS's
// defaults.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// Raw public keys enabled; no tickets issued or used.
constexpr unsigned kSessionFlags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;

// PKCS#8 v1 of an Ed25519 seed (RFC 8410): this prefix, then the seed.
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

constexpr std::size_t kTransportChunk = 16 * 1024;

[[nodiscard]] std::string gnutls_text(int code) { return gnutls_strerror(code); }

[[nodiscard]] gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// What the verify callback of a session sees: its pins, and where it leaves
// the reason of a refusal for the handshake's answer.
struct HandshakeContext {
  const PinnedKeys* pinned = nullptr;
  std::optional<std::string> refusal;
};

int verify_peer(gnutls_session_t session);

} // namespace

std::optional<DeviceKey> ed25519_key_from_spki(std::span<const std::uint8_t> spki) {
  if (spki.size() != kEd25519SpkiBytes) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin())) {
    return std::nullopt;
  }
  DeviceKey key{};
  std::copy(spki.begin() + kEd25519SpkiPrefix.size(), spki.end(), key.begin());
  return key;
}

core::Expected<void, std::string> PinnedKeys::check_chain(
    std::span<const std::span<const std::uint8_t>> chain) const {
  const auto refused = [] { return core::unexpected(std::string(kPeerKeyNotAuthorized)); };
  if (chain.size() != 1) return refused();
  const auto key = ed25519_key_from_spki(chain.front());
  if (!key || !keys_.contains(*key)) return refused();
  return {};
}

std::string PinnedKeys::debug_string() const {
  std::string text = "PinnedKeys({";
  bool first = true;
  for (const auto& key : keys_) {
    if (!first) text += ", ";
    first = false;
    text += to_lower_hex(key);
  }
  text += "})";
  return text;
}

class DeviceCredential {
 public:
  DeviceCredential() = default;
  ~DeviceCredential() {
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }
  DeviceCredential(const DeviceCredential&) = delete;
  DeviceCredential& operator=(const DeviceCredential&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_t native() const { return credentials_; }

 private:
  friend core::Expected<DeviceCredentialPtr, std::string> device_tls_certificate(const SecretSeed&);
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

std::string onion_key_library_missing() {
  if (sodium_init() < 0) return core::sodium_unavailable_reason();
  return {};
}

std::string onion_libraries_missing() {
  if (std::string missing = onion_key_library_missing(); !missing.empty()) return missing;
  return tls_library_missing();
}

core::Expected<DeviceCredentialPtr, std::string> device_tls_certificate(const SecretSeed& seed) {
  if (sodium_init() < 0) return core::unexpected(core::on_demand::with_reason(std::string(kTorUnavailable), core::sodium_unavailable_reason()));
  SecretSeed seed_copy = seed;
  DeviceKey public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed_copy.data());

  std::vector<std::uint8_t> pkcs8;
  pkcs8.reserve(kPkcs8Prefix.size() + seed_copy.size());
  pkcs8.insert(pkcs8.end(), kPkcs8Prefix.begin(), kPkcs8Prefix.end());
  pkcs8.insert(pkcs8.end(), seed_copy.begin(), seed_copy.end());

  std::array<std::uint8_t, kEd25519SpkiBytes> spki{};
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin());
  std::copy(public_key.begin(), public_key.end(), spki.begin() + kEd25519SpkiPrefix.size());

  auto credential = std::make_shared<DeviceCredential>();
  int rc = gnutls_certificate_allocate_credentials(&credential->credentials_);
  if (rc >= 0) {
    const gnutls_datum_t spki_datum = datum(spki);
    const gnutls_datum_t key_datum = datum(pkcs8);
    rc = gnutls_certificate_set_rawpk_key_mem(credential->credentials_, &spki_datum, &key_datum,
                                              GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  }
  // Whatever happened, no copy of the secret made here outlives this call.
  wipe(std::span<std::uint8_t>(pkcs8.data(), pkcs8.capacity()));
  wipe(seed_copy);
  wipe(expanded);
  if (rc < 0) return core::unexpected(gnutls_text(rc));
  gnutls_certificate_set_verify_function(credential->credentials_, verify_peer);
  return DeviceCredentialPtr(std::move(credential));
}

enum class TlsSide { client, server };

class TlsConfig {
 public:
  TlsConfig(TlsSide side, DeviceCredentialPtr credential, PinnedKeys pinned,
            gnutls_priority_t priority)
      : side_(side), credential_(std::move(credential)), pinned_(std::move(pinned)), priority_(priority) {}
  ~TlsConfig() { gnutls_priority_deinit(priority_); }
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  [[nodiscard]] TlsSide side() const { return side_; }
  [[nodiscard]] const DeviceCredential& credential() const { return *credential_; }
  [[nodiscard]] const PinnedKeys& pinned() const { return pinned_; }
  [[nodiscard]] gnutls_priority_t priority() const { return priority_; }

 private:
  TlsSide side_;
  DeviceCredentialPtr credential_;
  PinnedKeys pinned_;
  gnutls_priority_t priority_;
};

namespace {

[[nodiscard]] core::Expected<TlsConfigPtr, std::string> make_config(TlsSide side, const SecretSeed& seed,
                                                                    DeviceKeySet pinned) {
  auto credential = device_tls_certificate(seed);
  if (!credential) return core::unexpected(std::move(credential).error());
  gnutls_priority_t priority = nullptr;
  const int rc = gnutls_priority_init(&priority, kPriority, nullptr);
  if (rc < 0) return core::unexpected(gnutls_text(rc));
  return TlsConfigPtr(std::make_shared<const TlsConfig>(side, std::move(credential).value(),
                                                        PinnedKeys(std::move(pinned)), priority));
}

} // namespace

core::Expected<TlsConfigPtr, std::string> client_tls_config(const SecretSeed& seed,
                                                            const DeviceKey& expected_peer) {
  return make_config(TlsSide::client, seed, DeviceKeySet{expected_peer});
}

core::Expected<TlsConfigPtr, std::string> server_tls_config(const SecretSeed& seed,
                                                            DeviceKeySet authorized) {
  return make_config(TlsSide::server, seed, std::move(authorized));
}

// One GnuTLS session fed through memory: GnuTLS pulls from `in` and pushes to
// `out`; the coroutines move bytes between those and the transport. A pull
// with nothing buffered answers EAGAIN, which ends the GnuTLS call so the
// coroutine can read more and call again.
struct TlsStream::Session {
  TlsConfigPtr config;
  std::unique_ptr<ByteStream> transport;
  gnutls_session_t native = nullptr;

  // Read side only: bytes received and not yet taken by GnuTLS.
  std::vector<std::uint8_t> in;
  std::size_t in_taken = 0;
  bool in_ended = false;
  // Set when a pull found nothing buffered: only then must the coroutine read
  // the transport. GnuTLS also answers EAGAIN after it handled a record that
  // carried no application data (a ticket, a key update) with more bytes still
  // buffered, and waiting on the transport then would stall.
  bool pull_starved = false;

  // Both sides push; `out_mutex` guards `out`, `write_lock` keeps transport
  // writes whole and in order.
  std::mutex out_mutex;
  std::vector<std::uint8_t> out;
  core::AsyncMutex write_lock;

  HandshakeContext context;
  DeviceKey peer_key{};

  ~Session() {
    if (native) gnutls_deinit(native);
  }

  static ssize_t pull(gnutls_transport_ptr_t pointer, void* data, std::size_t size) {
    auto* self = static_cast<Session*>(pointer);
    const std::size_t available = self->in.size() - self->in_taken;
    if (available > 0) {
      const std::size_t count = std::min(available, size);
      std::memcpy(data, self->in.data() + self->in_taken, count);
      self->in_taken += count;
      if (self->in_taken == self->in.size()) {
        self->in.clear();
        self->in_taken = 0;
      }
      return static_cast<ssize_t>(count);
    }
    if (self->in_ended) return 0;
    self->pull_starved = true;
    gnutls_transport_set_errno(self->native, EAGAIN);
    return -1;
  }

  // Asked only to learn whether a pull would find data; the answer "yes" lets
  // GnuTLS call pull, which says EAGAIN when it must wait.
  static int pull_timeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

  static ssize_t push(gnutls_transport_ptr_t pointer, const void* data, std::size_t size) {
    auto* self = static_cast<Session*>(pointer);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::lock_guard lock(self->out_mutex);
    self->out.insert(self->out.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }

  // Reads the transport only when GnuTLS has consumed everything buffered.
  [[nodiscard]] boost::asio::awaitable<IoResult<void>> fill_in() {
    if (!std::exchange(pull_starved, false)) co_return IoResult<void>{};
    std::vector<std::uint8_t> chunk(kTransportChunk);
    auto got = co_await transport->read_some(chunk);
    if (!got) co_return core::unexpected(std::move(got).error());
    if (*got == 0) {
      in_ended = true;
    } else {
      in.insert(in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    co_return IoResult<void>{};
  }

  [[nodiscard]] boost::asio::awaitable<IoResult<void>> drain_out() {
    auto guard = co_await write_lock.lock();
    auto drained = co_await drain_locked();
    guard.unlock();
    if (!drained) co_return drained;
    // An answer a reader pushed after our last look at `out`, while the lock
    // was still ours, found the lock taken and was left to us.
    co_return co_await send_answers();
  }

  // What reading made GnuTLS answer (a key update) goes out, but the reading
  // never waits behind a write: that write may itself wait for the peer to
  // read, while the peer's write waits for us to read, and both ends would
  // stand still for good. Whoever holds the lock looks at `out` again once
  // it has let go, so an answer that finds the lock taken is never stranded.
  [[nodiscard]] boost::asio::awaitable<IoResult<void>> send_answers() {
    for (;;) {
      {
        std::lock_guard lock(out_mutex);
        if (out.empty()) co_return IoResult<void>{};
      }
      auto guard = write_lock.try_lock();
      if (!guard) co_return IoResult<void>{};
      auto drained = co_await drain_locked();
      guard->unlock();
      if (!drained) co_return drained;
    }
  }

  // With write_lock held.
  [[nodiscard]] boost::asio::awaitable<IoResult<void>> drain_locked() {
    for (;;) {
      std::vector<std::uint8_t> pending;
      {
        std::lock_guard lock(out_mutex);
        pending.swap(out);
      }
      if (pending.empty()) break;
      auto wrote = co_await transport->write_all(pending);
      if (!wrote) co_return wrote;
    }
    co_return co_await transport->flush();
  }

  // The checks that follow a completed handshake.
  [[nodiscard]] std::optional<std::string> check_negotiated() {
    if (gnutls_protocol_get_version(native) != GNUTLS_TLS1_3) return std::string(kRequiresTls13);
    const int peer_scheme = config->side() == TlsSide::client ? gnutls_sign_algorithm_get(native)
                                                              : gnutls_sign_algorithm_get_client(native);
    if (peer_scheme != GNUTLS_SIGN_EDDSA_ED25519) return std::string(kInvalidSignatureScheme);
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(native, &count);
    if (gnutls_certificate_type_get2(native, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK || !chain ||
        count == 0) {
      return std::string(kPeerKeyNotAuthorized);
    }
    const auto key = ed25519_key_from_spki({chain[0].data, chain[0].size});
    if (!key) return std::string(kPeerKeyNotAuthorized);
    peer_key = *key;
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(native, &protocol) < 0 ||
        std::string_view(reinterpret_cast<const char*>(protocol.data), protocol.size) != kPeerweaveAlpn) {
      return std::string(kTorUnavailable);
    }
    return std::nullopt;
  }
};

namespace {

int verify_peer(gnutls_session_t session) {
  auto* self = static_cast<HandshakeContext*>(gnutls_session_get_ptr(session));
  if (!self || !self->pinned) return GNUTLS_E_CERTIFICATE_ERROR;
  const auto refuse = [self] {
    self->refusal = std::string(kPeerKeyNotAuthorized);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return refuse();
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned int i = 0; peers && i < count; ++i) chain.emplace_back(peers[i].data, peers[i].size);
  auto checked = self->pinned->check_chain(chain);
  if (!checked) {
    self->refusal = checked.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Failures that mean the peer presented no acceptable key at all.
[[nodiscard]] bool is_missing_peer_key(int code) {
  return code == GNUTLS_E_NO_CERTIFICATE_FOUND || code == GNUTLS_E_CERTIFICATE_REQUIRED;
}

} // namespace

TlsStream::TlsStream(std::unique_ptr<Session> session) : session_(std::move(session)) {}
TlsStream::~TlsStream() = default;

boost::asio::awaitable<core::Expected<std::unique_ptr<TlsStream>, std::string>> TlsStream::handshake(
    TlsConfigPtr config, std::unique_ptr<ByteStream> transport) {
  using Result = core::Expected<std::unique_ptr<TlsStream>, std::string>;
  const auto unavailable = [] { return Result(core::unexpected(std::string(kTorUnavailable))); };

  auto session = std::make_unique<Session>();
  session->config = config;
  session->transport = std::move(transport);
  const bool is_server = config->side() == TlsSide::server;
  if (gnutls_init(&session->native, (is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | kSessionFlags) < 0) {
    co_return unavailable();
  }
  gnutls_session_t native = session->native;
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kPeerweaveAlpn.data())),
                            static_cast<unsigned int>(kPeerweaveAlpn.size())};
  if (gnutls_priority_set(native, config->priority()) < 0 ||
      gnutls_credentials_set(native, GNUTLS_CRD_CERTIFICATE, config->credential().native()) < 0 ||
      gnutls_alpn_set_protocols(native, &alpn, 1, 0) < 0) {
    co_return unavailable();
  }
  if (is_server) {
    gnutls_certificate_server_set_request(native, GNUTLS_CERT_REQUIRE);
    // The list of acceptable authorities stays empty: there are none.
    gnutls_certificate_send_x509_rdn_sequence(native, 1);
  }
  session->context.pinned = &config->pinned();
  gnutls_session_set_ptr(native, &session->context);
  gnutls_transport_set_ptr(native, session.get());
  gnutls_transport_set_pull_function(native, &Session::pull);
  gnutls_transport_set_pull_timeout_function(native, &Session::pull_timeout);
  gnutls_transport_set_push_function(native, &Session::push);
  gnutls_handshake_set_timeout(native, 0);

  for (;;) {
    const int rc = gnutls_handshake(native);
    auto drained = co_await session->drain_out();
    if (rc == GNUTLS_E_SUCCESS) {
      if (!drained) co_return unavailable();
      break;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (!drained) co_return unavailable();
      auto filled = co_await session->fill_in();
      if (!filled) co_return unavailable();
      continue;
    }
    if (!gnutls_error_is_fatal(rc)) continue;
    if (session->context.refusal) co_return Result(core::unexpected(*session->context.refusal));
    if (is_missing_peer_key(rc)) co_return Result(core::unexpected(std::string(kPeerKeyNotAuthorized)));
    co_return unavailable();
  }
  if (auto failed = session->check_negotiated()) co_return Result(core::unexpected(std::move(*failed)));
  co_return Result(std::unique_ptr<TlsStream>(new TlsStream(std::move(session))));
}

const DeviceKey& TlsStream::peer_device_key() const { return session_->peer_key; }

bool TlsStream::resumption_ticket_received() const {
  return (gnutls_session_get_flags(session_->native) & GNUTLS_SFLAGS_SESSION_TICKET) != 0;
}

boost::asio::awaitable<IoResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  auto& session = *session_;
  for (;;) {
    const ssize_t rc = gnutls_record_recv(session.native, buffer.data(), buffer.size());
    // Reading may make GnuTLS answer (a key update); send that on.
    auto drained = co_await session.send_answers();
    if (rc > 0) co_return static_cast<std::size_t>(rc);
    if (rc == 0 || rc == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (!drained) co_return core::unexpected(std::move(drained).error());
    if (rc == GNUTLS_E_AGAIN) {
      auto filled = co_await session.fill_in();
      if (!filled) co_return core::unexpected(std::move(filled).error());
      continue;
    }
    if (rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    co_return core::unexpected(IoError{IoErrorKind::other, gnutls_text(static_cast<int>(rc))});
  }
}

boost::asio::awaitable<IoResult<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  auto& session = *session_;
  while (!bytes.empty()) {
    const ssize_t rc = gnutls_record_send(session.native, bytes.data(), bytes.size());
    if (rc > 0) bytes = bytes.subspan(static_cast<std::size_t>(rc));
    // Each record goes out before the next is made, so at most one record
    // waits in memory.
    auto drained = co_await session.drain_out();
    if (!drained) co_return drained;
    if (rc >= 0 || rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
    co_return core::unexpected(IoError{IoErrorKind::other, gnutls_text(static_cast<int>(rc))});
  }
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<void>> TlsStream::flush() { return session_->drain_out(); }

boost::asio::awaitable<IoResult<void>> TlsStream::wait_writable() { return session_->transport->wait_writable(); }

boost::asio::awaitable<IoResult<void>> TlsStream::shutdown_write() {
  auto closing = close();
  auto closed = co_await std::move(closing);
  if (!closed) co_return closed;
  auto ending = session_->transport->shutdown_write();
  co_return co_await std::move(ending);
}

boost::asio::awaitable<IoResult<void>> TlsStream::close() {
  const int rc = gnutls_bye(session_->native, GNUTLS_SHUT_WR);
  auto drained = co_await session_->drain_out();
  if (!drained) co_return drained;
  if (rc < 0 && rc != GNUTLS_E_AGAIN) {
    co_return core::unexpected(IoError{IoErrorKind::other, gnutls_text(rc)});
  }
  co_return IoResult<void>{};
}

} // namespace vorn::peerweave
