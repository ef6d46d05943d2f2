#include "peerweave/friend_relay/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <vorn/asset_pack/perfect_hash.h>

namespace vorn::peerweave::friend_relay {
namespace {

using namespace std::chrono_literals;
namespace attr = stun::attr;
namespace method = stun::method;
using stun::Class;

constexpr std::uint8_t kUdp = 17;
constexpr std::uint16_t kChannelFirst = 0x4000;
constexpr std::uint16_t kChannelLast = 0x4FFF;
constexpr std::size_t kNoSlot = kSlotsPerSession;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t whole_ms(TimePoint::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Whole milliseconds to the deadline, divided by 1,000 and rounded up; 0 when it has come.
std::uint32_t seconds_left(TimePoint deadline, TimePoint now) {
  if (deadline <= now) return 0;
  const auto ms = static_cast<std::uint64_t>(whole_ms(deadline - now));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((ms + 999) / 1000, std::numeric_limits<std::uint32_t>::max()));
}

bool session_live(const FriendRelaySession& s, TimePoint now, std::uint64_t now_ms) {
  return now < s.expiry && now_ms < s.wall_expiry_ms;
}

bool allocation_live(const Participant& p, TimePoint now) { return p.allocation_expiry && *p.allocation_expiry > now; }

void release(FriendRelaySession& s, std::size_t n) {
  auto& slot = s.slots[n];
  slot.relayed_socket.reset();
  slot.allocation_expiry.reset();
  slot.client.reset();
  auto& pair = s.slots[n ^ 1];
  if (pair.allocation_expiry) {
    pair.permission = false;
    pair.channel.reset();
  }
}

// A visit first releases the slots whose allocation has run out.
void visit(FriendRelaySession& s, TimePoint now) {
  for (std::size_t n = 0; n < kSlotsPerSession; ++n) {
    if (s.slots[n].allocation_expiry && *s.slots[n].allocation_expiry <= now) release(s, n);
  }
}

struct SlotRef {
  FriendRelaySession* session = nullptr;
  std::size_t index = kNoSlot;
  explicit operator bool() const { return session != nullptr; }
  Participant& slot() const { return session->slots[index]; }
  Participant& pair() const { return session->slots[index ^ 1]; }
};

// The slot whose live allocation belongs to `source`.
SlotRef slot_of_client(RelaySessions& sessions, const Endpoint& source, TimePoint now, std::uint64_t now_ms) {
  for (auto& [id, s] : sessions) {
    if (!session_live(s, now, now_ms)) continue;
    visit(s, now);
    for (std::size_t n = 0; n < kSlotsPerSession; ++n) {
      const auto& p = s.slots[n];
      if (allocation_live(p, now) && p.client && *p.client == source) return {&s, n};
    }
  }
  return {};
}

bool bad_source(const Endpoint& source) {
  if (source.port() == 0) return true;
  const auto ip = source.address();
  if (ip.is_unspecified()) return true;
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 28) == 0xE;
  return ip.to_v6().to_bytes()[0] == 0xFF;
}

std::array<std::uint8_t, 16> random_bytes16() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source unavailable");
  return b;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  auto b = random_bytes16();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

bool nonce_accepted(const RelayTransportState& state, const Endpoint& source, std::span<const std::uint8_t> nonce,
                    std::uint64_t now_ms) {
  const std::string_view given(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const auto window = now_ms / kNonceWindowMs;
  if (given == relay_nonce(state.nonce_secret, source, window)) return true;
  return window > 0 && given == relay_nonce(state.nonce_secret, source, window - 1);
}

RelayAnswer answer_to(std::vector<std::uint8_t> bytes, const Endpoint& to) { return {std::move(bytes), to, {}, {}, false}; }

stun::Builder error_builder(const stun::Message& m, unsigned code) {
  stun::Builder b(m.method, Class::error, m.transaction_id);
  b.add_error(code);
  return b;
}

RelayAnswer protected_error(const stun::Message& m, unsigned code, const Participant& slot, const Endpoint& to) {
  auto b = error_builder(m, code);
  b.add_integrity(slot.key);
  return answer_to(b.take(), to);
}

// The relay of `data` from slot `from`'s side to its pair; `received` is the
// whole datagram's length.
std::optional<RelayAnswer> relay_data(const SlotRef& from, std::span<const std::uint8_t> data, std::size_t received,
                                      TimePoint now) {
  auto& sender = from.slot();
  auto& receiver = from.pair();
  if (!allocation_live(sender, now) || !allocation_live(receiver, now)) return std::nullopt;
  if (!sender.permission || !receiver.permission || data.empty()) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (receiver.channel) {
    out.resize(4 + data.size());
    out[0] = static_cast<std::uint8_t>(*receiver.channel >> 8);
    out[1] = static_cast<std::uint8_t>(*receiver.channel);
    out[2] = static_cast<std::uint8_t>(data.size() >> 8);
    out[3] = static_cast<std::uint8_t>(data.size());
    std::memcpy(out.data() + 4, data.data(), data.size());
  } else {
    stun::TransactionId tid{};
    const auto random = random_bytes16();
    std::memcpy(tid.data(), random.data(), tid.size());
    stun::Builder b(method::data, Class::indication, tid);
    b.add_xor_address(attr::xor_peer_address, sender.relayed_address).add(attr::data, data);
    out = b.take();
  }
  auto& session = *from.session;
  if (!session.data_bucket.take(received + out.size(), now)) return std::nullopt;
  const auto deadline = std::min({session.expiry, *sender.allocation_expiry, *receiver.allocation_expiry});
  return RelayAnswer{std::move(out), *receiver.client, deadline, session.wall_expiry_ms, false};
}

std::optional<RelayAnswer> handle_channel_data(RelaySessions& sessions, const Endpoint& source,
                                               std::span<const std::uint8_t> d, TimePoint now, std::uint64_t now_ms) {
  const auto number = be16(d.data());
  const auto length = be16(d.data() + 2);
  const auto from = slot_of_client(sessions, source, now, now_ms);
  if (!from || from.slot().channel != number) return std::nullopt;
  return relay_data(from, d.subspan(4, length), d.size(), now);
}

bool is_channel_data(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return false;
  const auto number = be16(d.data());
  if (number < kChannelFirst || number > kChannelLast) return false;
  const std::size_t length = be16(d.data() + 2);
  return d.size() == 4 + length || d.size() == 4 + ((length + 3) & ~std::size_t{3});
}

std::optional<RelayAnswer> handle_send(RelaySessions& sessions, const Endpoint& source, const stun::Message& m,
                                       TimePoint now, std::uint64_t now_ms) {
  const auto from = slot_of_client(sessions, source, now, now_ms);
  if (!from || !allocation_live(from.pair(), now)) return std::nullopt;
  const auto* peer = m.find(attr::xor_peer_address);
  if (peer == nullptr) return std::nullopt;
  const auto address = stun::decode_xor_address(peer->value, m.transaction_id);
  if (!address || *address != from.pair().relayed_address) return std::nullopt;
  for (const auto& a : m.attributes) {
    if (a.type >= 0x8000) continue;
    switch (a.type) {
      case attr::username:
      case attr::message_integrity:
      case attr::realm:
      case attr::nonce:
      case attr::xor_peer_address:
      case attr::data:
      case attr::dont_fragment: break;
      default: return std::nullopt;
    }
  }
  const auto* data = m.find(attr::data);
  if (data == nullptr) return std::nullopt;
  return relay_data(from, data->value, m.bytes.size(), now);
}

bool allowed_for(std::uint16_t request_method, std::uint16_t type) {
  switch (type) {
    case attr::username:
    case attr::message_integrity:
    case attr::realm:
    case attr::nonce: return true;
    default: break;
  }
  switch (request_method) {
    case method::allocate:
      return type == attr::requested_transport || type == attr::requested_address_family || type == attr::lifetime;
    case method::refresh: return type == attr::lifetime || type == attr::requested_address_family;
    case method::create_permission: return type == attr::xor_peer_address;
    case method::channel_bind: return type == attr::xor_peer_address || type == attr::channel_number;
    default: return false;
  }
}

// LIFETIME or the default; none when malformed (400).
std::optional<std::uint32_t> requested_lifetime(const stun::Message& m) {
  const auto* a = m.find(attr::lifetime);
  if (a == nullptr) return kDefaultLifetimeSeconds;
  if (a->value.size() != 4) return std::nullopt;
  return be32(a->value.data());
}

std::uint32_t granted_seconds(std::uint32_t wanted, const FriendRelaySession& s, TimePoint now) {
  return std::min(wanted, seconds_left(s.expiry, now));
}

TimePoint allocation_expiry(std::uint32_t granted, const FriendRelaySession& s, TimePoint now) {
  return std::min(now + std::chrono::seconds(granted), s.expiry);
}

RelayAnswer allocate_success(const stun::Message& m, const Participant& slot, TimePoint now) {
  stun::Builder b(m.method, Class::success, m.transaction_id);
  b.add_u32(attr::lifetime, seconds_left(*slot.allocation_expiry, now))
      .add_xor_address(attr::xor_relayed_address, slot.relayed_address)
      .add_xor_address(attr::xor_mapped_address, *slot.client)
      .add_integrity(slot.key);
  return answer_to(b.take(), *slot.client);
}

// A UDP socket on the relay IP with a system-chosen port, and its address.
std::optional<std::pair<core::UniqueFd, Endpoint>> bind_relayed_socket(const boost::asio::ip::address& ip) {
  const bool v4 = ip.is_v4();
  core::UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  Endpoint local(ip, 0);
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0) return std::nullopt;
  Endpoint bound;
  socklen_t size = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd.get(), bound.data(), &size) != 0) return std::nullopt;
  bound.resize(size);
  return std::pair{std::move(fd), bound};
}

RelayAnswer handle_allocate(const RelayTransportState& state, const SlotRef& ref, const stun::Message& m,
                            const Endpoint& source, TimePoint now) {
  auto& slot = ref.slot();
  auto& session = *ref.session;
  const auto fail = [&](unsigned code) { return protected_error(m, code, slot, source); };
  const auto* transport = m.find(attr::requested_transport);
  if (transport == nullptr || transport->value.size() != 4) return fail(400);
  const auto& t = transport->value;
  if (!(t[0] == kUdp && t[1] == 0 && t[2] == 0 && t[3] == 0)) return fail(t[1] == 0 && t[2] == 0 && t[3] == 0 ? 442 : 400);
  if (const auto* family = m.find(attr::requested_address_family)) {
    const auto& f = family->value;
    if (f.size() != 4 || f[1] != 0 || f[2] != 0 || f[3] != 0) return fail(400);
    const std::uint8_t served = state.advertised.address().is_v4() ? 1 : 2;
    if (f[0] != served) return fail(440);
  }
  const auto wanted = requested_lifetime(m);
  if (!wanted) return fail(400);
  const auto granted = granted_seconds(*wanted, session, now);
  if (granted == 0) return fail(400);
  if (allocation_live(slot, now)) {
    if (m.transaction_id == slot.allocate_transaction_id) return allocate_success(m, slot, now);
    return fail(437);
  }
  auto bound = bind_relayed_socket(state.relay_ip);
  if (!bound) return fail(508);
  if (bound->second == state.advertised) return fail(508);
  release(session, ref.index);
  auto& pair = ref.pair();
  pair.permission = false;
  pair.channel.reset();
  slot.client = source;
  slot.allocation_expiry = allocation_expiry(granted, session, now);
  slot.relayed_socket = std::move(bound->first);
  slot.relayed_address = bound->second;
  slot.channel.reset();
  slot.permission = false;
  slot.allocate_transaction_id = m.transaction_id;
  return allocate_success(m, slot, now);
}

RelayAnswer handle_refresh(const SlotRef& ref, const stun::Message& m, const Endpoint& source, TimePoint now) {
  auto& slot = ref.slot();
  auto& session = *ref.session;
  const auto fail = [&](unsigned code) { return protected_error(m, code, slot, source); };
  if (!allocation_live(slot, now)) return fail(437);
  if (const auto* family = m.find(attr::requested_address_family)) {
    const auto& f = family->value;
    if (f.size() != 4 || f[1] != 0 || f[2] != 0 || f[3] != 0) return fail(400);
    const std::uint8_t own = slot.relayed_address.address().is_v4() ? 1 : 2;
    if (f[0] != own) return fail(440);
  }
  const auto wanted = requested_lifetime(m);
  if (!wanted) return fail(400);
  const auto granted = granted_seconds(*wanted, session, now);
  if (granted == 0) {
    release(session, ref.index);
    ref.pair().permission = false;
    ref.pair().channel.reset();
  } else {
    slot.allocation_expiry = allocation_expiry(granted, session, now);
  }
  stun::Builder b(m.method, Class::success, m.transaction_id);
  b.add_u32(attr::lifetime, granted).add_integrity(slot.key);
  return answer_to(b.take(), source);
}

RelayAnswer handle_permission(const SlotRef& ref, const stun::Message& m, const Endpoint& source, TimePoint now) {
  auto& slot = ref.slot();
  const auto fail = [&](unsigned code) { return protected_error(m, code, slot, source); };
  const auto* peer = m.find(attr::xor_peer_address);
  if (peer == nullptr) return fail(400);
  const auto address = stun::decode_xor_address(peer->value, m.transaction_id);
  if (!address) return fail(400);
  const auto& pair = ref.pair();
  if (!allocation_live(pair, now) || *address != pair.relayed_address) return fail(403);
  if (!slot.allocation_expiry) return fail(437);
  if (m.method == method::channel_bind) {
    const auto* channel = m.find(attr::channel_number);
    if (channel == nullptr || channel->value.size() != 4) return fail(400);
    const auto number = be16(channel->value.data());
    if (number < kChannelFirst || number > kChannelLast) return fail(400);
    if (slot.channel && *slot.channel != number) return fail(400);
    slot.channel = number;
  }
  slot.permission = true;
  stun::Builder b(m.method, Class::success, m.transaction_id);
  b.add_integrity(slot.key);
  return answer_to(b.take(), source);
}

struct ChallengeKeys {
  ChallengeKey host{};
  ChallengeKey network{};
};

// The host (an IPv4 address, IPv4-mapped included, or an IPv6 /64) and the
// network (an IPv4 /24 or an IPv6 /56) a challenge is counted against.
ChallengeKeys challenge_keys(const Endpoint& source) {
  ChallengeKeys keys;
  auto ip = source.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), keys.host.begin());
    std::copy(bytes.begin(), bytes.begin() + 3, keys.network.begin());
    keys.host[15] = keys.network[15] = 4;
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, keys.host.begin());
    std::copy(bytes.begin(), bytes.begin() + 7, keys.network.begin());
    keys.host[15] = keys.network[15] = 6;
  }
  return keys;
}

// Whether a request without credentials from `source` may be challenged now.
bool grant_stranger_challenge(RelayTransportState& state, const Endpoint& source, TimePoint now) {
  const auto keys = challenge_keys(source);
  const auto host_hash = state.challenge_hosts.hash_of(keys.host);
  state.challenge_hosts.prefetch(host_hash);
  state.challenge_networks.prefetch_oldest();
  auto& host = state.challenge_hosts.find_or_make(
      keys.host, host_hash, [&] { return TokenBucket::full(kHostChallengeRate, kHostChallengeCapacity, now); });
  if (!host.take(1, now)) return false;
  const auto network_hash = state.challenge_networks.hash_of(keys.network);
  state.challenge_networks.prefetch(network_hash);
  auto& network = state.challenge_networks.find_or_make(keys.network, network_hash, [&] {
    return ChallengeNetwork{TokenBucket::full(kNetworkChallengeRate, kNetworkChallengeCapacity, now),
                            TokenBucket::full(kFirstAskRate, kFirstAskCapacity, now)};
  });
  if (!network.asks.take(1, now)) return false;
  // A first ask spends the network's allowance only when it is answered
  // from the first half, so a friend asking into a flood asks first again.
  auto first_asks = network.first_asks;
  if (first_asks.take(kFirstAskCost, now) && state.first_ask_bucket.take(1, now)) {
    network.first_asks = first_asks;
    return true;
  }
  return state.repeat_ask_bucket.take(1, now);
}

// A device of a friend has just allocated from `source`: its host and network
// are new again, so another device behind the same address asks first too.
void forget_challenges_of(RelayTransportState& state, const Endpoint& source) {
  const auto keys = challenge_keys(source);
  state.challenge_hosts.forget(keys.host);
  state.challenge_networks.forget(keys.network);
}

// A 401 to a request without credentials, or a 438 to one whose credentials
// hold but whose nonce is stale. Only the first is limited: the second names
// a slot, so its session's and the relay's request buckets have let it in,
// and refusing it would leave a friend's client without a usable nonce.
std::optional<RelayAnswer> challenge(RelayTransportState& state, const stun::Message& m, const Endpoint& source,
                                     unsigned code, const Participant* slot, TimePoint now, std::uint64_t now_ms) {
  if (slot == nullptr && !grant_stranger_challenge(state, source, now)) return std::nullopt;
  auto b = error_builder(m, code);
  b.add(attr::realm, kRealm).add(attr::nonce, relay_nonce(state.nonce_secret, source, now_ms / kNonceWindowMs));
  if (slot != nullptr) b.add_integrity(slot->key);
  auto answer = answer_to(b.take(), source);
  answer.unauthenticated = slot == nullptr;
  return answer;
}

std::optional<RelayAnswer> handle_request(RelayTransportState& state, RelaySessions& sessions, const Endpoint& source,
                                          const stun::Message& m, TimePoint now, std::uint64_t now_ms) {
  const auto* username = m.find(attr::username);
  if (m.find(attr::message_integrity) == nullptr || username == nullptr) {
    if (m.method != method::allocate) return std::nullopt;
    const auto* t = m.find(attr::requested_transport);
    if (t == nullptr || t->value.size() != 4) return std::nullopt;
    if (!(t->value[0] == kUdp && t->value[1] == 0 && t->value[2] == 0 && t->value[3] == 0)) return std::nullopt;
    return challenge(state, m, source, 401, nullptr, now, now_ms);
  }
  const auto* realm = m.find(attr::realm);
  if (realm == nullptr || realm->value.size() != kRealm.size() ||
      std::memcmp(realm->value.data(), kRealm.data(), kRealm.size()) != 0) {
    return std::nullopt;
  }
  const std::string_view name(reinterpret_cast<const char*>(username->value.data()), username->value.size());
  SlotRef found;
  bool source_taken_by_other = false;
  for (auto& [id, s] : sessions) {
    if (!session_live(s, now, now_ms)) continue;
    visit(s, now);
    for (std::size_t n = 0; n < kSlotsPerSession; ++n) {
      const auto& p = s.slots[n];
      if (!found && p.username == name) found = {&s, n};
      if (p.client && *p.client == source && p.username != name) source_taken_by_other = true;
    }
  }
  if (!found) return std::nullopt;
  if (!found.session->request_bucket.take(1, now)) return std::nullopt;
  if (!state.request_bucket.take(1, now)) return std::nullopt;
  auto& slot = found.slot();
  if (!stun::integrity_matches(m, slot.key)) return std::nullopt;
  const auto* nonce = m.find(attr::nonce);
  if (nonce == nullptr) return std::nullopt;
  if (!nonce_accepted(state, source, nonce->value, now_ms)) {
    return challenge(state, m, source, 438, &slot, now, now_ms);
  }
  std::vector<std::uint8_t> unknown;
  for (const auto& a : m.attributes) {
    if (a.type < 0x8000 && !allowed_for(m.method, a.type)) {
      unknown.push_back(static_cast<std::uint8_t>(a.type >> 8));
      unknown.push_back(static_cast<std::uint8_t>(a.type));
    }
  }
  if (!unknown.empty()) {
    auto b = error_builder(m, 420);
    b.add(attr::unknown_attributes, unknown).add_integrity(slot.key);
    return answer_to(b.take(), source);
  }
  if (m.method == method::allocate) {
    if (source_taken_by_other || (slot.client && *slot.client != source)) return protected_error(m, 437, slot, source);
    const bool allocated_before = allocation_live(slot, now);
    auto answer = handle_allocate(state, found, m, source, now);
    if (!allocated_before && allocation_live(slot, now)) forget_challenges_of(state, source);
    return answer;
  }
  if (!(slot.client && *slot.client == source) || !allocation_live(slot, now)) {
    return protected_error(m, 437, slot, source);
  }
  if (m.method == method::refresh) return handle_refresh(found, m, source, now);
  return handle_permission(found, m, source, now);
}

} // namespace

bool TokenBucket::take(std::uint64_t cost, TimePoint now) {
  if (now > last_refill) {
    const auto elapsed = static_cast<std::uint64_t>(whole_ms(now - last_refill));
    last_refill += std::chrono::milliseconds(elapsed);
    const std::uint64_t room = capacity - std::min(tokens, capacity);
    tokens = (rate == 0 || elapsed <= room / rate) ? std::min(tokens, capacity) + elapsed * rate : capacity;
  }
  if (cost > std::numeric_limits<std::uint64_t>::max() / 1000) return false;
  if (cost * 1000 > tokens) return false;
  tokens -= cost * 1000;
  return true;
}

std::string random_uuid_simple() { return hex(uuid_v4_bytes()); }

std::size_t challenge_key_hash(std::uint64_t k0, std::uint64_t k1, const ChallengeKey& key) {
  return static_cast<std::size_t>(perfect_hash::siphash_64<1, 3>(k0, k1, key));
}

Participant Participant::create(std::string url) {
  Participant p;
  p.username = random_uuid_simple();
  const std::string credential = random_uuid_simple() + random_uuid_simple();
  p.key = stun::long_term_key(p.username, kRealm, credential);
  p.url = std::move(url);
  p.token = nlohmann::json{{"credential", credential}, {"username", p.username}};
  return p;
}

RelayTransportState RelayTransportState::create(Endpoint advertised, boost::asio::ip::address relay_ip,
                                                TimePoint now) {
  RelayTransportState state;
  const auto a = uuid_v4_bytes();
  const auto b = uuid_v4_bytes();
  std::memcpy(state.nonce_secret.data(), a.data(), 16);
  std::memcpy(state.nonce_secret.data() + 16, b.data(), 16);
  state.advertised = advertised;
  state.relay_ip = relay_ip;
  state.first_ask_bucket = TokenBucket::full(kRelayFirstAskRate, kRelayFirstAskCapacity, now);
  state.repeat_ask_bucket = TokenBucket::full(kRelayRepeatAskRate, kRelayRepeatAskCapacity, now);
  const auto table_secret = random_bytes16();
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::memcpy(&k0, table_secret.data(), 8);
  std::memcpy(&k1, table_secret.data() + 8, 8);
  state.challenge_hosts = ChallengeTable<TokenBucket>(k0, k1);
  state.challenge_networks = ChallengeTable<ChallengeNetwork>(k1, k0);
  state.request_bucket = TokenBucket::full(128, 128'000, now);
  return state;
}

std::string endpoint_text(const Endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(address.port());
  return "[" + ip.to_string() + "]:" + std::to_string(address.port());
}

std::string relay_nonce(const std::array<std::uint8_t, 32>& secret, const Endpoint& client, std::uint64_t window) {
  const auto text = endpoint_text(client);
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(window >> (56 - 8 * i));
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC_CTX* ctx = HMAC_CTX_new();
  HMAC_Init_ex(ctx, secret.data(), static_cast<int>(secret.size()), EVP_sha256(), nullptr);
  HMAC_Update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  HMAC_Update(ctx, be, sizeof be);
  HMAC_Final(ctx, mac, &len);
  HMAC_CTX_free(ctx);
  return hex(std::span<const std::uint8_t>(mac, 16));
}

std::optional<RelayAnswer> handle_relay_datagram(RelayTransportState& state, RelaySessions& sessions,
                                                 const Endpoint& source, std::span<const std::uint8_t> datagram,
                                                 TimePoint now, std::uint64_t now_ms) {
  if (datagram.size() > kLargestDatagram || bad_source(source)) return std::nullopt;
  const bool any_live = std::any_of(sessions.begin(), sessions.end(),
                                    [&](const auto& entry) { return session_live(entry.second, now, now_ms); });
  if (!any_live) return std::nullopt;
  if (is_channel_data(datagram)) return handle_channel_data(sessions, source, datagram, now, now_ms);
  const auto m = stun::decode(datagram);
  if (!m) return std::nullopt;
  if (m->method == method::send && m->cls == Class::indication) return handle_send(sessions, source, *m, now, now_ms);
  if (m->cls != Class::request) return std::nullopt;
  switch (m->method) {
    case method::allocate:
    case method::refresh:
    case method::create_permission:
    case method::channel_bind: return handle_request(state, sessions, source, *m, now, now_ms);
    default: return std::nullopt;
  }
}

FriendRelaySession new_relay_session(std::array<RelayDevice, 2> peers, std::uint64_t wall_expiry_ms,
                                     TimePoint expiry, const Endpoint& public_address, TimePoint now) {
  const std::string url = "turn:" + endpoint_text(public_address) + "?transport=udp";
  FriendRelaySession s;
  s.peers = std::move(peers);
  for (auto& slot : s.slots) slot = Participant::create(url);
  s.expiry = expiry;
  s.wall_expiry_ms = wall_expiry_ms;
  s.request_bucket = TokenBucket::full(32, 48'000, now);
  s.data_bucket = TokenBucket::full(8'388'608, 1'048'576'000, now);
  return s;
}

std::array<SideToken, 2> session_side_tokens(const FriendRelaySession& s) {
  std::array<SideToken, 2> out;
  for (std::size_t p = 0; p < 2; ++p) {
    // nlohmann::json keeps object members sorted by name: credential, media,
    // username; audio, camera, screen.
    auto token = s.slots[p].token;
    token["media"] = nlohmann::json{
        {"audio", s.slots[p + 2].token}, {"screen", s.slots[p + 4].token}, {"camera", s.slots[p + 6].token}};
    out[p] = {s.slots[p].url, token.dump()};
  }
  return out;
}

} // namespace vorn::peerweave::friend_relay
