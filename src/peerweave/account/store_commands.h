#pragma once

// The nine record store commands, as bodies the command bridge wires up.
//
// Each body takes the calling window's label and its bound arguments, in the
// declared binding order, and answers a value or one error text, passed to
// the web interface unchanged. Common order: the main-window rule, the
// command's own checks, the store root, then exactly one labelled store task
// on the blocking pool. Answers: null (void), a JSON number (uint64), a raw
// byte body (StoreBytes) or a JSON object (list).
//
// Thread-safety: coroutines for the async runtime's workers; arguments are
// taken by value so they live as long as the call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "peerweave/account/store_batch.h"
#include "peerweave/account/store_ops.h"
#include "peerweave/account/store_paths.h"

namespace vorn {

inline constexpr std::string_view kServiceTrustNotAccountData = "Service trust is not account data";

// What the store commands need from the application: the runtime whose
// blocking pool runs the tasks, and the application data directory.
struct StoreCommandContext {
  core::Runtime* runtime = nullptr;
  StoreRootSource root;
};

template <typename T>
using StoreCommandAnswer = boost::asio::awaitable<core::Expected<T, std::string>>;

[[nodiscard]] StoreCommandAnswer<void> peerweave_store_erase_body(StoreCommandContext context,
                                                                  std::string window, std::string kind,
                                                                  std::string account_id);
[[nodiscard]] StoreCommandAnswer<std::uint64_t> peerweave_store_free_space_body(
    StoreCommandContext context, std::string window, std::string kind, std::string account_id);
[[nodiscard]] StoreCommandAnswer<void> peerweave_store_remove_body(StoreCommandContext context,
                                                                   std::string window, std::string kind,
                                                                   std::string account_id,
                                                                   std::string path, std::uint64_t epoch);
[[nodiscard]] StoreCommandAnswer<std::uint64_t> peerweave_store_claim_body(StoreCommandContext context,
                                                                           std::string window,
                                                                           std::string kind,
                                                                           std::string account_id);
[[nodiscard]] StoreCommandAnswer<StoreBytes> peerweave_store_read_body(StoreCommandContext context,
                                                                       std::string window,
                                                                       std::string kind,
                                                                       std::string account_id,
                                                                       std::string path);
// Answers {"paths":[...]} plus "nextCursor" only when a further page exists
// (members kept in that order).
[[nodiscard]] StoreCommandAnswer<nlohmann::ordered_json> peerweave_store_list_body(
    StoreCommandContext context, std::string window, std::string kind, std::string account_id,
    std::string prefix, std::optional<std::string> after, std::uint32_t limit);
// `body` is the request body as sent (raw bytes or the JSON value).
[[nodiscard]] StoreCommandAnswer<void> peerweave_store_write_body(StoreCommandContext context,
                                                                  std::string window,
                                                                  WriteRequestBody body);
// The same for a JSON body still in text form (bounded before it is parsed).
[[nodiscard]] StoreCommandAnswer<void> peerweave_store_write_json_text_body(StoreCommandContext context,
                                                                            std::string window,
                                                                            std::string json_text);
[[nodiscard]] StoreCommandAnswer<StoreBytes> peerweave_store_scan_together_body(
    StoreCommandContext context, std::string window, std::string kind, std::string account_id,
    std::string journal, std::string revision, std::string prefix, std::optional<std::string> after,
    std::uint32_t limit);
[[nodiscard]] StoreCommandAnswer<StoreBytes> peerweave_store_read_together_body(
    StoreCommandContext context, std::string window, std::string kind, std::string account_id,
    std::string journal, std::string revision, std::vector<std::string> paths);

[[nodiscard]] nlohmann::ordered_json list_page_json(const ListPage& page);

} // namespace vorn
