#include "peerweave/direct/direct_layer.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <vorn/core/hex.h>
#include <vorn/core/json_bytes.h>

#include "peerweave/account/account_scope.h"
#include "peerweave/calls/seams.h"
#include "peerweave/direct/ice_servers.h"
#include "peerweave/direct/seams.h"

#include "vorn/core/text.h"

namespace vorn::peerweave {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kRoomDigestLabel = "vorn-room-direct-v1";

bool admits_every_route(Mode mode) { return mode == Mode::fallback || mode == Mode::dark; }

void close_all(const std::vector<std::shared_ptr<DirectLink>>& links) {
  for (const auto& link : links) direct_connection_close(*link);
}

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

// An endpoint text of an admitted entry: the form first ("Invalid Peerweave
// direct signal"), then the curve ("Peerweave direct connection unavailable").
// A key the layer already admits passed the same curve check before.
SignalResult<PublicKey> admitted_endpoint_key(std::string_view endpoint, const std::set<PublicKey>& admitted) {
  auto bytes = parse_hex32(endpoint);
  if (!bytes) return core::unexpected(std::move(bytes).error());
  if (admitted.contains(*bytes)) return *bytes;
  auto key = endpoint_key_from_bytes(*bytes);
  if (!key) return direct_unavailable();
  return *key;
}

} // namespace

// ---- SinglePermitNotify ----

void SinglePermitNotify::notify() {
  std::lock_guard lock(mutex_);
  permit_ = true;
}

bool SinglePermitNotify::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

namespace {

nlohmann::ordered_json link_event(std::string_view type, std::string_view id) {
  nlohmann::ordered_json event;
  event["type"] = std::string(type);
  event["id"] = std::string(id);
  return event;
}

} // namespace

nlohmann::ordered_json ready_link_event(std::string_view id, std::string_view local_fingerprint,
                                        std::string_view remote_fingerprint) {
  auto event = link_event("ready", id);
  event["localFingerprint"] = std::string(local_fingerprint);
  event["remoteFingerprint"] = std::string(remote_fingerprint);
  return event;
}

std::string packet_link_event(std::string_view id, std::span<const std::uint8_t> bytes) {
  // The id goes through the JSON writer, so it is escaped exactly as in the
  // other events; it is short next to the bytes.
  std::string event = R"({"type":"packet","id":)" + nlohmann::json(std::string(id)).dump() + R"(,"bytes":)";
  core::append_byte_array_json(event, bytes);
  event.push_back('}');
  return event;
}

nlohmann::ordered_json candidates_link_event(std::string_view id, const CandidateBatch& batch) {
  auto event = link_event("candidates", id);
  event["batch"] = core::json_encode(batch);
  return event;
}

nlohmann::ordered_json closed_link_event(std::string_view id) {
  return link_event("closed", id);
}

void direct_connection_close(DirectLink& link) {
  link.alive.store(false);
  link.gathering_complete.notify();
  link.candidates_changed.notify();
  std::shared_ptr<void> mapping;
  {
    std::lock_guard lock(link.mapping_mutex);
    mapping = std::move(link.mapping);
  }
  mapping.reset();
  link.buffered_amount.notify();
  if (link.events) {
    std::lock_guard lock(link.events_mutex);
    (void)link.events(closed_link_event(link.id).dump());
  }
  if (link.close_transport) std::exchange(link.close_transport, nullptr)();
}

// ---- the small rules ----

bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<PublicKey> endpoint_key_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  // libsodium's point check also refuses small-order points, non-canonical
  // encodings and points outside the prime-order group; no honest endpoint
  // key is any of these, and strict verification refuses them anyway.
  if (sodium_init() < 0) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  return bytes;
}

SignalResult<void> check_mirror_scope(const MirrorScope& scope) {
  if (scope.localPosting == scope.peerPosting) return direct_unavailable();
  if (!is_lower_hex(scope.room, 32) || !is_lower_hex(scope.generation, 32) || !is_lower_hex(scope.localPosting, 64) ||
      !is_lower_hex(scope.peerPosting, 64)) {
    return invalid_signal();
  }
  return {};
}

SignalResult<std::string> room_digest(const MirrorScope& scope) {
  std::string text = "[";
  append_signal_string(text, kRoomDigestLabel);
  text += ',';
  append_signal_string(text, scope.room);
  text += ',';
  append_signal_string(text, scope.generation);
  text += ']';
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  // Without libsodium there is no digest, and no mirror link over one of zeros.
  if (crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 0)
    return direct_unavailable_for_keys();
  return core::to_lower_hex(digest);
}

SignalResult<LinkIdentity> mirror_link_identity(const MirrorScope& scope, std::string_view session_id) {
  auto digest = room_digest(scope);
  if (!digest) return core::unexpected(std::move(digest).error());
  return LinkIdentity{scope.localPosting, *digest, scope.peerPosting, *digest, std::string(session_id),
                      Route::direct};
}

bool link_admitted(const DirectPolicy* policy, const AdmittedMirrors& mirrors, std::string_view account_id,
                   const LinkIdentity& identity, const std::optional<MirrorScope>& mirror, const PublicKey& key) {
  if (policy == nullptr || policy->account != account_id) return false;
  if (mirror) {
    if (!admits_every_route(policy->mode) || identity.route != Route::direct || mirrors.empty()) return false;
    const auto it = mirrors.find(*mirror);
    return it != mirrors.end() && it->second == key;
  }
  if (identity.local_account != policy->account || identity.local_device != policy->local_device_id) return false;
  const bool mode_fits =
      admits_every_route(policy->mode) || (policy->mode == Mode::local && identity.route == Route::lan);
  if (!mode_fits) return false;
  const auto it = policy->admitted_devices.find({identity.peer_account, identity.peer_device});
  return it != policy->admitted_devices.end() && it->second == key;
}

bool lan_peer_admitted(const DirectPolicy& policy, std::string_view account, std::string_view device) {
  return policy.lan_peers.contains({std::string(account), std::string(device)});
}

std::optional<HostCandidateMatch> host_candidate_on_address(std::string_view candidate, const Ipv4& address) {
  const auto pieces = core::split_ascii_white_space(candidate);
  if (pieces.size() < 8) return std::nullopt;
  if (pieces[1] != "1" || core::ascii_lowercase(pieces[2]) != "udp") return std::nullopt;
  const auto priority = core::parse_decimal<std::uint32_t>(pieces[3]);
  if (!priority) return std::nullopt;
  const auto literal = parse_ip_literal(pieces[4]);
  if (!literal || !literal->v4 || *literal->v4 != address) return std::nullopt;
  const auto port = core::parse_decimal<std::uint16_t>(pieces[5]);
  if (!port || *port == 0) return std::nullopt;
  if (pieces[6] != "typ" || pieces[7] != "host") return std::nullopt;
  return HostCandidateMatch{address, *port, (std::uint32_t{100} << 24) | (*priority & 0x00ff'ffffu)};
}

// ---- DirectLayerState ----

DirectLayerState::DirectLayerState(DirectLayerHooks hooks, std::string service_domain)
    : hooks_(std::move(hooks)), service_domain_(core::ascii_lowercase(service_domain)) {}

std::set<PublicKey> DirectLayerState::admitted_keys() {
  std::set<PublicKey> keys;
  std::lock_guard lock(mutex_);
  if (policy_) {
    for (const auto& [device, key] : policy_->admitted_devices) keys.insert(key);
  }
  for (const auto& [scope, key] : mirrors_) keys.insert(key);
  return keys;
}

std::vector<std::shared_ptr<DirectLink>> DirectLayerState::take_unadmitted_links() {
  std::vector<std::shared_ptr<DirectLink>> out;
  const DirectPolicy* policy = policy_ ? &*policy_ : nullptr;
  for (auto it = links_.begin(); it != links_.end();) {
    const DirectLink& link = *it->second;
    if (link_admitted(policy, mirrors_, link.account_id, link.identity, link.mirror, link.peer_key)) {
      ++it;
      continue;
    }
    it->second->alive.store(false);
    out.push_back(std::move(it->second));
    it = links_.erase(it);
  }
  return out;
}

SignalResult<void> DirectLayerState::configure(const DirectConfigureRequest& request) {
  if (request.window != kMainWindow) return direct_unavailable();
  if (auto scope = parse_account_scope("central", request.account_id); !scope) {
    return core::unexpected(std::move(scope).error());
  }
  if (request.mode == Mode::normal || request.mode == Mode::stop) {
    reset_account_links(request.account_id);
    run(hooks_.close_all_call_media);
    return {};
  }
  if (!valid_identifier(request.local_device_id)) return direct_unavailable();
  if (request.peers.size() > kMaxAdmittedPeers || request.lan_peers.size() > kMaxAdmittedPeers) {
    return direct_unavailable();
  }
  const auto admitted = admitted_keys();
  DirectPolicy wanted;
  wanted.account = request.account_id;
  wanted.local_device_id = request.local_device_id;
  wanted.mode = request.mode;
  for (const auto& peer : request.peers) {
    if (auto scope = parse_account_scope("central", peer.account); !scope) {
      return core::unexpected(std::move(scope).error());
    }
    auto key = admitted_endpoint_key(peer.endpoint, admitted);
    if (!key) return core::unexpected(std::move(key).error());
    if (!valid_identifier(peer.device)) return direct_unavailable();
    if (peer.account == request.account_id && peer.device == request.local_device_id) return direct_unavailable();
    if (!wanted.admitted_devices.emplace(DevicePair{peer.account, peer.device}, *key).second) {
      return direct_unavailable();
    }
  }
  for (const auto& peer : request.lan_peers) {
    if (auto scope = parse_account_scope("central", peer.account); !scope) {
      return core::unexpected(std::move(scope).error());
    }
    if (!valid_identifier(peer.device)) return direct_unavailable();
    if (peer.account == request.account_id && peer.device == request.local_device_id) return direct_unavailable();
    if (!wanted.lan_peers.emplace(peer.account, peer.device).second) return direct_unavailable();
  }

  std::vector<std::shared_ptr<DirectLink>> dropped;
  // The replaced policy is freed after the lock: thousands of entries.
  std::optional<DirectPolicy> replaced;
  {
    std::lock_guard lock(mutex_);
    if (policy_ && policy_->same_request(wanted)) return {};
    if (!policy_ || policy_->account != wanted.account || policy_->local_device_id != wanted.local_device_id) {
      ++epoch_;
      mirrors_.clear();
    } else if (wanted.mode == Mode::local) {
      mirrors_.clear();
    }
    wanted.generation = ++generation_;
    replaced = std::exchange(policy_, std::move(wanted));
    dropped = take_unadmitted_links();
    if (hooks_.friend_relay_apply_policy) {
      const auto account = policy_->mode == Mode::local ? std::nullopt : std::optional<std::string>(policy_->account);
      hooks_.friend_relay_apply_policy(account, policy_->admitted_devices);
    }
  }
  run(hooks_.close_all_call_media);
  run(hooks_.recheck_lan_service);
  close_all(dropped);
  return {};
}

SignalResult<void> DirectLayerState::mirrors_configure(const MirrorsConfigureRequest& request) {
  if (request.window != kMainWindow) return direct_unavailable();
  if (auto scope = parse_account_scope("central", request.account_id); !scope) {
    return core::unexpected(std::move(scope).error());
  }
  if (!valid_identifier(request.local_device_id)) return direct_unavailable();
  if (request.peers.size() > kMaxAdmittedMirrors) return direct_unavailable();
  const auto admitted = admitted_keys();
  AdmittedMirrors wanted;
  for (const auto& mirror : request.peers) {
    const auto scope = mirror.scope();
    if (auto checked = check_mirror_scope(scope); !checked) return checked;
    auto key = admitted_endpoint_key(mirror.endpoint, admitted);
    if (!key) return core::unexpected(std::move(key).error());
    if (!wanted.emplace(scope, *key).second) return direct_unavailable();
  }

  std::vector<std::shared_ptr<DirectLink>> dropped;
  {
    std::lock_guard lock(mutex_);
    const bool same_device =
        policy_ && policy_->account == request.account_id && policy_->local_device_id == request.local_device_id;
    if (!same_device) {
      if (!wanted.empty()) return direct_unavailable();
      return {};
    }
    if (!wanted.empty() && !admits_every_route(policy_->mode)) return direct_unavailable();
    mirrors_ = std::move(wanted);
    dropped = take_unadmitted_links();
  }
  close_all(dropped);
  return {};
}

void DirectLayerState::reset_account_links(std::optional<std::string_view> account) {
  std::vector<std::shared_ptr<DirectLink>> dropped;
  std::optional<DirectPolicy> removed;
  {
    std::lock_guard lock(mutex_);
    if (account && (!policy_ || policy_->account != *account)) return;
    ++generation_;
    ++epoch_;
    removed = std::exchange(policy_, std::nullopt);
    mirrors_.clear();
    recent_sessions_.clear();
    for (auto& [id, link] : links_) {
      link->alive.store(false);
      dropped.push_back(std::move(link));
    }
    links_.clear();
    run(hooks_.friend_relay_stop);
  }
  run(hooks_.recheck_lan_service);
  close_all(dropped);
}

SignalResult<std::shared_ptr<DirectLink>> DirectLayerState::lookup_direct_link(std::string_view window,
                                                                              std::string_view id) {
  if (window != kMainWindow) return direct_unavailable();
  std::lock_guard lock(mutex_);
  const auto it = links_.find(id);
  if (it == links_.end()) return direct_unavailable();
  const auto& link = it->second;
  if (!link->alive.load() || link->closed.load()) return direct_unavailable();
  if (!link_admitted(policy_ ? &*policy_ : nullptr, mirrors_, link->account_id, link->identity, link->mirror,
                     link->peer_key)) {
    return direct_unavailable();
  }
  return link;
}

void DirectLayerState::remove_direct_link(std::string_view id) {
  std::shared_ptr<DirectLink> link;
  {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(id);
    if (it == links_.end()) return;
    link = std::move(it->second);
    links_.erase(it);
    link->alive.store(false);
  }
  direct_connection_close(*link);
}

bool DirectLayerState::insert_direct_link(std::shared_ptr<DirectLink> link) {
  std::lock_guard lock(mutex_);
  if (links_.size() >= kMaxDirectLinks || links_.contains(link->id)) return false;
  const std::string id = link->id;
  links_.emplace(id, std::move(link));
  return true;
}

SignalResult<void> DirectLayerState::register_begun_link(
    const std::shared_ptr<DirectLink>& link, std::uint64_t generation,
    const std::function<SignalResult<void>(DirectLink&)>& build) {
  std::lock_guard lock(mutex_);
  if (links_.size() >= kMaxDirectLinks || links_.contains(link->id)) return direct_unavailable();
  auto triple = std::make_tuple(link->identity.peer_account, link->identity.peer_device, link->identity.session_id);
  if (std::find(recent_sessions_.begin(), recent_sessions_.end(), triple) != recent_sessions_.end()) {
    return direct_unavailable();
  }
  if (!policy_ || policy_->generation != generation) return direct_unavailable();
  if (!link_admitted(&*policy_, mirrors_, link->account_id, link->identity, link->mirror, link->peer_key)) {
    return direct_unavailable();
  }
  if (auto built = build(*link); !built) return built;
  if (recent_sessions_.size() >= kRecentSessions) recent_sessions_.pop_front();
  recent_sessions_.push_back(std::move(triple));
  links_.emplace(link->id, link);
  return {};
}

SignalResult<AdmittedPeer> DirectLayerState::lookup_admitted_peer(std::string_view account,
                                                                  std::string_view peer_account,
                                                                  std::string_view peer_device) {
  std::lock_guard lock(mutex_);
  if (!policy_ || policy_->account != account || !admits_every_route(policy_->mode)) return direct_unavailable();
  const auto it = policy_->admitted_devices.find({std::string(peer_account), std::string(peer_device)});
  if (it == policy_->admitted_devices.end()) return direct_unavailable();
  return AdmittedPeer{policy_->local_device_id, it->second};
}

bool DirectLayerState::lan_allowed(std::string_view account) {
  std::lock_guard lock(mutex_);
  return policy_ && policy_->account == account &&
         (admits_every_route(policy_->mode) || policy_->mode == Mode::local);
}

std::uint64_t DirectLayerState::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::uint64_t DirectLayerState::epoch() {
  std::lock_guard lock(mutex_);
  return epoch_;
}

std::size_t DirectLayerState::link_count() {
  std::lock_guard lock(mutex_);
  return links_.size();
}

SignalResult<media_bindings::RtcConfiguration> DirectLayerState::build_rtc_configuration(
    Route route, const std::vector<IceService>& servers) const {
  return peerweave::build_rtc_configuration(route, servers, service_domain_);
}

DirectLayerState& direct_layer() {
  // The process-wide record; its neighbours are the process's own services.
  static DirectLayerState state(DirectLayerHooks{
      [](const std::optional<std::string>& account, const std::map<DevicePair, PublicKey>& devices) {
        friend_relay_apply_policy(account, devices);
      },
      [] { friend_relay_stop(); },
      [] { recheck_lan_service(); },
      [] { close_all_call_media(); },
  });
  return state;
}

} // namespace vorn::peerweave
