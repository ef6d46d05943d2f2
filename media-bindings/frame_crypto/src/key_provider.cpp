#include "vorn/media_bindings/key_provider.h"

#include <algorithm>

#include <vorn/core/threads.h>
#include <fmt/format.h>

#include "key_derivation.h"
#include "vorn/media_bindings/key_derivation_cache.h"

namespace vorn::media_bindings {

namespace {

constexpr int kRoomRatchetWindow = 16;
constexpr int kRoomFailureTolerance = -1;
constexpr int kRoomKeyRingSize = 16;
constexpr int kMaxKeyRingSize = 256;  // the key index is one byte of the trailer

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Committing a ratchet step found on the frame path must not derive: the
// chain loses the steps behind it here, and gets its window back the next
// time a frame fails under all it holds.
std::shared_ptr<const KeyChain> shifted(const KeyChain& chain, int steps) {
  auto next = std::make_shared<KeyChain>();
  next->steps.assign(chain.steps.begin() + steps, chain.steps.end());
  return next;
}

} // namespace

KeyProviderOptions room_key_provider_options() {
  KeyProviderOptions options;
  options.shared_key = true;
  options.ratchet_window_size = kRoomRatchetWindow;
  options.ratchet_salt = bytes_of(kRoomRatchetSalt);
  options.failure_tolerance = kRoomFailureTolerance;
  options.key_ring_size = kRoomKeyRingSize;
  options.discard_frame_when_cryptor_not_ready = false;
  return options;
}

KeyProviderOptions call_key_provider_options(std::string_view lane_label) {
  KeyProviderOptions options;
  options.shared_key = true;
  options.ratchet_window_size = 0;
  options.ratchet_salt = bytes_of(lane_label);
  // A lane's key is set once for the whole call and never ratchets, so giving
  // it up would black out the lane until the call ends. A frame that fails
  // authentication is dropped on its own; the next good one opens as before.
  // (The kit can hand over such a frame itself: a key frame assembled a
  // second time from padding re-sends, without its parameter sets.)
  options.failure_tolerance = -1;
  options.key_ring_size = 1;
  options.discard_frame_when_cryptor_not_ready = true;
  return options;
}

core::Expected<std::shared_ptr<KeyProvider>, std::string> KeyProvider::create(
    KeyProviderOptions options, DerivationRunner runner, std::shared_ptr<KeyDerivationCache> derivations) {
  if (options.key_ring_size < 1 || options.key_ring_size > kMaxKeyRingSize) {
    return core::unexpected(
        fmt::format("key ring size must be 1 to {}, not {}", kMaxKeyRingSize, options.key_ring_size));
  }
  if (options.ratchet_window_size < 0) {
    return core::unexpected(
        fmt::format("ratchet window size must not be negative, not {}", options.ratchet_window_size));
  }
  if (options.failure_tolerance < -1) {
    return core::unexpected(
        fmt::format("failure tolerance must be -1 or more, not {}", options.failure_tolerance));
  }
  return std::shared_ptr<KeyProvider>(
      new KeyProvider(std::move(options), std::move(runner), std::move(derivations)));
}

KeyProvider::KeyProvider(KeyProviderOptions options, DerivationRunner runner,
                         std::shared_ptr<KeyDerivationCache> derivations)
    : options_(std::move(options)), runner_(std::move(runner)), derivations_(std::move(derivations)) {
  shared_.ring.resize(static_cast<std::size_t>(options_.key_ring_size));
}

std::shared_ptr<const KeyChain> KeyProvider::derive(std::span<const std::uint8_t> material) const {
  if (derivations_) return derivations_->chain(material, options_.ratchet_salt);
  return detail::derive_chain(material, options_.ratchet_salt, 0);
}

KeyProvider::~KeyProvider() {
  if (refill_thread_.joinable()) {
    refill_thread_.request_stop();
    refill_thread_.join();
  }
}

void KeyProvider::schedule(Refill job) {
  if (runner_) {
    runner_([weak = weak_from_this(), job = std::move(job)] {
      if (const auto self = weak.lock()) self->refill(job);
    });
    return;
  }
  const std::lock_guard lock(refill_mutex_);
  refills_.push_back(std::move(job));
  if (!refill_thread_.joinable()) {
    refill_thread_ = std::jthread([this](std::stop_token stop) { run_refills(stop); });
  }
  refill_wake_.notify_one();
}

void KeyProvider::run_refills(std::stop_token stop) {
  core::name_current_thread("vorn-key-refill");
  std::unique_lock lock(refill_mutex_);
  while (refill_wake_.wait(lock, stop, [this] { return !refills_.empty(); })) {
    const Refill job = std::move(refills_.front());
    refills_.pop_front();
    lock.unlock();
    refill(job);
    lock.lock();
  }
}

void KeyProvider::refill(const Refill& job) {
  auto extended =
      detail::advance_chain(*job.chain, 0, options_.ratchet_salt, options_.ratchet_window_size);
  const std::lock_guard lock(mutex_);
  std::erase(extending_, job.chain);
  if (!extended) return;
  // Every ring that still holds the chain (the shared one and each
  // participant's copy) gets the longer one; a key set meanwhile stays.
  const auto slot = static_cast<std::size_t>(job.index);
  if (shared_.ring[slot] == job.chain) shared_.ring[slot] = extended;
  for (auto& [name, handler] : participants_) {
    if (handler.ring[slot] == job.chain) handler.ring[slot] = extended;
  }
}

core::Expected<void, std::string> KeyProvider::check_index(int index) const {
  if (index < 0 || index >= options_.key_ring_size) {
    return core::unexpected(
        fmt::format("key index {} is outside the key ring of {}", index, options_.key_ring_size));
  }
  return {};
}

KeyProvider::Handler& KeyProvider::handler_for(std::string_view participant) {
  auto it = participants_.find(participant);
  if (it != participants_.end()) return it->second;
  Handler handler;
  if (options_.shared_key) {
    handler.ring = shared_.ring;
  } else {
    handler.ring.resize(static_cast<std::size_t>(options_.key_ring_size));
  }
  return participants_.emplace(std::string(participant), std::move(handler)).first->second;
}

core::Expected<void, std::string> KeyProvider::set_shared_key(
    int index, std::span<const std::uint8_t> material) {
  if (!options_.shared_key) return core::unexpected(std::string("shared-key mode is off"));
  if (auto checked = check_index(index); !checked) return checked;
  if (material.empty()) return core::unexpected(std::string("the key is empty"));
  auto chain = derive(material);
  if (!chain) return core::unexpected(std::string("key derivation failed"));
  const std::lock_guard lock(mutex_);
  const auto slot = static_cast<std::size_t>(index);
  shared_.ring[slot] = chain;
  for (auto& [name, handler] : participants_) {
    handler.ring[slot] = chain;
    handler.failures = 0;
    handler.valid = true;
  }
  return {};
}

core::Expected<std::vector<std::uint8_t>, std::string> KeyProvider::ratchet_shared_key(int index) {
  if (!options_.shared_key) return core::unexpected(std::string("shared-key mode is off"));
  if (auto checked = check_index(index); !checked) return core::unexpected(checked.error());
  std::shared_ptr<const KeyChain> current;
  {
    const std::lock_guard lock(mutex_);
    current = shared_.ring[static_cast<std::size_t>(index)];
  }
  if (!current) return core::unexpected(fmt::format("no key is set at index {}", index));
  auto next = detail::advance_chain(*current, 1, options_.ratchet_salt, 0);
  if (!next) return core::unexpected(std::string("key derivation failed"));
  const std::lock_guard lock(mutex_);
  const auto slot = static_cast<std::size_t>(index);
  shared_.ring[slot] = next;
  for (auto& [name, handler] : participants_) handler.ring[slot] = next;
  return next->steps.front().material;
}

core::Expected<std::vector<std::uint8_t>, std::string> KeyProvider::export_shared_key(int index) const {
  if (!options_.shared_key) return core::unexpected(std::string("shared-key mode is off"));
  if (auto checked = check_index(index); !checked) return core::unexpected(checked.error());
  const std::lock_guard lock(mutex_);
  const auto& chain = shared_.ring[static_cast<std::size_t>(index)];
  if (!chain) return core::unexpected(fmt::format("no key is set at index {}", index));
  return chain->steps.front().material;
}

core::Expected<void, std::string> KeyProvider::set_key(std::string_view participant, int index,
                                                       std::span<const std::uint8_t> material) {
  if (options_.shared_key) return core::unexpected(std::string("shared-key mode is on"));
  if (auto checked = check_index(index); !checked) return checked;
  if (material.empty()) return core::unexpected(std::string("the key is empty"));
  auto chain = derive(material);
  if (!chain) return core::unexpected(std::string("key derivation failed"));
  const std::lock_guard lock(mutex_);
  auto& handler = handler_for(participant);
  handler.ring[static_cast<std::size_t>(index)] = std::move(chain);
  handler.failures = 0;
  handler.valid = true;
  return {};
}

core::Expected<std::vector<std::uint8_t>, std::string> KeyProvider::ratchet_key(
    std::string_view participant, int index) {
  if (options_.shared_key) return core::unexpected(std::string("shared-key mode is on"));
  if (auto checked = check_index(index); !checked) return core::unexpected(checked.error());
  std::shared_ptr<const KeyChain> current;
  {
    const std::lock_guard lock(mutex_);
    current = handler_for(participant).ring[static_cast<std::size_t>(index)];
  }
  if (!current) {
    return core::unexpected(fmt::format("no key is set for {} at index {}", participant, index));
  }
  auto next = detail::advance_chain(*current, 1, options_.ratchet_salt, 0);
  if (!next) return core::unexpected(std::string("key derivation failed"));
  const std::lock_guard lock(mutex_);
  handler_for(participant).ring[static_cast<std::size_t>(index)] = next;
  return next->steps.front().material;
}

core::Expected<std::vector<std::uint8_t>, std::string> KeyProvider::export_key(
    std::string_view participant, int index) const {
  if (options_.shared_key) return core::unexpected(std::string("shared-key mode is on"));
  if (auto checked = check_index(index); !checked) return core::unexpected(checked.error());
  const std::lock_guard lock(mutex_);
  const auto it = participants_.find(participant);
  if (it == participants_.end() || !it->second.ring[static_cast<std::size_t>(index)]) {
    return core::unexpected(fmt::format("no key is set for {} at index {}", participant, index));
  }
  return it->second.ring[static_cast<std::size_t>(index)]->steps.front().material;
}

KeySnapshot KeyProvider::key(std::string_view participant, int index) {
  if (index < 0 || index >= options_.key_ring_size) return {};
  const std::lock_guard lock(mutex_);
  auto& handler = handler_for(participant);
  return KeySnapshot{handler.ring[static_cast<std::size_t>(index)], handler.valid};
}

void KeyProvider::report_decrypted(std::string_view participant, int index,
                                   const std::shared_ptr<const KeyChain>& chain, int ratchet_steps) {
  if (index < 0 || index >= options_.key_ring_size) return;
  const std::lock_guard lock(mutex_);
  auto& handler = handler_for(participant);
  handler.failures = 0;
  auto& slot = handler.ring[static_cast<std::size_t>(index)];
  if (ratchet_steps <= 0 || slot != chain ||
      static_cast<std::size_t>(ratchet_steps) >= chain->steps.size()) {
    return;
  }
  slot = shifted(*chain, ratchet_steps);
}

void KeyProvider::report_failed(std::string_view participant, int index,
                                const std::shared_ptr<const KeyChain>& chain) {
  if (index < 0 || index >= options_.key_ring_size) return;
  const auto wanted = static_cast<std::size_t>(options_.ratchet_window_size) + 1;
  if (chain && chain->steps.size() < wanted) {
    {
      const std::lock_guard lock(mutex_);
      // A frame the window's later steps may open is no failure of the key yet.
      if (std::find(extending_.begin(), extending_.end(), chain) != extending_.end()) return;
      extending_.push_back(chain);
    }
    schedule(Refill{std::string(participant), index, chain});
    return;
  }
  const std::lock_guard lock(mutex_);
  auto& handler = handler_for(participant);
  ++handler.failures;
  if (options_.failure_tolerance >= 0 && handler.failures > options_.failure_tolerance) {
    handler.valid = false;
  }
}

} // namespace vorn::media_bindings
