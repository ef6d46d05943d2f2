#pragma once

// A case-insensitive folder for tests, where "Report.pdf" and "report.PDF"
// name one file, as on FAT and exFAT sticks and on case-folding ext4.
//
// A small FUSE file system shows a backing folder under a mount point; a name
// matches an existing entry whose name equals it without regard to ASCII case,
// and names are created, renamed and removed one at a time, so that two
// spellings never make two files. Like FAT it keeps no extended attributes and
// makes no hard links.
//
// `run_in_case_insensitive_folder` forks a child that enters a mount
// namespace of its own (nothing outside the test sees the mount), mounts the
// folder, runs the body there and reports what the body found. Root and
// /dev/fuse are needed; without them the result says why it was skipped.
// Build with VORN_HAVE_FUSE3 and link fuse3; without it every run is skipped.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#ifdef VORN_HAVE_FUSE3
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fuse3/fuse.h>
#include <sys/statvfs.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace vorn::testing {

// How much of a file system's renaming the folder offers: `rename_flags`
// false refuses a rename that must not replace (as FUSE file systems built on
// the older interface do); hard links are never made.
struct CaseInsensitiveOptions {
  bool rename_flags = true;
};

struct IsolatedRun {
  std::optional<std::string> skipped;  // why the body did not run
  std::string failures;                // what the body reported; empty when it passed
};

#ifdef VORN_HAVE_FUSE3
namespace case_insensitive_detail {

inline std::string folded(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The backing folder and, for each of its folders looked at, its names by
// their folded spelling. Every change of a name passes through here, so the
// listings stay true; creation, renaming and removal run one at a time.
struct Folder {
  std::string backing;
  CaseInsensitiveOptions options;
  std::mutex names;
  std::map<std::string, std::map<std::string, std::string>> listings;

  std::map<std::string, std::string>& listing(const std::string& dir) {
    auto found = listings.find(dir);
    if (found != listings.end()) return found->second;
    auto& entries = listings[dir];
    if (DIR* handle = ::opendir(dir.c_str())) {
      while (const dirent* entry = ::readdir(handle)) entries.emplace(folded(entry->d_name), entry->d_name);
      ::closedir(handle);
    }
    return entries;
  }

  // The backing path of `path`: each part is the existing entry whose name
  // equals it ignoring case, or the part as given when there is none.
  std::string resolve(std::string_view path) {
    std::string out = backing;
    while (!path.empty()) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
      if (part.empty()) continue;
      const auto& entries = listing(out);
      const auto found = entries.find(folded(part));
      out += "/" + (found == entries.end() ? std::string(part) : found->second);
    }
    return out;
  }

  void added(const std::string& full) {
    const auto slash = full.rfind('/');
    const std::string name = full.substr(slash + 1);
    listing(full.substr(0, slash)).insert_or_assign(folded(name), name);
  }

  void removed(const std::string& full) {
    const auto slash = full.rfind('/');
    listing(full.substr(0, slash)).erase(folded(full.substr(slash + 1)));
  }
};

inline Folder& folder() { return *static_cast<Folder*>(fuse_get_context()->private_data); }

inline std::string resolve(const char* path) {
  std::lock_guard lock(folder().names);
  return folder().resolve(path);
}

inline int result(int value) { return value < 0 ? -errno : value; }

inline void* init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

inline int getattr(const char* path, struct stat* info, fuse_file_info* file) {
  if (file != nullptr) return result(::fstat(static_cast<int>(file->fh), info));
  return result(::lstat(resolve(path).c_str(), info));
}

inline int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(resolve(path).c_str());
  if (dir == nullptr) return -errno;
  while (const dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(dir);
  return 0;
}

inline int create(const char* path, mode_t mode, fuse_file_info* file) {
  std::lock_guard lock(folder().names);
  const std::string full = folder().resolve(path);
  const int fd = ::open(full.c_str(), file->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  folder().added(full);
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

inline int open(const char* path, fuse_file_info* file) {
  const int fd = ::open(resolve(path).c_str(), file->flags);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

inline int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return result(static_cast<int>(::pread(static_cast<int>(file->fh), buffer, size, offset)));
}

inline int write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return result(static_cast<int>(::pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

inline int release(const char*, fuse_file_info* file) { return result(::close(static_cast<int>(file->fh))); }
inline int flush(const char*, fuse_file_info*) { return 0; }
inline int fsync(const char*, int, fuse_file_info* file) { return result(::fsync(static_cast<int>(file->fh))); }

inline int truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file != nullptr) return result(::ftruncate(static_cast<int>(file->fh), size));
  return result(::truncate(resolve(path).c_str(), size));
}

inline int unlink(const char* path) {
  std::lock_guard lock(folder().names);
  const std::string full = folder().resolve(path);
  if (::unlink(full.c_str()) != 0) return -errno;
  folder().removed(full);
  return 0;
}

inline int mkdir(const char* path, mode_t mode) {
  std::lock_guard lock(folder().names);
  const std::string full = folder().resolve(path);
  if (::mkdir(full.c_str(), mode) != 0) return -errno;
  folder().added(full);
  return 0;
}

inline int rmdir(const char* path) {
  std::lock_guard lock(folder().names);
  const std::string full = folder().resolve(path);
  if (::rmdir(full.c_str()) != 0) return -errno;
  folder().removed(full);
  folder().listings.erase(full);
  return 0;
}

inline int rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0 && !folder().options.rename_flags) return -EINVAL;
  std::lock_guard lock(folder().names);
  const std::string source = folder().resolve(from);
  const std::string target = folder().resolve(to);
  struct stat info {};
  const bool moves_folder = ::lstat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags) != 0) return -errno;
  if (moves_folder) {
    folder().listings.clear();  // every listing below it moved; read them again
  } else {
    folder().removed(source);
    folder().added(target);
  }
  return 0;
}

inline int link(const char*, const char*) { return -EPERM; }
inline int chmod(const char* path, mode_t mode, fuse_file_info*) { return result(::chmod(resolve(path).c_str(), mode)); }
inline int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return result(::lchown(resolve(path).c_str(), uid, gid));
}
inline int utimens(const char* path, const timespec times[2], fuse_file_info*) {
  return result(::utimensat(AT_FDCWD, resolve(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}
inline int access(const char* path, int mode) { return result(::access(resolve(path).c_str(), mode)); }
inline int statfs(const char*, struct statvfs* info) { return result(::statvfs(folder().backing.c_str(), info)); }

inline fuse_operations operations() {
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = getattr;
  ops.readdir = readdir;
  ops.create = create;
  ops.open = open;
  ops.read = read;
  ops.write = write;
  ops.release = release;
  ops.flush = flush;
  ops.fsync = fsync;
  ops.truncate = truncate;
  ops.unlink = unlink;
  ops.mkdir = mkdir;
  ops.rmdir = rmdir;
  ops.rename = rename;
  ops.link = link;
  ops.chmod = chmod;
  ops.chown = chown;
  ops.utimens = utimens;
  ops.access = access;
  ops.statfs = statfs;
  return ops;
}

// In the child, in its own mount namespace: mounts, runs, unmounts.
inline IsolatedRun mount_and_run(const std::filesystem::path& backing, const std::filesystem::path& mount_point,
                                 const std::function<std::string(const std::filesystem::path&)>& body,
                                 const CaseInsensitiveOptions& options) {
  if (::unshare(CLONE_NEWNS) != 0) return {std::string("no mount namespace: ") + std::strerror(errno), {}};
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return {std::string("mounts cannot be made private: ") + std::strerror(errno), {}};
  }
  Folder state;
  state.backing = backing.string();
  state.options = options;
  std::vector<char*> argv;
  std::string program = "case-insensitive-folder";
  argv.push_back(program.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = operations();
  fuse* session = fuse_new(&args, &ops, sizeof(ops), &state);
  if (session == nullptr) return {std::string("FUSE is not available"), {}};
  if (fuse_mount(session, mount_point.c_str()) != 0) {
    fuse_destroy(session);
    return {std::string("the FUSE folder cannot be mounted (no /dev/fuse, or not root)"), {}};
  }
  std::thread loop([session] { (void)fuse_loop_mt(session, 0); });
  IsolatedRun run;
  // The folder must really ignore case before anything is judged in it.
  const auto probe = mount_point / "Case-Probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  struct stat info {};
  if (fd < 0 || ::close(fd) != 0 || ::stat((mount_point / "CASE-PROBE").c_str(), &info) != 0 ||
      ::unlink((mount_point / "case-probe").c_str()) != 0) {
    run.skipped = "the FUSE folder does not ignore case";
  } else {
    try {
      run.failures = body(mount_point);
    } catch (const std::exception& error) {
      run.failures = std::string("the body threw: ") + error.what();
    }
  }
  fuse_exit(session);
  fuse_unmount(session);
  loop.join();
  fuse_destroy(session);
  return run;
}

} // namespace case_insensitive_detail
#endif

// Runs `body` with the mount point of a case-insensitive view of `backing`
// (both existing folders); what `body` returns is its failures, empty when
// it found none.
inline IsolatedRun run_in_case_insensitive_folder(const std::filesystem::path& backing,
                                                  const std::filesystem::path& mount_point,
                                                  const std::function<std::string(const std::filesystem::path&)>& body,
                                                  const CaseInsensitiveOptions& options = {}) {
#ifndef VORN_HAVE_FUSE3
  (void)options;
  (void)backing;
  (void)mount_point;
  (void)body;
  return {std::string("built without libfuse3"), {}};
#else
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {std::string("no pipe"), {}};
  const pid_t child = ::fork();
  if (child < 0) return {std::string("no fork"), {}};
  if (child == 0) {
    ::close(pipe_fds[0]);
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const IsolatedRun run = case_insensitive_detail::mount_and_run(backing, mount_point, body, options);
    const std::string message = run.skipped ? "S" + *run.skipped : "F" + run.failures;
    std::size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = ::write(pipe_fds[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    pollfd wait{pipe_fds[0], POLLIN, 0};
    // Bounded: a body that hangs fails the test instead of holding the suite.
    if (::poll(&wait, 1, 600'000) <= 0) {
      ::kill(child, SIGKILL);
      message = "Fthe body did not end within 600 s";
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (message.empty()) {
    return {std::nullopt, "the child ended without a report (status " + std::to_string(status) + ")"};
  }
  if (message.front() == 'S') return {message.substr(1), {}};
  return {std::nullopt, message.substr(1)};
#endif
}

} // namespace vorn::testing
