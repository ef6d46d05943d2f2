/*
 * Tracks which relays of a consensus have their microdescriptor and decides when enough are
 * present to hand out a NetDir. RelaySet keeps mds_ parallel to the consensus's relay list, so
 * index i means the same relay in both, and by_digest_ leads from a digest to such indices.
 * PartialNetDir can fill its RelaySet from an earlier directory and copies it into a NetDir once
 * usable() holds.
 */
#include "vorn/tor_directory/netdoc/netdir.h"

namespace vorn::tor_directory::netdoc {

NetParams NetParams::build(const ParamOverrides& consensus, const ParamOverrides& overrides) {
  ParamOverrides values = consensus;
  // An override replaces a consensus value of the same name; a plain insert would keep the
  // consensus one.
  for (const auto& [name, value] : overrides) values.insert_or_assign(name, value);
  return NetParams(std::move(values));
}

std::optional<std::int32_t> NetParams::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

RelaySet::RelaySet(std::shared_ptr<const MdConsensus> consensus, const ParamOverrides& overrides)
    : consensus_(std::move(consensus)), overrides_(overrides),
      params_(NetParams::build(consensus_->params(), overrides)) {
  const auto& relays = consensus_->relays();
  mds_.resize(relays.size());
  by_digest_.reserve(relays.size());
  for (std::size_t i = 0; i < relays.size(); ++i) by_digest_.emplace(relays[i].md_digest, i);
  // Counts the empty slots of mds_, so it may drop only when add_microdesc fills one.
  missing_ = relays.size();
}

void RelaySet::set_overrides(const ParamOverrides& overrides) {
  overrides_ = overrides;
  params_ = NetParams::build(consensus_->params(), overrides);
}

bool RelaySet::add_microdesc(std::shared_ptr<const Microdesc> md) {
  auto [first, last] = by_digest_.equal_range(md->digest);
  // False means no relay lists this digest. A microdescriptor already held still returns true and
  // changes neither slot nor count.
  if (first == last) return false;
  for (auto it = first; it != last; ++it) {
    if (!mds_[it->second]) {
      mds_[it->second] = md;
      --missing_;
    }
  }
  return true;
}

std::vector<MdDigest> RelaySet::missing_microdescs() const {
  std::vector<MdDigest> out;
  out.reserve(missing_);
  const auto& relays = consensus_->relays();
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (!mds_[i]) out.push_back(relays[i].md_digest);
  }
  return out;
}

bool RelaySet::usable() const {
  const auto& relays = consensus_->relays();
  if (relays.empty()) return false;
  std::uint64_t total = 0, have = 0;
  std::size_t count_have = 0;
  bool guard = false;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    total += relays[i].bandwidth;
    if (mds_[i]) {
      have += relays[i].bandwidth;
      ++count_have;
      guard = guard || relays[i].has(kFlagGuard);
    }
  }
  if (!guard) return false;
  // With no bandwidth at all the weighted test would read 0 >= 0 and pass, so relays are counted
  // instead.
  if (total == 0) return static_cast<double>(count_have) >= NetDir::kUsableFraction * static_cast<double>(relays.size());
  return static_cast<double>(have) >= NetDir::kUsableFraction * static_cast<double>(total);
}

void PartialNetDir::fill_from_previous(const NetDir& previous) {
  for (std::size_t i = 0; i < previous.relay_count(); ++i) {
    if (auto md = previous.microdesc_of(i)) relays_.add_microdesc(std::move(md));
  }
}

std::optional<NetDir> PartialNetDir::unwrap_if_sufficient() const {
  if (!relays_.usable()) return std::nullopt;
  return NetDir(relays_);
}

} // namespace vorn::tor_directory::netdoc
