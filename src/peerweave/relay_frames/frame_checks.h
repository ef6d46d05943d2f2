#pragma once

// The closed set of Nostr client frames that relay sockets may send, and the
// warning written when a socket ends over a frame outside it.
//
// The web interface builds every frame; the host never creates, hashes or
// signs an event and never verifies an id or signature. It only decides
// whether a frame has one of the few shapes our own relay client produces:
//   - mailbox sockets: gift wraps (1059, and the ephemeral 21059), their
//     deletion (kind 5 naming gift wraps only), NIP-42 AUTH and "#p" reads;
//   - card sockets: card lookup and card record events (30078) and the
//     update guard's card filters;
//   - room (lifeline) sockets: gift wraps (1059), room events (9339, 30078,
//     and the deletion of one 9339) and the update guard's room filters.
// A frame longer than 66,048 bytes fails before any parse. JSON objects keep
// the last of repeated members; integers are numbers written without
// fraction or exponent.
//
// Thread-safety: the checks are pure; the warning slot has its own mutex.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn/core/clock.h"

namespace vorn::peerweave {

inline constexpr std::size_t kMaxRelayFrameBytes = 66048;  // 65,536 + 512
inline constexpr std::string_view kRelayWarningTarget = "vorn_desktop";
inline constexpr std::string_view kRelayWarningMessage =
    "peerweave relay socket closed over a frame the shell does not send";

// `url` is the socket's `url` argument exactly as given; AUTH events must name
// it byte for byte.
[[nodiscard]] bool mailbox_frame_allowed(std::string_view frame, std::string_view url);
[[nodiscard]] bool card_frame_allowed(std::string_view frame, std::string_view url);
[[nodiscard]] bool room_frame_allowed(std::string_view frame, std::string_view url);

// "EVENT kind <n>" when a kind is given, else "EVENT".
[[nodiscard]] std::string relay_event_label(std::optional<std::uint64_t> kind);

// The short description of a refused frame that the warning carries:
// "oversize", "not a frame", "other", the verb, an EVENT label or
// "REQ kinds ..." with the distinct kinds asked for in ascending order.
[[nodiscard]] std::string summarize_relay_frame(std::string_view frame);

// The process-wide last warning, so that one refused frame repeated by a
// page in a loop fills the log with one line a minute.
class RelayWarningSlot {
 public:
  explicit RelayWarningSlot(core::Clock& clock) : clock_(clock) {}

  // Writes "<label> socket, <summary>" as one warning unless the same text was
  // written less than 60 whole seconds ago.
  void warn(std::string_view label, std::string_view frame);

 private:
  core::Clock& clock_;
  std::mutex mutex_;
  std::optional<std::string> last_text_;
  core::Clock::time_point last_at_{};
};

// The process's slot on the steady clock.
[[nodiscard]] RelayWarningSlot& process_relay_warning_slot();

// `label` is "mailbox", "card" or "room".
void warn_unexpected_relay_frame(std::string_view label, std::string_view frame);

} // namespace vorn::peerweave
