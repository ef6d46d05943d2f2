#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "loopback_client.h"
#include "peerweave/calls/private_transport/caller.h"
#include "peerweave/calls/private_transport/private_call_peer.h"
#include "peerweave/calls/private_transport/receiver.h"
#include "peerweave/calls/private_transport/stream_key.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/tls.h"
#include "process_figures.h"
#include "temp_dir.h"
#include "wire_test_support.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::shell_output;

const std::string kUnavailable(kTorUnavailable);

SecretSeed random_seed() {
  SecretSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(decode_hex_any_case(hex, out)) << hex;
  return out;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- stream key and proofs ----

TEST(PrivateStreamKey, HkdfAndHmacMeetTheirRfcVectors) {
  // RFC 5869, test case 1.
  std::vector<std::uint8_t> okm(42);
  hkdf_sha256(bytes_of_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), bytes_of_hex("000102030405060708090a0b0c"),
              bytes_of_hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(to_lower_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 5869, test case 3 (no salt, no info).
  hkdf_sha256(bytes_of_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, okm);
  EXPECT_EQ(to_lower_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(to_lower_hex(hmac_sha256(bytes_of_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), text_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(to_lower_hex(hmac_sha256(text_bytes("Jefe"), text_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PrivateStreamKey, LanesAndOpensslAgree) {
  std::array<std::uint8_t, 16> call_id{};
  std::array<std::uint8_t, 32> session_key{};
  randombytes_buf(call_id.data(), call_id.size());
  randombytes_buf(session_key.data(), session_key.size());
  const DeviceKey a = ed25519_public_key(random_seed());
  const DeviceKey b = ed25519_public_key(random_seed());
  std::set<std::string> keys;
  for (std::uint8_t lane : {0, 1, 2}) {
    const auto mine = derive_private_stream_key(call_id, b, lane, session_key);
    const auto theirs = derive_private_stream_key(call_id, a, lane, session_key);
    EXPECT_EQ(mine.stream_key, theirs.stream_key);
    EXPECT_EQ(mine.salt, theirs.salt);
    EXPECT_EQ(mine.peer_device_key, b);
    EXPECT_EQ(std::string(mine.salt.begin(), mine.salt.begin() + 8), "vorncall");
    EXPECT_EQ(mine.salt[24], lane);
    keys.insert(to_lower_hex(mine.stream_key));

    const auto openssl_key = shell_output(
        "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + to_lower_hex(session_key) +
        " -kdfopt hexsalt:" + to_lower_hex(mine.salt) + " -kdfopt info:vorn/peerweave/private-call-stream/1 HKDF" +
        " | tr -d ':\\n' | tr A-F a-f");
    EXPECT_EQ(openssl_key, to_lower_hex(mine.stream_key));

    PrivateStreamChallenge challenge{};
    randombytes_buf(challenge.data(), challenge.size());
    for (const auto& [label, text] : {std::pair{PrivateStreamLabel::caller, "caller"},
                                      std::pair{PrivateStreamLabel::receiver, "receiver"}}) {
      const auto message = to_lower_hex(std::string_view(text)) + to_lower_hex(mine.salt) + to_lower_hex(challenge);
      const auto tag = shell_output("printf '%s' " + message + " | xxd -r -p | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                                    to_lower_hex(mine.stream_key) + " | sed 's/.*= //' | tr -d '\\n'");
      EXPECT_EQ(tag, to_lower_hex(private_stream_proof(mine, label, challenge))) << text;
    }
  }
  EXPECT_EQ(keys.size(), 3u);  // voice, screen and camera lanes differ
  PrivateStreamProof x{};
  auto y = x;
  EXPECT_TRUE(private_stream_proofs_equal(x, y));
  y[31] ^= 1;
  EXPECT_FALSE(private_stream_proofs_equal(x, y));
}

// ---- two devices on loopback TCP ----

// A device: its Tor layer with one installed runtime (onion services up, a
// private-call table naming the peer), and its transport on the test's
// io thread.
struct Device {
  std::string account;
  std::string device_id;
  SecretSeed seed = random_seed();
  DeviceKey key = ed25519_public_key(seed);
  std::string onion = onion_address_from_key(random_seed());
  std::unique_ptr<TorLayer> layer;
  TorRuntimePtr runtime;
  PrivateCallTransport transport;
  TlsConfigPtr server;
};

// Where a dialled address leads.
struct Route {
  enum Kind { connect, fail, connect_after } kind = connect;
  std::uint16_t port = 0;
  std::chrono::seconds delay{};
};

class PrivateTransport : public ::testing::Test {
 protected:
  PrivateTransport() {
    a_.account = "0f8fad5b-d9cb-469f-a165-70867728950e";
    a_.device_id = "device-a";
    b_.account = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    b_.device_id = "device-b";
    randombytes_buf(call_id_.data(), call_id_.size());
    randombytes_buf(session_key_.data(), session_key_.size());
    for (auto* d : {&a_, &b_}) {
      TorLayerDeps deps;
      deps.executor = io_.get_executor();
      deps.clock = &clock_;
      d->layer = std::make_unique<TorLayer>(std::move(deps));
      d->transport.layer = d->layer.get();
      d->transport.clock = &clock_;
      d->transport.executor = io_.get_executor();
      d->transport.run_blocking = [](LoopbackDial dial) -> asio::awaitable<core::Expected<core::UniqueFd, std::string>> {
        co_return dial();
      };
    }
    a_.transport.open_stream = [this](TorRuntimePtr, std::string address)
        -> asio::awaitable<TorExpected<std::unique_ptr<ByteStream>>> {
      const auto found = routes_.find(address);
      if (found == routes_.end() || found->second.kind == Route::fail) co_return private_call_unavailable();
      if (found->second.kind == Route::connect_after) co_await clock_.sleep_for(found->second.delay);
      tcp::socket socket(io_);
      auto [error] = co_await socket.async_connect({asio::ip::address_v4::loopback(), found->second.port},
                                                   asio::as_tuple(asio::use_awaitable));
      if (error) co_return private_call_unavailable();
      co_return std::unique_ptr<ByteStream>(std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket)));
    };
    install(a_, b_, {b_.onion});
    install(b_, a_, {a_.onion});
    b_.server = server_tls_config(b_.seed, DeviceKeySet{a_.key}).value();
    // B's onion service on port 4443: every TCP connection is a stream request.
    b_service_.open(tcp::v4());
    b_service_.bind({asio::ip::address_v4::loopback(), 0});
    b_service_.listen();
    routes_[b_.onion] = {Route::connect, b_service_.local_endpoint().port()};
    asio::co_spawn(io_, serve_b(), asio::detached);
    b_ice_ = listening_socket();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~PrivateTransport() override {
    media_.send(true);
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      b_service_.close(ignored);
    });
    for (auto* d : {&a_, &b_}) d->runtime->close();
    work_.reset();
    pacing_ = false;
    thread_.join();
    for (int fd : open_fds_) ::close(fd);
  }

  void install(Device& d, const Device& peer, std::vector<std::string> onions) {
    TorRuntimeSettings settings;
    settings.account_id = d.account;
    settings.device_signing_key = d.seed;
    settings.allowed_device_keys = {peer.key};
    PrivateCallDeviceTable table;
    table.localDeviceId = d.device_id;
    table.generation = std::string(32, '0');
    table.devices.emplace(PeerId{peer.account, peer.device_id}, PrivateCallPeer{std::move(onions), ChangeSignal(), peer.key});
    d.runtime = std::make_shared<TorRuntime>(std::move(settings), std::make_shared<TorClientSlot>(), std::move(table));
    ASSERT_TRUE(d.layer->install(d.runtime, d.layer->configure_generation(), false).has_value());
    d.runtime->mark_service_ready();
  }

  asio::awaitable<void> serve_b() {
    for (;;) {
      auto [error, socket] = co_await b_service_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      tor_client::IncomingStream request{
          kPrivateCallStreamPort,
          tor_client::DataStream(io_, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), socket.release())};
      private_call_listener(b_.transport, b_.runtime, std::move(request), b_.server);
    }
  }

  // A blocking listening socket on 127.0.0.1: B's own loopback ICE.
  int listening_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    open_fds_.push_back(fd);
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    open_fds_.push_back(fd);
    return fd;
  }
  int accept_within(int listener, std::chrono::milliseconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    const int fd = ::accept(listener, nullptr, nullptr);
    open_fds_.push_back(fd);
    return fd;
  }
  static LoopbackDial dial_to(std::uint16_t port) {
    return [port]() -> core::Expected<core::UniqueFd, std::string> {
      const int fd = vorn::testing::connect_to(port);
      if (fd < 0) return core::unexpected(std::string("ICE listener is unavailable"));
      return core::UniqueFd(fd);
    };
  }

  template <typename T>
  static asio::awaitable<void> settle_into(asio::awaitable<T> operation, std::promise<T>& done) {
    try {
      done.set_value(co_await std::move(operation));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }
  template <typename T>
  T on_io(asio::awaitable<T> operation) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io_, settle_into(std::move(operation), done), asio::detached);
    return result.get();
  }
  template <typename F>
  auto on_io_now(F f) {
    return asio::post(io_, asio::use_future(std::move(f))).get();
  }

  // Manual time runs at 1 s per 20 ms while a test waits on a long limit.
  void pace_clock() {
    pacing_ = true;
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      asio::steady_timer timer(io_);
      while (pacing_) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
        clock_.advance(1s);
      }
    }, asio::detached);
  }

  PrivateStreamRecord record_for(const Device& peer, std::uint8_t lane = 0) {
    return derive_private_stream_key(call_id_, peer.key, lane, session_key_);
  }
  ChangeWatcher admission(Device& d, const Device& peer) {
    auto record = prepare_private_call_peer(*d.layer, d.account, peer.account, peer.device_id);
    EXPECT_TRUE(record.has_value());
    return *record->admission;
  }
  TorExpected<PrivateCallReceiverPtr> register_b(std::uint16_t port, std::uint8_t lane = 0) {
    return register_private_call_receiver(b_.transport, b_.account, a_.account, a_.device_id, record_for(a_, lane), port,
                                          dial_to(port), admission(b_, a_));
  }
  TorExpected<PrivateCallSetup> connect_a(std::uint8_t lane = 0) {
    return on_io(connect_private_call_stream(a_.transport, a_.account, b_.account, b_.device_id, record_for(b_, lane),
                                             admission(a_, b_), media_.subscribe()));
  }
  // The caller's task on A, started with a connected set-up; the port A's
  // own ICE connects to.
  std::uint16_t start_caller(TorExpected<PrivateCallSetup> setup) {
    EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error());
    auto& caller = std::get<PrivateCallerStream>(*setup);
    const auto port = caller.listener->local_endpoint().port();
    asio::co_spawn(io_, private_call_caller_task(a_.transport, std::move(caller), media_.subscribe()), asio::detached);
    return port;
  }

  static void send_frame(int fd, std::string_view payload) {
    std::string wire{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
    wire += payload;
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  }
  static std::string receive(int fd, std::size_t want, std::chrono::milliseconds limit = 5s) {
    std::string out;
    while (out.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      char buffer[4096];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  static std::string framed(std::string_view payload) {
    return std::string{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())} + std::string(payload);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  core::ManualClock clock_;
  std::atomic<bool> pacing_{false};
  Device a_, b_;
  tcp::acceptor b_service_{io_};
  std::map<std::string, Route> routes_;
  std::array<std::uint8_t, 16> call_id_{};
  std::array<std::uint8_t, 32> session_key_{};
  core::WatchSender<bool> media_{false};
  int b_ice_ = -1;
  std::vector<int> open_fds_;
  std::thread thread_;
  vorn::testing::TempDir dir_;
};

TEST_F(PrivateTransport, TheLaneJoinsBothDevicesLoopbackIceOnlyForThisProcess) {
  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value()) << registration.error();
  const auto port = start_caller(connect_a());
  EXPECT_TRUE((*registration)->claimed());
  const int b_side = accept_within(b_ice_, 5s);  // B dialled its own ICE before its proof
  ASSERT_GE(b_side, 0);

  // Another program on this machine finds the port first: it is closed unheard.
  ChildProcess foreign({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                                          " && printf '\\000\\004evil' >&3 && sleep 3"},
                       dir_.path() / "foreign.log");
  std::this_thread::sleep_for(300ms);
  const int a_side = connect_to(port);
  send_frame(a_side, "stun");
  EXPECT_EQ(receive(b_side, 6), framed("stun"));
  send_frame(b_side, "dtls-hello");
  EXPECT_EQ(receive(a_side, 12), framed("dtls-hello"));

  // The listener served one connection and is gone.
  const int late = ::socket(AF_INET, SOCK_STREAM, 0);
  open_fds_.push_back(late);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A second stream for the claimed lane is refused...
  auto second = connect_a();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kUnavailable);
  // ...and once the forwarding ends the lane takes a new one.
  ::shutdown(a_side, SHUT_RDWR);
  ::shutdown(b_side, SHUT_RDWR);
  for (int i = 0; i < 200 && (*registration)->claimed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*registration)->claimed());
  auto third = connect_a();
  EXPECT_TRUE(third.has_value()) << third.error();
}

TEST_F(PrivateTransport, OfThreeAddressesTwoFailFastAndOneAnswersAfterTwentySeconds) {
  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value());
  const std::string slow = b_.onion;
  const std::string bad = onion_address_from_key(random_seed());
  routes_[slow] = {Route::connect_after, b_service_.local_endpoint().port(), 20s};
  routes_[bad] = {Route::fail};
  on_io_now([&] {
    b_.runtime.get();
    a_.runtime->apply_private_call_config(
        [&] {
          PrivateCallDeviceTable table;
          table.localDeviceId = a_.device_id;
          table.generation = std::string(32, '1');
          table.devices.emplace(PeerId{b_.account, b_.device_id},
                                PrivateCallPeer{{bad, "not-an-onion-address", slow}, ChangeSignal(), b_.key});
          return table;
        }(),
        clock_.now());
  });
  pace_clock();
  const auto start = clock_.now();
  auto setup = connect_a();
  EXPECT_TRUE(setup.has_value()) << setup.error();
  EXPECT_GE(clock_.now() - start, 20s);
}

TEST_F(PrivateTransport, ASilentReceiverFailsTheSetUpAfterFortyFiveSeconds) {
  const int silent = listening_socket();
  routes_[b_.onion] = {Route::connect, port_of(silent)};
  pace_clock();
  const auto start = clock_.now();
  auto setup = connect_a();
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error(), kUnavailable);
  EXPECT_GE(clock_.now() - start, kPrivateCallDialLimit);
}

// A receiver that knows everything but answers with a proof one byte off.
TEST_F(PrivateTransport, AReceiverProofOneByteOffIsRefused) {
  tcp::acceptor fake(io_, {asio::ip::address_v4::loopback(), 0});
  routes_[b_.onion] = {Route::connect, fake.local_endpoint().port()};
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    auto socket = co_await fake.async_accept(asio::use_awaitable);
    auto tls = co_await TlsStream::handshake(b_.server, std::make_unique<AsioByteStream<tcp::socket>>(std::move(socket)));
    if (!tls) co_return;
    PrivateCallSalt salt{};
    (void)co_await read_exact(**tls, salt);
    PrivateStreamChallenge challenge{};
    (void)co_await send_all_and_flush(**tls, challenge);
    PrivateStreamProof proof{};
    (void)co_await read_exact(**tls, proof);
    auto answer = private_stream_proof(record_for(a_), PrivateStreamLabel::receiver, challenge);
    answer[31] ^= 0x01;
    (void)co_await send_all_and_flush(**tls, answer);
    PrivateStreamProof more{};
    (void)co_await read_exact(**tls, more);  // held open until the caller gives up
  }, asio::detached);
  auto setup = connect_a();
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error(), kUnavailable);
}

TEST_F(PrivateTransport, TheAcceptTableDecidesWhichStreamsAreTaken) {
  // Empty: the request is dropped unaccepted.
  auto refused = connect_a();
  EXPECT_EQ(refused.error(), kUnavailable);
  EXPECT_EQ(b_.runtime->private_call_accepts().setup_permits.available(), kPrivateCallSetupPermits);

  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value());
  // Another lane's salt names no registration.
  EXPECT_EQ(connect_a(/*lane=*/1).error(), kUnavailable);
  EXPECT_FALSE((*registration)->claimed());

  // Four set-ups that never speak hold every permit: the fifth is dropped.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_to(b_service_.local_endpoint().port()));
  for (int i = 0; i < 200 && b_.runtime->private_call_accepts().setup_permits.available() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(b_.runtime->private_call_accepts().setup_permits.available(), 0u);
  const int fifth = connect_to(b_service_.local_endpoint().port());
  EXPECT_EQ(receive(fifth, 1, 2s), "");  // closed at once
  // One set-up ends (its peer leaves): its permit comes back.
  ::close(idle[0]);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), idle[0]));
  for (int i = 0; i < 200 && b_.runtime->private_call_accepts().setup_permits.available() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(b_.runtime->private_call_accepts().setup_permits.available(), 1u);

  // A ninth registration, and a second one for the same salt, are refused.
  EXPECT_EQ(register_b(port_of(b_ice_)).error(), kUnavailable);
  std::vector<PrivateCallReceiverPtr> more;
  for (std::uint8_t lane = 1; lane < 8; ++lane) more.push_back(register_b(port_of(b_ice_), lane).value());
  EXPECT_EQ(register_b(port_of(b_ice_), 9).error(), kUnavailable);
  // A port below 10 is never registered.
  more.clear();
  EXPECT_EQ(register_b(9, 3).error(), kUnavailable);
}

// A hundred lanes one after another, each with a peer that leaves in the
// middle of its set-up: every lane ends with its registration, and nothing
// it used (descriptors, threads, permits, table entries) stays behind.
TEST_F(PrivateTransport, AHundredLanesAndVanishedPeersLeaveNothingBehind) {
  auto drop = [&](int fd) {
    ::close(fd);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  };
  auto& accepts = b_.runtime->private_call_accepts();
  auto settled = [&] {
    for (int i = 0; i < 500 && accepts.setup_permits.available() < kPrivateCallSetupPermits; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return accepts.setup_permits.available() == kPrivateCallSetupPermits;
  };
  auto lane = [&](int round) {
    auto registration = register_b(port_of(b_ice_));
    ASSERT_TRUE(registration.has_value()) << round;
    // A peer that connects and vanishes before the TLS handshake.
    drop(connect_to(b_service_.local_endpoint().port()));
    const auto port = start_caller(connect_a());
    const int b_side = accept_within(b_ice_, 5s);
    ASSERT_GE(b_side, 0) << round;
    const int a_side = connect_to(port);
    send_frame(a_side, "stun");
    ASSERT_EQ(receive(b_side, 6), framed("stun")) << round;
    (*registration)->end();
    EXPECT_EQ(receive(b_side, 1), "") << round;
    EXPECT_EQ(receive(a_side, 1), "") << round;
    drop(a_side);
    drop(b_side);
  };
  for (int round = 0; round < 3; ++round) lane(round);
  ASSERT_TRUE(settled());
  const auto fds = vorn::testing::own_fd_count();
  const auto threads = vorn::testing::own_thread_count();

  for (int round = 0; round < 100; ++round) {
    lane(round);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(settled());
  {
    std::lock_guard lock(accepts.mutex);
    accepts.prune(clock_.now());
    EXPECT_TRUE(accepts.receivers.empty());
  }
  // The runtime's own descriptors may come and go by a few; 300 sockets may not.
  for (int i = 0; i < 500 && vorn::testing::own_fd_count() > fds + 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(vorn::testing::own_fd_count(), fds + 4);
  // A blocking dial's short-lived thread may have been counted in the first figure.
  for (int i = 0; i < 500 && vorn::testing::own_thread_count() > threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(vorn::testing::own_thread_count(), threads);
}

TEST_F(PrivateTransport, AVanishedLoopbackListenerFreesTheClaimAndSendsNoProof) {
  const int gone = listening_socket();
  auto registration = register_b(port_of(gone));
  ASSERT_TRUE(registration.has_value());
  ::close(gone);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), gone));
  auto setup = connect_a();
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error(), kUnavailable);
  EXPECT_FALSE((*registration)->claimed());
}

TEST_F(PrivateTransport, ExpiryBoundsAFreeRegistrationOnly) {
  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value());
  const auto port = start_caller(connect_a());
  const int b_side = accept_within(b_ice_, 5s);
  ASSERT_GE(b_side, 0);
  const int a_side = connect_to(port);
  send_frame(a_side, "stun");
  EXPECT_EQ(receive(b_side, 6), framed("stun"));
  // Nine hours into the call the bound lane still carries its media.
  clock_.advance(9h);
  send_frame(a_side, std::string("\x80rtp", 4));
  EXPECT_EQ(receive(b_side, 6), framed(std::string("\x80rtp", 4)));
  // But an expired registration takes no new stream.
  ::shutdown(a_side, SHUT_RDWR);
  ::shutdown(b_side, SHUT_RDWR);
  for (int i = 0; i < 200 && (*registration)->claimed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connect_a().error(), kUnavailable);
}

TEST_F(PrivateTransport, AnEndedRegistrationStopsTheForwarding) {
  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value());
  const auto port = start_caller(connect_a());
  const int b_side = accept_within(b_ice_, 5s);
  const int a_side = connect_to(port);
  send_frame(a_side, "x");
  EXPECT_EQ(receive(b_side, 3), framed("x"));
  (*registration)->end();
  EXPECT_EQ(receive(b_side, 1), "");  // B's ICE connection closes
  EXPECT_EQ(receive(a_side, 1), "");  // and with the stream, A's
}

TEST_F(PrivateTransport, AReplacedPeerEntryOrAnEndedCallStopsTheSetUp) {
  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value());
  // The admission the call holds is no longer the entry's once the entry is
  // reconfigured (another address list): the set-up fails instead of using it.
  const auto held = admission(a_, b_);
  on_io_now([&] {
    PrivateCallDeviceTable table;
    table.localDeviceId = a_.device_id;
    table.generation = std::string(32, '5');
    table.devices.emplace(PeerId{b_.account, b_.device_id}, PrivateCallPeer{{b_.onion, a_.onion}, ChangeSignal(), b_.key});
    a_.runtime->apply_private_call_config(std::move(table), clock_.now());
  });
  auto stale = on_io(connect_private_call_stream(a_.transport, a_.account, b_.account, b_.device_id,
                                                 record_for(b_), held, media_.subscribe()));
  EXPECT_EQ(stale.error(), kUnavailable);

  // The call's media end while the dial waits: the set-up ends without a
  // stream and without an error.
  routes_[b_.onion] = {Route::connect_after, b_service_.local_endpoint().port(), 20s};
  std::promise<TorExpected<PrivateCallSetup>> done;
  auto result = done.get_future();
  asio::co_spawn(io_, settle_into(connect_private_call_stream(a_.transport, a_.account, b_.account, b_.device_id,
                                                              record_for(b_), admission(a_, b_), media_.subscribe()),
                                  done),
                 asio::detached);
  for (int i = 0; i < 200 && clock_.sleeper_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  media_.send(true);
  auto ended = result.get();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(std::holds_alternative<PrivateCallSetupEnded>(*ended));
  EXPECT_FALSE((*registration)->claimed());
}

// gnutls-bin as the foreign TLS peer: a server without our protocol id, or
// with another key than the pinned one, is a failed dial while the other
// addresses go on; a client whose key the service does not know is refused
// and leaves the lane free.
TEST_F(PrivateTransport, GnutlsToolsAsTheTlsPeer) {
  auto registration = register_b(port_of(b_ice_));
  ASSERT_TRUE(registration.has_value());
  // B's own key for gnutls-serv, as PKCS#8 and public key files.
  const auto der = dir_.path() / "b.der";
  {
    std::vector<std::uint8_t> pkcs8{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    pkcs8.insert(pkcs8.end(), b_.seed.begin(), b_.seed.end());
    std::FILE* out = std::fopen(der.c_str(), "wb");
    std::fwrite(pkcs8.data(), 1, pkcs8.size(), out);
    std::fclose(out);
  }
  const auto key = dir_.path() / "b.pem";
  const auto pub = dir_.path() / "b-pub.pem";
  const auto other = dir_.path() / "o.pem";
  const auto other_pub = dir_.path() / "o-pub.pem";
  shell_output("openssl pkey -inform DER -in " + der.string() + " -out " + key.string() + " && openssl pkey -in " +
               key.string() + " -pubout -out " + pub.string() + " && openssl genpkey -algorithm ed25519 -out " +
               other.string() + " && openssl pkey -in " + other.string() + " -pubout -out " + other_pub.string());
  const auto serve = [&](const std::filesystem::path& k, const std::filesystem::path& p, bool alpn, const char* log) {
    const auto port = testing::free_loopback_port();
    std::vector<std::string> argv{"gnutls-serv", "--echo", "--rawpkkeyfile", k.string(), "--rawpkfile", p.string(),
                                  "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK",
                                  "-p", std::to_string(port)};
    if (alpn) argv.insert(argv.end(), {"--alpn", std::string(kPeerweaveAlpn)});
    auto child = std::make_unique<ChildProcess>(argv, dir_.path() / log);
    EXPECT_TRUE(testing::wait_for_listener(port));
    return std::pair{std::move(child), static_cast<std::uint16_t>(port)};
  };
  auto [no_alpn, no_alpn_port] = serve(key, pub, false, "serv-no-alpn.log");
  auto [wrong_key, wrong_key_port] = serve(other, other_pub, true, "serv-wrong-key.log");
  const std::string first = onion_address_from_key(random_seed());
  const std::string second = onion_address_from_key(random_seed());
  routes_[first] = {Route::connect, no_alpn_port};
  routes_[second] = {Route::connect, wrong_key_port};
  on_io_now([&] {
    PrivateCallDeviceTable table;
    table.localDeviceId = a_.device_id;
    table.generation = std::string(32, '2');
    table.devices.emplace(PeerId{b_.account, b_.device_id}, PrivateCallPeer{{first}, ChangeSignal(), b_.key});
    a_.runtime->apply_private_call_config(std::move(table), clock_.now());
  });
  EXPECT_EQ(connect_a().error(), kUnavailable);  // no protocol id
  on_io_now([&] {
    PrivateCallDeviceTable table;
    table.localDeviceId = a_.device_id;
    table.generation = std::string(32, '3');
    table.devices.emplace(PeerId{b_.account, b_.device_id}, PrivateCallPeer{{second}, ChangeSignal(), b_.key});
    a_.runtime->apply_private_call_config(std::move(table), clock_.now());
  });
  EXPECT_EQ(connect_a().error(), kUnavailable);  // not the pinned key
  on_io_now([&] {
    PrivateCallDeviceTable table;
    table.localDeviceId = a_.device_id;
    table.generation = std::string(32, '4');
    table.devices.emplace(PeerId{b_.account, b_.device_id},
                          PrivateCallPeer{{first, second, b_.onion}, ChangeSignal(), b_.key});
    a_.runtime->apply_private_call_config(std::move(table), clock_.now());
  });
  auto setup = connect_a();
  EXPECT_TRUE(setup.has_value()) << setup.error();  // the third address answers
  EXPECT_TRUE((*registration)->claimed());
  ::shutdown(accept_within(b_ice_, 5s), SHUT_RDWR);
  setup = core::unexpected(std::string("released"));
  for (int i = 0; i < 200 && (*registration)->claimed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE((*registration)->claimed());

  // gnutls-cli with a key B's service does not know. In TLS 1.3 the client
  // has finished before the server refuses its key, so the refusal shows on
  // B's side only.
  ChildProcess cli({"gnutls-cli", "--rawpkkeyfile", other.string(), "--rawpkfile", other_pub.string(), "--insecure",
                    "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK",
                    "--alpn", std::string(kPeerweaveAlpn), "-p", std::to_string(b_service_.local_endpoint().port()),
                    "127.0.0.1"},
                   dir_.path() / "cli.log");
  (void)cli.wait();
  for (int i = 0; i < 200 && b_.runtime->private_call_accepts().setup_permits.available() < kPrivateCallSetupPermits;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(b_.runtime->private_call_accepts().setup_permits.available(), kPrivateCallSetupPermits);
  EXPECT_FALSE((*registration)->claimed());
}

} // namespace
} // namespace vorn::peerweave
