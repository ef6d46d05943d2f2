#pragma once

// BridgeDescMgr: keeps the router descriptor of every configured bridge. It
// fetches each one from the bridge itself (bridge_circuit.h), reuses
// a cached copy younger than the refresh interval, refetches some time before
// a descriptor runs out, retries failures after a growing randomized delay,
// runs at most a few downloads at once, and publishes the current set of
// outcomes (a descriptor or the latest error per bridge) to subscribers.
//
// Thread-safety: every handle operation may be called from any thread. One
// lock guards the manager's state; it is never held while the store lock is
// requested, and every change ends with a processing pass under it.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn/core/watch.h"
#include "vorn/tor_directory/bootstrap.h"
#include "vorn/tor_directory/netdoc/routerdesc.h"

namespace vorn::tor_directory {

struct BridgeDescConfig {
  std::chrono::seconds initial_retry_delay{30};
  std::chrono::seconds refresh_margin{1000};
  std::chrono::seconds min_refresh_interval{3600};
  std::chrono::seconds max_refresh_interval{10800};
  std::uint8_t max_parallel_downloads = 4;
};

// A bridge line: optional transport, addresses, RSA and optional Ed25519
// identity. Equal when every part is; identities compare in constant time.
struct BridgeConfig {
  std::string transport; // empty: none
  std::vector<std::string> addresses;
  Fingerprint rsa_identity{};
  std::optional<netdoc::Ed25519Key> ed25519_identity;
  std::vector<std::string> settings; // transport settings, key=value

  // "Bridge [transport] addr... HEX [ed25519 base64] [settings]": the log text
  // and the cache key.
  [[nodiscard]] std::string line() const;
  friend bool operator==(const BridgeConfig& a, const BridgeConfig& b);
  friend bool operator<(const BridgeConfig& a, const BridgeConfig& b) { return a.line() < b.line(); }
};
using BridgeKey = std::shared_ptr<const BridgeConfig>;

// When a failed bridge may be tried again.
struct RetryRule {
  enum class Kind { Immediate, After, At, Backoff, Never };
  Kind kind = Kind::Backoff;
  std::chrono::nanoseconds after{0};
  core::Clock::time_point at{};
};

struct BridgeDescError {
  enum class Kind { NoCircuit, NoDirStream, RequestError, Unparseable, BadSignature, Untimely, ExtremeValidity, Internal };
  Kind kind = Kind::Internal;
  std::string detail;
  RetryRule circuit_rule; // NoCircuit: the circuit manager's rule

  [[nodiscard]] std::string text() const;
  [[nodiscard]] RetryRule retry_rule() const;
};

using BridgeDesc = std::shared_ptr<const netdoc::RouterDesc>;
using BridgeOutcome = std::variant<BridgeDesc, BridgeDescError>;
struct BridgeKeyLess {
  bool operator()(const BridgeKey& a, const BridgeKey& b) const { return *a < *b; }
};
using BridgeDescList = std::map<BridgeKey, BridgeOutcome, BridgeKeyLess>;

// Where a bridge's own descriptor comes from: the bridge itself over a one-hop
// directory circuit (OrPortBridgeDescSource, bridge_circuit.h), or a stand-in
// in tests.
class BridgeDescSource {
 public:
  virtual ~BridgeDescSource() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::Expected<std::string, BridgeDescError>> own_descriptor(
      const BridgeConfig& bridge) = 0;
};
using BridgeDescSourcePtr = std::shared_ptr<BridgeDescSource>;

// Checks a downloaded or cached text for `bridge`: the descriptor and the
// time to fetch it again.
[[nodiscard]] core::Expected<std::pair<BridgeDesc, SystemTime>, BridgeDescError> validate_bridge_descriptor(
    const BridgeDescConfig& config, const BridgeConfig& bridge, std::string_view text, SystemTime now);

class BridgeDescMgr {
 public:
  [[nodiscard]] static core::Expected<BridgeDescMgr, StartBridgeDescMgrError> create(
      BridgeDescConfig config, std::shared_ptr<const DirRuntime> runtime, SharedStore store, CircMgrPtr circmgr,
      BridgeDescSourcePtr source, bool active);

  [[nodiscard]] std::shared_ptr<const BridgeDescList> descriptors() const;
  [[nodiscard]] EventFlagListener<1> subscribe() const;
  void configure_bridges(const std::vector<BridgeKey>& bridges);
  void set_active(bool active);

  struct Inner;

 private:
  explicit BridgeDescMgr(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

} // namespace vorn::tor_directory
