#include "peerweave/tor/tls.h"

#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "peerweave/tor/packet_frame.h"
#include "temp_dir.h"
#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using testing::bytes_of;
using testing::ChildProcess;
using testing::shell_output;
using LocalSocket = boost::asio::local::stream_protocol::socket;
using HandshakeResult = core::Expected<std::unique_ptr<TlsStream>, std::string>;

// What one end saw. Streams never leave the io_context that runs their
// sockets; only this does.
struct Outcome {
  std::optional<std::string> error;
  DeviceKey peer{};
  std::vector<std::uint8_t> got;
  bool ticket = false;
};

Outcome outcome_of(const HandshakeResult& result) {
  Outcome outcome;
  if (!result) {
    outcome.error = result.error();
  } else {
    outcome.peer = result.value()->peer_device_key();
  }
  return outcome;
}

// gnutls-bin's view of the profile: TLS 1.3, raw public keys both ways.
constexpr const char* kToolPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

SecretSeed random_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

DeviceKey one_byte_off(DeviceKey key) {
  key[17] ^= 0x01;
  return key;
}

// The last 32 bytes of a DER document, read back with openssl.
std::array<std::uint8_t, 32> der_tail(const std::string& openssl_args) {
  const std::string hex = shell_output("openssl " + openssl_args + " -outform DER | od -An -tx1 -v | tr -d ' \\n'");
  std::array<std::uint8_t, 32> tail{};
  EXPECT_GE(hex.size(), 64u) << openssl_args;
  if (hex.size() < 64 || !decode_hex_any_case(std::string_view(hex).substr(hex.size() - 64), tail)) return {};
  return tail;
}

// An Ed25519 key pair made by certtool, in the files gnutls-bin reads.
struct ToolKey {
  std::filesystem::path key_file;
  std::filesystem::path public_file;
  DeviceKey public_key{};

  ToolKey(const std::filesystem::path& dir, const std::string& name)
      : key_file(dir / (name + ".pem")), public_file(dir / (name + "-pub.pem")) {
    shell_output("certtool --generate-privkey --key-type=ed25519 --outfile " + key_file.string() +
                 " 2>/dev/null; certtool --load-privkey " + key_file.string() + " --pubkey-info --outfile " +
                 public_file.string() + " 2>/dev/null");
    public_key = der_tail("pkey -pubin -in " + public_file.string());
  }
};

class PeerweaveTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    tool_server_ = std::make_unique<ToolKey>(dir_.path(), "server");
    tool_client_ = std::make_unique<ToolKey>(dir_.path(), "client");
  }

  // gnutls-serv echoing what it receives, requiring a client key.
  std::unique_ptr<ChildProcess> start_gnutls_serv(unsigned short port, bool alpn = true) {
    std::vector<std::string> argv{"gnutls-serv", "--echo", "--rawpkkeyfile", tool_server_->key_file.string(),
                                  "--rawpkfile", tool_server_->public_file.string(), "--require-client-cert",
                                  "--priority", kToolPriority, "-p", std::to_string(port)};
    if (alpn) argv.insert(argv.end(), {"--alpn", std::string(kPeerweaveAlpn)});
    auto child = std::make_unique<ChildProcess>(argv, dir_ / "gnutls-serv.log");
    EXPECT_TRUE(testing::wait_for_listener(port)) << vorn::testing::read_all(dir_ / "gnutls-serv.log");
    return child;
  }

  // Our client against 127.0.0.1:port: the handshake's result, then (when it
  // worked) one line sent and its echo read back.
  Outcome run_client(unsigned short port, const DeviceKey& pinned) {
    auto config = client_tls_config(client_seed_, pinned);
    EXPECT_TRUE(config);
    return testing::run_to_end([&]() -> awaitable<Outcome> {
      auto executor = co_await boost::asio::this_coro::executor;
      tcp::socket socket(executor);
      co_await socket.async_connect({boost::asio::ip::address_v4::loopback(), port}, boost::asio::use_awaitable);
      auto transport = std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket));
      auto handshake = TlsStream::handshake(*config, std::move(transport));
      auto stream = co_await std::move(handshake);
      Outcome run = outcome_of(stream);
      if (!stream) co_return run;
      // gnutls-serv echoes whole lines.
      auto wrote = co_await (*stream)->write_all(bytes_of("hello over raw keys\n"));
      EXPECT_TRUE(wrote);
      std::array<std::uint8_t, 256> buffer{};
      while (run.got.empty() || run.got.back() != '\n') {
        auto got = co_await (*stream)->read_some(buffer);
        if (!got || *got == 0) break;
        run.got.insert(run.got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      co_await (*stream)->close();
      co_return run;
    });
  }

  // gnutls-cli against our server: our server's handshake result and the
  // tool's exit status.
  std::pair<Outcome, int> run_gnutls_cli(const TlsConfigPtr& config, bool alpn = true, bool resume = false) {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::vector<std::string> argv{"gnutls-cli", "--rawpkkeyfile", tool_client_->key_file.string(),
                                  "--rawpkfile", tool_client_->public_file.string(), "--insecure",
                                  "--priority", kToolPriority, "-p",
                                  std::to_string(acceptor.local_endpoint().port()), "127.0.0.1"};
    if (alpn) argv.insert(argv.end() - 1, {"--alpn", std::string(kPeerweaveAlpn)});
    // --resume connects a second time and tries to resume the first session.
    if (resume) argv.insert(argv.end() - 1, "--resume");
    ChildProcess cli(argv, dir_ / "gnutls-cli.log");
    std::optional<Outcome> result;
    boost::asio::co_spawn(
        context,
        [&]() -> awaitable<void> {
          for (int connection = 0; connection < (resume ? 2 : 1); ++connection) {
            auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
            auto transport = std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket));
            auto handshake = TlsStream::handshake(config, std::move(transport));
            auto stream = co_await std::move(handshake);
            result.emplace(outcome_of(stream));
            if (!stream) break;
          }
        },
        boost::asio::detached);
    // A guard against a tool that never connects, not a measure.
    context.run_for(std::chrono::seconds(30));
    const int status = cli.wait();
    if (!result) return {Outcome{.error = "no connection"}, status};
    return {std::move(*result), status};
  }

  vorn::testing::TempDir dir_;
  std::unique_ptr<ToolKey> tool_server_;
  std::unique_ptr<ToolKey> tool_client_;
  SecretSeed client_seed_ = random_seed();
};

TEST_F(PeerweaveTls, OurClientCompletesWithGnutlsServOnlyForThePinnedKey) {
  const auto port = testing::free_loopback_port();
  auto server = start_gnutls_serv(port);

  const auto ok = run_client(port, tool_server_->public_key);
  ASSERT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(ok.peer, tool_server_->public_key);
  EXPECT_EQ(ok.got, bytes_of("hello over raw keys\n"));

  const auto off = run_client(port, one_byte_off(tool_server_->public_key));
  ASSERT_TRUE(off.error);
  EXPECT_EQ(*off.error, "Peerweave peer key is not authorized");

  // A second connection makes a full handshake again and works the same.
  const auto again = run_client(port, tool_server_->public_key);
  EXPECT_FALSE(again.error);
}

// Splits "a,b,c" as tshark prints a repeated field.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(',', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

TEST_F(PeerweaveTls, ClientHelloCarriesNoServerNameAndOneProtocol) {
  const auto port = testing::free_loopback_port();
  auto server = start_gnutls_serv(port);
  const auto capture = dir_ / "hello.pcapng";
  const auto log = dir_ / "tshark.log";
  std::string fields;
  {
    ChildProcess tshark({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", capture.string()},
                        log);
    bool started = false;
    for (int attempt = 0; attempt < 200 && !started; ++attempt) {
      started = vorn::testing::read_all(log).find("Capture started") != std::string::npos;
      if (!started) ::usleep(50'000);
    }
    if (!started) GTEST_SKIP() << "no capture on lo here: " << vorn::testing::read_all(log);
    const auto run = run_client(port, tool_server_->public_key);
    ASSERT_FALSE(run.error) << *run.error;
    // The capture reaches its file a little later; read until the Client
    // Hello is there (a guard, not a measure).
    for (int attempt = 0; attempt < 200 && fields.empty(); ++attempt) {
      fields = shell_output("tshark -r " + capture.string() + " -d tcp.port==" + std::to_string(port) +
                            ",tls -Y 'tls.handshake.type == 1' -T fields -E separator=';'"
                            " -e tls.handshake.extension.type -e tls.handshake.extensions_alpn_str 2>/dev/null");
      if (fields.empty()) ::usleep(50'000);
    }
  }
  const auto separator = fields.find(';');
  ASSERT_NE(separator, std::string::npos) << fields;
  const auto types = split_commas(fields.substr(0, separator));
  std::string alpn = fields.substr(separator + 1);
  while (!alpn.empty() && (alpn.back() == '\n' || alpn.back() == '\r')) alpn.pop_back();
  EXPECT_FALSE(types.empty());
  EXPECT_EQ(std::count(types.begin(), types.end(), "0"), 0) << "server_name in " << fields;
  EXPECT_EQ(split_commas(alpn), std::vector<std::string>{std::string(kPeerweaveAlpn)}) << fields;
}

TEST_F(PeerweaveTls, ServerWithoutTheApplicationProtocolIsRefused) {
  const auto port = testing::free_loopback_port();
  auto server = start_gnutls_serv(port, /*alpn=*/false);
  const auto run = run_client(port, tool_server_->public_key);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, "Peerweave Tor unavailable");
}

TEST_F(PeerweaveTls, GnutlsCliIsAdmittedByOurServerOnlyWithAListedKeyAndTheProtocol) {
  const SecretSeed server_seed = random_seed();
  {
    auto config = server_tls_config(server_seed, DeviceKeySet{tool_client_->public_key});
    ASSERT_TRUE(config);
    auto [result, status] = run_gnutls_cli(*config);
    ASSERT_FALSE(result.error) << *result.error << vorn::testing::read_all(dir_ / "gnutls-cli.log");
    EXPECT_EQ(result.peer, tool_client_->public_key);
    EXPECT_EQ(status, 0) << vorn::testing::read_all(dir_ / "gnutls-cli.log");
  }
  {
    // The tool's second connection finds nothing to resume: no ticket was
    // issued, so it makes a full handshake again.
    auto config = server_tls_config(server_seed, DeviceKeySet{tool_client_->public_key});
    ASSERT_TRUE(config);
    auto [result, status] = run_gnutls_cli(*config, /*alpn=*/true, /*resume=*/true);
    ASSERT_FALSE(result.error) << *result.error;
    const auto log = vorn::testing::read_all(dir_ / "gnutls-cli.log");
    EXPECT_NE(log.find("trying to resume"), std::string::npos) << log;
    EXPECT_EQ(log.find("This is a resumed session"), std::string::npos) << log;
  }
  const std::pair<const char*, DeviceKeySet> refusals[] = {
      {"empty set", DeviceKeySet{}},
      {"one byte off", DeviceKeySet{one_byte_off(tool_client_->public_key)}},
  };
  for (const auto& [name, keys] : refusals) {
    SCOPED_TRACE(name);
    auto config = server_tls_config(server_seed, keys);
    ASSERT_TRUE(config);
    auto [result, status] = run_gnutls_cli(*config);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, "Peerweave peer key is not authorized");
  }
  {
    auto config = server_tls_config(server_seed, DeviceKeySet{tool_client_->public_key});
    ASSERT_TRUE(config);
    auto [result, status] = run_gnutls_cli(*config, /*alpn=*/false);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, "Peerweave Tor unavailable");
  }
}

// Both ends ours over a socket pair: what the server and the client saw. When
// both handshakes work, the client sends one full-size packet and the server
// echoes it; the client reads the echo, so any ticket would have arrived.
std::pair<Outcome, Outcome> handshake_pair(const TlsConfigPtr& server_config, const TlsConfigPtr& client_config) {
  boost::asio::io_context context;
  LocalSocket a(context), b(context);
  boost::asio::local::connect_pair(a, b);
  Outcome server, client;
  bool server_done = false, client_done = false;
  boost::asio::co_spawn(
      context,
      [&]() -> awaitable<void> {
        auto handshake = TlsStream::handshake(server_config, std::make_unique<AsioByteStream<LocalSocket>>(std::move(a)));
        auto stream = co_await std::move(handshake);
        server = outcome_of(stream);
        if (stream) {
          auto packet = co_await read_packet(**stream, kOnionSocketMaxPacket);
          if (packet) {
            server.got = *packet;
            auto echoed = co_await write_packet(**stream, *packet);
            EXPECT_TRUE(echoed);
          }
        }
        server_done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      context,
      [&]() -> awaitable<void> {
        auto handshake = TlsStream::handshake(client_config, std::make_unique<AsioByteStream<LocalSocket>>(std::move(b)));
        auto stream = co_await std::move(handshake);
        client = outcome_of(stream);
        if (stream) {
          const std::vector<std::uint8_t> big(kOnionSocketMaxPacket, 0x77);
          // A server that refuses the client's key does so after the
          // client's side of the handshake is complete: then this fails.
          auto wrote = co_await write_packet(**stream, big);
          (void)wrote;
          auto echo = co_await read_packet(**stream, kOnionSocketMaxPacket);
          if (echo) client.got = *echo;
          client.ticket = (*stream)->resumption_ticket_received();
        }
        client_done = true;
      },
      boost::asio::detached);
  // A guard against a handshake that never ends, not a measure.
  context.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(server_done && client_done);
  return {server, client};
}

TEST(PeerweaveTlsPair, BothEndsOfOursAdmitOnlyWhatTheyPin) {
  const SecretSeed server_seed = random_seed();
  const SecretSeed client_seed = random_seed();
  const DeviceKey server_key = ed25519_public_key(server_seed);
  const DeviceKey client_key = ed25519_public_key(client_seed);

  {
    auto [server, client] = handshake_pair(*server_tls_config(server_seed, DeviceKeySet{client_key}),
                                           *client_tls_config(client_seed, server_key));
    ASSERT_FALSE(server.error) << *server.error;
    ASSERT_FALSE(client.error) << *client.error;
    EXPECT_EQ(server.peer, client_key);
    EXPECT_EQ(client.peer, server_key);
    EXPECT_EQ(server.got, std::vector<std::uint8_t>(kOnionSocketMaxPacket, 0x77));
    EXPECT_EQ(client.got, server.got);
    // Our server issues no resumption ticket.
    EXPECT_FALSE(client.ticket);
  }
  {
    // The client pins another key than the server presents.
    auto [server, client] = handshake_pair(*server_tls_config(server_seed, DeviceKeySet{client_key}),
                                           *client_tls_config(client_seed, one_byte_off(server_key)));
    ASSERT_TRUE(client.error);
    EXPECT_EQ(*client.error, "Peerweave peer key is not authorized");
    EXPECT_TRUE(server.error);
  }
  {
    // The server does not list the client.
    auto [server, client] = handshake_pair(*server_tls_config(server_seed, DeviceKeySet{server_key}),
                                           *client_tls_config(client_seed, server_key));
    ASSERT_TRUE(server.error);
    EXPECT_EQ(*server.error, "Peerweave peer key is not authorized");
  }
}

TEST(PinnedKeysCheck, OnlyOneListedEd25519KeyPasses) {
  DeviceKey listed{};
  randombytes_buf(listed.data(), listed.size());
  const PinnedKeys pinned(DeviceKeySet{listed});
  std::vector<std::uint8_t> spki(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end());
  spki.insert(spki.end(), listed.begin(), listed.end());

  auto shorter = spki;
  shorter.pop_back();
  auto longer = spki;
  longer.push_back(0);
  auto x25519 = spki;
  x25519[8] = 0x6e;  // id-X25519 1.3.101.110 instead of id-Ed25519
  auto off = spki;
  off[20] ^= 0x80;

  using Chain = std::vector<std::span<const std::uint8_t>>;
  struct Row {
    const char* name;
    Chain chain;
    bool passes;
  };
  const Row rows[] = {
      {"listed key", {spki}, true},
      {"one byte off", {off}, false},
      {"43 bytes", {shorter}, false},
      {"45 bytes", {longer}, false},
      {"other algorithm", {x25519}, false},
      {"two entries, the first listed", {spki, spki}, false},
      {"no entry", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = pinned.check_chain(row.chain);
    EXPECT_EQ(static_cast<bool>(checked), row.passes);
    if (!checked) {
      EXPECT_EQ(checked.error(), "Peerweave peer key is not authorized");
    }
  }
  EXPECT_FALSE(PinnedKeys(DeviceKeySet{}).check_chain(Chain{spki}));

  EXPECT_EQ(ed25519_key_from_spki(spki), listed);
  for (const auto& bad : {shorter, longer, x25519}) EXPECT_FALSE(ed25519_key_from_spki(bad));
  EXPECT_EQ(pinned.debug_string(), "PinnedKeys({" + to_lower_hex(listed) + "})");
}

// Both ends of one stream write at once more than the transport holds: each
// end's writing waits for the other end's reading, so each end must go on
// reading while its own write waits. A read that waited for the write would
// hold both ends still for good.
TEST(PeerweaveTlsPair, EachEndReadsWhileItsOwnWriteWaits) {
  const SecretSeed server_seed = random_seed();
  const SecretSeed client_seed = random_seed();
  auto server_config = *server_tls_config(server_seed, DeviceKeySet{ed25519_public_key(client_seed)});
  auto client_config = *client_tls_config(client_seed, ed25519_public_key(server_seed));
  constexpr std::size_t kEachWay = 8 * 1024 * 1024;  // far more than the socket pair buffers

  boost::asio::io_context context;
  LocalSocket a(context), b(context);
  boost::asio::local::connect_pair(a, b);
  const int transports[2] = {a.native_handle(), b.native_handle()};
  std::unique_ptr<TlsStream> ends[2];
  const TlsConfigPtr* configs[2] = {&server_config, &client_config};
  LocalSocket* sockets[2] = {&a, &b};
  for (int side = 0; side < 2; ++side) {
    boost::asio::co_spawn(
        context,
        [&, side]() -> awaitable<void> {
          auto handshake = TlsStream::handshake(
              *configs[side], std::make_unique<AsioByteStream<LocalSocket>>(std::move(*sockets[side])));
          auto stream = co_await std::move(handshake);
          if (stream) ends[side] = std::move(stream).value();
        },
        boost::asio::detached);
  }
  context.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(ends[0] && ends[1]);

  std::size_t written[2] = {0, 0};
  std::size_t read[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    boost::asio::co_spawn(
        context,
        [&, side]() -> awaitable<void> {
          const std::vector<std::uint8_t> chunk(64 * 1024, static_cast<std::uint8_t>(side));
          while (written[side] < kEachWay) {
            auto wrote = co_await ends[side]->write_all(chunk);
            if (!wrote) co_return;
            written[side] += chunk.size();
          }
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        context,
        [&, side]() -> awaitable<void> {
          std::vector<std::uint8_t> buffer(64 * 1024);
          while (read[side] < kEachWay) {
            auto got = co_await ends[side]->read_some(buffer);
            if (!got || *got == 0) co_return;
            read[side] += *got;
          }
        },
        boost::asio::detached);
  }
  // A guard against the stall this test is about, not a measure.
  context.restart();
  context.run_for(std::chrono::seconds(60));
  if (written[0] != kEachWay || written[1] != kEachWay || read[0] != kEachWay || read[1] != kEachWay) {
    // Stalled: the coroutines still waiting hold write locks of the streams
    // in `ends`. Ending both transports lets them finish while the streams
    // live, rather than die with the context after the streams are gone.
    for (const int fd : transports) ::shutdown(fd, SHUT_RDWR);
    context.restart();
    context.run_for(std::chrono::seconds(10));
  }
  EXPECT_EQ(written[0], kEachWay);
  EXPECT_EQ(written[1], kEachWay);
  EXPECT_EQ(read[0], kEachWay);
  EXPECT_EQ(read[1], kEachWay);
}

} // namespace
} // namespace vorn::peerweave
