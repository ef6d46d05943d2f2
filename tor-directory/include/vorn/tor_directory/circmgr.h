#pragma once

// What the directory manager needs of the client's circuit manager: whether a
// new network directory has enough guards to be worth installing, and where
// to note which directory caches served well or badly and which circuits must
// not be used again. The product's real Tor traffic goes through the tor
// daemon; this interface lets the manager be driven and observed in tests.
//
// Thread-safety: implementations must accept calls from any thread.

#include <memory>
#include <string>

#include "vorn/tor_directory/netdoc/netdir.h"

namespace vorn::tor_directory {

// The directory cache that answered a request and the circuit (or connection)
// the answer came over.
struct SourceInfo {
  std::string cache;
  std::string circuit;
  // "<cache> via <circuit>"; parse() reads it back.
  [[nodiscard]] std::string text() const { return cache + " via " + circuit; }
  [[nodiscard]] static std::optional<SourceInfo> parse(std::string_view text) {
    auto at = text.rfind(" via ");
    if (at == std::string_view::npos) return std::nullopt;
    return SourceInfo{std::string(text.substr(0, at)), std::string(text.substr(at + 5))};
  }
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

class CircMgr {
 public:
  virtual ~CircMgr() = default;
  // True when paths could be built from `dir` for the guards in use.
  [[nodiscard]] virtual bool netdir_is_sufficient(const netdoc::NetDir& dir) const = 0;
  virtual void note_cache_failed(const std::string& /*cache*/) {}
  virtual void note_cache_succeeded(const std::string& /*cache*/) {}
  virtual void retire_circuit(const std::string& /*circuit*/) {}
};
using CircMgrPtr = std::shared_ptr<CircMgr>;

} // namespace vorn::tor_directory
