#include "vorn/updater/install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <vorn/core/child_env.h>
#include <vorn/core/dir_entries.h>
#include <vorn/core/library_reasons.h>
#include <vorn/core/log.h>
#include <vorn/core/on_demand.h>
#include <vorn/core/text.h>
#include <vorn/core/utf8.h>

#include "log_target.h"


namespace vorn::updater {

namespace {

namespace fs = std::filesystem;
using core::LogLevel;

void log(LogLevel level, std::string_view text) { core::process_logger().emit(level, kLogTarget, text); }

[[nodiscard]] Error io_error(std::string_view what, int err) {
  return error(ErrorKind::Io, std::string(what) + ": " + std::strerror(err));
}

[[nodiscard]] bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A sibling of `target` that is new, ours and not a link.
[[nodiscard]] core::Expected<std::pair<fs::path, int>, int> create_sibling(const fs::path& target) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = target.parent_path() / install_sibling_name(target.filename().string(), random());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return core::unexpected(errno);
  }
  return core::unexpected(EEXIST);
}

struct ProcessResult {
  bool launched = false;
  int launch_error = 0;
  bool exited = false;
  int code = 0;
  int signal = 0;
  std::string out;
  std::string err;
};

[[nodiscard]] std::string status_text(const ProcessResult& r) {
  if (r.exited) return "exit status: " + std::to_string(r.code);
  return "signal: " + std::to_string(r.signal) + " (" + std::string(strsignal(r.signal)) + ")";
}

enum class Stdin { null, pipe, inherit };
// What is read of a program's output: nothing, its two streams apart, or both
// in the one order it wrote them (into `err`): a package tool says what is
// wrong on one and why on the other.
enum class Capture { none, apart, merged };

// Runs argv[0] from PATH, its output read to the end as `capture` says.
[[nodiscard]] ProcessResult run_program(const std::vector<std::string>& argv, Stdin in, Capture how,
                                        std::string_view input = {}) {
  const bool capture = how != Capture::none;
  ProcessResult result;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto close_all = [&] {
    for (int* pipe : {in_pipe, out_pipe, err_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (pipe[i] >= 0) ::close(pipe[i]);
      }
    }
  };
  // Out of descriptors part way: what was made so far is given back.
  const auto unable = [&]() -> ProcessResult {
    result.launch_error = errno;
    close_all();
    posix_spawn_file_actions_destroy(&actions);
    return result;
  };
  if (in == Stdin::null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (in == Stdin::pipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return unable();
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  if (capture) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return unable();
    posix_spawn_file_actions_adddup2(&actions, how == Capture::merged ? err_pipe[1] : out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The package tools and the prompts get the host's cleaned environment,
  // never the bundle's libraries or the host's own preloads.
  core::ChildEnvBlock env;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close_all();
    result.launch_error = spawned;
    return result;
  }
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  result.launched = true;
  if (in == Stdin::pipe) {
    // A child that exits without reading must not kill us with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    (void)write_all(in_pipe[1], input);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(in_pipe[1]);
  }
  if (capture) {
    std::array<char, 4096> buffer{};
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      fd_set set;
      FD_ZERO(&set);
      int top = -1;
      for (int i = 0; i < 2; ++i) {
        if (open[i]) {
          FD_SET(fds[i], &set);
          top = std::max(top, fds[i]);
        }
      }
      if (::select(top + 1, &set, nullptr, nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !FD_ISSET(fds[i], &set)) continue;
        const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
        if (n <= 0) {
          open[i] = false;
        } else {
          sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
        }
      }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.launched = false;
      result.launch_error = errno;
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// The package file: created new, owner-only, not through a link, read back.
[[nodiscard]] bool write_package_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
  if (ok) {
    std::string back(bytes.size(), '\0');
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t n = ::read(fd, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    ok = got == back.size() && back == bytes && ::read(fd, &extra, 1) == 0;
  }
  ::close(fd);
  return ok;
}

[[nodiscard]] core::Expected<void, Error> replace_appimage(const Update& update, std::string_view bytes) {
  const fs::path& exe = update.executable_path;
  struct stat info {};
  if (::stat(exe.c_str(), &info) != 0) return core::unexpected(io_error("reading " + exe.string(), errno));
  const bool compressed = is_compressed_appimage(bytes);
  if (!compressed && !is_appimage(bytes)) {
    log(LogLevel::error, "the update is neither an AppImage nor a compressed AppImage");
    return core::unexpected(error(ErrorKind::InvalidUpdaterFormat));
  }
  // The new image is made beside the old one and renamed over it: without
  // the right to write the folder nothing further can work, and the user is
  // told what to change rather than the first step that fails.
  if (const fs::path folder = exe.parent_path(); ::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    const std::string head = "The AppImage cannot be updated in place: ";
    const std::string fix = "Move the AppImage to a folder you own (such as ~/Applications)";
    if (err == EROFS) {
      return core::unexpected(error(ErrorKind::Io, head + "its folder " + folder.string() +
                                                       " is on a read-only file system. " + fix + ", then update again."));
    }
    if (err == EACCES || err == EPERM) {
      return core::unexpected(error(ErrorKind::Io, head + "you have no permission to write to its folder " +
                                                       folder.string() + ". " + fix +
                                                       " or make the folder writable for you, then update again."));
    }
  }
  for (const auto& location : temp_dir_candidates(exe)) {
    auto dir = create_temp_dir(location, backup_dir_prefix(), 0700);
    if (!dir) {
      log(LogLevel::debug, "failed to create a temporary directory in " + location.string() + ": " + dir.error());
      continue;
    }
    struct stat dir_info {};
    if (::stat(dir.value().path().c_str(), &dir_info) != 0 || dir_info.st_dev != info.st_dev) continue;
    struct stat again {};
    if (::stat(exe.c_str(), &again) != 0) return core::unexpected(io_error("reading " + exe.string(), errno));
    const fs::path backup = dir.value().path() / "current_app.AppImage";
    // A link keeps the old image at its path until the new one is renamed over it.
    if (::link(exe.c_str(), backup.c_str()) != 0) {
      if (errno == EXDEV) continue;
      // The system links only files one owns or may write; a file system
      // without hard links (vfat, exFAT) refuses with EPERM too, and for that
      // the plain reason stands.
      if ((errno == EPERM || errno == EACCES) && again.st_uid != ::geteuid()) {
        return core::unexpected(error(ErrorKind::Io, "The AppImage cannot be updated in place: the file " +
                                                         exe.string() + " belongs to another user, or you may not "
                                                         "write to it. Use an AppImage file of your own, then "
                                                         "update again."));
      }
      return core::unexpected(io_error("backing up " + exe.string(), errno));
    }
    auto sibling = create_sibling(exe);
    if (!sibling) return core::unexpected(io_error("writing beside " + exe.string(), sibling.error()));
    const auto [temp_path, fd] = sibling.value();
    const auto abandon = [&, temp = temp_path](Error e) -> core::Expected<void, Error> {
      ::unlink(temp.c_str());
      return core::unexpected(std::move(e));
    };
    if (compressed) {
      log(LogLevel::debug, "extracting AppImage");
      ::close(fd);
      ::unlink(temp_path.c_str());
      auto extracted = extract_appimage_from_archive(bytes, temp_path);
      if (!extracted) return abandon(error(ErrorKind::Io, extracted.error()));
      if (extracted.value() == ExtractResult::no_appimage_entry) return abandon(error(ErrorKind::BinaryNotFoundInArchive));
    } else {
      log(LogLevel::debug, "rewriting AppImage");
      const bool written = write_all(fd, bytes);
      const int write_errno = errno;
      const bool moded = written && ::fchmod(fd, again.st_mode & 07777) == 0;
      const bool synced = moded && ::fsync(fd) == 0;
      const int last_errno = errno;
      ::close(fd);
      if (!written) return abandon(io_error("writing " + temp_path.string(), write_errno));
      if (!moded || !synced) return abandon(io_error("finishing " + temp_path.string(), last_errno));
    }
    if (::rename(temp_path.c_str(), exe.c_str()) != 0) return abandon(io_error("replacing " + exe.string(), errno));
    return {};
  }
  return core::unexpected(error(ErrorKind::TempDirNotOnSameMountPoint));
}

} // namespace

bool is_deb_package(std::string_view bytes) {
  return bytes.size() >= 21 && bytes.starts_with(std::string_view("!<arch>\ndebian-binary"));
}
bool is_rpm_package(std::string_view bytes) {
  return bytes.size() >= 97 && bytes.starts_with(std::string_view("\xED\xAB\xEE\xDB", 4));
}
bool is_compressed_appimage(std::string_view bytes) {
  return bytes.size() >= 3 && bytes.starts_with(std::string_view("\x1F\x8B\x08", 3));
}
bool is_appimage(std::string_view bytes) { return bytes.size() >= 53 && bytes.starts_with(std::string_view("\x7F" "ELF", 4)); }

std::vector<fs::path> temp_dir_candidates(const fs::path& executable_path) {
  std::vector<fs::path> out;
  const char* tmp = std::getenv("TMPDIR");
  out.emplace_back(tmp != nullptr ? fs::path(tmp) : fs::path("/tmp"));
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') {
    out.emplace_back(cache);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    out.emplace_back(fs::path(home) / ".cache");
  }
  if (executable_path.has_parent_path()) out.push_back(executable_path.parent_path());
  return out;
}

std::string backup_dir_prefix() { return std::string(kDirMarker) + "_current_app"; }
std::string package_dir_prefix(std::string_view extension) {
  return std::string(kDirMarker) + "_" + std::string(extension) + "_update";
}

bool is_install_dir_name(std::string_view name) {
  for (const auto& prefix : {backup_dir_prefix(), package_dir_prefix("deb"), package_dir_prefix("rpm")}) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const auto tail = name.substr(prefix.size());
    if (std::all_of(tail.begin(), tail.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        })) {
      return true;
    }
  }
  return false;
}

namespace {

// Bytes a file name may hold, and the most digits a sibling's number takes.
constexpr std::size_t kFileNameMaxBytes = 255;
constexpr std::size_t kSiblingNumberDigits = 10;

// "." + the executable's name, cut to fit, + ".vornupd-".
std::string install_sibling_head(std::string_view executable_name) {
  const std::size_t marks = 1 + 1 + kDirMarker.size() + 1;
  const std::size_t room = kFileNameMaxBytes - kSiblingNumberDigits - marks;
  return "." + std::string(core::utf8_prefix(executable_name, room)) + "." + std::string(kDirMarker) + "-";
}

} // namespace

std::string install_sibling_name(std::string_view executable_name, std::uint32_t number) {
  return install_sibling_head(executable_name) + std::to_string(number);
}

bool is_install_sibling_name(std::string_view name, std::string_view executable_name) {
  const std::string head = install_sibling_head(executable_name);
  if (executable_name.empty() || !name.starts_with(head)) return false;
  const auto digits = name.substr(head.size());
  return !digits.empty() && digits.size() <= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void remove_install_leftovers(const fs::path& executable_path, uid_t owner) {
  // Every name is looked at through the directory's descriptor and without
  // following links: the locations may be shared with other users.
  bool running = false;
  const auto clean = [owner, &running](const fs::path& dir, const auto& matches, bool directories) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (auto names = core::entry_names(fd)) {
      for (const auto& name : *names) {
        if (!matches(name)) continue;
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != owner) continue;
        if (directories ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) continue;
        if (!directories) {
          core::remove_tree_at(fd, name);
          continue;
        }
        // A directory an installation still holds is in use, not left over.
        const int lock = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock < 0) continue;
        // (Where nothing can be locked, nothing is held: the old rule stands.)
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
          core::remove_tree_at(fd, name);
        } else {
          running = true;
        }
        ::close(lock);
      }
    }
    ::close(fd);
  };
  for (const auto& location : temp_dir_candidates(executable_path)) {
    clean(location, [](const std::string& name) { return is_install_dir_name(name); }, true);
  }
  // The new image beside the executable is written while the installation's
  // backup directory is held.
  if (running) return;
  if (executable_path.has_parent_path()) {
    const std::string executable_name = executable_path.filename().string();
    clean(executable_path.parent_path(),
          [&](const std::string& name) { return is_install_sibling_name(name, executable_name); }, false);
  }
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    TempDir dropped(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

void TempDir::unlock() {
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

TempDir::~TempDir() {
  // Removed while still held: no clean-up walks it meanwhile.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  unlock();
}

fs::path TempDir::release() {
  unlock();
  auto out = std::move(path_);
  path_.clear();
  return out;
}

core::Expected<TempDir, std::string> create_temp_dir(const fs::path& base_in, std::string_view prefix, unsigned mode) {
  fs::path base = base_in;
  if (base.is_relative()) {
    std::error_code ec;
    base = fs::current_path(ec) / base;
    if (ec) return core::unexpected(ec.message());
  }
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937_64 generator(device());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(generator)];
    const fs::path path = base / name;
    if (::mkdir(path.c_str(), mode) == 0) {
      // The mode is meant as given, whatever the creation mask.
      if (::chmod(path.c_str(), mode) != 0) {
        const int err = errno;
        ::rmdir(path.c_str());
        return core::unexpected(std::string(std::strerror(err)) + " at path \"" + path.string() + "\"");
      }
      // Held from here on. A clean-up that took the new directory for a
      // leftover before the lock (and holds or removed it) costs a name.
      // A file system without locks leaves the directory unheld.
      const int lock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (lock < 0) return TempDir(path);
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(lock);
        if (held_elsewhere) continue;
        return TempDir(path);
      }
      struct stat held {};
      struct stat at_path {};
      if (::fstat(lock, &held) != 0 || ::lstat(path.c_str(), &at_path) != 0 || held.st_ino != at_path.st_ino ||
          held.st_dev != at_path.st_dev) {
        ::close(lock);
        continue;
      }
      return TempDir(path, lock);
    }
    if (errno != EEXIST) return core::unexpected(std::string(std::strerror(errno)) + " at path \"" + path.string() + "\"");
  }
  return core::unexpected("too many temporary files exist at path \"" + base.string() + "\"");
}

core::Expected<ExtractResult, std::string> extract_appimage_from_archive(std::string_view bytes, const fs::path& target) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  // No reader at all: libarchive is missing (its reason), or memory is.
  if (!reader) return core::unexpected(core::on_demand::with_reason("cannot read the archive", core::archive_unavailable_reason()));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return ExtractResult::no_appimage_entry;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF || status == ARCHIVE_FATAL) return ExtractResult::no_appimage_entry;
    if (status < ARCHIVE_WARN) continue;
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) continue;
    const std::string name = fs::path(raw_name).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "AppImage") continue;
    // Links, devices and directories named like an image are never unpacked.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const mode_t mode = archive_entry_perm(entry) & 0777;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return core::unexpected(std::string(std::strerror(errno)));
    std::array<char, 65536> buffer{};
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0 || !write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        const std::string text = n < 0 ? archive_error_string(reader.get()) : std::strerror(errno);
        ::close(fd);
        return core::unexpected(text);
      }
    }
    const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return core::unexpected(std::string(std::strerror(err)));
    return ExtractResult::unpacked;
  }
}

std::string summarize_install_output(std::string_view error_output, const fs::path& package) {
  std::string text = core::utf8_lossy(error_output);
  const std::string path = core::utf8_lossy(package.string());
  if (!path.empty()) {
    for (std::size_t pos = text.find(path); pos != std::string::npos; pos = text.find(path, pos + 9)) {
      text.replace(pos, path.size(), "<package>");
    }
  }
  std::vector<std::string_view> lines;
  for (auto line : core::split_lines(text)) {
    line = core::trim_unicode(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return "no error output";
  std::string out;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  if (core::scalar_count(out) > 400) {
    std::size_t pos = 0;
    for (int i = 0; i < 400; ++i) pos += core::utf8_sequence_length(std::string_view(out).substr(pos));
    out.resize(pos);
    out += "\u2026";
  }
  return out;
}

namespace {

// A line of a package tool's output that says why it failed: apt's and dpkg's
// dependency lines and errors, rpm's, dnf's and zypper's.
[[nodiscard]] bool is_dependency_line(std::string_view line) {
  for (const std::string_view mark : {"Depends:", "PreDepends:", "Breaks:", "Conflicts:", " depends on ",
                                      "is needed by", "nothing provides", "conflicts with", "is not installed"}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}
[[nodiscard]] bool is_error_line(std::string_view line) {
  for (const std::string_view mark : {"E: ", "dpkg: error", "error:", "Error:", "Problem:"}) {
    if (line.starts_with(mark)) return true;
  }
  return false;
}

} // namespace

std::string install_failure_reason(std::string_view output, const fs::path& package) {
  std::string text = core::utf8_lossy(output);
  const std::string path = core::utf8_lossy(package.string());
  if (!path.empty()) {
    for (std::size_t pos = text.find(path); pos != std::string::npos; pos = text.find(path, pos + 9)) {
      text.replace(pos, path.size(), "<package>");
    }
  }
  // The dependency lines name what is missing; the error lines (with the
  // line after one that ends in a colon, where dpkg gives the cause) say what
  // went wrong otherwise. Without either, the tool's last words.
  std::vector<std::string> dependencies, errors;
  bool cause_follows = false;
  for (auto line : core::split_lines(text)) {
    line = core::trim_unicode(line);
    if (line.empty()) continue;
    if (is_dependency_line(line)) {
      dependencies.emplace_back(line);
    } else if (is_error_line(line) || cause_follows) {
      errors.emplace_back(line);
      cause_follows = is_error_line(line) && line.ends_with(':');
      continue;
    }
    cause_follows = false;
  }
  std::string picked;
  if (!dependencies.empty()) {
    dependencies.resize(std::min<std::size_t>(dependencies.size(), 3));
    if (!errors.empty() && dependencies.size() < 3) dependencies.push_back(errors.back());
    for (const auto& line : dependencies) picked += line + "\n";
  } else {
    for (const auto& line : errors) picked += line + "\n";
  }
  return summarize_install_output(picked.empty() ? text : picked, package);
}

Installer deb_installer(std::string_view search_path) {
  if (const auto apt = core::find_program("apt-get", search_path)) {
    // As `apt-get install ./file.deb`: the package's new dependencies come from
    // the system's archives, and when they cannot be had nothing is changed, so
    // the installed version stays configured. Nobody answers questions here,
    // so an update that would remove another package is refused, not done.
    const std::string env = core::find_program("env", search_path).value_or("/usr/bin/env");
    return {"apt-get",
            {env, "DEBIAN_FRONTEND=noninteractive", *apt, "install", "--yes", "--no-remove", "--quiet", "-o",
             "Dpkg::Use-Pty=0",
             "-o", "DPkg::Lock::Timeout=120", "-o", "Dpkg::Options::=--force-confdef", "-o",
             "Dpkg::Options::=--force-confold"},
            "sudo apt-get install ./FILE"};
  }
  // Found as the others are, never through the spawn's own PATH search.
  return {"dpkg", {core::find_program("dpkg", search_path).value_or("/usr/bin/dpkg"), "-i"}, "dpkg -i FILE"};
}

Installer rpm_installer(std::string_view search_path) {
  // The package's signature is the update's own (checked before this); what
  // comes with it from the archives is checked as those archives say.
  if (const auto dnf = core::find_program("dnf", search_path)) {
    return {"dnf", {*dnf, "install", "--assumeyes"}, "sudo dnf install ./FILE"};
  }
  if (const auto zypper = core::find_program("zypper", search_path)) {
    return {"zypper", {*zypper, "--non-interactive", "install", "--allow-unsigned-rpm"}, "sudo zypper install ./FILE"};
  }
  return {"rpm", {core::find_program("rpm", search_path).value_or("/usr/bin/rpm"), "-U", "--nosignature"},
          "rpm -U FILE"};
}

core::Expected<void, Error> install_with_privileges(const Update& update, std::string_view bytes,
                                                    const Installer& tool, std::string_view extension) {
  std::optional<TempDir> dir;
  fs::path package;
  for (const auto& location : temp_dir_candidates(update.executable_path)) {
    auto made = create_temp_dir(location, package_dir_prefix(extension), 0700);
    if (!made) continue;
    const fs::path path = made.value().path() / ("package." + std::string(extension));
    if (!write_package_file(path, bytes)) continue;
    dir = std::move(made).value();
    package = path;
    break;
  }
  if (!dir) return core::unexpected(error(ErrorKind::TempDirNotFound));

  const std::string& name = tool.name;
  std::vector<std::string> installer = tool.command;
  installer.push_back(package.string());

  // What could not ask for the rights, for the user when nothing could.
  std::vector<std::string> unable;
  bool pkexec_installed = false, no_agent = false;
  std::vector<std::string> pkexec{"pkexec"};
  pkexec.insert(pkexec.end(), installer.begin(), installer.end());
  const auto first = run_program(pkexec, Stdin::null, Capture::merged);
  // pkexec ends with 127 both when it cannot ask (no agent, no polkit daemon)
  // and when polkit refused after asking: only the first is worth another try.
  if (first.launched && first.exited && first.code == 127 &&
      first.err.find("Not authorized") != std::string::npos) {
    log(LogLevel::warn, "updater: the admin prompt was dismissed or the password was refused");
    return core::unexpected(error(ErrorKind::AuthenticationFailed));
  }
  pkexec_installed = first.launched;
  if (!first.launched) {
    unable.push_back("pkexec is not installed");
  } else if (first.exited && first.code == 127) {
    no_agent = first.err.find("No authentication agent") != std::string::npos;
    unable.push_back(no_agent ? "pkexec is installed, but no polkit authentication agent is running to ask for "
                                "your password"
                              : "pkexec cannot ask (" + summarize_install_output(first.err, package) + ")");
  }
  if (first.launched && !(first.exited && first.code == 127)) {
    if (first.exited && first.code == 0) {
      log(LogLevel::debug, "installed the " + name + " package with pkexec");
      return {};
    }
    if (first.exited && first.code == 126) {
      log(LogLevel::warn, "updater: the admin prompt was dismissed or the password was refused");
      return core::unexpected(error(ErrorKind::AuthenticationFailed));
    }
    // The package tool's own reason (a dependency the archives lack, a lock
    // held by another installation) is the user's to see.
    const std::string reason = install_failure_reason(first.err, package);
    log(LogLevel::warn, "updater: " + name + " could not install the update (" + status_text(first) +
                            "): " + summarize_install_output(first.err, package));
    return core::unexpected(error(ErrorKind::PackageInstallFailed, reason));
  }

  std::optional<std::string> password;
  bool prompt_found = false;
  for (const auto& prompt : {std::vector<std::string>{"zenity", "--password", "--title=Authentication Required",
                                                      "--text=Enter your password to install the update:"},
                             std::vector<std::string>{"kdialog", "--password",
                                                      "Enter your password to install the update:"}}) {
    auto answer = run_program(prompt, Stdin::null, Capture::apart);
    prompt_found = prompt_found || answer.launched;
    if (answer.launched && answer.exited && answer.code == 0) {
      // Only the line end the dialog adds is removed: blanks may belong to the password.
      std::string text = core::utf8_lossy(answer.out);
      wipe(answer.out);
      if (text.ends_with('\n')) text.pop_back();
      if (text.ends_with('\r')) text.pop_back();
      password = std::move(text);
      break;
    }
    wipe(answer.out);
  }
  // Why the prompted password's run failed, when it did: the installer's
  // reason or sudo's refusal, which says more than the plain sudo's after it.
  std::optional<std::string> prompted_reason;
  if (password) {
    std::vector<std::string> sudo{"sudo", "-S"};
    sudo.insert(sudo.end(), installer.begin(), installer.end());
    std::string input = *password + "\n";
    wipe(*password);
    auto run = run_program(sudo, Stdin::pipe, Capture::merged, input);
    wipe(input);
    if (!run.launched) return core::unexpected(io_error("running sudo", run.launch_error));
    if (run.exited && run.code == 0) {
      log(LogLevel::debug, "installed the " + name + " package with GUI sudo");
      return {};
    }
    log(LogLevel::warn, "updater: sudo " + name + " could not install the update (" + status_text(run) +
                            "): " + summarize_install_output(run.err, package));
    prompted_reason = install_failure_reason(run.err, package);
  }
  if (!prompt_found) unable.push_back("neither zenity nor kdialog is installed to ask for the password");
  // What the user can do when nothing here can ask for the rights.
  const auto by_hand = [&](std::string what) {
    for (std::size_t i = 0; i < unable.size(); ++i) what += (i == 0 ? " (" : "; ") + unable[i];
    if (!unable.empty()) what += ")";
    std::string from_here = "Install pkexec (polkit) to update from the application, or update";
    if (pkexec_installed) {
      from_here = no_agent ? "Start your desktop's polkit authentication agent (most desktops start one when you "
                             "log in) to update from the application, or update"
                           : "Update";
    }
    return what + ". " + from_here + " by hand: download " + update.download_url.text() +
           " and install it as root with `" + tool.by_hand + "`";
  };
  // No terminal prompt: a sudo that would ask fails at once instead of waiting unseen.
  std::vector<std::string> sudo{"sudo", "-n"};
  sudo.insert(sudo.end(), installer.begin(), installer.end());
  auto plain = run_program(sudo, Stdin::null, Capture::merged);
  if (!plain.launched) {
    unable.push_back("sudo is not installed");
    return core::unexpected(error(ErrorKind::Io, by_hand("No program can ask for the administrator rights the "
                                                         "update needs")));
  }
  if (plain.exited && plain.code == 0) {
    log(LogLevel::debug, "installed the " + name + " package with sudo");
    return {};
  }
  // sudo's own reason ("a password is required") is the user's to see.
  const std::string reason = prompted_reason.value_or(install_failure_reason(plain.err, package));
  log(LogLevel::warn, "updater: sudo " + name + " could not install the update (" + status_text(plain) +
                          "): " + summarize_install_output(plain.err, package));
  return core::unexpected(error(ErrorKind::PackageInstallFailed,
                                unable.empty() ? reason : by_hand(reason)));
}

core::Expected<void, Error> install_update(const Update& update, std::string_view bytes, BundleKind kind) {
  const char* path = std::getenv("PATH");
  const std::string_view search_path = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  if (kind == BundleKind::Deb) {
    if (!is_deb_package(bytes)) {
      log(LogLevel::warn, "update is not a valid deb package");
      return core::unexpected(error(ErrorKind::InvalidUpdaterFormat));
    }
    return install_with_privileges(update, bytes, deb_installer(search_path), "deb");
  }
  if (kind == BundleKind::Rpm) {
    if (!is_rpm_package(bytes)) return core::unexpected(error(ErrorKind::InvalidUpdaterFormat));
    return install_with_privileges(update, bytes, rpm_installer(search_path), "rpm");
  }
  return replace_appimage(update, bytes);
}

} // namespace vorn::updater
