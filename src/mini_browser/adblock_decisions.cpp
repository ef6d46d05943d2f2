#include "mini_browser/adblock_decisions.h"

#include "mini_browser/url_rules.h"
#include "vorn/core/whatwg_url.h"

namespace vorn::mini_browser {

std::optional<std::string> site_key(std::string_view url) {
  const auto parsed = core::whatwg::parse(url);
  if (!parsed || !parsed.value().host || parsed.value().host->empty()) return std::nullopt;
  std::string host = *parsed.value().host;
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

bool same_site(std::string_view a, std::string_view b) {
  const auto ka = site_key(a);
  const auto kb = site_key(b);
  if (!ka || !kb) return false;
  return *ka == *kb || kb->ends_with("." + *ka) || ka->ends_with("." + *kb);
}

void AdblockState::install_engine(std::shared_ptr<const content_blocking::Engine> engine) {
  clear_decisions();
  std::unique_lock lock(engine_lock_);
  engine_ = std::move(engine);
}

bool AdblockState::has_engine() const {
  std::shared_lock lock(engine_lock_);
  return engine_ != nullptr;
}

std::shared_ptr<const content_blocking::Engine> AdblockState::engine() const {
  std::shared_lock lock(engine_lock_);
  return engine_;
}

bool AdblockState::is_paused(std::string_view url) const {
  const auto key = site_key(url);
  if (!key) return false;
  std::lock_guard lock(paused_lock_);
  return paused_sites_.count(*key) > 0;
}

std::optional<bool> AdblockState::toggle_paused(std::string_view url) {
  const auto key = site_key(url);
  if (!key) return std::nullopt;
  bool now_paused;
  {
    std::lock_guard lock(paused_lock_);
    now_paused = paused_sites_.insert(*key).second;
    if (!now_paused) paused_sites_.erase(*key);
  }
  clear_decisions();
  return now_paused;
}

void AdblockState::clear_decisions() {
  std::lock_guard lock(decisions_lock_);
  decisions_.clear();
  order_.clear();
  key_bytes_ = 0;
}

void AdblockState::clear_paused() {
  std::lock_guard lock(paused_lock_);
  paused_sites_.clear();
}

std::size_t AdblockState::decision_count() const {
  std::lock_guard lock(decisions_lock_);
  return decisions_.size();
}

std::size_t AdblockState::decision_bytes() const {
  std::lock_guard lock(decisions_lock_);
  return key_bytes_;
}

bool AdblockState::should_block(std::string_view url, std::string_view source, std::string_view type,
                                bool top_level) {
  if (top_level && type == "document" && same_site(source, url)) return false;
  if (is_paused(source)) return false;
  const std::string cleaned = strip_tracking_params(url);
  std::string key = std::string(type) + ":" + cleaned + "|" + std::string(source);
  {
    std::lock_guard lock(decisions_lock_);
    if (const auto it = decisions_.find(key); it != decisions_.end()) return it->second;
  }
  bool answer;
  {
    std::shared_lock lock(engine_lock_);
    if (!engine_) return false;
    const auto request_type = content_blocking::request_type_from_name(type);
    if (!request_type) return false;
    const auto decision = engine_->check(cleaned, source, *request_type);
    if (!decision) return false;
    answer = decision->matched;
  }
  std::lock_guard lock(decisions_lock_);
  const auto it = decisions_.find(key);
  if (it != decisions_.end()) {
    it->second = answer;
    return answer;
  }
  // A key too long for the whole budget is asked afresh every time.
  if (key.size() > kAdblockDecisionKeyBytes) return answer;
  while (!order_.empty() && (decisions_.size() >= kAdblockDecisionCapacity ||
                             key_bytes_ + key.size() > kAdblockDecisionKeyBytes)) {
    key_bytes_ -= order_.front().size();
    decisions_.erase(decisions_.find(order_.front()));
    order_.pop_front();
  }
  key_bytes_ += key.size();
  const auto placed = decisions_.emplace(std::move(key), answer).first;
  order_.push_back(placed->first);
  return answer;
}

} // namespace vorn::mini_browser
