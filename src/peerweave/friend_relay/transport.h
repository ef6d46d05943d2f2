#pragma once

// The friend relay's TURN service on one UDP socket: relay sessions of two
// friends' devices with eight credential slots each (per side the main lane
// and the lanes "audio", "screen" and "camera"), the tokens handed to the
// friends, and the handling of every datagram the relay socket receives.
//
// Data flows only between the two slots of one lane: a slot may hold a
// permission or channel only toward its paired slot's relayed address, and
// one side's data goes straight to the other side's client address. The
// relayed sockets only reserve the addresses clients are told about; nothing
// is read from or written to them. Anything but Allocate, Refresh,
// CreatePermission, ChannelBind, Send and ChannelData is dropped, and every
// request that fails authentication or a rate limit is dropped unanswered.
// Nonces are derived from a run-time secret, the client address and a
// 5-minute window, so no nonce state is kept.
//
// Thread-safety: no lock of its own. The relay loop and the open command call
// in while holding the friend relay state's lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/unique_fd.h>

#include "peerweave/friend_relay/relay_device.h"
#include "peerweave/friend_relay/stun.h"

namespace vorn::peerweave::friend_relay {

using Endpoint = stun::Endpoint;
using TimePoint = core::Clock::time_point;

inline constexpr std::string_view kRealm = "vorn";
inline constexpr std::size_t kLargestDatagram = 4096;
inline constexpr std::uint64_t kNonceWindowMs = 300'000;
inline constexpr std::uint32_t kDefaultLifetimeSeconds = 600;
inline constexpr std::size_t kSlotsPerSession = 8;

// Units per millisecond and a capacity in units; one request or one relayed
// byte costs 1,000 units.
struct TokenBucket {
  std::uint64_t rate = 0;
  std::uint64_t capacity = 0;
  std::uint64_t tokens = 0;
  TimePoint last_refill{};

  [[nodiscard]] static TokenBucket full(std::uint64_t rate, std::uint64_t capacity, TimePoint now) {
    return {rate, capacity, capacity, now};
  }
  // Refills by the whole milliseconds since the last refill, then takes
  // `cost` × 1,000 units when there are that many.
  [[nodiscard]] bool take(std::uint64_t cost, TimePoint now);
};

// One credential slot.
struct Participant {
  std::string username;              // 32 lowercase hex
  std::array<std::uint8_t, 16> key{};  // MD5(username ":vorn:" credential)
  std::string url;                   // turn:<address>?transport=udp
  nlohmann::json token;              // {"credential", "username"}
  std::optional<TimePoint> allocation_expiry;
  Endpoint relayed_address;
  core::UniqueFd relayed_socket;
  std::optional<std::uint16_t> channel;
  bool permission = false;
  stun::TransactionId allocate_transaction_id{};
  std::optional<Endpoint> client;

  // A fresh username, credential, key and token; no allocation.
  [[nodiscard]] static Participant create(std::string url);
};

struct FriendRelaySession {
  std::array<RelayDevice, 2> peers;  // kept for the control side
  std::array<Participant, kSlotsPerSession> slots;
  TimePoint expiry{};
  std::uint64_t wall_expiry_ms = 0;
  TokenBucket request_bucket;
  TokenBucket data_bucket;
};
using RelaySessions = std::map<std::string, FriendRelaySession>;

// Challenges to requests without credentials, per source: an IPv4 address or
// an IPv6 /64 (what one host holds). 4 a second, a burst of 8 (the four lanes
// of a device and their retransmissions), for at most 1,024 sources at once.
inline constexpr std::uint64_t kSourceChallengeRate = 4;
inline constexpr std::uint64_t kSourceChallengeCapacity = 8'000;
inline constexpr std::size_t kMaxChallengeSources = 1024;

struct RelayTransportState {
  std::array<std::uint8_t, 32> nonce_secret{};
  Endpoint advertised;
  boost::asio::ip::address relay_ip;
  TokenBucket challenge_bucket;
  TokenBucket request_bucket;
  // Taken before the relay-wide challenge bucket, so one source's flood costs
  // the others nothing.
  std::map<std::array<std::uint8_t, 16>, TokenBucket> source_challenge_buckets;

  // A fresh secret (two random version-4 UUIDs) and full buckets.
  [[nodiscard]] static RelayTransportState create(Endpoint advertised, boost::asio::ip::address relay_ip,
                                                  TimePoint now);
};

// One datagram to send from the relay socket. Relayed data carries the
// deadlines after which it must not leave any more.
struct RelayAnswer {
  std::vector<std::uint8_t> bytes;
  Endpoint destination;
  std::optional<TimePoint> deadline;
  std::optional<std::uint64_t> wall_expiry_ms;
  // A challenge to a request without credentials: anyone can ask for one.
  bool unauthenticated = false;
};

// Handles one received datagram; none means drop.
[[nodiscard]] std::optional<RelayAnswer> handle_relay_datagram(RelayTransportState& state, RelaySessions& sessions,
                                                               const Endpoint& source,
                                                               std::span<const std::uint8_t> datagram, TimePoint now,
                                                               std::uint64_t now_ms);

[[nodiscard]] FriendRelaySession new_relay_session(std::array<RelayDevice, 2> peers, std::uint64_t wall_expiry_ms,
                                                   TimePoint expiry, const Endpoint& public_address, TimePoint now);

struct SideToken {
  std::string url;
  std::string token;  // compact JSON, members in byte order of their names
};
// Side 0 and side 1: the main slot's token with "media" holding the audio,
// camera and screen slots' tokens.
[[nodiscard]] std::array<SideToken, 2> session_side_tokens(const FriendRelaySession& session);

// The NONCE this relay expects from `client` in the window of `now_ms`.
[[nodiscard]] std::string relay_nonce(const std::array<std::uint8_t, 32>& secret, const Endpoint& client,
                                      std::uint64_t window);

// "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::string endpoint_text(const Endpoint& address);

// The simple (unhyphenated, lowercase) form of a random version-4 UUID.
[[nodiscard]] std::string random_uuid_simple();

} // namespace vorn::peerweave::friend_relay
