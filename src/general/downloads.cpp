#include "general/downloads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "general/download_names.h"
#include "vorn/core/curl_init.h"
#include "vorn/core/files.h"
#include "vorn/core/http_fetch.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOnlyHttp = "Only http(s) downloads are supported";
constexpr std::string_view kTooLarge = "That file is too large to save";
constexpr std::string_view kNoUnusedName = "Could not find an unused filename";
constexpr std::string_view kRefusedAddress = "the address is local or private";
constexpr mode_t kCreatedFileMode = 0666;
constexpr int kMaxNameAttempts = kMaxNumberedDownloadNames + 1;  // the plain name and 9,999 numbered

core::Unexpected<std::string> fail(std::string_view text) { return core::unexpected(std::string(text)); }

bool is_folder(const std::string& directory) {
  struct stat info {};
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string name_for_attempt(std::string_view name, int attempt) {
  return attempt == 0 ? std::string(name) : numbered_download_name(name, attempt);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  // Closes and reports close()'s errno (0 on success).
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }
  void reset() { (void)close(); }

 private:
  int fd_ = -1;
};

// Writes all of `data`; 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

struct ExclusiveFile {
  Fd fd;
  fs::path path;
};

// The in-progress file of a transfer, held under an exclusive lock for as
// long as the transfer owns it (a killed process drops its lock with it),
// and marked as one by an extended attribute from its creation until the
// rename. A marked file of that name nobody holds is what an interrupted
// download left: it is emptied and taken over, so interrupted attempts never
// pile up. One that is held belongs to a running download, of this or another
// instance, and an unmarked one (a file saved under that name, or one on a
// file system without attributes) is not ours to empty: both are passed over
// for the next numbered name.
constexpr const char* kInProgressMark = "user.vorn.in_progress";

[[nodiscard]] bool carries_in_progress_mark(int fd) { return ::fgetxattr(fd, kInProgressMark, nullptr, 0) >= 0; }

[[nodiscard]] bool same_file_at(const fs::path& path, int fd) {
  struct stat at_path {};
  struct stat held {};
  return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &held) == 0 && at_path.st_dev == held.st_dev &&
         at_path.st_ino == held.st_ino;
}

enum class Claim { owned, taken, gone, failed };

// One try at owning `path`; `fd` holds it when owned.
Claim claim_in_progress(const fs::path& path, Fd& fd, int& error) {
  fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kCreatedFileMode));
  const bool created = fd.open();
  if (!created) {
    if (errno != EEXIST) {
      error = errno;
      return Claim::failed;
    }
    // Not blocking: a FIFO of that name must not hang the open.
    fd = Fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.open()) return errno == ENOENT ? Claim::gone : Claim::taken;
    struct stat info {};
    // Only a plain file of ours with no other name is ever emptied.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid() ||
        !carries_in_progress_mark(fd.get())) {
      fd.reset();
      return Claim::taken;
    }
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A file system without locks: a file just created is ours all the same
    // (passing it over would leave one empty file per name tried).
    if (created && errno != EWOULDBLOCK) return Claim::owned;
    fd.reset();
    return Claim::taken;
  }
  // The lock may come only after its owner renamed the finished file away.
  if (!same_file_at(path, fd.get())) {
    fd.reset();
    return Claim::gone;
  }
  if (!created && ::ftruncate(fd.get(), 0) != 0) {
    error = errno;
    fd.reset();
    return Claim::failed;
  }
  if (created) {
    // Without the mark (no attributes here) a left file just stays unclaimed.
    (void)::fsetxattr(fd.get(), kInProgressMark, "1", 1, 0);
  } else {
    (void)::fcntl(fd.get(), F_SETFL, 0);
  }
  return Claim::owned;
}

template <typename NameFor>
core::Expected<ExclusiveFile, std::string> open_in_progress_file(const fs::path& folder, NameFor name_for) {
  constexpr int kTriesPerName = 4;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const fs::path path = folder / name_for(attempt);
    for (int tries = 0; tries < kTriesPerName; ++tries) {
      Fd fd;
      int error = 0;
      const Claim claim = claim_in_progress(path, fd, error);
      if (claim == Claim::owned) return ExclusiveFile{std::move(fd), path};
      if (claim == Claim::failed) {
        return core::unexpected(fmt::format("Could not create the file: {}", core::os_error_text(error)));
      }
      if (claim == Claim::taken) break;
    }
  }
  return fail(kNoUnusedName);
}

// Moves the finished file onto `target` without replacing anything there.
// 0, or the errno (EEXIST when something stands at `target`).
int rename_no_replace(const fs::path& from, const fs::path& target) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing target too.
  if (::link(from.c_str(), target.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // Nor hard links (FAT or exFAT through an older FUSE driver): the name is
  // claimed by creating it exclusively, and the finished file replaces only
  // that claim of its own. Until then others find the name taken.
  Fd claim(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kCreatedFileMode));
  if (!claim.open()) return errno;
  if (::rename(from.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (same_file_at(target, claim.get())) ::unlink(target.c_str());
    return error;
  }
  return 0;
}

// Moves a finished in-progress file onto `target`, or onto the next free
// numbered name of `name` when a file appeared at `target` meanwhile (it was
// not chosen for replacing). The file is still held while it moves.
core::Expected<fs::path, std::string> move_into_place(const fs::path& in_progress, fs::path target,
                                                      const fs::path& folder, std::string_view name) {
  // A name ending in the in-progress extension is its own in-progress name.
  if (in_progress == target) return target;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const int error = rename_no_replace(in_progress, target);
    if (error == 0) return target;
    if (error != EEXIST) {
      return core::unexpected(fmt::format("Could not finalize the download: {}", core::os_error_text(error)));
    }
    auto free = unique_download_path(folder, name);
    if (!free) break;
    target = std::move(*free);
  }
  return core::unexpected(fmt::format("Could not finalize the download: {}", kNoUnusedName));
}

// The first in-progress name for `target`, then numbered ones of the plain
// name's stem (not of a target already numbered, so that the name stays
// within the file system's length at the longest safe name).
core::Expected<ExclusiveFile, std::string> open_in_progress_for(const fs::path& folder, const fs::path& target,
                                                                std::string_view name) {
  const std::string first = in_progress_name(target.filename().native());
  const std::string plain = in_progress_name(name);
  return open_in_progress_file(
      folder, [&](int attempt) { return attempt == 0 ? first : numbered_download_name(plain, attempt); });
}

// One fetch: the state the client's callbacks share, on the calling thread.
class Transfer {
 public:
  Transfer(const DownloadFolderContext& folders, const DownloadFileRequest& request, const DownloadSettings& settings,
           fs::path folder, std::string name)
      : folders_(folders), request_(request), settings_(settings), folder_(std::move(folder)), name_(std::move(name)) {}

  core::Expected<fs::path, std::string> run();

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_progress(void* self, curl_off_t download_total, curl_off_t download_now, curl_off_t upload_total,
                         curl_off_t upload_now);

  bool header_line(std::string_view line);
  bool response_head_complete();
  bool body_chunk(std::string_view chunk);
  core::Expected<void, std::string> open_in_progress();
  core::Expected<fs::path, std::string> finish();
  void discard_in_progress();

  const DownloadFolderContext& folders_;
  const DownloadFileRequest& request_;
  const DownloadSettings& settings_;
  fs::path folder_;
  std::string name_;

  CURL* curl_ = nullptr;
  std::optional<std::uint64_t> content_length_;
  bool location_seen_ = false;
  bool head_done_ = false;
  bool address_refused_ = false;
  bool stalled_ = false;
  curl_off_t last_received_ = 0;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  std::optional<std::string> failure_;
  std::uint64_t total_ = 0;
  fs::path target_;
  bool replace_target_ = false;
  ExclusiveFile in_progress_;
};

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  const std::size_t length = size * count;
  return static_cast<Transfer*>(self)->header_line(std::string_view(data, length)) ? length : 0;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  const std::size_t length = size * count;
  return static_cast<Transfer*>(self)->body_chunk(std::string_view(data, length)) ? length : 0;
}

curl_socket_t Transfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(self);
  if (!download_address_allowed(&address->addr, address->addrlen, transfer->settings_.address_policy)) {
    transfer->address_refused_ = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The client reports progress at least once a second, also while nothing
// arrives; a transfer whose byte count has not moved for the stall time-out
// is ended.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t download_now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (download_now != transfer->last_received_) {
    transfer->last_received_ = download_now;
    transfer->last_progress_ = now;
    return 0;
  }
  if (now - transfer->last_progress_ < transfer->settings_.stall_timeout) return 0;
  transfer->stalled_ = true;
  return 1;
}

bool Transfer::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    content_length_.reset();
    location_seen_ = false;
    return true;
  }
  if (line == "\r\n" || line == "\n") return response_head_complete();
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  if (name == "content-length") {
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error == std::errc() && end == value.data() + value.size()) content_length_ = parsed;
    if (error == std::errc::result_out_of_range) content_length_ = UINT64_MAX;
  } else if (name == "location") {
    location_seen_ = true;
  }
  return true;
}

bool Transfer::response_head_complete() {
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
  const bool redirect = location_seen_ && (status == 301 || status == 302 || status == 303 || status == 307 ||
                                           status == 308);
  if (redirect) return true;  // the client follows it
  head_done_ = true;
  if (status < 200 || status > 299) {
    const auto phrase = core::http_reason_phrase(status);
    failure_ = fmt::format("Download failed: server returned {:03} {}", status,
                           phrase.empty() ? std::string_view("<unknown status code>") : phrase);
    return false;
  }
  if (content_length_ && *content_length_ > settings_.max_bytes) {
    failure_ = std::string(kTooLarge);
    return false;
  }
  if (auto opened = open_in_progress(); !opened) {
    failure_ = std::move(opened).error();
    return false;
  }
  return true;
}

core::Expected<void, std::string> Transfer::open_in_progress() {
  const fs::path exact = folder_ / name_;
  if (request_.overwrite && folders_.scope_allows && folders_.scope_allows(exact)) {
    target_ = exact;
    replace_target_ = true;
  } else {
    auto free = unique_download_path(folder_, name_);
    if (!free) return fail(kNoUnusedName);
    target_ = std::move(*free);
  }
  // Each transfer owns its in-progress file: a name another download is using
  // moves this one to a numbered in-progress name.
  auto created = open_in_progress_for(folder_, target_, name_);
  if (!created) return core::unexpected(std::move(created).error());
  in_progress_ = std::move(created).value();
  return {};
}

bool Transfer::body_chunk(std::string_view chunk) {
  if (!in_progress_.fd.open()) return false;
  total_ += chunk.size();
  if (total_ > settings_.max_bytes) {
    failure_ = std::string(kTooLarge);
    return false;
  }
  if (const int error = write_all(in_progress_.fd.get(), chunk); error != 0) {
    failure_ = fmt::format("Could not write the file: {}", core::os_error_text(error));
    return false;
  }
  return true;
}

// Removed while still held: once the lock goes, another download may take
// the name over, and its file must not be the one removed.
void Transfer::discard_in_progress() {
  if (in_progress_.fd.open() && !in_progress_.path.empty() && same_file_at(in_progress_.path, in_progress_.fd.get())) {
    ::unlink(in_progress_.path.c_str());
  }
  in_progress_.fd.reset();
}

core::Expected<fs::path, std::string> Transfer::finish() {
  // The file is renamed while its lock is held, and closed after: released
  // any earlier, a download starting now would take the finished file for
  // one left behind and empty it. The finished file carries no mark.
  (void)::fremovexattr(in_progress_.fd.get(), kInProgressMark);
  const auto renamed = [&]() -> core::Expected<fs::path, std::string> {
    if (replace_target_) {
      if (::rename(in_progress_.path.c_str(), target_.c_str()) != 0) {
        return core::unexpected(fmt::format("Could not finalize the download: {}", core::os_error_text(errno)));
      }
      return target_;
    }
    // A file may have appeared at the chosen name while the body was fetched.
    return move_into_place(in_progress_.path, target_, folder_, name_);
  }();
  const int close_error = in_progress_.fd.close();
  if (!renamed) return renamed;
  if (close_error != 0) {
    // The bytes may not all have reached the disk: no complete file is claimed.
    if (!replace_target_) ::unlink(renamed.value().c_str());
    return core::unexpected(fmt::format("Could not finish writing: {}", core::os_error_text(close_error)));
  }
  return renamed;
}

core::Expected<fs::path, std::string> Transfer::run() {
  if (!core::ensure_curl_initialised()) return fail(core::with_curl_reason("Download failed: could not start the HTTP client"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(core::with_curl_reason("Download failed: could not start the HTTP client"));
  curl_ = curl.get();
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  const long stall_seconds = std::max<long>(1, static_cast<long>(settings_.stall_timeout.count()));
  last_progress_ = std::chrono::steady_clock::now();

  curl_easy_setopt(curl_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, kDownloadMaxRedirects);
  // A proxy would make the connected address the proxy's, hiding where the
  // request really goes; page-given URLs are fetched directly.
  curl_easy_setopt(curl_, CURLOPT_PROXY, "");
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, stall_seconds);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);

  const CURLcode code = curl_easy_perform(curl_);
  if (failure_) {
    discard_in_progress();
    return core::unexpected(std::move(*failure_));
  }
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
    if (address_refused_ && !head_done_) text = std::string(kRefusedAddress);
    if (stalled_) text = fmt::format("no data received for {} s", settings_.stall_timeout.count());
    discard_in_progress();
    return core::unexpected(fmt::format("{}: {}", head_done_ ? "Download interrupted" : "Download failed", text));
  }
  if (!head_done_ || !in_progress_.fd.open()) {
    discard_in_progress();
    return fail("Download failed: no response");
  }
  return finish();
}

} // namespace

std::optional<fs::path> unique_download_path(const fs::path& folder, std::string_view name) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path candidate = folder / name_for_attempt(name, attempt);
    if (!exists_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

core::Expected<std::string, std::string> download_save_file(const DownloadFolderContext& folders,
                                                            const ScopeAllowFile& allow_file,
                                                            std::string_view window_label,
                                                            const DownloadFileRequest& request,
                                                            const DownloadSettings& settings) {
  if (!request.url.starts_with("https://") && !request.url.starts_with("http://")) return fail(kOnlyHttp);
  if (!is_folder(request.directory)) return core::unexpected(fmt::format("{} is not a folder", request.directory));
  const std::string name = sanitize_download_name(request.file_name);
  const fs::path folder(request.directory);
  if (auto refusal = check_download_target(folders, request.directory, folder / name)) {
    return core::unexpected(std::move(*refusal));
  }
  Transfer transfer(folders, request, settings, folder, name);
  auto saved = transfer.run();
  if (!saved) return core::unexpected(std::move(saved).error());
  if (request.retain_local_copy.value_or(false) && window_label == "main" && allow_file) allow_file(*saved);
  return download_result_text(*saved);
}

core::Expected<std::string, std::string> download_save_bytes(const DownloadFolderContext& folders,
                                                             std::string_view bytes, std::string_view file_name,
                                                             std::string_view directory,
                                                             const DownloadSettings& settings) {
  const std::string directory_text(directory);
  if (!is_folder(directory_text)) return core::unexpected(fmt::format("{} is not a folder", directory));
  const std::string name = sanitize_download_name(file_name);
  const fs::path folder(directory_text);
  if (auto refusal = check_download_target(folders, directory, folder / name)) {
    return core::unexpected(std::move(*refusal));
  }
  if (bytes.size() > settings.max_bytes) return fail(kTooLarge);
  if (!is_folder(directory_text)) return core::unexpected(fmt::format("{} is not a folder", directory));
  // Written through an in-progress file as a fetch is: a save cut short (the
  // process killed, the disk full) never leaves a part under the saved name.
  auto target = unique_download_path(folder, name);
  if (!target) return fail(kNoUnusedName);
  auto created = open_in_progress_for(folder, *target, name);
  if (!created) return core::unexpected(std::move(created).error());
  auto file = std::move(created).value();
  const auto discard = [&](int error) {
    if (same_file_at(file.path, file.fd.get())) ::unlink(file.path.c_str());
    file.fd.reset();
    return core::unexpected(fmt::format("Could not write the file: {}", core::os_error_text(error)));
  };
  if (const int error = write_all(file.fd.get(), bytes); error != 0) return discard(error);
  (void)::fremovexattr(file.fd.get(), kInProgressMark);
  auto saved = move_into_place(file.path, *target, folder, name);
  const int close_error = file.fd.close();
  if (!saved) return core::unexpected(std::move(saved).error());
  if (close_error != 0) {
    ::unlink(saved.value().c_str());
    return core::unexpected(fmt::format("Could not write the file: {}", core::os_error_text(close_error)));
  }
  return download_result_text(saved.value());
}

core::Expected<std::string, DownloadBytesError> parse_download_bytes(std::string_view json_array,
                                                                     std::uint64_t max_bytes) {
  const auto malformed = [] { return core::unexpected(DownloadBytesError::malformed); };
  std::size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < json_array.size() && (json_array[pos] == ' ' || json_array[pos] == '\t' || json_array[pos] == '\n' ||
                                       json_array[pos] == '\r')) {
      ++pos;
    }
  };
  skip_space();
  if (pos >= json_array.size() || json_array[pos] != '[') return malformed();
  ++pos;
  std::string out;
  skip_space();
  if (pos < json_array.size() && json_array[pos] == ']') {
    ++pos;
  } else {
    while (true) {
      skip_space();
      const std::size_t start = pos;
      while (pos < json_array.size() && json_array[pos] >= '0' && json_array[pos] <= '9') ++pos;
      const std::string_view digits = json_array.substr(start, pos - start);
      unsigned value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 255 ||
          (digits.size() > 1 && digits[0] == '0')) {
        return malformed();
      }
      if (out.size() >= max_bytes) return core::unexpected(DownloadBytesError::too_large);
      out.push_back(static_cast<char>(value));
      skip_space();
      if (pos >= json_array.size()) return malformed();
      if (json_array[pos] == ',') {
        ++pos;
        continue;
      }
      if (json_array[pos] != ']') return malformed();
      ++pos;
      break;
    }
  }
  skip_space();
  if (pos != json_array.size()) return malformed();
  return out;
}

} // namespace vorn
