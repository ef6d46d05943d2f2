#include "vorn/tor_client/tor_process_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "control_connection.h"
#include "vorn/core/atomic_file.h"
#include "vorn/core/base64.h"
#include "vorn/core/bounded_queue.h"
#include "vorn/core/child_env.h"
#include "vorn/core/owner_only.h"
#include "vorn/core/socket_io.h"

namespace vorn::tor_client {

namespace {

namespace asio = boost::asio;
using detail::ControlConnection;
using detail::ControlReply;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds kStartPoll{50};
constexpr std::chrono::milliseconds kStopPoll{20};
constexpr std::size_t kCookieBytes = 32;
constexpr std::size_t kServiceBacklog = 16;
// sun_path holds 108 bytes with the terminating zero.
constexpr std::size_t kMaxSocketPath = 107;
constexpr std::size_t kMaxHostLength = 255;
constexpr mode_t kSocketMode = 0600;
constexpr std::string_view kTorrcName = "torrc";
constexpr std::string_view kDefaultsName = "torrc-defaults";

// SOCKS5 (RFC 1928) as tor speaks it.
constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kSocksNoAuth = 0;
constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kSocksDomain = 3;
constexpr std::uint8_t kSocksIpv4 = 1;
constexpr std::uint8_t kSocksIpv6 = 4;

TorError error_of(TorErrorKind kind, std::string message) { return TorError{kind, std::move(message)}; }

std::string socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "not allowed";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("reply {}", code);
  }
}

// The tor process: stopped and reaped by pid when this object goes.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // True once the process has ended (and is reaped).
  bool exited() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + kTorStopGrace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kStopPoll);
    }
    pid_ = -1;
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
};

TorResult<std::unique_ptr<ChildProcess>> spawn_tor(const std::filesystem::path& program,
                                                   const std::filesystem::path& torrc,
                                                   const std::filesystem::path& defaults) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // tor logs to stdout by default; nobody reads it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program.native();
  std::string f = "-f";
  std::string torrc_arg = torrc.native();
  std::string d = "--defaults-torrc";
  std::string defaults_arg = defaults.native();
  char* argv[] = {arg0.data(), f.data(), torrc_arg.data(), d.data(), defaults_arg.data(), nullptr};
  pid_t pid = -1;
  // tor (and the Snowflake client it starts) is the system's program: from an
  // AppImage it must not load the bundle's libraries through LD_LIBRARY_PATH,
  // nor the host's own preloads.
  core::ChildEnvBlock env;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return core::unexpected(error_of(TorErrorKind::process, fmt::format("cannot start tor: {}", std::strerror(rc))));
  }
  return std::make_unique<ChildProcess>(pid);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  content.resize(limit + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > limit) return std::nullopt;
  return content;
}

// The decimal number right after the first `prefix` in `text` (at most five
// digits), e.g. the port of "127.0.0.1:9050".
std::optional<std::uint32_t> number_after(std::string_view text, std::string_view prefix) {
  const auto start = text.find(prefix);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t i = start + prefix.size();
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (++digits > 5) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    ++i;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// tor may list several listeners, blank-separated; the first loopback one wins.
std::optional<std::uint16_t> loopback_port(std::string_view text, std::string_view prefix) {
  const auto port = number_after(text, prefix);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool safe_socket_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.size() > kMaxSocketPath || !path.is_absolute()) return false;
  for (const unsigned char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<int> parse_progress(std::string_view phase) {
  const auto progress = number_after(phase, "PROGRESS=");
  if (!progress || *progress > 100) return std::nullopt;
  return static_cast<int>(*progress);
}

std::string phase_field(std::string_view phase, std::string_view key) {
  const auto start = phase.find(key);
  if (start == std::string_view::npos) return {};
  auto rest = phase.substr(start + key.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

// Our unix sockets of one service. Lives on the service's strand.
struct ServiceState {
  ServiceState(asio::any_io_executor base, std::unique_ptr<ControlConnection> connection,
               core::QueueSender<IncomingStream> sender)
      : executor(base), strand(asio::make_strand(base)), control(std::move(connection)), streams(std::move(sender)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<ControlConnection> control;
  std::vector<std::pair<std::uint16_t, std::unique_ptr<asio::local::stream_protocol::acceptor>>> acceptors;
  std::vector<std::filesystem::path> socket_paths;
  std::optional<core::QueueSender<IncomingStream>> streams;
  bool stopped = false;

  // A launch abandoned half-way leaves no socket files behind.
  ~ServiceState() {
    if (!stopped) {
      for (const auto& path : socket_paths) ::unlink(path.c_str());
    }
  }

  // On the strand: tor forgets the service once its control connection goes.
  void stop() {
    if (stopped) return;
    stopped = true;
    control->close();
    boost::system::error_code ignored;
    for (auto& [port, acceptor] : acceptors) acceptor->close(ignored);
    for (const auto& path : socket_paths) ::unlink(path.c_str());
    streams.reset();
  }
};

asio::awaitable<void> accept_loop(std::shared_ptr<ServiceState> state, std::size_t index) {
  auto& [port, acceptor] = state->acceptors[index];
  const std::uint16_t virtual_port = port;
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(kAsTuple);
    if (state->stopped) break;
    if (error) {
      // A lasting fault of the listener ends the loop; retrying it would
      // only spin. A passing one must not: ending would leave the service up
      // but deaf for good. Out of descriptors or memory for a moment, the
      // stream stays waiting in the listen queue, and trying again at once
      // would only meet the same shortage.
      switch (core::accept_error_step(error)) {
        case core::AcceptStep::next:
          continue;
        case core::AcceptStep::pause: {
          asio::steady_timer pause(state->strand, core::kAcceptRetryPause);
          (void)co_await pause.async_wait(kAsTuple);
          continue;
        }
        case core::AcceptStep::end:
          co_return;
      }
    }
    DataStream stream(state->executor, asio::generic::stream_protocol(AF_UNIX, 0), socket.release());
    // A full backlog refuses the stream by closing it.
    (void)state->streams->try_send(IncomingStream{virtual_port, std::move(stream)});
  }
}

asio::awaitable<void> watch_control(std::shared_ptr<ServiceState> state) {
  (void)co_await state->control->wait_closed();
  state->stop();
}

class TorProcessService final : public OnionService {
 public:
  TorProcessService(std::shared_ptr<ServiceState> state, core::QueueReceiver<IncomingStream> receiver,
                    OnionIdentity identity)
      : state_(std::move(state)), receiver_(std::move(receiver)), identity_(identity) {}

  ~TorProcessService() override {
    asio::post(state_->strand, [state = state_] { state->stop(); });
  }

  [[nodiscard]] const OnionIdentity& identity() const override { return identity_; }

  [[nodiscard]] asio::awaitable<TorResult<IncomingStream>> accept() override {
    auto next = co_await receiver_.receive();
    if (!next) co_return core::unexpected(error_of(TorErrorKind::service_ended, "the onion service has ended"));
    co_return std::move(*next);
  }

 private:
  std::shared_ptr<ServiceState> state_;
  core::QueueReceiver<IncomingStream> receiver_;
  OnionIdentity identity_;
};

class TorProcessClient final : public TorClient {
 public:
  TorProcessClient(asio::any_io_executor executor, core::Clock& clock, std::unique_ptr<ChildProcess> process,
                   std::unique_ptr<ControlConnection> control, std::uint16_t control_port, std::string cookie)
      : executor_(std::move(executor)),
        clock_(clock),
        process_(std::move(process)),
        control_(std::move(control)),
        control_port_(control_port),
        cookie_(std::move(cookie)) {}

  ~TorProcessClient() override {
    control_->close();
    process_->stop();
    OPENSSL_cleanse(cookie_.data(), cookie_.size());
  }

  [[nodiscard]] bool ended() const override { return control_->broken() || process_->exited(); }

  asio::awaitable<TorResult<void>> bootstrap() override {
    if (bootstrapped_) co_return TorResult<void>{};
    auto enabling = checked("SETCONF DisableNetwork=0");
    auto enable = co_await std::move(enabling);
    if (!enable) co_return core::unexpected(std::move(enable).error());
    for (;;) {
      auto status = co_await bootstrap_status();
      if (!status) co_return core::unexpected(std::move(status).error());
      if (status->done()) {
        bootstrapped_ = true;
        co_return TorResult<void>{};
      }
      co_await clock_.sleep_for(kBootstrapPoll);
    }
  }

  asio::awaitable<TorResult<BootstrapStatus>> bootstrap_status() override {
    auto asking = checked("GETINFO status/bootstrap-phase");
    auto reply = co_await std::move(asking);
    if (!reply) co_return core::unexpected(std::move(reply).error());
    const auto phase = detail::getinfo_value(*reply, "status/bootstrap-phase");
    const auto progress = parse_progress(phase);
    if (!progress) co_return core::unexpected(error_of(TorErrorKind::control, "unreadable bootstrap phase"));
    co_return BootstrapStatus{*progress, phase_field(phase, "TAG="), phase_field(phase, "SUMMARY=")};
  }

  asio::awaitable<TorResult<DataStream>> connect(std::string host, std::uint16_t port) override {
    if (!bootstrapped_) co_return core::unexpected(error_of(TorErrorKind::not_bootstrapped, "tor is not bootstrapped"));
    if (host.empty() || host.size() > kMaxHostLength) {
      co_return core::unexpected(error_of(TorErrorKind::invalid_argument, "unusable host name"));
    }
    for (const unsigned char c : host) {
      if (c <= 0x20 || c >= 0x7f) co_return core::unexpected(error_of(TorErrorKind::invalid_argument, "unusable host name"));
    }
    auto socks = co_await socks_port();
    if (!socks) co_return core::unexpected(std::move(socks).error());

    asio::ip::tcp::socket socket(executor_);
    auto [connect_error] =
        co_await socket.async_connect({asio::ip::address_v4::loopback(), *socks}, kAsTuple);
    if (connect_error) co_return stream_error("cannot reach the SOCKS port: " + connect_error.message());

    const std::array<std::uint8_t, 3> greeting{kSocksVersion, 1, kSocksNoAuth};
    auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(greeting), kAsTuple);
    std::array<std::uint8_t, 2> choice{};
    auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(choice), kAsTuple);
    (void)n1;
    (void)n2;
    if (e1 || e2 || choice[0] != kSocksVersion || choice[1] != kSocksNoAuth) {
      co_return stream_error("SOCKS greeting failed");
    }
    std::vector<std::uint8_t> request(5 + host.size() + 2);
    request[0] = kSocksVersion;
    request[1] = kSocksConnect;
    request[3] = kSocksDomain;
    request[4] = static_cast<std::uint8_t>(host.size());
    for (std::size_t i = 0; i < host.size(); ++i) request[5 + i] = static_cast<std::uint8_t>(host[i]);
    request[5 + host.size()] = static_cast<std::uint8_t>(port >> 8);
    request[6 + host.size()] = static_cast<std::uint8_t>(port & 0xff);
    auto [e3, n3] = co_await asio::async_write(socket, asio::buffer(request), kAsTuple);
    std::array<std::uint8_t, 4> head{};
    auto [e4, n4] = co_await asio::async_read(socket, asio::buffer(head), kAsTuple);
    (void)n3;
    (void)n4;
    if (e3 || e4 || head[0] != kSocksVersion) co_return stream_error("SOCKS request failed");
    if (head[1] != 0) co_return stream_error("tor could not open the stream: " + socks_reply_text(head[1]));
    // The bound address that follows means nothing for tor streams; skip it.
    std::size_t rest = 2;
    if (head[3] == kSocksIpv4) {
      rest += 4;
    } else if (head[3] == kSocksIpv6) {
      rest += 16;
    } else if (head[3] == kSocksDomain) {
      std::array<std::uint8_t, 1> length{};
      auto [e5, n5] = co_await asio::async_read(socket, asio::buffer(length), kAsTuple);
      (void)n5;
      if (e5) co_return stream_error("SOCKS reply cut short");
      rest += length[0];
    } else {
      co_return stream_error("malformed SOCKS reply");
    }
    std::vector<std::uint8_t> skipped(rest);
    auto [e6, n6] = co_await asio::async_read(socket, asio::buffer(skipped), kAsTuple);
    (void)n6;
    if (e6) co_return stream_error("SOCKS reply cut short");
    const int family = AF_INET;
    co_return DataStream(executor_, asio::generic::stream_protocol(family, IPPROTO_TCP), socket.release());
  }

  asio::awaitable<TorResult<std::optional<SecretKey32>>> client_auth_view(const OnionIdentity& service) override {
    const auto id = onion_service_id(service);
    auto asking = checked("ONION_CLIENT_AUTH_VIEW " + id);
    auto reply = co_await std::move(asking);
    if (!reply) co_return core::unexpected(std::move(reply).error());
    const std::string prefix = "CLIENT " + id + " x25519:";
    for (auto& line : reply->lines) {
      if (!line.starts_with(prefix)) continue;
      const auto rest = std::string_view(line).substr(prefix.size());
      auto decoded = core::base64_decode(rest.substr(0, rest.find(' ')));
      OPENSSL_cleanse(line.data(), line.size());
      if (!decoded || decoded->size() != kKeyBytes) {
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        co_return core::unexpected(error_of(TorErrorKind::control, "unreadable client authorization key"));
      }
      Key32 bytes{};
      std::memcpy(bytes.data(), decoded->data(), kKeyBytes);
      OPENSSL_cleanse(decoded->data(), decoded->size());
      std::optional<SecretKey32> key(SecretKey32{bytes});
      OPENSSL_cleanse(bytes.data(), bytes.size());
      co_return key;
    }
    co_return std::optional<SecretKey32>{};
  }

  asio::awaitable<TorResult<void>> client_auth_add(const OnionIdentity& service, const SecretKey32& secret) override {
    // No "Flags=Permanent": the key stays in tor's memory only.
    auto encoded = core::base64_encode(secret.bytes());
    std::string line = "ONION_CLIENT_AUTH_ADD " + onion_service_id(service) + " x25519:" + encoded;
    OPENSSL_cleanse(encoded.data(), encoded.size());
    auto pending_reply = checked(std::move(line));
    auto reply = co_await std::move(pending_reply);
    if (!reply) co_return core::unexpected(std::move(reply).error());
    co_return TorResult<void>{};
  }

  asio::awaitable<TorResult<OnionServicePtr>> launch_onion_service(OnionServiceConfig config,
                                                                   const OnionKeyPair& keys) override {
    auto invalid = [](std::string message) {
      return core::unexpected(error_of(TorErrorKind::invalid_argument, std::move(message)));
    };
    if (config.ports.empty()) co_return invalid("an onion service needs a port");
    if (config.max_streams_per_circuit == 0) co_return invalid("an onion service needs streams");
    if (config.client_keys && config.client_keys->empty()) co_return invalid("restricted discovery without clients");
    for (std::size_t i = 0; i < config.ports.size(); ++i) {
      const auto& mapping = config.ports[i];
      if (mapping.virtual_port == 0 || !safe_socket_path(mapping.socket_path)) co_return invalid("unusable port mapping");
      for (std::size_t j = 0; j < i; ++j) {
        if (config.ports[j].virtual_port == mapping.virtual_port || config.ports[j].socket_path == mapping.socket_path) {
          co_return invalid("repeated port mapping");
        }
      }
    }

    auto connection = co_await ControlConnection::open(executor_, control_port_, cookie_);
    if (!connection) co_return core::unexpected(std::move(connection).error());

    auto [sender, receiver] = core::make_bounded_queue<IncomingStream>(kServiceBacklog);
    auto state = std::make_shared<ServiceState>(executor_, std::move(*connection), std::move(sender));
    for (const auto& mapping : config.ports) {
      struct stat existing {};
      if (::lstat(mapping.socket_path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
          state->stop();
          co_return invalid("a non-socket file is in the way of a service socket");
        }
        ::unlink(mapping.socket_path.c_str());
      }
      auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(state->strand);
      boost::system::error_code error;
      const asio::local::stream_protocol::endpoint endpoint(mapping.socket_path.native());
      acceptor->open(endpoint.protocol(), error);
      if (!error) acceptor->bind(endpoint, error);
      if (!error) state->socket_paths.push_back(mapping.socket_path);
      // Owner-only before anybody can connect: a local process reaching the
      // socket directly would pass for a stream that came through Tor.
      if (!error && ::chmod(mapping.socket_path.c_str(), kSocketMode) != 0) {
        error = boost::system::error_code(errno, boost::system::system_category());
      }
      if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
      if (error) {
        state->stop();
        co_return core::unexpected(error_of(TorErrorKind::process, "cannot listen on a service socket: " + error.message()));
      }
      state->acceptors.emplace_back(mapping.virtual_port, std::move(acceptor));
    }

    auto key = core::base64_encode(keys.expanded_secret);
    std::string line = "ADD_ONION ED25519-V3:" + key;
    OPENSSL_cleanse(key.data(), key.size());
    if (config.client_keys) line += " Flags=V3Auth";
    line += fmt::format(" MaxStreams={}", config.max_streams_per_circuit);
    for (const auto& mapping : config.ports) {
      line += fmt::format(" Port={},unix:{}", mapping.virtual_port, mapping.socket_path.native());
    }
    if (config.client_keys) {
      for (const auto& client : *config.client_keys) line += " ClientAuthV3=" + base32_lower(client.data(), client.size());
    }
    auto pending_reply = state->control->command(std::move(line));
    auto reply = co_await std::move(pending_reply);
    if (!reply || !reply->ok()) {
      state->stop();
      if (!reply) co_return core::unexpected(std::move(reply).error());
      co_return core::unexpected(error_of(TorErrorKind::refused, "ADD_ONION refused: " + reply->describe()));
    }
    const auto service_id = detail::getinfo_value(*reply, "ServiceID");
    auto identity = parse_onion_address(service_id + ".onion");
    if (!identity) {
      state->stop();
      co_return core::unexpected(error_of(TorErrorKind::control, "ADD_ONION gave no readable ServiceID"));
    }

    asio::co_spawn(state->strand, watch_control(state), asio::detached);
    for (std::size_t i = 0; i < state->acceptors.size(); ++i) {
      asio::co_spawn(state->strand, accept_loop(state, i), asio::detached);
    }
    co_return std::make_unique<TorProcessService>(std::move(state), std::move(receiver), *identity);
  }

 private:
  static core::Unexpected<TorError> stream_error(std::string message) {
    return core::unexpected(error_of(TorErrorKind::stream, std::move(message)));
  }

  // A command on the main connection whose reply must be a success.
  asio::awaitable<TorResult<ControlReply>> checked(std::string line) {
    const auto verb = line.substr(0, line.find(' '));
    auto pending_reply = control_->command(std::move(line));
    auto reply = co_await std::move(pending_reply);
    if (!reply) co_return core::unexpected(std::move(reply).error());
    if (!reply->ok()) co_return core::unexpected(error_of(TorErrorKind::refused, verb + " refused: " + reply->describe()));
    co_return std::move(*reply);
  }

  asio::awaitable<TorResult<std::uint16_t>> socks_port() {
    if (const auto known = socks_port_.load(); known != 0) co_return known;
    auto asking = checked("GETINFO net/listeners/socks");
    auto reply = co_await std::move(asking);
    if (!reply) co_return core::unexpected(std::move(reply).error());
    const auto port = loopback_port(detail::getinfo_value(*reply, "net/listeners/socks"), "127.0.0.1:");
    if (!port) co_return core::unexpected(error_of(TorErrorKind::control, "tor has no SOCKS port"));
    socks_port_ = *port;
    co_return *port;
  }

  asio::any_io_executor executor_;
  core::Clock& clock_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<ControlConnection> control_;
  const std::uint16_t control_port_;
  std::string cookie_;
  std::atomic<bool> bootstrapped_{false};
  std::atomic<std::uint16_t> socks_port_{0};
};

} // namespace

asio::awaitable<TorResult<TorClientPtr>> launch_tor_client(asio::any_io_executor executor, core::Clock& clock,
                                                           TorLaunchOptions options) {
  const auto& state_dir = options.torrc.state_directory;
  const std::filesystem::path* directories[] = {&state_dir, &options.torrc.cache_directory};
  for (const auto* dir : directories) {
    if (dir->empty() || !dir->is_absolute()) {
      co_return core::unexpected(error_of(TorErrorKind::invalid_argument, "tor directories must be absolute"));
    }
    auto made = core::ensure_private_directory(*dir);
    if (!made) co_return core::unexpected(error_of(TorErrorKind::process, "cannot prepare " + made.error().describe()));
  }
  auto torrc = build_torrc(options.torrc);
  if (!torrc) co_return core::unexpected(std::move(torrc).error());
  const auto torrc_path = state_dir / kTorrcName;
  const auto defaults_path = state_dir / kDefaultsName;
  const std::pair<std::filesystem::path, std::string_view> files[] = {{torrc_path, *torrc}, {defaults_path, {}}};
  for (const auto& [path, text] : files) {
    auto written = core::write_file_atomically(path, text);
    if (!written) co_return core::unexpected(error_of(TorErrorKind::process, "cannot write " + written.error().describe()));
  }
  const auto port_file = state_dir / kControlPortFileName;
  const auto cookie_file = state_dir / kControlCookieFileName;
  std::error_code ignored;
  std::filesystem::remove(port_file, ignored);

  auto process = spawn_tor(options.tor_program, torrc_path, defaults_path);
  if (!process) co_return core::unexpected(std::move(process).error());

  std::optional<std::uint16_t> port;
  std::optional<std::string> cookie;
  const auto give_up = clock.now() + kTorStartLimit;
  for (;;) {
    if (auto text = read_small_file(port_file, 256)) {
      port = loopback_port(*text, "PORT=127.0.0.1:");
      cookie = read_small_file(cookie_file, kCookieBytes);
      if (port && cookie && cookie->size() == kCookieBytes) break;
    }
    if ((*process)->exited()) co_return core::unexpected(error_of(TorErrorKind::process, "tor exited while starting"));
    if (clock.now() >= give_up) co_return core::unexpected(error_of(TorErrorKind::process, "tor did not open its control port"));
    co_await clock.sleep_for(kStartPoll);
  }

  auto control = co_await ControlConnection::open(executor, *port, *cookie);
  if (!control) co_return core::unexpected(std::move(control).error());
  // tor exits as soon as this connection closes, whatever happens to us.
  auto taking = (*control)->command("TAKEOWNERSHIP");
  auto owned = co_await std::move(taking);
  if (!owned || !owned->ok()) co_return core::unexpected(error_of(TorErrorKind::control, "tor refused TAKEOWNERSHIP"));
  co_return std::make_unique<TorProcessClient>(std::move(executor), clock, std::move(*process), std::move(*control),
                                              *port, std::move(*cookie));
}

} // namespace vorn::tor_client
