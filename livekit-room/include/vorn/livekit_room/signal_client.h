#pragma once

// The signal channel to a LiveKit server: one WebSocket on `<url>/rtc`
// carrying `SignalRequest`s out and `SignalResponse`s in, with LiveKit's
// query parameters (`access_token`, `protocol`, `auto_subscribe`, `sdk`,
// `version`, and `reconnect`/`sid` to resume). Pings go out at the join
// response's interval; a server silent for its time-out closes the channel.
// `wss://` and `https://` URLs speak TLS (1.2 or later) and trust what
// OpenSSL's default paths hold (SSL_CERT_FILE and SSL_CERT_DIR override
// them), the certificate checked against the URL's host.
//
// Threads: the channel runs on its own thread, where the handlers are called
// one at a time; handlers must not destroy the client. `connect`, `send`,
// `start_pinging` and the destructor may be called from any other thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "livekit_signal.pb.h"
#include "vorn/core/expected.h"

namespace vorn::livekit_room {

// The protocol version we announce.
inline constexpr int kClientProtocol = 16;
// How long a leave that was given up may take to be written.
inline constexpr std::chrono::milliseconds kGivenUpLeaveLimit{250};

struct SignalConnectOptions {
  bool auto_subscribe = true;
  // Set: resume this participant's session instead of joining.
  std::optional<std::string> resume_sid;
  std::chrono::milliseconds timeout{10'000};
  // Once stop is requested, a connect still waiting for the server's first
  // answer ends at once.
  std::stop_token abandon;
};

struct SignalHandlers {
  std::function<void(const livekit::SignalResponse&)> on_message;
  // The channel ended: the server closed it, the socket dropped, or pings
  // went unanswered; `malformed` when a message was malformed or oversized,
  // which no resume mends.
  std::function<void(const std::string& reason, bool malformed)> on_closed;
};

class SignalClient {
 public:
  struct State;

  // Opens the channel and waits for the server's first message (a join or
  // reconnect response, or a leave). A server that answers the upgrade with
  // an error fails with its text; no first message by the time-out fails too.
  [[nodiscard]] static core::Expected<std::pair<std::unique_ptr<SignalClient>, livekit::SignalResponse>, std::string>
  connect(const std::string& url, const std::string& token, const SignalConnectOptions& options,
          SignalHandlers handlers);

  // Closes the socket and stops the thread; no handler runs afterwards.
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Queues a request; dropped when the channel has ended.
  void send(const livekit::SignalRequest& request);
  // Sends a leave and closes after it went out: the destructor waits up to
  // 2 s for the server's close. Once `give_up` is asked to stop (at once or
  // during that wait) it waits only for the leave to be written, and at most
  // kGivenUpLeaveLimit: for a connect its caller no longer waits for.
  void leave(std::stop_token give_up = {});
  void start_pinging(std::chrono::seconds interval, std::chrono::seconds timeout);

  explicit SignalClient(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  bool left_ = false;
  std::stop_token give_up_;
};

} // namespace vorn::livekit_room
