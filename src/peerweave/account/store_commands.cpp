#include "peerweave/account/store_commands.h"

#include "peerweave/account/account_scope.h"
#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_task.h"

namespace vorn {
namespace {

constexpr std::string_view kServiceKind = "service";

template <typename T>
[[nodiscard]] core::Expected<T, std::string> refused(std::string text) {
  return core::unexpected(std::move(text));
}

// The account the operations act on, once its pair parses.
[[nodiscard]] core::Expected<StoreAccount, std::string> store_account(std::string_view root,
                                                                      std::string_view kind,
                                                                      std::string_view account_id) {
  auto scope = parse_account_scope(kind, account_id);
  if (!scope) return core::unexpected(scope.error());
  return StoreAccount{root, std::move(*scope)};
}

// The written record, once its frame is decoded and its path checked.
StoreCommandAnswer<void> write_decoded(StoreCommandContext context,
                                       core::Expected<WriteBody, std::string> decoded) {
  if (!decoded) co_return refused<void>(decoded.error());
  auto path = parse_record_path(decoded->path);
  if (!path) co_return refused<void>(path.error());
  // The body's bound comes before the account pair, as the write itself has it.
  if (decoded->body.size() > kMaxRecordBytes) co_return refused<void>(std::string(kStoreWriteExceedsBound));
  auto root = store_root(context.root);
  if (!root) co_return refused<void>(root.error());
  auto task = run_store_task(
      *context.runtime, "write",
      [root = std::move(*root), frame = std::move(*decoded),
       path = std::move(*path)]() -> core::Expected<void, std::string> {
        auto account = store_account(root, frame.kind, frame.account_id);
        if (!account) return core::unexpected(account.error());
        return store_write(*account, path, frame.epoch, frame.body);
      });
  co_return co_await std::move(task);
}

} // namespace

nlohmann::ordered_json list_page_json(const ListPage& page) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["paths"] = page.paths;
  if (page.next_cursor) answer["nextCursor"] = *page.next_cursor;
  return answer;
}

StoreCommandAnswer<void> peerweave_store_erase_body(StoreCommandContext context, std::string window,
                                                    std::string kind, std::string account_id) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  if (kind == kServiceKind) co_return refused<void>(std::string(kServiceTrustNotAccountData));
  auto scope = parse_account_scope(kind, account_id);
  if (!scope) co_return refused<void>(scope.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<void>(root.error());
  auto task = run_store_task(*context.runtime, "erase",
                             [root = std::move(*root), scope = std::move(*scope)] {
                               return store_erase({root, scope});
                             });
  co_return co_await std::move(task);
}

StoreCommandAnswer<std::uint64_t> peerweave_store_free_space_body(StoreCommandContext context,
                                                                  std::string window, std::string kind,
                                                                  std::string account_id) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<std::uint64_t>(allowed.error());
  }
  auto scope = parse_account_scope(kind, account_id);
  if (!scope) co_return refused<std::uint64_t>(scope.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<std::uint64_t>(root.error());
  auto task = run_store_task(*context.runtime, "free space",
                             [root = std::move(*root), scope = std::move(*scope)] {
                               return store_free_space({root, scope});
                             });
  co_return co_await std::move(task);
}

StoreCommandAnswer<void> peerweave_store_remove_body(StoreCommandContext context, std::string window,
                                                     std::string kind, std::string account_id,
                                                     std::string path, std::uint64_t epoch) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  auto record = parse_record_path(path);
  if (!record) co_return refused<void>(record.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<void>(root.error());
  auto task = run_store_task(*context.runtime, "remove",
                             [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id),
                              record = std::move(*record), epoch]() -> core::Expected<void, std::string> {
                               auto account = store_account(root, kind, account_id);
                               if (!account) return core::unexpected(account.error());
                               return store_remove(*account, record, epoch);
                             });
  co_return co_await std::move(task);
}

StoreCommandAnswer<std::uint64_t> peerweave_store_claim_body(StoreCommandContext context,
                                                             std::string window, std::string kind,
                                                             std::string account_id) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<std::uint64_t>(allowed.error());
  }
  // Without a store root there is nothing to sweep; the claim stands alone.
  auto root = store_root(context.root);
  auto task = run_store_task(
      *context.runtime, "claim",
      [root = root ? std::optional<std::string>(std::move(*root)) : std::nullopt, kind = std::move(kind),
       account_id = std::move(account_id)]() -> core::Expected<std::uint64_t, std::string> {
        auto scope = parse_account_scope(kind, account_id);
        if (!scope) return core::unexpected(scope.error());
        return root ? store_open_writer({*root, std::move(*scope)}) : store_claim(*scope);
      });
  co_return co_await std::move(task);
}

StoreCommandAnswer<StoreBytes> peerweave_store_read_body(StoreCommandContext context, std::string window,
                                                         std::string kind, std::string account_id,
                                                         std::string path) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<StoreBytes>(allowed.error());
  }
  auto record = parse_record_path(path);
  if (!record) co_return refused<StoreBytes>(record.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<StoreBytes>(root.error());
  auto task = run_store_task(*context.runtime, "read",
                             [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id),
                              record = std::move(*record)]() -> core::Expected<StoreBytes, std::string> {
                               auto account = store_account(root, kind, account_id);
                               if (!account) return core::unexpected(account.error());
                               return store_read(*account, record);
                             });
  co_return co_await std::move(task);
}

StoreCommandAnswer<nlohmann::ordered_json> peerweave_store_list_body(StoreCommandContext context,
                                                             std::string window, std::string kind,
                                                             std::string account_id, std::string prefix,
                                                             std::optional<std::string> after,
                                                             std::uint32_t limit) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<nlohmann::ordered_json>(allowed.error());
  }
  if (auto checked = check_list_prefix(prefix); !checked) co_return refused<nlohmann::ordered_json>(checked.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<nlohmann::ordered_json>(root.error());
  auto task = run_store_task(
      *context.runtime, "list",
      [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id),
       prefix = std::move(prefix), after = std::move(after), limit]() -> core::Expected<ListPage, std::string> {
        auto account = store_account(root, kind, account_id);
        if (!account) return core::unexpected(account.error());
        return store_list(*account, prefix, after, limit);
      });
  auto page = co_await std::move(task);
  if (!page) co_return refused<nlohmann::ordered_json>(page.error());
  co_return list_page_json(*page);
}

StoreCommandAnswer<void> peerweave_store_write_body(StoreCommandContext context, std::string window,
                                                    WriteRequestBody body) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  auto decoded = decode_write_body(std::move(body));
  auto task = write_decoded(std::move(context), std::move(decoded));
  co_return co_await std::move(task);
}

StoreCommandAnswer<void> peerweave_store_write_json_text_body(StoreCommandContext context,
                                                              std::string window, std::string json_text) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  auto decoded = decode_write_body_json_text(json_text);
  auto task = write_decoded(std::move(context), std::move(decoded));
  co_return co_await std::move(task);
}

StoreCommandAnswer<StoreBytes> peerweave_store_scan_together_body(
    StoreCommandContext context, std::string window, std::string kind, std::string account_id,
    std::string journal, std::string revision, std::string prefix, std::optional<std::string> after,
    std::uint32_t limit) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<StoreBytes>(allowed.error());
  }
  auto root = store_root(context.root);
  if (!root) co_return refused<StoreBytes>(root.error());
  auto task = run_store_task(
      *context.runtime, "scan together",
      [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id),
       journal = std::move(journal), revision = std::move(revision), prefix = std::move(prefix),
       after = std::move(after), limit]() -> core::Expected<ScanTogetherResult, std::string> {
        auto account = store_account(root, kind, account_id);
        if (!account) return core::unexpected(account.error());
        return store_scan_together(*account, journal, revision, prefix, after, limit);
      });
  auto result = co_await std::move(task);
  if (!result) co_return refused<StoreBytes>(result.error());
  co_return encode_scan_together(*result);
}

StoreCommandAnswer<StoreBytes> peerweave_store_read_together_body(
    StoreCommandContext context, std::string window, std::string kind, std::string account_id,
    std::string journal, std::string revision, std::vector<std::string> paths) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<StoreBytes>(allowed.error());
  }
  auto root = store_root(context.root);
  if (!root) co_return refused<StoreBytes>(root.error());
  auto task = run_store_task(
      *context.runtime, "read together",
      [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id),
       journal = std::move(journal), revision = std::move(revision),
       paths = std::move(paths)]() -> core::Expected<ReadTogetherResult, std::string> {
        auto account = store_account(root, kind, account_id);
        if (!account) return core::unexpected(account.error());
        return store_read_together(*account, journal, revision, paths);
      });
  auto result = co_await std::move(task);
  if (!result) co_return refused<StoreBytes>(result.error());
  co_return encode_read_together(*result);
}

} // namespace vorn
