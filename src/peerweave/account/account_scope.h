#pragma once

// Which Peerweave accounts exist, and who may touch their local state.
//
// An account is named by two texts the web interface passes: `kind` and
// `accountId`. Only two shapes exist: ("central", a 36-character lowercase
// UUID) and ("service", "beacon-v1"). An accepted pair is used verbatim
// afterwards (never normalised): the two texts are directory names of the
// account's store.
//
// The record store, the account secrets and the launch id are for the window
// labelled exactly "main"; every other window is refused.
//
// Thread-safety: everything here may be called from any thread.

#include <string>
#include <string_view>

#include <vorn/core/expected.h>

#include "app_context/app_config.h"

namespace vorn {

inline constexpr std::string_view kUnknownAccountScope = "Unknown account scope";
inline constexpr std::string_view kInvalidAccountId = "Invalid account id";
inline constexpr std::string_view kMainWindowOnly =
    "Account secrets are only available in the main window";

class AccountScope;

// The pair as an AccountScope, or "Unknown account scope" / "Invalid account
// id". Pure.
[[nodiscard]] core::Expected<AccountScope, std::string> parse_account_scope(std::string_view kind,
                                                                            std::string_view account_id);

// A pair that parse_account_scope accepted, as the caller sent it. Only the
// parser makes one, so a layer handed a scope never checks it again.
class AccountScope {
 public:
  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& account_id() const noexcept { return account_id_; }
  friend bool operator==(const AccountScope&, const AccountScope&) = default;

 private:
  friend core::Expected<AccountScope, std::string> parse_account_scope(std::string_view, std::string_view);
  AccountScope(std::string_view kind, std::string_view account_id) : kind_(kind), account_id_(account_id) {}

  std::string kind_;
  std::string account_id_;
};

// ("service", "beacon-v1"): the beacon service's own scope.
[[nodiscard]] AccountScope beacon_service_scope();

// Success for the label "main" exactly, else the main-window refusal.
[[nodiscard]] core::Expected<void, std::string> require_main_window_secrets(
    std::string_view window_label);

// Body of `peerweave_native_launch_id`: the process's random version-4 UUID,
// created on the first request from "main" and the same until the process
// ends. Fails with the main-window refusal, or when the system's random
// source cannot supply bytes (then nothing is created).
[[nodiscard]] core::Expected<std::string, std::string> peerweave_native_launch_id_body(
    std::string_view window_label);

} // namespace vorn
