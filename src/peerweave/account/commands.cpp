#include "peerweave/account/commands.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn/core/files.h"
#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "peerweave/account/account_scope.h"
#include "peerweave/account/identity.h"
#include "peerweave/account/secret_commands.h"
#include "peerweave/account/store_commands.h"
#include "peerweave/account/store_task.h"

namespace vorn {

namespace {

using Deps = PeerweaveAccountCommandDeps;
using Inv = CommandInvocation;

[[nodiscard]] StoreRootSource root_source(const Deps& d) {
  return [source = d.app_data_dir]() -> core::DirResult {
    if (!source) return core::unexpected(std::string("No app data folder"));
    return source();
  };
}

[[nodiscard]] StoreCommandContext store_context(const Deps& d) { return StoreCommandContext{d.runtime, root_source(d)}; }

[[nodiscard]] SecretCommandContext secret_context(const Deps& d) {
  SecretCommandContext context;
  context.runtime = d.runtime;
  context.secrets.data_dir = root_source(d);
  context.secrets.keychain = d.keychain;
  context.secrets.unix_seconds = system_unix_seconds;
  if (d.stop_account_tor) context.hooks.stop_account_tor = d.stop_account_tor;
  if (d.reset_account_links) context.hooks.reset_account_links = d.reset_account_links;
  if (d.close_all_call_media) context.hooks.close_all_call_media = d.close_all_call_media;
  return context;
}

template <typename T>
void answer_store(const Deps& d, const Inv& inv, StoreCommandAnswer<T> task) {
  answer_task<T>(inv, d.runtime, std::move(task), kStoreTaskFailed);
}

template <typename T>
void answer_secret(const Deps& d, const Inv& inv, SecretAnswer<T> task) {
  answer_task<T>(inv, d.runtime, std::move(task), kSecretTaskFailed);
}

// ---- Identity and launch id ----

core::Expected<nlohmann::ordered_json, std::string> generate_vorn_key_cmd(const Deps&, const Inv& inv) {
  auto generated = generate_vorn_key_body(calling_window_label(inv));
  if (!generated) return core::unexpected(std::move(generated).error());
  return to_json(generated.value());
}

core::Expected<nlohmann::ordered_json, std::string> derive_keypair_cmd(const Deps&, const Inv& inv,
                                                                       std::string mnemonic_words) {
  auto derived = derive_keypair_body(calling_window_label(inv), mnemonic_words);
  if (!derived) return core::unexpected(std::move(derived).error());
  return to_json(derived.value());
}

core::Expected<std::string, std::string> peerweave_native_launch_id_cmd(const Deps&, const Inv& inv) {
  return peerweave_native_launch_id_body(calling_window_label(inv));
}

// ---- Record store ----

void store_claim_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id) {
  answer_store(d, inv, peerweave_store_claim_body(store_context(d), calling_window_label(inv), std::move(kind),
                                                  std::move(account_id)));
}

void store_erase_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id) {
  answer_store(d, inv, peerweave_store_erase_body(store_context(d), calling_window_label(inv), std::move(kind),
                                                  std::move(account_id)));
}

void store_free_space_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id) {
  answer_store(d, inv, peerweave_store_free_space_body(store_context(d), calling_window_label(inv),
                                                       std::move(kind), std::move(account_id)));
}

void store_list_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id, std::string prefix,
                    std::optional<std::string> after, std::uint32_t limit) {
  answer_store(d, inv, peerweave_store_list_body(store_context(d), calling_window_label(inv), std::move(kind),
                                                 std::move(account_id), std::move(prefix), std::move(after), limit));
}

void store_read_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id, std::string path) {
  answer_store(d, inv, peerweave_store_read_body(store_context(d), calling_window_label(inv), std::move(kind),
                                                 std::move(account_id), std::move(path)));
}

void store_read_together_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id,
                             std::string journal, std::string revision, nlohmann::json path_list) {
  // The binder has checked that every element is a string.
  std::vector<std::string> paths;
  paths.reserve(path_list.size());
  for (auto& path : path_list) paths.push_back(std::move(path.get_ref<std::string&>()));
  answer_store(d, inv, peerweave_store_read_together_body(store_context(d), calling_window_label(inv),
                                                          std::move(kind), std::move(account_id), std::move(journal),
                                                          std::move(revision), std::move(paths)));
}

void store_remove_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id, std::string path,
                      std::uint64_t epoch) {
  answer_store(d, inv, peerweave_store_remove_body(store_context(d), calling_window_label(inv), std::move(kind),
                                                   std::move(account_id), std::move(path), epoch));
}

void store_scan_together_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id,
                             std::string journal, std::string revision, std::string prefix,
                             std::optional<std::string> after, std::uint32_t limit) {
  answer_store(d, inv, peerweave_store_scan_together_body(
                           store_context(d), calling_window_label(inv), std::move(kind), std::move(account_id),
                           std::move(journal), std::move(revision), std::move(prefix), std::move(after), limit));
}

void store_write_cmd(const Deps& d, const Inv& inv) {
  WriteRequestBody body;
  if (const auto* raw = std::get_if<RawBytes>(&inv.request.payload)) {
    body = *raw;
  } else {
    body = std::get<nlohmann::json>(inv.request.payload);
  }
  answer_store(d, inv, peerweave_store_write_body(store_context(d), calling_window_label(inv), std::move(body)));
}

// ---- Account secrets ----

void secret_get_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id, std::string name) {
  answer_secret(d, inv, peerweave_account_secret_get_body(secret_context(d), calling_window_label(inv),
                                                          std::move(kind), std::move(account_id), std::move(name)));
}

void secret_set_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id, std::string name,
                    std::string value, std::optional<bool> only_if_absent) {
  answer_secret(d, inv, peerweave_account_secret_set_body(secret_context(d), calling_window_label(inv),
                                                          std::move(kind), std::move(account_id), std::move(name),
                                                          std::move(value), only_if_absent));
}

void secret_delete_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id, std::string name) {
  answer_secret(d, inv, peerweave_account_secret_delete_body(secret_context(d), calling_window_label(inv),
                                                             std::move(kind), std::move(account_id),
                                                             std::move(name)));
}

void secret_clear_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id) {
  answer_secret(d, inv, peerweave_account_secret_clear_body(secret_context(d), calling_window_label(inv),
                                                            std::move(kind), std::move(account_id)));
}

void secret_backend_cmd(const Deps& d, const Inv& inv, std::string kind, std::string account_id) {
  answer_secret(d, inv, peerweave_account_secret_backend_body(secret_context(d), calling_window_label(inv),
                                                              std::move(kind), std::move(account_id)));
}

} // namespace

core::Expected<void, std::string> register_peerweave_account_commands(CommandBodies& bodies,
                                                                      const PeerweaveAccountCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&generate_vorn_key_cmd>("generate_vorn_key")
      .row<&derive_keypair_cmd>("derive_keypair", {"mnemonicWords"})
      .row<&peerweave_native_launch_id_cmd>("peerweave_native_launch_id")
      .row<&store_claim_cmd>("peerweave_store_claim", {"kind", "accountId"})
      .row<&store_erase_cmd>("peerweave_store_erase", {"kind", "accountId"})
      .row<&store_free_space_cmd>("peerweave_store_free_space", {"kind", "accountId"})
      .row<&store_list_cmd>("peerweave_store_list", {"kind", "accountId", "prefix", "after", "limit"})
      .row<&store_read_cmd>("peerweave_store_read", {"kind", "accountId", "path"})
      .row<&store_read_together_cmd>("peerweave_store_read_together",
                                     {"kind", "accountId", "journal", "revision", "paths"})
      .row<&store_remove_cmd>("peerweave_store_remove", {"kind", "accountId", "path", "epoch"})
      .row<&store_scan_together_cmd>("peerweave_store_scan_together",
                                     {"kind", "accountId", "journal", "revision", "prefix", "after", "limit"})
      .row<&store_write_cmd>("peerweave_store_write")
      .row<&secret_get_cmd>("peerweave_account_secret_get", {"kind", "accountId", "name"})
      .row<&secret_set_cmd>("peerweave_account_secret_set", {"kind", "accountId", "name", "value", "onlyIfAbsent"})
      .row<&secret_delete_cmd>("peerweave_account_secret_delete", {"kind", "accountId", "name"})
      .row<&secret_clear_cmd>("peerweave_account_secret_clear", {"kind", "accountId"})
      .row<&secret_backend_cmd>("peerweave_account_secret_backend", {"kind", "accountId"});
  return bind.result();
}

} // namespace vorn
