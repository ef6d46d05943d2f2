// Our one-hop directory circuit against a scripted bridge on loopback that
// speaks the link and relay protocol itself: it keeps the bridge's flow
// control (1000 DATA cells ahead on the circuit, 500 on the stream, and a
// circuit SENDME must carry the digest of the cell it answers), so an answer
// larger than a window arrives only when we acknowledge it as we take it in.
// The same bridge then turns hostile: a cell whose digest does not verify, a
// relay cell claiming more than a cell holds, a DESTROY in the middle of the
// answer, and an answer of 2 MB. Each ends the fetch at once with its reason,
// never by the time limit.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vorn/core/clock.h"
#include "vorn/tor_directory/bridge_circuit.h"
#include "vorn/tor_directory/netdoc/crypto.h"

namespace vorn::tor_directory {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 509;
constexpr std::size_t kHeader = 11;
constexpr std::size_t kBody = kPayload - kHeader;
constexpr std::uint8_t kRelay = 3, kDestroy = 4, kCreateFast = 5, kCreatedFast = 6, kVersions = 7, kNetinfo = 8;
constexpr std::uint8_t kData = 2, kEnd = 3, kConnected = 4, kSendme = 5, kBeginDir = 13;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// A fresh key and self-signed certificate for each bridge, dated from now.
void use_fresh_certificate(asio::ssl::context& context) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_TRUE(key && cert);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bridge"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// One direction of relay crypto, kept by the bridge: AES-128-CTR and the
// running SHA-1 digest.
class Direction {
 public:
  Direction(std::span<const std::uint8_t> key, std::span<const std::uint8_t> seed)
      : cipher_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    const std::array<std::uint8_t, 16> iv{};
    EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
    EVP_DigestInit_ex(digest_.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(digest_.get(), seed.data(), seed.size());
  }
  void crypt(std::span<std::uint8_t> data) {
    int out = 0;
    EVP_EncryptUpdate(cipher_.get(), data.data(), &out, data.data(), static_cast<int>(data.size()));
  }
  Bytes digest_with(std::span<const std::uint8_t> payload) {
    EVP_DigestUpdate(digest_.get(), payload.data(), payload.size());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), digest_.get());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    EVP_DigestFinal_ex(copy.get(), out.data(), &size);
    out.resize(size);
    return out;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
};

enum class Fault { none, bad_digest, overlong_cell, destroy };

struct Script {
  Fault fault = Fault::none;
  std::size_t body_bytes = 0;
  std::size_t fault_at_cell = 3;  // of the answer's DATA cells
  // Cells before the bridge's NETINFO: a CERTS cell, then empty VPADDING ones.
  std::size_t cells_before_netinfo = 1;
};

// What the bridge saw of us.
struct Seen {
  std::optional<std::uint32_t> netinfo_time;
  std::string request;
  std::string failure;  // a protocol fault of ours
  unsigned stream_sendmes = 0;
  unsigned circuit_sendmes = 0;
};

class ScriptedBridge {
 public:
  explicit ScriptedBridge(Script script)
      : script_(script), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    use_fresh_certificate(context_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBridge() {
    if (!accepted_) {  // the client never came: let the accept return
      tcp::socket poke(io_);
      boost::system::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Once the client is done: the bridge's side ends with the connection.
  Seen finish() {
    thread_.join();
    return seen_;
  }

 private:
  struct Message {
    std::uint8_t command = 0;
    std::uint16_t stream = 0;
    Bytes data;
  };

  void run() {
    try {
      tcp::socket socket = acceptor_.accept();
      accepted_ = true;
      asio::ssl::stream<tcp::socket> tls(std::move(socket), context_);
      tls.handshake(asio::ssl::stream_base::server);
      serve(tls);
    } catch (const std::exception&) {
      // The client closed the connection: the script ends there.
    }
  }

  template <typename Tls>
  void serve(Tls& tls) {
    std::array<std::uint8_t, 5> head{};
    asio::read(tls, asio::buffer(head));
    Bytes offered(be16(head.data() + 3));
    asio::read(tls, asio::buffer(offered));
    const Bytes versions = {0, 0, kVersions, 0, 2, 0, 4};
    asio::write(tls, asio::buffer(versions));
    // A CERTS cell (its content is not looked at), padding, and our NETINFO.
    const Bytes certs = {0, 0, 0, 0, 129, 0, 1, 0};
    asio::write(tls, asio::buffer(certs));
    const Bytes vpadding = {0, 0, 0, 0, 128, 0, 0};
    for (std::size_t i = 1; i < script_.cells_before_netinfo; ++i) asio::write(tls, asio::buffer(vpadding));
    Bytes netinfo(kPayload, 0);
    put32(netinfo.data(), 1'700'000'000);
    write_cell(tls, 0, kNetinfo, netinfo);

    auto theirs = read_cell(tls);
    if (theirs.command == kNetinfo) seen_.netinfo_time = be32(theirs.payload.data());
    auto create = read_cell(tls);
    if (create.command != kCreateFast) return fail("no CREATE_FAST");
    circuit_ = create.circuit;
    Bytes x(create.payload.begin(), create.payload.begin() + 20);
    Bytes y(20);
    RAND_bytes(y.data(), 20);
    Bytes input = x;
    input.insert(input.end(), y.begin(), y.end());
    input.push_back(0);
    Bytes keys;
    for (std::uint8_t i = 0; keys.size() < 92; ++i) {
      input.back() = i;
      const auto block = netdoc::sha1(std::span<const std::uint8_t>(input));
      keys.insert(keys.end(), block.begin(), block.end());
    }
    Bytes created = y;
    created.insert(created.end(), keys.begin(), keys.begin() + 20);
    write_cell(tls, circuit_, kCreatedFast, created);
    const std::span<const std::uint8_t> k(keys);
    forward_ = std::make_unique<Direction>(k.subspan(60, 16), k.subspan(20, 20));
    backward_ = std::make_unique<Direction>(k.subspan(76, 16), k.subspan(40, 20));

    auto begin = next_message(tls);
    if (begin.command != kBeginDir) return fail("no BEGIN_DIR");
    const std::uint16_t stream = begin.stream;
    send_relay(tls, kConnected, stream, {});
    auto request = next_message(tls);
    seen_.request.assign(request.data.begin(), request.data.end());

    std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    for (std::size_t i = 0; i < script_.body_bytes; ++i) answer += static_cast<char>('a' + i % 26);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    for (std::size_t at = 0, cell = 0; at < bytes.size(); at += kBody, ++cell) {
      while (circuit_window_ == 0 || stream_window_ == 0) (void)next_message(tls, true);
      const auto piece = bytes.subspan(at, std::min(kBody, bytes.size() - at));
      const Fault fault = cell == script_.fault_at_cell ? script_.fault : Fault::none;
      if (fault == Fault::destroy) {
        write_cell(tls, circuit_, kDestroy, Bytes{1});
        break;
      }
      send_relay(tls, kData, stream, piece, fault);
      --stream_window_;
      if (--circuit_window_ % 100 == 0) expected_digests_.push_back(last_digest_);
    }
    send_relay(tls, kEnd, stream, Bytes{6});
    for (;;) (void)next_message(tls);  // until the client goes
  }

  void fail(std::string what) { seen_.failure = std::move(what); }

  template <typename Tls>
  void write_cell(Tls& tls, std::uint32_t circuit, std::uint8_t command, std::span<const std::uint8_t> payload) {
    Bytes cell(5 + kPayload, 0);
    put32(cell.data(), circuit);
    cell[4] = command;
    std::memcpy(cell.data() + 5, payload.data(), std::min(payload.size(), kPayload));
    asio::write(tls, asio::buffer(cell));
  }

  struct Cell {
    std::uint32_t circuit = 0;
    std::uint8_t command = 0;
    Bytes payload;
  };
  template <typename Tls>
  Cell read_cell(Tls& tls) {
    std::array<std::uint8_t, 5> head{};
    asio::read(tls, asio::buffer(head));
    Cell cell{be32(head.data()), head[4], Bytes(kPayload)};
    asio::read(tls, asio::buffer(cell.payload));
    return cell;
  }

  template <typename Tls>
  void send_relay(Tls& tls, std::uint8_t command, std::uint16_t stream, std::span<const std::uint8_t> data,
                  Fault fault = Fault::none) {
    Bytes payload(kPayload, 0);
    payload[0] = command;
    put16(payload.data() + 3, stream);
    put16(payload.data() + 9, static_cast<std::uint16_t>(fault == Fault::overlong_cell ? kBody + 1 : data.size()));
    // An empty body may be a span with no storage at all, which memcpy must not be given.
    std::ranges::copy(data, payload.begin() + kHeader);
    last_digest_ = backward_->digest_with(payload);
    std::memcpy(payload.data() + 5, last_digest_.data(), 4);
    if (fault == Fault::bad_digest) payload[5] ^= 0x01;
    backward_->crypt(payload);
    write_cell(tls, circuit_, kRelay, payload);
  }

  // The client's next relay message other than a SENDME (with
  // `or_sendme`, a SENDME too); SENDMEs open the windows, and a circuit
  // SENDME must name the digest it acknowledges.
  template <typename Tls>
  Message next_message(Tls& tls, bool or_sendme = false) {
    for (;;) {
      auto cell = read_cell(tls);
      if (cell.command != kRelay) continue;
      forward_->crypt(cell.payload);
      Bytes claimed(cell.payload.begin() + 5, cell.payload.begin() + 9);
      std::memset(cell.payload.data() + 5, 0, 4);
      const auto digest = forward_->digest_with(cell.payload);
      if (!std::equal(claimed.begin(), claimed.end(), digest.begin())) {
        fail("a cell of ours did not verify");
        throw std::runtime_error(seen_.failure);
      }
      Message message{cell.payload[0], be16(cell.payload.data() + 3), {}};
      const std::size_t length = std::min<std::size_t>(be16(cell.payload.data() + 9), kBody);
      message.data.assign(cell.payload.begin() + kHeader, cell.payload.begin() + kHeader + length);
      if (message.command != kSendme) return message;
      if (message.stream != 0) {
        ++seen_.stream_sendmes;
        stream_window_ += 50;
        if (or_sendme) return message;
        continue;
      }
      const bool authenticated = message.data.size() == 23 && message.data[0] == 1 && be16(&message.data[1]) == 20 &&
                                 !expected_digests_.empty() &&
                                 std::equal(message.data.begin() + 3, message.data.end(), expected_digests_.front().begin());
      if (!authenticated) {
        fail("a circuit SENDME that does not name the cell it answers");
        write_cell(tls, circuit_, kDestroy, Bytes{1});
        throw std::runtime_error(seen_.failure);
      }
      expected_digests_.pop_front();
      ++seen_.circuit_sendmes;
      circuit_window_ += 100;
      if (or_sendme) return message;
    }
  }

  Script script_;
  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  Seen seen_;
  std::uint32_t circuit_ = 0;
  std::unique_ptr<Direction> forward_;
  std::unique_ptr<Direction> backward_;
  Bytes last_digest_;
  std::deque<Bytes> expected_digests_;
  unsigned circuit_window_ = 1000;
  unsigned stream_window_ = 500;
};

core::Expected<std::string, BridgeDescError> fetch_from(const ScriptedBridge& bridge) {
  // The bridge writes on after we hang up on it.
  std::signal(SIGPIPE, SIG_IGN);
  BridgeConfig config;
  config.addresses = {"127.0.0.1:" + std::to_string(bridge.port())};
  // A stall would end here, after 30 s, with its own text.
  OrPortBridgeDescSource source(std::make_shared<core::SteadyClock>(), 30s);
  asio::io_context io;
  // In an optional: a future's value must have a default.
  auto task = [](OrPortBridgeDescSource& source,
                 BridgeConfig config) -> asio::awaitable<std::optional<core::Expected<std::string, BridgeDescError>>> {
    co_return co_await source.own_descriptor(config);
  };
  auto result = asio::co_spawn(io, task(source, config), asio::use_future);
  io.run();
  return *result.get();
}

TEST(BridgeCircuit, AnAnswerOfSeveralWindowsArrivesWholeWithOurSendmes) {
  constexpr std::size_t kBodyBytes = 700'000;  // 1,400 cells: past both windows
  ScriptedBridge bridge({Fault::none, kBodyBytes});
  const auto fetched = fetch_from(bridge);
  const Seen seen = bridge.finish();
  EXPECT_EQ(seen.failure, "");
  ASSERT_TRUE(fetched) << fetched.error().detail;
  ASSERT_EQ(fetched.value().size(), kBodyBytes);
  EXPECT_EQ(fetched.value().substr(0, 3), "abc");
  EXPECT_EQ(fetched.value().back(), static_cast<char>('a' + (kBodyBytes - 1) % 26));
  EXPECT_GE(seen.stream_sendmes, 1u);
  EXPECT_GE(seen.circuit_sendmes, 1u);
  ASSERT_TRUE(seen.netinfo_time);
  EXPECT_EQ(*seen.netinfo_time, 0u) << "our NETINFO told the bridge our clock";
  EXPECT_EQ(seen.request, "GET /tor/server/authority HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                          "Accept-Encoding: x-zstd, x-tor-lzma, deflate, identity\r\n\r\n");
}

TEST(BridgeCircuit, AHostileBridgeEndsTheFetchAtOnceWithItsReason) {
  struct Case {
    const char* what;
    Script script;
    const char* detail;
  };
  const Case cases[] = {
      {"a cell whose digest does not verify", {Fault::bad_digest, 10'000}, "did not verify"},
      {"a relay cell longer than a cell", {Fault::overlong_cell, 10'000}, "too long"},
      {"DESTROY in the middle of the answer", {Fault::destroy, 10'000}, "destroyed the circuit"},
      {"an answer of 2 MB", {Fault::none, 2'000'000}, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedBridge bridge(c.script);
    const auto fetched = fetch_from(bridge);
    EXPECT_EQ(bridge.finish().failure, "");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, BridgeDescError::Kind::RequestError);
    EXPECT_NE(fetched.error().detail.find(c.detail), std::string::npos) << fetched.error().detail;
  }
}

// The cells a bridge may send before its NETINFO are bounded: 8 are read
// past, and 9, 80 or 100,000 end the handshake at once (the cheapest way to
// hold it: empty padding cells of 7 bytes).
TEST(BridgeCircuit, TheCellsBeforeTheBridgesNetinfoAreBounded) {
  for (const std::size_t cells : {std::size_t{8}, std::size_t{9}, std::size_t{80}, std::size_t{100'000}}) {
    SCOPED_TRACE(cells);
    Script script{Fault::none, 1'000};
    script.cells_before_netinfo = cells;
    ScriptedBridge bridge(script);
    const auto fetched = fetch_from(bridge);
    (void)bridge.finish();
    if (cells <= 8) {
      EXPECT_TRUE(fetched) << fetched.error().detail;
      continue;
    }
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, BridgeDescError::Kind::NoCircuit);
    EXPECT_NE(fetched.error().detail.find("too many cells before its NETINFO"), std::string::npos)
        << fetched.error().detail;
  }
}

} // namespace
} // namespace vorn::tor_directory
