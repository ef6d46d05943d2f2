#include "local_services/streamdeck_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <vorn/core/atomic_file.h>
#include <vorn/core/files.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/hex.h>
#include <vorn/core/log.h>
#include <vorn/core/random_id.h>
#include <vorn/core/socket_io.h>
#include <vorn/core/utf8.h>

#include "records/desktop_log.h"

namespace vorn {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kConfigName = "config.json";
constexpr std::string_view kTokenName = "token.json";

std::string os_error(int code) { return core::os_error_text(code); }

std::string address_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A JSON object whose keys appear once each; nothing for any other text.
std::optional<Json> parse_unique_object(const std::string& text) {
  bool repeated = false;
  std::vector<std::set<std::string>> seen;
  Json value = Json::parse(
      text,
      [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) seen.emplace_back();
        if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        if (event == Json::parse_event_t::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        return true;
      },
      false);
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<bool> parse_config(const std::string& text) {
  const auto value = parse_unique_object(text);
  if (!value) return std::nullopt;
  const auto it = value->find("enabled");
  if (it == value->end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> parse_token_file(const std::string& text) {
  const auto value = parse_unique_object(text);
  if (!value) return std::nullopt;
  const auto port = value->find("port");
  const auto token = value->find("token");
  if (port == value->end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return std::nullopt;
  if (token == value->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// Replaces a file whole through a flushed temporary sibling, so a crash never
// leaves half a setting or half a token.
core::Expected<void, std::string> write_bridge_file(const std::filesystem::path& dir, std::string_view name,
                                                    std::string_view bytes, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return core::unexpected(os_error(error.value()));
  auto written = core::write_file_atomically(dir / name, bytes, {.temp_name = std::string(name) + ".tmp", .mode = mode});
  if (!written) return core::unexpected(written.error().text());
  if (mode == 0600 && ::chmod((dir / name).c_str(), 0600) != 0) return core::unexpected(os_error(errno));
  return {};
}

std::string token_file_text(std::uint16_t port, std::string_view token) {
  return "{\n  \"port\": " + std::to_string(port) + ",\n  \"token\": " + Json(std::string(token)).dump() + "\n}";
}


// A client that stops reading its answer holds the connection's thread no
// longer than this.
constexpr std::chrono::seconds kResponseSendWait{5};

void write_streamdeck_response(int fd, std::string_view status, const Json& body) {
  const std::string text = streamdeck_json_text(body);
  const std::string head = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                           std::to_string(text.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  const auto deadline = Clock::now() + kResponseSendWait;
  if (core::send_all_until(fd, head, deadline)) (void)core::send_all_until(fd, text, deadline);
}

bool presents_token(const StreamDeckRequest& request, const std::string& token) {
  const auto presented = presented_streamdeck_token(request);
  return presented && streamdeck_tokens_equal(*presented, token);
}

// Reads until the request is whole, within the size cap and the times allowed.
// A caller without the token is answered from its head: nothing it sends
// after it can change the answer, so it never holds a slot for its body, and
// it is answered in its head place. One with the token takes a served place
// at its head, or is closed unanswered when none is free.
std::optional<StreamDeckRequest> read_request(core::ConnectionGate::Place& place, const StreamDeckEnv& env,
                                              const std::string& token) {
  std::string buffer;
  std::optional<StreamDeckRequest> request;
  const auto start = Clock::now();
  const auto step = [&](const std::string& received, bool ended) {
    StreamDeckRead read = read_streamdeck_request(received, ended);
    if (read.step == StreamDeckReadStep::drop) return core::ReceiveStep::fail;
    if (!read.request) return core::ReceiveStep::more;
    const bool with_token = presents_token(*read.request, token);
    if (with_token && !place.pass_head()) return core::ReceiveStep::fail;
    if (read.step == StreamDeckReadStep::need_more && with_token) return core::ReceiveStep::head_whole;
    request = std::move(read.request);
    return core::ReceiveStep::done;
  };
  const bool whole = core::receive_until(place.fd(), buffer, start + env.head_wait, env.body_wait,
                                         start + env.request_wait, step);
  if (!whole) return std::nullopt;
  return request;
}

std::optional<Json> copy_snapshot(StreamDeckShared& shared) {
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return std::nullopt;
  return shared.snapshot;
}

// Forwards one request to the page and waits for its answer; nothing when the
// record's lock is unusable.
std::optional<Json> forward_streamdeck_request(const StreamDeckEnv& env, StreamDeckShared& shared,
                                               std::string_view kind, Json payload) {
  const std::string id = streamdeck_random_uuid();
  auto [sender, receiver] = core::make_reply<Json>();
  {
    std::lock_guard lock(shared.mutex);
    if (shared.poisoned) return std::nullopt;
    shared.pending.insert_or_assign(id, std::move(sender));
  }
  const auto drop_entry = [&] {
    std::lock_guard lock(shared.mutex);
    shared.pending.erase(id);
  };
  auto emitted = env.emit_request ? env.emit_request(Json{{"id", id}, {"kind", kind}, {"payload", std::move(payload)}})
                                  : core::Expected<void, std::string>(core::unexpected(std::string("no window")));
  if (!emitted) {
    VORN_WARN(kDesktopLogTarget, "Failed to emit streamdeck request to frontend", {"error", emitted.error()},
              {"kind", std::string(kind)});
    drop_entry();
    return Json{{"ok", false}, {"reason", "frontend_unavailable"}};
  }
  auto answer = receiver.wait_for(env.reply_wait);
  if (answer) return std::move(*answer);
  drop_entry();
  return Json{{"ok", false}, {"reason", "timeout"}};
}

bool answer_ok(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

void serve_list(int fd, const StreamDeckEnv& env, StreamDeckShared& shared, const char* key, std::string_view kind) {
  const auto snapshot = copy_snapshot(shared);
  if (!snapshot) return;
  Json list = Json::array();
  if (snapshot->is_object()) {
    if (const auto it = snapshot->find(key); it != snapshot->end()) list = *it;
  }
  const auto answer = forward_streamdeck_request(env, shared, kind, Json::object());
  if (!answer) return;
  if (answer_ok(*answer) && answer->contains(key)) list = (*answer)[key];
  write_streamdeck_response(fd, "200 OK", Json{{"ok", true}, {key, std::move(list)}});
}

void dispatch(int fd, const StreamDeckRequest& request, const StreamDeckEnv& env, StreamDeckShared& shared,
              const std::string& token) {
  // A browser page on any site may reach loopback; only it sends an Origin.
  if (request.headers.contains("origin")) return write_streamdeck_response(fd, "403 Forbidden", Json::object());
  if (request.method == "OPTIONS") return write_streamdeck_response(fd, "204 No Content", Json::object());
  if (request.route == "/v1/health" && request.method == "GET") {
    const auto host = request.headers.find("host");
    const std::string port = std::to_string(env.port);
    if (host == request.headers.end() || (host->second != "127.0.0.1:" + port && host->second != "localhost:" + port)) {
      return write_streamdeck_response(fd, "403 Forbidden", Json::object());
    }
    const auto snapshot = copy_snapshot(shared);
    if (!snapshot) return;
    return write_streamdeck_response(fd, "200 OK", streamdeck_health_body(*snapshot, env.port));
  }
  if (!presents_token(request, token)) {
    return write_streamdeck_response(fd, "401 Unauthorized", Json{{"ok", false}, {"reason", "unauthorized"}});
  }
  if (request.method == "GET") {
    if (request.route == "/v1/state") {
      const auto snapshot = copy_snapshot(shared);
      if (!snapshot) return;
      return write_streamdeck_response(fd, "200 OK", streamdeck_state_body(*snapshot));
    }
    if (request.route == "/v1/scenes") return serve_list(fd, env, shared, "scenes", "refresh-scenes");
    if (request.route == "/v1/sounds") return serve_list(fd, env, shared, "sounds", "refresh-sounds");
  }
  if (request.method == "POST") {
    static const std::map<std::string_view, std::string_view> kActions = {{"/v1/actions/voice", "voice-action"},
                                                                         {"/v1/actions/ptt", "ptt-hold"},
                                                                         {"/v1/actions/play-sound", "play-sound"},
                                                                         {"/v1/actions/gm", "gm-action"}};
    if (const auto it = kActions.find(request.route); it != kActions.end()) {
      const auto answer = forward_streamdeck_request(env, shared, it->second, streamdeck_body_json(request.body));
      if (!answer) return;
      return write_streamdeck_response(fd, answer_ok(*answer) ? "200 OK" : "409 Conflict", *answer);
    }
  }
  write_streamdeck_response(fd, "404 Not Found", Json{{"ok", false}, {"reason", "not_found"}});
}

void streamdeck_accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop_flag,
                            std::shared_ptr<std::atomic<bool>> alive, StreamDeckEnv env,
                            std::shared_ptr<StreamDeckShared> shared, std::string token) {
  while (!stop_flag->load()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == ECONNRESET) continue;
      break;
    }
    if (stop_flag->load()) {
      ::close(fd);
      break;
    }
    // Every connection is admitted; a newcomer may push out the oldest head.
    // Admitted first, so that a full queue (every thread busy) waits only
    // until a thread lets go of a connection the gate has shut; a stop,
    // which holds the record's lock those threads may need, ends the wait.
    auto place = std::make_shared<core::ConnectionGate::Place>(shared->connections.admit(fd));
    // Refused, the place closes the connection.
    (void)shared->connection_workers.submit(
        [place, env, shared, token] { handle_streamdeck_request(*place, env, shared, token); },
        [&stop_flag] { return stop_flag->load(); });
  }
  ::close(listener);
  alive->store(false);
}

} // namespace

std::string streamdeck_random_uuid() { return core::uuid_text(core::random_uuid_v4_bytes()); }

nlohmann::ordered_json streamdeck_status_json(const StreamDeckStatus& status) {
  nlohmann::ordered_json json;
  json["enabled"] = status.enabled;
  json["running"] = status.running;
  json["port"] = status.port;
  json["tokenPath"] = status.token_path ? nlohmann::ordered_json(*status.token_path) : nlohmann::ordered_json(nullptr);
  json["pluginBundleHint"] = kStreamDeckPluginBundleHint;
  return json;
}

std::optional<std::filesystem::path> streamdeck_bridge_dir(const StreamDeckEnv& env) {
  if (!env.app_data_dir) return std::nullopt;
  auto dir = env.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "streamdeck";
}

core::Expected<void, std::string> write_streamdeck_token_file(const StreamDeckEnv& env, StreamDeckShared& shared,
                                                              std::string_view token) {
  const auto dir = streamdeck_bridge_dir(env);
  if (!dir) return core::unexpected(std::string(kStreamDeckNoDataDirText));
  std::lock_guard files(shared.files_mutex);
  const std::string text = token_file_text(env.port, token);
  // Every start writes the file with the current port; when it already holds
  // exactly that, owner-only, the write (two fsyncs, on the main thread while
  // the window starts) would change nothing.
  const auto path = *dir / kTokenName;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0600 &&
      core::try_read_file(path) == text) {
    return {};
  }
  return write_bridge_file(*dir, kTokenName, text, 0600);
}

core::Expected<std::string, std::string> read_streamdeck_token(const StreamDeckEnv& env, StreamDeckShared& shared) {
  const auto dir = streamdeck_bridge_dir(env);
  if (!dir) return core::unexpected(std::string(kStreamDeckNoTokenPathText));
  std::lock_guard files(shared.files_mutex);
  if (const auto text = core::try_read_file(*dir / kTokenName)) {
    if (auto token = parse_token_file(*text); token && !token->empty()) return std::move(*token);
  }
  std::string fresh = streamdeck_random_uuid();
  auto written = write_bridge_file(*dir, kTokenName, token_file_text(env.port, fresh), 0600);
  if (!written) return core::unexpected(std::move(written).error());
  return fresh;
}

namespace {

// Listens with `token`, which the token file already holds with this port.
core::Expected<void, std::string> listen_streamdeck_bridge(const StreamDeckEnv& env,
                                                           const std::shared_ptr<StreamDeckShared>& shared,
                                                           const std::string& token) {
  std::lock_guard lock(shared->mutex);
  if (shared->poisoned) return core::unexpected(std::string(kStreamDeckPoisonedText));
  if (shared->running) {
    if (shared->running->alive->load()) {
      shared->token = token;
      return {};
    }
    // The loop ended on an accept error: its thread is done, start afresh.
    if (shared->running->accept_thread.joinable()) shared->running->accept_thread.join();
    shared->running.reset();
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return core::unexpected("Could not bind " + address_text(env.port) + ": " + os_error(errno));
  const int one = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback(env.port);
  // The longest queue the system allows: the connection gate, not the
  // queue, decides who stays, and a connection the full queue dropped would
  // wait a second or more for its next try, however good its request.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(listener);
    return core::unexpected("Could not bind " + address_text(env.port) + ": " + os_error(error));
  }
  StreamDeckRunning running{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(true), {}};
  try {
    running.accept_thread =
        std::thread(streamdeck_accept_loop, listener, running.stop_flag, running.alive, env, shared, token);
  } catch (const std::system_error& e) {
    ::close(listener);
    return core::unexpected(std::string("Could not start the Stream Deck accept thread: ") + e.what());
  }
  VORN_INFO(kDesktopLogTarget, "Started Stream Deck bridge", {"port", env.port});
  shared->token = token;
  shared->running = std::move(running);
  return {};
}

} // namespace

core::Expected<void, std::string> run_streamdeck_bridge(const StreamDeckEnv& env,
                                                        const std::shared_ptr<StreamDeckShared>& shared) {
  auto token = read_streamdeck_token(env, *shared);
  if (!token) return core::unexpected(std::move(token).error());
  if (auto written = write_streamdeck_token_file(env, *shared, *token); !written) return written;
  return listen_streamdeck_bridge(env, shared, *token);
}

void stop_streamdeck_bridge(const StreamDeckEnv& env, StreamDeckShared& shared) {
  std::lock_guard lock(shared.mutex);
  if (!shared.running) return;
  StreamDeckRunning running = std::move(*shared.running);
  shared.running.reset();
  running.stop_flag->store(true);
  bool woke = false;
  if (running.alive->load()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      const sockaddr_in address = loopback(env.port);
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        rc = (::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                 ? 0
                 : -1;
      }
      woke = rc == 0;
      ::close(fd);
    }
  }
  if (woke || !running.alive->load()) {
    // A loop that already ended is joined at once.
    if (running.accept_thread.joinable()) running.accept_thread.join();
  } else {
    VORN_WARN(kDesktopLogTarget, "Could not wake the Stream Deck accept loop; not waiting for it", {"port", env.port});
    running.accept_thread.detach();
  }
  VORN_INFO(kDesktopLogTarget, "Stopped Stream Deck bridge", {"port", env.port});
}

core::Expected<StreamDeckStatus, std::string> streamdeck_status(const StreamDeckEnv& env, StreamDeckShared& shared) {
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return core::unexpected(std::string(kStreamDeckPoisonedText));
  StreamDeckStatus status;
  status.enabled = shared.enabled;
  // Running means an accept loop that still accepts.
  status.running = shared.running && shared.running->alive->load();
  status.port = env.port;
  if (const auto dir = streamdeck_bridge_dir(env)) status.token_path = core::utf8_lossy((*dir / kTokenName).string());
  return status;
}

void start_streamdeck_bridge(const StreamDeckEnv& env, const std::shared_ptr<StreamDeckShared>& shared) {
  bool run = false;
  if (const auto dir = streamdeck_bridge_dir(env)) {
    std::lock_guard files(shared->files_mutex);
    if (const auto text = core::try_read_file(*dir / kConfigName)) run = parse_config(*text).value_or(false);
  }
  std::string token;
  bool settled = false;  // the file holds `token` with this port
  if (auto loaded = read_streamdeck_token(env, *shared)) {
    token = *loaded;
    settled = write_streamdeck_token_file(env, *shared, token).has_value();
  }
  {
    std::lock_guard lock(shared->mutex);
    if (shared->poisoned) return;
    shared->enabled = run;
    shared->token = token;
  }
  if (!run) return;
  // Settled, the file need not be read again; otherwise the run tries once more.
  if (auto started = settled ? listen_streamdeck_bridge(env, shared, token) : run_streamdeck_bridge(env, shared);
      !started) {
    VORN_WARN(kDesktopLogTarget, "Could not start Stream Deck bridge at startup", {"error", started.error()});
  }
}

core::Expected<StreamDeckStatus, std::string> streamdeck_set_enabled(const StreamDeckEnv& env,
                                                                     const std::shared_ptr<StreamDeckShared>& shared,
                                                                     bool enabled) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->poisoned) return core::unexpected(std::string(kStreamDeckPoisonedText));
    shared->enabled = enabled;
    const auto dir = streamdeck_bridge_dir(env);
    if (!dir) return core::unexpected(std::string(kStreamDeckNoDataDirText));
    std::lock_guard files(shared->files_mutex);
    auto written = write_bridge_file(*dir, kConfigName, enabled ? R"({"enabled":true})" : R"({"enabled":false})", 0666);
    if (!written) return core::unexpected(std::move(written).error());
  }
  if (enabled) {
    if (auto started = run_streamdeck_bridge(env, shared); !started) return core::unexpected(started.error());
  } else {
    stop_streamdeck_bridge(env, *shared);
  }
  return streamdeck_status(env, *shared);
}

core::Expected<StreamDeckStatus, std::string> streamdeck_regenerate_token(
    const StreamDeckEnv& env, const std::shared_ptr<StreamDeckShared>& shared) {
  const std::string fresh = streamdeck_random_uuid();
  if (auto written = write_streamdeck_token_file(env, *shared, fresh); !written) {
    return core::unexpected(written.error());
  }
  bool enabled = false;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->poisoned) return core::unexpected(std::string(kStreamDeckPoisonedText));
    shared->token = fresh;
    enabled = shared->enabled;
  }
  if (enabled) {
    stop_streamdeck_bridge(env, *shared);
    if (auto started = run_streamdeck_bridge(env, shared); !started) return core::unexpected(started.error());
  }
  return streamdeck_status(env, *shared);
}

core::Expected<void, std::string> streamdeck_push_snapshot(StreamDeckShared& shared, nlohmann::json snapshot) {
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return core::unexpected(std::string(kStreamDeckPoisonedText));
  shared.snapshot = std::move(snapshot);
  return {};
}

core::Expected<void, std::string> streamdeck_complete_request(StreamDeckShared& shared, const std::string& id,
                                                              nlohmann::json result) {
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return core::unexpected(std::string(kStreamDeckPoisonedText));
  const auto it = shared.pending.find(id);
  if (it == shared.pending.end()) return {};
  auto sender = std::move(it->second);
  shared.pending.erase(it);
  (void)sender.send(std::move(result));
  return {};
}

void handle_streamdeck_request(core::ConnectionGate::Place& place, const StreamDeckEnv& env,
                               const std::shared_ptr<StreamDeckShared>& shared, const std::string& token) {
  place.begin_reading();
  if (auto request = read_request(place, env, token)) dispatch(place.fd(), *request, env, *shared, token);
}

} // namespace vorn
