#include "denoise/maxine_runtime/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <vorn/core/curl_init.h>
#include <vorn/core/fs_error.h>
#include <vorn/core/http_fetch.h>
#include <vorn/core/hex.h>
#include <vorn/core/unique_fd.h>
#include <vorn/core/url.h>

namespace vorn::maxine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = 64 * 1024;

// One GET's exchange with the sink. The status is checked when the body's
// first bytes arrive (or when an empty body ends), so a failed transfer
// before any body reads as the client's error.
class Exchange final : public core::HttpHandler {
 public:
  explicit Exchange(const FetchSink& sink) : sink_(sink) {}

  bool on_head(const core::HttpHead& head) override {
    status_ = head.status;
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (!begun && !start()) return false;
    if (sink_.chunk) {
      if (auto refused = sink_.chunk(piece)) {
        failure = FetchError{FetchError::Kind::receiver, 0, std::move(*refused)};
        return false;
      }
    }
    return true;
  }

  // The status is known: refuse a non-2xx answer, else let the sink begin.
  bool start() {
    if (status_ < 200 || status_ > 299) {
      failure = FetchError{FetchError::Kind::status, status_, {}};
      return false;
    }
    begun = true;
    if (sink_.begin) {
      if (auto refused = sink_.begin(status_)) {
        failure = FetchError{FetchError::Kind::receiver, status_, std::move(*refused)};
        return false;
      }
    }
    return true;
  }

  bool begun = false;
  std::optional<FetchError> failure;

 private:
  const FetchSink& sink_;
  long status_ = 0;
};

struct EvpFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

[[nodiscard]] bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[nodiscard]] std::optional<std::uint64_t> regular_file_length(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

} // namespace

core::Expected<void, FetchError> FetchClient::get(const std::string& url, std::optional<std::uint64_t> range_from,
                                                  const FetchSink& sink) const {
  auto send_error = [](std::string text) { return core::unexpected(FetchError{FetchError::Kind::send, 0, std::move(text)}); };
  const auto parsed = core::parse_url(url);
  if (!parsed) return send_error("relative URL without a base or invalid URL");
  if (parsed->scheme != "https") return send_error("URL scheme is not allowed: only https is fetched");
  core::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "*/*"}};
  if (range_from) request.headers.emplace_back("Range", fmt::format("bytes={}-", *range_from));
  request.user_agent = std::string(kUserAgent);
  request.https_only = true;
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.connect_timeout = settings_.connect_timeout;
  // Less than one byte a second for the stall time ends the transfer.
  if (settings_.stall_timeout.count() > 0) request.stall_limit = settings_.stall_timeout;
  request.environment_proxy = true;
  if (!settings_.ca_file.empty()) request.ca_file = settings_.ca_file;
  Exchange ex(sink);
  auto fetched = core::http_fetch(request, ex);
  if (ex.failure) return core::unexpected(std::move(*ex.failure));
  if (!fetched) {
    std::string text = std::move(fetched).error().text;
    if (ex.begun) return core::unexpected(FetchError{FetchError::Kind::stream, 0, std::move(text)});
    return send_error(std::move(text));
  }
  // An empty body: nothing started the sink yet.
  if (!ex.begun && !ex.start()) return core::unexpected(std::move(*ex.failure));
  return {};
}

core::Expected<FetchClient, std::string> build_fetch_client(const MaxineSettings& settings) {
  if (!core::ensure_curl_initialised()) return core::unexpected(core::with_curl_reason("build http client: libcurl did not start"));
  return FetchClient(settings);
}

core::Expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  const std::string shown = path_text(path);
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::unexpected(fmt::format("open {} for hashing: {}", shown, core::os_error_text(errno)));
  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return core::unexpected(fmt::format("read {} for hashing: digest unavailable", shown));
  }
  std::vector<unsigned char> buffer(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::unexpected(fmt::format("read {} for hashing: {}", shown, core::os_error_text(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return core::to_lower_hex(std::span<const std::uint8_t>(digest.data(), length));
}

std::string resolve_download_url(std::string_view manifest_url, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  const auto slash = manifest_url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(manifest_url.substr(0, slash + 1)) + std::string(url);
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(expected[i]) != lower(actual[i])) return false;
  }
  return true;
}

core::Expected<void, std::string> download_release_file(const DownloadJob& job) {
  const auto& entry = job.entry;
  const std::string url = resolve_download_url(job.base_url, entry.url);
  const fs::path part = fs::path(job.destination).replace_extension("part");
  auto emit_progress = [&](std::uint64_t bytes_loaded) {
    job.host->send(kProgressEvent, {{"phase", job.label},
                                    {"bytesLoaded", bytes_loaded},
                                    {"bytesTotal", entry.size},
                                    {"totalBytesLoaded", *job.loaded},
                                    {"totalBytesTotal", job.total}});
  };

  if (regular_file_length(job.destination) == entry.size) {
    auto digest = sha256_file_hex(job.destination);
    if (digest && digest_matches(entry.sha256, digest.value())) {
      *job.loaded += entry.size;
      emit_progress(entry.size);
      return {};
    }
    std::error_code ignored;
    fs::remove(job.destination, ignored);
  }

  if (auto made = create_private_dirs(job.destination.parent_path()); !made) {
    return core::unexpected(fmt::format("create parent {}: {}", path_text(job.destination.parent_path()), made.error()));
  }

  std::uint64_t resume_offset = 0;
  if (const auto length = regular_file_length(part); length && *length < entry.size) resume_offset = *length;
  if (resume_offset == 0) {
    std::error_code ignored;
    fs::remove(part, ignored);
  }

  core::UniqueFd file;
  std::uint64_t written = 0;
  auto last_event = std::chrono::system_clock::now();
  FetchSink sink;
  sink.begin = [&](long status) -> std::optional<std::string> {
    const std::uint64_t write_offset = resume_offset > 0 && status == 206 ? resume_offset : 0;
    file = core::UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fmt::format("open .part {}: {}", path_text(part), core::os_error_text(errno));
    if (write_offset > 0) {
      if (::lseek(file.get(), static_cast<off_t>(write_offset), SEEK_SET) < 0) {
        return fmt::format("seek .part: {}", core::os_error_text(errno));
      }
    } else {
      int result = 0;
      do {
        result = ::ftruncate(file.get(), 0);
      } while (result != 0 && errno == EINTR);
      if (result != 0) return fmt::format("truncate .part: {}", core::os_error_text(errno));
    }
    written = write_offset;
    *job.loaded += write_offset;
    emit_progress(written);
    last_event = std::chrono::system_clock::now();
    return std::nullopt;
  };
  sink.chunk = [&](std::string_view chunk) -> std::optional<std::string> {
    // An endless body must not fill the disk: nothing past the manifest's size is written.
    if (chunk.size() > entry.size - written) {
      return fmt::format("size mismatch for {}: expected {}, got {}", job.label, entry.size, written + chunk.size());
    }
    if (!write_all(file.get(), chunk)) return fmt::format("write .part: {}", core::os_error_text(errno));
    written += chunk.size();
    *job.loaded += chunk.size();
    const auto now = std::chrono::system_clock::now();
    if (now - last_event >= kProgressInterval || now < last_event) {
      last_event = now;
      emit_progress(written);
    }
    return std::nullopt;
  };

  auto fetched = job.client->get(url, resume_offset > 0 ? std::optional(resume_offset) : std::nullopt, sink);
  file = core::UniqueFd();
  if (!fetched) {
    const auto& error = fetched.error();
    switch (error.kind) {
      case FetchError::Kind::send: return core::unexpected(fmt::format("GET {}: {}", url, error.text));
      case FetchError::Kind::status: return core::unexpected(fmt::format("GET {} returned http {}", url, error.status));
      case FetchError::Kind::stream: return core::unexpected(fmt::format("stream chunk: {}", error.text));
      case FetchError::Kind::receiver: return core::unexpected(error.text);
    }
  }
  if (written != entry.size) {
    return core::unexpected(fmt::format("size mismatch for {}: expected {}, got {}", job.label, entry.size, written));
  }
  auto digest = sha256_file_hex(part);
  if (!digest) return core::unexpected(std::move(digest).error());
  if (!digest_matches(entry.sha256, digest.value())) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return core::unexpected(
        fmt::format("checksum mismatch for {}: expected {}, got {}", job.label, entry.sha256, digest.value()));
  }
  if (::rename(part.c_str(), job.destination.c_str()) != 0) {
    return core::unexpected(fmt::format("rename {} -> {}: {}", path_text(part), path_text(job.destination),
                                        core::os_error_text(errno)));
  }
  emit_progress(written);
  return {};
}

} // namespace vorn::maxine
