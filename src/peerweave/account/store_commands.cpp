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

// The written record, once its frame is decoded and its path checked.
StoreCommandAnswer<void> write_decoded(StoreCommandContext context,
                                       core::Expected<WriteBody, std::string> decoded) {
  if (!decoded) co_return refused<void>(decoded.error());
  if (auto checked = check_record_path(decoded->path); !checked) co_return refused<void>(checked.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<void>(root.error());
  auto task = run_store_task(
      *context.runtime, "write",
      [root = std::move(*root), frame = std::move(*decoded)]() -> core::Expected<void, std::string> {
        return store_write({root, frame.kind, frame.account_id}, frame.path, frame.epoch, frame.body);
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
  if (auto scope = parse_account_scope(kind, account_id); !scope) co_return refused<void>(scope.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<void>(root.error());
  auto task = run_store_task(
      *context.runtime, "erase",
      [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id)] {
        return store_erase({root, kind, account_id});
      });
  co_return co_await std::move(task);
}

StoreCommandAnswer<std::uint64_t> peerweave_store_free_space_body(StoreCommandContext context,
                                                                  std::string window, std::string kind,
                                                                  std::string account_id) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<std::uint64_t>(allowed.error());
  }
  if (auto scope = parse_account_scope(kind, account_id); !scope) {
    co_return refused<std::uint64_t>(scope.error());
  }
  auto root = store_root(context.root);
  if (!root) co_return refused<std::uint64_t>(root.error());
  auto task = run_store_task(
      *context.runtime, "free space",
      [root = std::move(*root), kind = std::move(kind), account_id = std::move(account_id)] {
        return store_free_space({root, kind, account_id});
      });
  co_return co_await std::move(task);
}

StoreCommandAnswer<void> peerweave_store_remove_body(StoreCommandContext context, std::string window,
                                                     std::string kind, std::string account_id,
                                                     std::string path, std::uint64_t epoch) {
  if (auto allowed = require_main_window_secrets(window); !allowed) co_return refused<void>(allowed.error());
  if (auto checked = check_record_path(path); !checked) co_return refused<void>(checked.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<void>(root.error());
  auto task = run_store_task(*context.runtime, "remove",
                                    [root = std::move(*root), kind = std::move(kind),
                                     account_id = std::move(account_id), path = std::move(path), epoch] {
                                      return store_remove({root, kind, account_id}, path, epoch);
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
       account_id = std::move(account_id)] {
        return root ? store_open_writer({*root, kind, account_id}) : store_claim(kind, account_id);
      });
  co_return co_await std::move(task);
}

StoreCommandAnswer<StoreBytes> peerweave_store_read_body(StoreCommandContext context, std::string window,
                                                         std::string kind, std::string account_id,
                                                         std::string path) {
  if (auto allowed = require_main_window_secrets(window); !allowed) {
    co_return refused<StoreBytes>(allowed.error());
  }
  if (auto checked = check_record_path(path); !checked) co_return refused<StoreBytes>(checked.error());
  auto root = store_root(context.root);
  if (!root) co_return refused<StoreBytes>(root.error());
  auto task = run_store_task(*context.runtime, "read",
                                    [root = std::move(*root), kind = std::move(kind),
                                     account_id = std::move(account_id), path = std::move(path)] {
                                      return store_read({root, kind, account_id}, path);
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
       prefix = std::move(prefix), after = std::move(after), limit] {
        return store_list({root, kind, account_id}, prefix, after, limit);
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
       after = std::move(after), limit] {
        return store_scan_together({root, kind, account_id}, journal, revision, prefix, after, limit);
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
       journal = std::move(journal), revision = std::move(revision), paths = std::move(paths)] {
        return store_read_together({root, kind, account_id}, journal, revision, paths);
      });
  auto result = co_await std::move(task);
  if (!result) co_return refused<StoreBytes>(result.error());
  co_return encode_read_together(*result);
}

} // namespace vorn
