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
#include <cstring>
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
// keeps asking from the same networks spends the second half only and a
// friend that asks for the first time is still answered. A request with
// credentials whose nonce went stale gets its 438 whatever these limits: its
// session's and the relay's request buckets have let it in already.
//
// Over any number of networks: the tables hold the hosts and networks asked
// for most recently, and one they do not hold comes back as new, so a flood
// from more networks than they hold asks first every time; what it spends is
// the first half's rate, which is sized to answer such a flood of up to
// kRelayFirstAskRate a second whole. So, whatever number of networks a flood
// comes from, while it stays under that rate a friend's first asks are all
// answered, and beyond it each still has the share the rate leaves it. (A
// flood sent in the name of the friend's own host or network spends that
// host's or network's limits: they are what spares its hosts answers they
// never asked for.)
inline constexpr std::uint64_t kHostChallengeRate = 4;  // a second, a burst of 8
inline constexpr std::uint64_t kHostChallengeCapacity = 8'000;
inline constexpr std::uint64_t kNetworkChallengeRate = 8;  // a second, a burst of 16
inline constexpr std::uint64_t kNetworkChallengeCapacity = 16'000;
// First asks a network has: four, one back every 75 s (four a nonce window):
// a unit a millisecond, 75,000 units an ask. A host and network from which a
// friend's device has just allocated are forgotten, so that a second device
// behind the same address asks first too.
inline constexpr std::uint64_t kFirstAskRate = 1;
inline constexpr std::uint64_t kFirstAskCost = 75;
inline constexpr std::uint64_t kFirstAskCapacity = 4 * kFirstAskCost * 1000;
// First asks over all networks: 1,024 a second, a burst of 1,024 (at most
// about 74 KB a second of challenges, and only while a session is live).
// Asks again: 32 a second, a burst of 16.
inline constexpr std::uint64_t kRelayFirstAskRate = 1024;
inline constexpr std::uint64_t kRelayFirstAskCapacity = 1'024'000;
inline constexpr std::uint64_t kRelayRepeatAskRate = 32;
inline constexpr std::uint64_t kRelayRepeatAskCapacity = 16'000;
// Hosts, and networks, remembered at once. A host or network pushed out
// comes back with full buckets, but pushing it out takes this many asks from
// other sources, and all that is answered stays within the relay-wide rate.
inline constexpr std::size_t kMaxChallengeSources = 4096;

using ChallengeKey = std::array<std::uint8_t, 16>;

// SipHash-1-3 of `key` under (k0, k1).
[[nodiscard]] std::size_t challenge_key_hash(std::uint64_t k0, std::uint64_t k1, const ChallengeKey& key);

struct ChallengeNetwork {
  TokenBucket asks;
  TokenBucket first_asks;
};

// At most kMaxChallengeSources entries by key; a key it does not hold takes
// the place of the one least recently asked for. Lookups, insertions and
// replacements take constant time whatever the table holds: an open-address
// index twice the entries' size (keys hash once, with a secret, so no sender
// can choose keys that collide) and a recency list through the entries, all
// allocated when the table is made.
//
// Thread-safety: none; part of the transport state.
template <typename Value>
class ChallengeTable {
 public:
  ChallengeTable() : ChallengeTable(0, 0) {}
  ChallengeTable(std::uint64_t k0, std::uint64_t k1)
      : k0_(k0), k1_(k1), slots_(kSlots, kEmpty), entries_(kMaxChallengeSources) {}

  [[nodiscard]] std::size_t hash_of(const ChallengeKey& key) const { return challenge_key_hash(k0_, k1_, key); }

  // Starts loading what find_or_make of a key with this hash will read, so
  // that the loads of several tables overlap.
  void prefetch(std::size_t hash) const {
    __builtin_prefetch(&slots_[home_of(hash)]);
    prefetch_oldest();
  }
  void prefetch_oldest() const {
    if (oldest_ != kNone) __builtin_prefetch(&entries_[oldest_]);
  }

  // The entry for `key` (whose hash_of is `hash`), made by `make` when there
  // is none.
  template <typename Make>
  Value& find_or_make(const ChallengeKey& key, std::size_t hash, Make&& make) {
    if (const auto found = find(key, hash); found != kNone) {
      touch(found);
      return entries_[found].value;
    }
    std::uint32_t e = 0;
    if (free_.empty() && size_ == kMaxChallengeSources) {
      e = oldest_;  // the least recently asked for makes room
      unlink(e);
      erase_slot(entries_[e].slot);
    } else if (!free_.empty()) {
      e = free_.back();
      free_.pop_back();
      ++size_;
    } else {
      e = static_cast<std::uint32_t>(size_++);
    }
    auto slot = home_of(hash);
    while (slots_[slot] != kEmpty) slot = (slot + 1) & kMask;
    slots_[slot] = slot_word(e, hash);
    entries_[e] = Entry{key, make(), slot, kNone, kNone};
    link_newest(e);
    return entries_[e].value;
  }

  void forget(const ChallengeKey& key) {
    const auto e = find(key, challenge_key_hash(k0_, k1_, key));
    if (e == kNone) return;
    unlink(e);
    erase_slot(entries_[e].slot);
    free_.push_back(e);
    --size_;
  }

  [[nodiscard]] bool contains(const ChallengeKey& key) const {
    return find(key, challenge_key_hash(k0_, k1_, key)) != kNone;
  }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kSlots = 2 * kMaxChallengeSources;
  static constexpr std::uint32_t kMask = kSlots - 1;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static_assert((kSlots & kMask) == 0 && kSlots <= 65536, "the index has a power-of-two size of 16 bits");

  // An index slot: the entry's number, the slot its key hashes to and 16
  // more bits of the hash, so a probe reads no entry but the one it finds.
  [[nodiscard]] static std::uint32_t home_of(std::size_t hash) { return static_cast<std::uint32_t>(hash & kMask); }
  [[nodiscard]] static std::uint64_t slot_word(std::uint32_t e, std::size_t hash) {
    return (std::uint64_t{e} << 32) | (std::uint64_t{home_of(hash)} << 16) | ((hash >> 48) & 0xFFFF);
  }
  [[nodiscard]] static std::uint32_t entry_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
  [[nodiscard]] static std::uint32_t home_in(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 16) & 0xFFFF; }

  struct Entry {
    ChallengeKey key{};
    Value value{};
    std::uint32_t slot = 0;  // the index slot that holds it
    std::uint32_t older = kNone;
    std::uint32_t newer = kNone;
  };

  [[nodiscard]] static bool same(const ChallengeKey& a, const ChallengeKey& b) {
    std::uint64_t x[2];
    std::uint64_t y[2];
    std::memcpy(x, a.data(), 16);
    std::memcpy(y, b.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }

  [[nodiscard]] std::uint32_t find(const ChallengeKey& key, std::size_t hash) const {
    const auto sought = slot_word(0, hash);
    for (auto slot = home_of(hash); slots_[slot] != kEmpty; slot = (slot + 1) & kMask) {
      const auto word = slots_[slot];
      if (static_cast<std::uint32_t>(word) == static_cast<std::uint32_t>(sought) &&
          same(entries_[entry_of(word)].key, key)) {
        return entry_of(word);
      }
    }
    return kNone;
  }

  // Empties `slot`, moving back the entries of its run that may sit there
  // (linear probing without tombstones).
  void erase_slot(std::uint32_t slot) {
    for (auto next = (slot + 1) & kMask; slots_[next] != kEmpty; next = (next + 1) & kMask) {
      const auto home = home_in(slots_[next]);
      // The entry at `next` may move to `slot` unless its home lies
      // cyclically in (slot, next].
      const bool stays = slot < next ? (home > slot && home <= next) : (home > slot || home <= next);
      if (stays) continue;
      slots_[slot] = slots_[next];
      entries_[entry_of(slots_[slot])].slot = slot;
      slot = next;
    }
    slots_[slot] = kEmpty;
  }

  void unlink(std::uint32_t e) {
    auto& entry = entries_[e];
    if (entry.older != kNone) entries_[entry.older].newer = entry.newer;
    else oldest_ = entry.newer;
    if (entry.newer != kNone) entries_[entry.newer].older = entry.older;
    else newest_ = entry.older;
    entry.older = entry.newer = kNone;
  }

  void link_newest(std::uint32_t e) {
    entries_[e].older = newest_;
    entries_[e].newer = kNone;
    if (newest_ != kNone) entries_[newest_].newer = e;
    else oldest_ = e;
    newest_ = e;
  }

  void touch(std::uint32_t e) {
    if (e == newest_) return;
    unlink(e);
    link_newest(e);
  }

  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
  std::vector<std::uint64_t> slots_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  std::size_t size_ = 0;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
};

struct RelayTransportState {
  std::array<std::uint8_t, 32> nonce_secret{};
  Endpoint advertised;
  boost::asio::ip::address relay_ip;
  // The relay-wide challenge rate, in its two halves.
  TokenBucket first_ask_bucket;
  TokenBucket repeat_ask_bucket;
  TokenBucket request_bucket;
  ChallengeTable<TokenBucket> challenge_hosts;
  ChallengeTable<ChallengeNetwork> challenge_networks;

  // A fresh secret (two random version-4 UUIDs), full buckets and empty
  // tables keyed with a secret of their own.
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
