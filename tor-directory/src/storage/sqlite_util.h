#pragma once

// Shared helpers of the SQLite store's source files.

#include <string>
#include <string_view>

#include "vorn/tor_directory/err.h"
#include "vorn/tor_directory/hex.h"
#include "vorn/tor_directory/sha3.h"
#include "vorn/tor_directory/storage.h"

// Returns the converted failure of an Expected<_, SqlError> from the
// enclosing function.
#define VORN_SQL_TRY(expr)                                                                        \
  do {                                                                                            \
    if (auto vorn_sql_r_ = (expr); !vorn_sql_r_) {                                                \
      return ::vorn::core::unexpected(::vorn::tor_directory::DirMgrError::from_sql(vorn_sql_r_.error())); \
    }                                                                                             \
  } while (0)

#define VORN_SQL_ASSIGN(var, expr)                                                                \
  auto var##_sql_result_ = (expr);                                                                \
  if (!var##_sql_result_) {                                                                       \
    return ::vorn::core::unexpected(::vorn::tor_directory::DirMgrError::from_sql(var##_sql_result_.error())); \
  }                                                                                               \
  auto var = std::move(*var##_sql_result_)

#define VORN_TRY(expr)                                                                            \
  do {                                                                                            \
    if (auto vorn_try_r_ = (expr); !vorn_try_r_) {                                                \
      return ::vorn::core::unexpected(std::move(vorn_try_r_).error());                            \
    }                                                                                             \
  } while (0)

// Binds `var` to the value of a StoreResult, or returns its failure.
#define VORN_ASSIGN(var, expr)                                                                    \
  auto var##_result_ = (expr);                                                                    \
  if (!var##_result_) return ::vorn::core::unexpected(std::move(var##_result_).error());          \
  auto var = std::move(*var##_result_)

namespace vorn::tor_directory::storage_detail {

inline constexpr std::string_view kSha3DigestType = "sha3-256";
inline constexpr std::string_view kLogTarget = "vorn_tor_directory::storage::sqlite";

// "sha3-256-" followed by 64 lowercase hexadecimal digits.
[[nodiscard]] inline std::string blob_digest_string(const Sha3Digest& digest) {
  return std::string(kSha3DigestType) + "-" + hex_encode(digest);
}

// "con_microdesc" / "con_ns".
[[nodiscard]] inline std::string consensus_doc_type(ConsensusFlavor flavor) {
  return "con_" + std::string(flavor_name(flavor));
}

// A plain file name: not empty, not "." or "..", no separator, no NUL.
[[nodiscard]] inline bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace vorn::tor_directory::storage_detail
