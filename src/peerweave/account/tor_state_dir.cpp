#include "peerweave/account/tor_state_dir.h"

#include "peerweave/account/account_scope.h"

namespace vorn {

core::Expected<std::filesystem::path, std::string> peerweave_tor_state_dir(
    const std::filesystem::path& data_dir, std::string_view kind, std::string_view account_id) {
  if (auto scope = parse_account_scope(kind, account_id); !scope) return core::unexpected(scope.error());
  return data_dir / kTorStateDirName / std::string(kind) / std::string(account_id);
}

} // namespace vorn
