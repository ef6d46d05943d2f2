// Our room client over wss://: the loopback service behind a TLS front, as a
// LiveKit server sits behind its TLS proxy, with certificates from a test CA
// that openssl makes. The trust store is OpenSSL's default, pointed at the
// test CA with SSL_CERT_FILE before any thread starts; this binary holds
// only these tests so the environment never changes under a running thread.

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vorn/livekit_room/access_token.h"
#include "vorn/livekit_room/loopback/room_service.h"
#include "room_joins.h"
#include "vorn/livekit_room/room.h"

namespace vorn::livekit_room {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kKey = "devkey";
constexpr const char* kSecret = "tls-test-secret";

std::filesystem::path g_dir;

bool run(const std::string& command) { return std::system(("cd '" + g_dir.string() + "' && " + command).c_str()) == 0; }

// A key and a certificate for `names` (subjectAltName entries) signed by the CA `ca`.
bool make_server_certificate(const std::string& name, const std::string& ca, const std::string& names) {
  std::ofstream(g_dir / (name + ".ext")) << "subjectAltName=" << names << "\n";
  return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
             ".csr -subj /CN=" + name + " 2>/dev/null") &&
         run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
             name + ".pem -days 2 -extfile " + name + ".ext 2>/dev/null");
}

bool make_ca(const std::string& name) {
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
             name + ".pem -days 2 -subj '/CN=" + name + "' 2>/dev/null");
}

// Terminates TLS on 127.0.0.1 with one certificate and relays the bytes to
// a plain TCP port.
class TlsFront {
 public:
  TlsFront(const std::string& certificate, std::uint16_t backend_port)
      : context_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        backend_port_(backend_port) {
    context_.use_certificate_chain_file((g_dir / (certificate + ".pem")).string());
    context_.use_private_key_file((g_dir / (certificate + ".key")).string(), ssl::context::pem);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <typename From, typename To>
  static asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    std::array<char, 16384> bytes{};
    for (;;) {
      const auto n = co_await from->async_read_some(asio::buffer(bytes), asio::use_awaitable);
      co_await asio::async_write(*to, asio::buffer(bytes.data(), n), asio::use_awaitable);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context_);
    co_await tls->async_handshake(ssl::stream_base::server, asio::use_awaitable);
    auto backend = std::make_shared<tcp::socket>(io_);
    co_await backend->async_connect({asio::ip::make_address("127.0.0.1"), backend_port_}, asio::use_awaitable);
    asio::co_spawn(io_, pump(tls, backend), asio::detached);
    co_await pump(backend, tls);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::uint16_t backend_port_;
  std::thread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = std::filesystem::temp_directory_path() / ("vorn-lk-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    ASSERT_TRUE(make_ca("trusted-ca") && make_ca("rogue-ca"));
    ASSERT_TRUE(make_server_certificate("good", "trusted-ca", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(make_server_certificate("other-name", "trusted-ca", "DNS:other.example"));
    ASSERT_TRUE(make_server_certificate("rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1"));
    // Before the first thread of this process.
    ASSERT_EQ(setenv("SSL_CERT_FILE", (g_dir / "trusted-ca.pem").c_str(), 1), 0);
    ASSERT_EQ(setenv("SSL_CERT_DIR", g_dir.c_str(), 1), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(g_dir); }

  TlsTest() : service_(options()) {}

  static loopback::RoomServiceOptions options() {
    loopback::RoomServiceOptions options;
    options.api_key = kKey;
    options.api_secret = kSecret;
    return options;
  }

  static std::string token(const std::string& identity) {
    auto claims = testing::join_claims(kKey, identity);
    claims.video.can_update_own_metadata = true;
    return make_access_token(claims, kSecret);
  }

  static RoomOptions room_options() { return testing::loopback_options(); }

  loopback::RoomService service_;
};

TEST_F(TlsTest, SecureUrlsCheckTheServersCertificate) {
  struct Case {
    const char* certificate;
    const char* host;
    const char* failure;  // null: joins
  };
  const Case cases[] = {
      {"good", "localhost", nullptr},
      {"good", "127.0.0.1", nullptr},
      {"rogue", "localhost", "certificate verify failed"},
      {"other-name", "localhost", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " at " + c.host);
    TlsFront front(c.certificate, service_.port());
    const std::string url = "wss://" + std::string(c.host) + ":" + std::to_string(front.port());
    auto room = Room::connect(url, token("ada"), room_options());
    if (c.failure != nullptr) {
      ASSERT_FALSE(room);
      EXPECT_NE(room.error().find(c.failure), std::string::npos) << room.error();
      EXPECT_TRUE(service_.identities("lobby").empty());
      continue;
    }
    ASSERT_TRUE(room) << room.error();
    EXPECT_EQ((*room)->local_participant().identity, "ada");
    // The channel carries requests both ways: a change comes back from the server.
    (*room)->set_metadata("over tls");
    std::optional<RoomEvent> changed;
    do {
      changed = (*room)->next_event(20s);
    } while (changed && changed->type != RoomEventType::participant_metadata_changed);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->text, "over tls");
    (*room)->close();
  }
}

} // namespace
} // namespace vorn::livekit_room
