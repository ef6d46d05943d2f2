#pragma once

// What the directory manager needs of the client's circuit manager: whether a
// new network directory has enough guards to be worth installing. The
// product's real Tor traffic goes through the tor daemon; this interface lets
// the manager be driven and observed in tests.
//
// Thread-safety: implementations must accept calls from any thread.

#include <memory>

#include "vorn/tor_directory/netdoc/netdir.h"

namespace vorn::tor_directory {

class CircMgr {
 public:
  virtual ~CircMgr() = default;
  // True when paths could be built from `dir` for the guards in use.
  [[nodiscard]] virtual bool netdir_is_sufficient(const netdoc::NetDir& dir) const = 0;
};
using CircMgrPtr = std::shared_ptr<CircMgr>;

} // namespace vorn::tor_directory
