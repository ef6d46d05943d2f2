/*
 * Carries encoded signal messages over one WebSocket and reports its requests and its loss to the
 * shared service state. Reads form a loop, each handled message starting the next read, while
 * sends pass through a queue drained by a single write chain. Attach a participant before reading
 * starts, since messages decoded without one are discarded. Pending operations hold the session
 * alive.
 */
#pragma once

// A participant's signal channel: one WebSocket on `/rtc`.

#include "service_state.h"

namespace vorn::livekit_room::loopback {

// One WebSocket on `/rtc`: a participant's signal channel. Writes queue and go
// out one at a time.
class SignalSession : public std::enable_shared_from_this<SignalSession> {
 public:
  SignalSession(std::shared_ptr<RoomService::State> service, websocket::stream<beast::tcp_stream> socket)
      : service_(std::move(service)), ws_(std::move(socket)) {
    ws_.binary(true);
    // A longer message fails the read, so it ends up in on_read's error branch.
    ws_.read_message_max(kMaxSignalMessageBytes);
  }

  void attach(std::weak_ptr<Participant> participant) { participant_ = std::move(participant); }

  void start_reading() { read(); }
  // Reads nothing more once the message being handled is done.
  void stop_reading() { deaf_ = true; }

  // Completes the WebSocket upgrade, then calls `then`.
  template <typename Then>
  void accept_upgrade(std::shared_ptr<http::request<http::string_body>> request, Then then) {
    ws_.async_accept(*request, [self = shared_from_this(), request, then = std::move(then)](beast::error_code error) {
      if (!error) then();
    });
  }

  void send(const livekit::SignalResponse& response) { send_bytes(encode(response)); }

  void send_bytes(std::string bytes) {
    if (closing_) return;
    outbox_.push_back(std::move(bytes));
    if (!writing_) write_next();
  }

  // Sends what is queued, then closes.
  void close_after_flush() {
    if (closing_) return;
    closing_ = true;
    if (!writing_) close_now();
  }

  // Closes at once without a close frame, as a dropped network would.
  void drop() {
    closing_ = true;
    beast::error_code ignored;
    // A read still pending then fails, which is how the service learns of the loss.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_read(error);
    });
  }

  void on_read(beast::error_code error) {
    const auto participant = participant_.lock();
    if (error) {
      if (participant) service_->on_socket_gone(participant, this);
      return;
    }
    const auto data = buffer_.cdata();
    auto request = decode_signal_request(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    // The span above points into the buffer, so decoding comes first; bytes left here would be
    // prefixed to the next message.
    buffer_.consume(buffer_.size());
    if (!request) {
      VORN_WARN(kLogTarget, "Closing a signal connection on a bad message", {"error", request.error()});
      // No read is pending now, so on_socket_gone will not run: the participant is removed
      // outright, with no resume window.
      if (participant) service_->remove(participant, std::nullopt);
      drop();
      return;
    }
    if (participant) service_->on_request(participant, *request);
    if (!deaf_) read();
  }

  void write_next() {
    if (outbox_.empty()) {
      writing_ = false;
      if (closing_) close_now();
      return;
    }
    writing_ = true;
    // The write reads the string in place, so it stays at the front until the handler runs;
    // appending to a deque leaves references to its elements valid.
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->outbox_.pop_front();
      if (error) {
        self->outbox_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  void close_now() {
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  std::shared_ptr<RoomService::State> service_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closing_ = false;
  bool deaf_ = false;
  // Weak because the participant holds this session strongly; two strong links would keep both
  // alive forever.
  std::weak_ptr<Participant> participant_;
};

} // namespace vorn::livekit_room::loopback
