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

// Challenges to requests without credentials. Anyone may send those, from
// as many addresses as they like (UDP sources can be forged), so before the
// relay-wide rate a challenge is limited per host (an IPv4 address or an IPv6
// /64) and per network (an IPv4 /24 or an IPv6 /56). The relay-wide rate is
// split in two halves: one for a network's first asks, a device's four lanes
// within a nonce window, and one for everything asked again, so a flood that
// keeps asking from many addresses spends the second half only and a friend
// that asks for the first time is still answered. A request with credentials
// whose nonce went stale gets its 438 whatever these limits: its session's
// and the relay's request buckets have let it in already.
inline constexpr std::uint64_t kHostChallengeRate = 4;  // a second, a burst of 8
inline constexpr std::uint64_t kHostChallengeCapacity = 8'000;
inline constexpr std::uint64_t kNetworkChallengeRate = 8;  // a second, a burst of 16
inline constexpr std::uint64_t kNetworkChallengeCapacity = 16'000;
// First asks a network has: four, one back every 75 s (four a nonce window):
// a unit a millisecond, 75,000 units an ask.
inline constexpr std::uint64_t kFirstAskRate = 1;
inline constexpr std::uint64_t kFirstAskCost = 75;
inline constexpr std::uint64_t kFirstAskCapacity = 4 * kFirstAskCost * 1000;
// Each half has 32 a second. Asks again get a burst of 16. First asks get a
// burst of 1,024, so that the many networks of a flood, each new once, do not
// spend the first asks of a friend that comes with them (a network has only
// four of them, so the burst is not a flood's to keep: 1,024 challenges are
// about 74 KB).
inline constexpr std::uint64_t kRelayChallengeHalfRate = 32;
inline constexpr std::uint64_t kRelayFirstAskCapacity = 1'024'000;
inline constexpr std::uint64_t kRelayRepeatAskCapacity = 16'000;
// Hosts and networks remembered at once; one whose buckets are full again is
// as good as new and is forgotten first.
inline constexpr std::size_t kMaxChallengeSources = 1024;

using ChallengeKey = std::array<std::uint8_t, 16>;

struct ChallengeNetwork {
  TokenBucket asks;
  TokenBucket first_asks;
};

struct RelayTransportState {
  std::array<std::uint8_t, 32> nonce_secret{};
  Endpoint advertised;
  boost::asio::ip::address relay_ip;
  // The relay-wide challenge rate, in its two halves.
  TokenBucket first_ask_bucket;
  TokenBucket repeat_ask_bucket;
  TokenBucket request_bucket;
  std::map<ChallengeKey, TokenBucket> host_challenge_buckets;
  std::map<ChallengeKey, ChallengeNetwork> challenge_networks;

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
