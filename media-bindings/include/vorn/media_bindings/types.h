#pragma once

// The records and errors of the WebRTC bindings: plain values that modules
// above the bindings exchange with them without seeing the kit's headers.
//
// Errors reach callers as `BridgeException`, carrying the kit's error type
// (its numbering) and message. Operations that complete later answer a
// `Pending<T>`: one reply, awaited on the async runtime (`receive()`) or on a
// plain thread (`wait_for()`); dropping it abandons the operation, whose late
// result is then discarded.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/core/expected.h"
#include "vorn/core/sync.h"

namespace vorn::media_bindings {

// The kit's error types, in the kit's numbering.
enum class RtcErrorType : int {
  none = 0,
  unsupported_operation = 1,
  unsupported_parameter = 2,
  invalid_parameter = 3,
  invalid_range = 4,
  syntax_error = 5,
  invalid_state = 6,
  invalid_modification = 7,
  network_error = 8,
  resource_exhausted = 9,
  internal_error = 10,
  operation_error_with_data = 11,
};

// A failure of the kit or of the bindings, as {error type, message}. Usually
// carried as a value in an Expected; throwable where a caller prefers that.
class BridgeException : public std::exception {
 public:
  BridgeException(RtcErrorType type, std::string message)
      : type_(type), message_(std::move(message)) {}

  [[nodiscard]] RtcErrorType type() const noexcept { return type_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  RtcErrorType type_;
  std::string message_;
};

// Serialized form: {"type": <kit number>, "message": "..."}.
void to_json(nlohmann::json& json, const BridgeException& error);
[[nodiscard]] BridgeException bridge_exception_from_json(const nlohmann::json& json);

template <typename T>
using BridgeResult = core::Expected<T, BridgeException>;

// The one completion of an asynchronous operation.
template <typename T>
using Pending = core::ReplyReceiver<BridgeResult<T>>;

// Waits on a plain thread for the completion, ended early once `give_up` is
// asked to stop: an internal error "given up" (for an owner that no longer
// needs the result). None within `timeout` (the kit stalled, or dropped the
// operation) is an internal error "no completion".
template <typename T>
[[nodiscard]] BridgeResult<T> wait_result(Pending<T> pending, std::chrono::milliseconds timeout,
                                          std::stop_token give_up) {
  auto result = pending.wait_for(timeout, std::move(give_up));
  if (!result) {
    return core::unexpected(BridgeException(RtcErrorType::internal_error,
                                            result.error() == core::ReplyError::given_up ? "given up" : "no completion"));
  }
  return std::move(result).value();
}

// The same, never given up.
template <typename T>
[[nodiscard]] BridgeResult<T> wait_result(Pending<T> pending, std::chrono::milliseconds timeout) {
  return wait_result(std::move(pending), timeout, std::stop_token{});
}

enum class SdpType { offer, pranswer, answer, rollback };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
};

struct IceCandidate {
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string candidate;  // the "candidate:..." line, without "a="
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

// The bindings' form of a configuration. Every field not named here keeps the
// kit's default.
struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  std::int32_t continual_gathering_policy = 0;  // kit numbering: 0 once, 1 continually
  std::int32_t ice_transport_type = 3;          // kit numbering: 0 none, 1 relay, 2 no host, 3 all
};

struct OfferOptions {
  bool ice_restart = false;
};

enum class SignalingState { stable, have_local_offer, have_local_pranswer, have_remote_offer, have_remote_pranswer, closed };
enum class IceGatheringState { new_, gathering, complete };
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

enum class MediaKind { audio, video };

enum class TransceiverDirection { send_recv, send_only, recv_only, inactive, stopped };

// Encoding priority, as the kit names its levels.
enum class Priority { very_low, low, medium, high };

struct RtpEncoding {
  std::optional<std::string> rid;
  bool active = true;
  std::optional<int> max_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
  Priority priority = Priority::low;
};

// What a video sender gives up first when the network or the CPU cannot
// keep up, as the kit names the choices; `disabled` adapts nothing.
enum class DegradationPreference { disabled, maintain_framerate, maintain_resolution, balanced };

struct RtpParameters {
  std::vector<RtpEncoding> encodings;
  // Unset: the kit's default (balanced for cameras, resolution kept for screens).
  std::optional<DegradationPreference> degradation_preference;
};

struct TransceiverInit {
  TransceiverDirection direction = TransceiverDirection::send_recv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncoding> encodings;
};

struct CodecCapability {
  MediaKind kind = MediaKind::audio;
  std::string name;  // "opus", "VP8", "H264", ...
  int clock_rate = 0;
  std::optional<int> channels;
  std::map<std::string, std::string> parameters;
};

// One object of a statistics report, with the kit's own member names.
struct StatsEntry {
  std::string id;
  std::string type;  // "outbound-rtp", "remote-inbound-rtp", "transport", "candidate-pair", ...
  double timestamp_us = 0;
  nlohmann::json members;
};

} // namespace vorn::media_bindings
