#include "peerweave/calls/call_media/call_registry.h"

#include <sodium.h>

#include <utility>

#include <vorn/core/hex.h>

#include "peerweave/calls/call_media/direct_policy.h"
#include "peerweave/calls/call_media/private_media.h"
#include "peerweave/calls/private_transport/private_call_peer.h"
#include "peerweave/calls/seams.h"
#include "peerweave/direct/direct_layer.h"

namespace vorn::peerweave {
namespace {

constexpr std::string_view kMainWindow = "main";

} // namespace

CallMediaRegistry::Slots CallMediaRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

CallMediaSessionPtr CallMediaRegistry::find(std::string_view id, std::optional<std::string_view> account) const {
  std::lock_guard lock(mutex_);
  for (const auto& session : slots_) {
    if (session && session->id == id && (!account || session->identity.local_account == *account)) return session;
  }
  return nullptr;
}

bool CallMediaRegistry::insert(const CallMediaSessionPtr& session, const std::function<bool()>& admit) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_.at(static_cast<std::size_t>(session->slot));
  if (slot) return false;
  if (session->parent_id && (!slots_[0] || slots_[0]->id != *session->parent_id)) return false;
  if (admit && !admit()) return false;
  slot = session;
  return true;
}

std::vector<CallMediaSessionPtr> CallMediaRegistry::take(std::string_view id) {
  std::vector<CallMediaSessionPtr> out;
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) {
    if (slot && (slot->id == id || (slot->parent_id && *slot->parent_id == id))) out.push_back(std::move(slot));
  }
  return out;
}

CallMediaRegistry& call_media_registry() {
  static CallMediaRegistry registry;
  return registry;
}

namespace {

struct ProcessTor {
  std::mutex mutex;
  std::weak_ptr<TorLayer> layer;  // guarded by mutex
};

ProcessTor& process_tor() {
  static ProcessTor slot;
  return slot;
}

} // namespace

void use_process_call_media_tor(const std::shared_ptr<TorLayer>& layer) {
  auto& slot = process_tor();
  std::lock_guard lock(slot.mutex);
  slot.layer = layer;
}

std::shared_ptr<TorLayer> process_call_media_tor() {
  auto& slot = process_tor();
  std::lock_guard lock(slot.mutex);
  return slot.layer.lock();
}

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return core::to_lower_hex(bytes);
}

bool call_media_live(const CallMediaEnv& env, CallMediaSession& session) {
  if (session.private_media) {
    // The private route still holds and the Tor layer still lists the peer.
    if (session.private_media->ended() || env.tor == nullptr) return false;
    const auto& identity = session.identity;
    return private_call_peer_allowed(*env.tor, identity.local_account, identity.peer_account, identity.peer_device,
                                     identity.local_device, session.peer_key);
  }
  if (env.layer == nullptr) return false;
  auto peer = env.layer->lookup_admitted_peer(session.identity.local_account, session.identity.peer_account,
                                              session.identity.peer_device);
  return peer && peer->local_device_id == session.identity.local_device && peer->key == session.peer_key;
}

bool call_media_active(const CallMediaEnv& env, const CallMediaSession& session) {
  auto registered = env.registry->find(session.id, std::nullopt);
  return registered && call_media_live(env, *registered);
}

CallResult<CallMediaSessionPtr> find_call_media(const CallMediaEnv& env, std::string_view window,
                                                std::string_view account_id, std::string_view id) {
  if (window != kMainWindow) return call_media_unavailable();
  auto session = env.registry->find(id, account_id);
  if (!session || !call_media_live(env, *session)) return call_media_unavailable();
  return session;
}

CallResult<void> emit_call_media_event(const CallMediaEnv& env, const CallMediaSession& session,
                                       const CallMediaEvent& event) {
  if (!call_media_active(env, session)) return call_media_unavailable();
  if (!session.events || !session.events(serialize_call_media_event(event))) return call_media_unavailable();
  return {};
}

void close_call_media(const CallMediaEnv& env, std::string_view id) {
  auto taken = env.registry->take(id);
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    auto& session = **it;
    if (session.private_media) session.private_media->close();
    std::unique_ptr<CallLane> lane;
    std::shared_ptr<void> sound;
    {
      std::lock_guard lock(session.lane_mutex);
      lane = std::move(session.lane);
      sound = std::move(session.screen_sound_feed);
    }
    sound.reset();
    lane.reset();
    if (session.peer) session.peer->close();
    if (session.events) (void)session.events(serialize_call_media_event(StateEvent{"closed"}));
  }
}

void revalidate_call_media(const CallMediaEnv& env) {
  const auto slots = env.registry->snapshot();
  for (const auto& session : slots) {
    if (session) refresh_hybrid_consent(env, *session);
  }
  if (slots[0] && !call_media_live(env, *slots[0])) close_call_media(env, slots[0]->id);
}

CallResult<void> call_media_close_body(const CallMediaEnv& env, std::string_view window, std::string_view id,
                                       std::string_view account_id) {
  if (window != kMainWindow) return call_media_unavailable();
  if (env.registry->find(id, account_id)) close_call_media(env, id);
  return {};
}

CallResult<void> call_media_set_muted_body(const CallMediaEnv& env, std::string_view window,
                                           std::string_view account_id, std::string_view id, bool muted,
                                           bool deafened, std::uint32_t revision) {
  auto session = find_call_media(env, window, account_id, id);
  if (!session) return core::unexpected(std::move(session).error());
  std::lock_guard lock((*session)->lane_mutex);
  auto& lane = (*session)->lane;
  if (!lane || !lane->set_muted(muted, deafened, revision)) return call_media_unavailable();
  return {};
}

} // namespace vorn::peerweave

namespace vorn {

void close_all_call_media() {
  peerweave::CallMediaEnv env;
  env.registry = &peerweave::call_media_registry();
  env.layer = &peerweave::direct_layer();
  // Private calls are judged by the process's Tor layer, kept alive meanwhile.
  auto tor = peerweave::process_call_media_tor();
  env.tor = tor.get();
  peerweave::revalidate_call_media(env);
}

} // namespace vorn
