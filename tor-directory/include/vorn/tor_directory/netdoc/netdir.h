#pragma once

// The network directory a client builds paths from: a validated consensus,
// the microdescriptors of its relays, and the network parameters (the
// consensus's, with the configured overrides on top).
//
// A PartialNetDir is built first and gathers microdescriptors; once enough of
// the network is described to build paths it becomes a NetDir. "Enough" is:
// relays holding a microdescriptor carry at least kUsableFraction of the
// consensus bandwidth (by count when no bandwidth is listed), and at least one
// Guard-flagged relay has one.
//
// Thread-safety: plain values; the directory manager shares a NetDir behind a
// copy-on-write reference and never changes a shared one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/tor_directory/netdoc/consensus.h"
#include "vorn/tor_directory/netdoc/microdesc.h"

namespace vorn::tor_directory::netdoc {

using ParamOverrides = std::map<std::string, std::int32_t, std::less<>>;

class NetParams {
 public:
  NetParams() = default;
  explicit NetParams(ParamOverrides values) : values_(std::move(values)) {}
  // The consensus's values with `overrides` replacing them.
  [[nodiscard]] static NetParams build(const ParamOverrides& consensus, const ParamOverrides& overrides);
  [[nodiscard]] std::optional<std::int32_t> get(std::string_view name) const;
  [[nodiscard]] const ParamOverrides& values() const { return values_; }
  friend bool operator==(const NetParams&, const NetParams&) = default;

 private:
  ParamOverrides values_;
};

struct MdDigestHash {
  std::size_t operator()(const MdDigest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = h << 8 | d[i];
    return h;
  }
};

class NetDir;

// The relays of a consensus with the microdescriptors found so far.
class RelaySet {
 public:
  explicit RelaySet(std::shared_ptr<const MdConsensus> consensus, const ParamOverrides& overrides);

  [[nodiscard]] const MdConsensus& consensus() const { return *consensus_; }
  [[nodiscard]] const Lifetime& lifetime() const { return consensus_->lifetime(); }
  [[nodiscard]] const NetParams& params() const { return params_; }
  [[nodiscard]] const ParamOverrides& overrides() const { return overrides_; }
  void set_overrides(const ParamOverrides& overrides);

  // True when a relay lists this microdescriptor (it is then kept).
  bool add_microdesc(std::shared_ptr<const Microdesc> md);
  [[nodiscard]] std::vector<MdDigest> missing_microdescs() const;
  [[nodiscard]] std::size_t missing_count() const { return missing_; }
  [[nodiscard]] std::shared_ptr<const Microdesc> microdesc_of(std::size_t relay) const { return mds_[relay]; }
  [[nodiscard]] bool usable() const;

 private:
  std::shared_ptr<const MdConsensus> consensus_;
  ParamOverrides overrides_;
  NetParams params_;
  std::vector<std::shared_ptr<const Microdesc>> mds_;
  std::unordered_multimap<MdDigest, std::size_t, MdDigestHash> by_digest_;
  std::size_t missing_ = 0;
};

class NetDir {
 public:
  static constexpr double kUsableFraction = 0.6;

  [[nodiscard]] const MdConsensus& consensus() const { return relays_.consensus(); }
  [[nodiscard]] const Lifetime& lifetime() const { return relays_.lifetime(); }
  [[nodiscard]] const NetParams& params() const { return relays_.params(); }
  [[nodiscard]] std::size_t relay_count() const { return relays_.consensus().relays().size(); }
  [[nodiscard]] std::vector<MdDigest> missing_microdescs() const { return relays_.missing_microdescs(); }
  [[nodiscard]] std::size_t missing_count() const { return relays_.missing_count(); }
  [[nodiscard]] std::shared_ptr<const Microdesc> microdesc_of(std::size_t relay) const {
    return relays_.microdesc_of(relay);
  }
  bool add_microdesc(std::shared_ptr<const Microdesc> md) { return relays_.add_microdesc(std::move(md)); }
  void replace_overridden_parameters(const ParamOverrides& overrides) { relays_.set_overrides(overrides); }

 private:
  friend class PartialNetDir;
  explicit NetDir(RelaySet relays) : relays_(std::move(relays)) {}
  RelaySet relays_;
};

class PartialNetDir {
 public:
  PartialNetDir(std::shared_ptr<const MdConsensus> consensus, const ParamOverrides& overrides)
      : relays_(std::move(consensus), overrides) {}

  [[nodiscard]] const Lifetime& lifetime() const { return relays_.lifetime(); }
  bool add_microdesc(std::shared_ptr<const Microdesc> md) { return relays_.add_microdesc(std::move(md)); }
  // Takes from `previous` every microdescriptor this consensus lists.
  void fill_from_previous(const NetDir& previous);
  [[nodiscard]] std::vector<MdDigest> missing_microdescs() const { return relays_.missing_microdescs(); }
  [[nodiscard]] std::size_t missing_count() const { return relays_.missing_count(); }
  // The full directory when enough is described; otherwise this stays as it is.
  [[nodiscard]] std::optional<NetDir> unwrap_if_sufficient() const;

 private:
  RelaySet relays_;
};

} // namespace vorn::tor_directory::netdoc
