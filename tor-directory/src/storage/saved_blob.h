#pragma once

// A blob file that was just written and registered inside an open
// transaction. Committing keeps both; dropping it without a commit rolls the
// transaction back and removes the file, so the file and its row exist
// together or not at all. A file that was there before the save (the same
// document, perhaps named by rows the rollback gives back) has no remover
// and stays.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "vorn/tor_directory/sqlite_db.h"
#include "vorn/tor_directory/storage/sqlite.h"

namespace vorn::tor_directory {

class [[nodiscard]] SqliteDirStore::SavedBlob {
 public:
  SavedBlob(Transaction tx, std::string filename, std::string digest, int dir_fd,
            std::optional<std::filesystem::path> full_path)
      : tx_(std::move(tx)),
        filename_(std::move(filename)),
        digest_(std::move(digest)),
        dir_fd_(dir_fd),
        remover_(std::move(full_path)) {}
  SavedBlob(SavedBlob&& other) noexcept
      : tx_(std::move(other.tx_)),
        filename_(std::move(other.filename_)),
        digest_(std::move(other.digest_)),
        dir_fd_(other.dir_fd_),
        remover_(std::exchange(other.remover_, std::nullopt)) {}
  SavedBlob& operator=(SavedBlob&&) = delete;
  SavedBlob(const SavedBlob&) = delete;
  SavedBlob& operator=(const SavedBlob&) = delete;
  ~SavedBlob() { abandon(); }

  [[nodiscard]] Database& db() const { return tx_.db(); }
  [[nodiscard]] const std::string& digest_string() const { return digest_; }
  [[nodiscard]] const std::string& filename() const { return filename_; }

  // Commits; on failure rolls back, removes the file and returns the failure.
  [[nodiscard]] StoreResult<void> commit();

 private:
  void abandon() noexcept;
  void remove_file() noexcept;

  Transaction tx_;
  std::string filename_;
  std::string digest_;
  int dir_fd_ = -1;
  // The file's full path while this handle still owns it.
  std::optional<std::filesystem::path> remover_;
};

} // namespace vorn::tor_directory
