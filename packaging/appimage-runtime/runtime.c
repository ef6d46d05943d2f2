// The runtime at the head of our AppImage (the published type-2 layout): this
// ELF program followed by a squashfs image of the application directory. Run,
// it mounts the image read-only with FUSE in a fresh $TMPDIR/.mount_* folder,
// exports APPIMAGE, APPDIR, ARGV0 and OWD, and executes the image's AppRun in
// its own process. The mount is AppRun's alone: the process serving it is
// told by the kernel when AppRun ends (its parent-death signal), however it
// ends, and then detaches the mount and removes the folder. No descriptor is
// handed down for it, so nothing AppRun starts keeps the image mounted.
//
// Where FUSE cannot be used (no /dev/fuse, no fusermount3, a container that
// refuses mounts), or with APPIMAGE_EXTRACT_AND_RUN=1 or
// --appimage-extract-and-run, the image is unpacked into a private temporary
// folder instead, AppRun runs from there and the folder is removed after it.
// Each such folder holds our marker file, locked for as long as the run (or
// anything it started) lives; every start removes the folders whose marker
// nobody holds any more: runs that were killed, copies left half-written.
// Folders without our marker are never touched.
//
// Other switches, all taken only as the first argument:
//   --appimage-extract [PATTERN]  unpack into ./squashfs-root (entries whose
//                                 path matches the shell pattern, with their
//                                 folders), print each path
//   --appimage-offset             print where the image starts
//   --appimage-help               print these switches
//
// The image is read with libsquashfuse; the runtime carries the gzip, xz and
// zstd decoders and links them statically, so it needs only the C library
// (and, for a mount as a user, the system's fusermount3).

#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>

// The update information and signature slots of the format: empty here, but
// present so that tools reading them find the sections they expect.
__attribute__((used, section(".upd_info"))) static const char update_information[1024] = {0};
__attribute__((used, section(".sha256_sig"))) static const char signature[1024] = {0};
__attribute__((used, section(".sig_key"))) static const char signature_key[8192] = {0};

// Our images are made with zstd (or gzip); the decoders of the two other
// squashfs kinds are left out so that the runtime needs no further library.
int LZ4_decompress_safe(const char* src, char* dst, int src_size, int dst_capacity) {
  (void)src, (void)dst, (void)src_size, (void)dst_capacity;
  return -1;
}
int lzo1x_decompress_safe(const unsigned char* src, unsigned long src_len, unsigned char* dst,
                          unsigned long* dst_len, void* wrkmem) {
  (void)src, (void)src_len, (void)dst, (void)dst_len, (void)wrkmem;
  return -1;
}

static const char kHelp[] =
    "Vorn AppImage runtime\n"
    "  --appimage-extract [PATTERN]  unpack the image into ./squashfs-root\n"
    "  --appimage-extract-and-run    unpack into a temporary folder and run from there\n"
    "  --appimage-offset             print the offset of the image in this file\n"
    "  --appimage-help               print this text\n"
    "APPIMAGE_EXTRACT_AND_RUN=1 runs without FUSE, as --appimage-extract-and-run.\n";

static void fail(const char* what) {
  fprintf(stderr, "AppImage: %s: %s\n", what, strerror(errno));
  exit(1);
}

// The image begins where the ELF file ends: after its section header table,
// the last thing the linker writes.
static long image_offset(const char* self) {
  const int fd = open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Elf64_Ehdr header;
  const ssize_t got = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (got != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return -1;
  }
  return (long)(header.e_shoff + (Elf64_Off)header.e_shentsize * header.e_shnum);
}

// A name inside the image that could leave the folder it is unpacked into.
static bool unsafe_path(const char* path) {
  if (path[0] == '/' || path[0] == '\0') return true;
  for (const char* part = path; part != NULL;) {
    const char* end = strchr(part, '/');
    const size_t n = end ? (size_t)(end - part) : strlen(part);
    if ((n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.') || n == 0) return true;
    part = end ? end + 1 : NULL;
  }
  return false;
}

// Whether `path` is wanted with `pattern`: it matches, or it is a folder on
// the way to something that may match.
static bool wanted(const char* path, const char* pattern, bool is_dir) {
  if (pattern == NULL || fnmatch(pattern, path, 0) == 0) return true;
  if (!is_dir) return false;
  const size_t n = strlen(path);
  return strncmp(pattern, path, n) == 0 && pattern[n] == '/';
}

// A folder at `path` under `dir_fd`: an entry of another kind left there (a
// link from an earlier unpacking, say) is replaced, so that nothing written
// later lands outside through it.
static int ensure_dir(int dir_fd, const char* path, mode_t mode) {
  if (mkdirat(dir_fd, path, mode) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (unlinkat(dir_fd, path, 0) != 0) return -1;
  return mkdirat(dir_fd, path, mode);
}

// Every folder on the way to `path` (a pattern may pick an entry whose
// folders it does not match).
static int ensure_parents(int dir_fd, const char* path) {
  char prefix[PATH_MAX];
  for (const char* slash = strchr(path, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
    const size_t n = (size_t)(slash - path);
    if (n >= sizeof prefix) return -1;
    memcpy(prefix, path, n);
    prefix[n] = '\0';
    if (ensure_dir(dir_fd, prefix, 0755) != 0) return -1;
  }
  return 0;
}

static int write_file(sqfs* fs, sqfs_inode* inode, int dir_fd, const char* path, mode_t mode) {
  unlinkat(dir_fd, path, 0);
  const int fd = openat(dir_fd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  static char buffer[1 << 17];
  const sqfs_off_t total = (sqfs_off_t)inode->xtra.reg.file_size;
  for (sqfs_off_t at = 0; at < total;) {
    sqfs_off_t size = total - at < (sqfs_off_t)sizeof buffer ? total - at : (sqfs_off_t)sizeof buffer;
    if (sqfs_read_range(fs, inode, at, &size, buffer) != SQFS_OK || size <= 0) {
      close(fd);
      errno = EIO;
      return -1;
    }
    for (sqfs_off_t done = 0; done < size;) {
      const ssize_t n = write(fd, buffer + done, (size_t)(size - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        close(fd);
        return -1;
      }
      done += n;
    }
    at += size;
  }
  // Permission bits only: a set-user-ID, set-group-ID or sticky bit from the
  // image is not carried into a folder of the user's.
  const int rc = fchmod(fd, mode & 0777);
  close(fd);
  return rc;
}

// Unpacks the image of `self` into the folder `dir_fd`; `verbose` prints each
// path as it is written.
static int extract(const char* self, long offset, int dir_fd, const char* pattern, bool verbose) {
  sqfs fs;
  if (sqfs_open_image(&fs, self, (size_t)offset) != SQFS_OK) {
    fprintf(stderr, "AppImage: %s holds no readable squashfs image at offset %ld\n", self, offset);
    return -1;
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    sqfs_destroy(&fs);
    return -1;
  }
  int status = 0;
  sqfs_err err = SQFS_OK;
  while (status == 0 && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    if (unsafe_path(trv.path)) {
      fprintf(stderr, "AppImage: skipping the unsafe entry %s\n", trv.path);
      continue;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
      status = -1;
      break;
    }
    const mode_t mode = inode.base.mode;
    const int type = inode.base.inode_type;
    const bool is_dir = type == SQUASHFS_DIR_TYPE || type == SQUASHFS_LDIR_TYPE;
    if (!wanted(trv.path, pattern, is_dir)) continue;
    if (verbose) printf("squashfs-root/%s\n", trv.path);
    if (ensure_parents(dir_fd, trv.path) != 0) {
      status = -1;
    } else if (is_dir) {
      // Owner write stays on so the folder's content can be written into it.
      if (ensure_dir(dir_fd, trv.path, (mode & 0777) | 0700) != 0) status = -1;
    } else if (type == SQUASHFS_REG_TYPE || type == SQUASHFS_LREG_TYPE) {
      if (write_file(&fs, &inode, dir_fd, trv.path, mode) != 0) status = -1;
    } else if (type == SQUASHFS_SYMLINK_TYPE || type == SQUASHFS_LSYMLINK_TYPE) {
      size_t size = inode.xtra.symlink_size + 1;
      char* target = malloc(size);
      if (target == NULL || sqfs_readlink(&fs, &inode, target, &size) != SQFS_OK) {
        status = -1;
      } else {
        unlinkat(dir_fd, trv.path, 0);
        if (symlinkat(target, dir_fd, trv.path) != 0) status = -1;
      }
      free(target);
    }
    // Devices, fifos and sockets have no place in an application folder.
    if (status != 0) fprintf(stderr, "AppImage: cannot write %s: %s\n", trv.path, strerror(errno));
  }
  if (err != SQFS_OK) status = -1;
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  return status;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  remove(path);
  return 0;
}

static void set_environment(const char* self, const char* appdir, const char* argv0) {
  char cwd[PATH_MAX];
  setenv("APPIMAGE", self, 1);
  setenv("APPDIR", appdir, 1);
  setenv("ARGV0", argv0, 1);
  if (getcwd(cwd, sizeof cwd) != NULL) setenv("OWD", cwd, 1);
}

static const char* temp_base(void) {
  const char* tmp = getenv("TMPDIR");
  return tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp";
}

// The marker of an unpacked copy, and what it is called while it is made:
// it gets its name only once locked, so a marker nobody holds is always one
// whose run is gone.
static const char kUnpackedPrefix[] = "appimage_extracted_";
static const char kMarker[] = ".vorn-appimage-run";
static const char kMarkerNew[] = ".vorn-appimage-run.new";

static void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Removes the unpacked copies under `base` left by runs that are gone: our
// folders (owner-only, ours) whose marker is ours and can be locked.
static void remove_killed_runs(const char* base) {
  DIR* dir = opendir(base);
  if (dir == NULL) return;
  const int base_fd = dirfd(dir);
  const uid_t me = getuid();
  for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (strncmp(entry->d_name, kUnpackedPrefix, sizeof kUnpackedPrefix - 1) != 0) continue;
    struct stat st;
    if (fstatat(base_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != me || (st.st_mode & 0077) != 0) {
      continue;
    }
    const int folder = openat(base_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    const int marker = openat(folder, kMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    if (marker < 0) continue;
    if (fstat(marker, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && flock(marker, LOCK_EX | LOCK_NB) == 0) {
      char path[PATH_MAX];
      if (snprintf(path, sizeof path, "%s/%s", base, entry->d_name) < (int)sizeof path) remove_tree(path);
    }
    close(marker);
  }
  closedir(dir);
}

// Marks the fresh folder `dir_fd` as ours and in use. The descriptor is
// inherited by AppRun and what it starts (no close-on-exec), so the lock, and
// with it the copy, stays while any of them runs.
static int mark_in_use(int dir_fd) {
  const int marker = openat(dir_fd, kMarkerNew, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (marker < 0) return -1;
  if (flock(marker, LOCK_EX) != 0 || renameat(dir_fd, kMarkerNew, dir_fd, kMarker) != 0) {
    close(marker);
    return -1;
  }
  return marker;
}

static volatile pid_t app_pid = 0;
static volatile sig_atomic_t ended_early = 0;

// Passed on to the application once it runs; before that, it ends the start.
static void forward_signal(int sig) {
  if (app_pid > 0) {
    kill(app_pid, sig);
  } else {
    ended_early = sig;
  }
}

// Unpacks into a private folder, runs AppRun from it, waits, removes the folder
// and ends with AppRun's status.
static int extract_and_run(const char* self, long offset, int argc, char** argv) {
  // The runtime stays to clean up: a signal meant for the application is
  // passed on to it (a terminal's Ctrl-C reaches it directly as well).
  struct sigaction forward;
  memset(&forward, 0, sizeof forward);
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGTERM, &forward, NULL);
  sigaction(SIGHUP, &forward, NULL);
  signal(SIGINT, SIG_IGN);
  // A copy on a file system mounted noexec cannot be run: say so before
  // unpacking, rather than the bare "Permission denied" of the exec after it.
  struct statvfs fs;
  if (statvfs(temp_base(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    fprintf(stderr,
            "AppImage: cannot run from %s: TMPDIR is mounted noexec, so nothing unpacked there can run; set TMPDIR "
            "to a folder on a file system that allows running programs (for example TMPDIR=\"$HOME/.cache\"), "
            "or let the AppImage mount itself with FUSE\n",
            temp_base());
    return 126;
  }
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s/appimage_extracted_XXXXXX", temp_base());
  if (mkdtemp(dir) == NULL) fail("making the folder to unpack into");
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || mark_in_use(dir_fd) < 0 || extract(self, offset, dir_fd, NULL, false) != 0) {
    remove_tree(dir);
    fprintf(stderr, "AppImage: unpacking into %s failed\n", dir);
    return 1;
  }
  close(dir_fd);
  if (ended_early) {
    remove_tree(dir);
    return 128 + ended_early;
  }
  char app_run[PATH_MAX + 16];
  snprintf(app_run, sizeof app_run, "%s/AppRun", dir);
  set_environment(self, dir, argv[0]);
  const pid_t child = fork();
  if (child < 0) fail("starting AppRun");
  if (child == 0) {
    // An ignored signal stays ignored across exec; the application's is its own.
    signal(SIGINT, SIG_DFL);
    argv[0] = app_run;
    execv(app_run, argv);
    fprintf(stderr, "AppImage: cannot run %s: %s\n", app_run, strerror(errno));
    _exit(127);
  }
  (void)argc;
  app_pid = child;
  if (ended_early) kill(child, ended_early);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  remove_tree(dir);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The FUSE side of a mount, in its own process: serves the image until the
// process that started it (AppRun, after the exec) ends or it is told to stop
// (SIGTERM), then detaches the mount.
struct server {
  struct fuse_session* session;
  sigset_t stop;
};

static void* watch_for_stop(void* arg) {
  struct server* s = arg;
  int sig = 0;
  while (sigwait(&s->stop, &sig) != 0) {
  }
  fuse_session_exit(s->session);
  // A lazy unmount: the mount point is gone at once, but files still open
  // from the image can be read only until this server ends, right after it.
  fuse_session_unmount(s->session);
  return NULL;
}

// What the server tells the runtime: whether the mount is made, and where.
struct mount_report {
  char mounted;
  char mountpoint[PATH_MAX];
};

static void report(int ready, const struct mount_report* r) {
  (void)!write(ready, r, sizeof *r);
  close(ready);
}

static int serve(const char* self, long offset, const char* name, pid_t parent, int ready) {
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  struct server s;
  sigemptyset(&s.stop);
  sigaddset(&s.stop, SIGTERM);
  // Held for the watcher's sigwait in every thread, libfuse's included.
  pthread_sigmask(SIG_BLOCK, &s.stop, NULL);
  struct mount_report result;
  memset(&result, 0, sizeof result);
  // The runtime may have ended before this process could ask to be told.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
    report(ready, &result);
    return 1;
  }
  // Made here, after the request above: a runtime killed at any moment leaves
  // no empty mount folder behind.
  snprintf(result.mountpoint, sizeof result.mountpoint, "%s/.mount_%.6sXXXXXX", temp_base(), name);
  if (mkdtemp(result.mountpoint) == NULL) {
    report(ready, &result);
    return 1;
  }
  sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
  if (ll == NULL) {
    rmdir(result.mountpoint);
    report(ready, &result);
    return 1;
  }
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;
  char* args_v[] = {"vorn-appimage", "-o", "ro,nodev,nosuid,fsname=vorn-appimage,subtype=appimage", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, args_v);
  sqfs_ll_chan chan;
  // libfuse writes its own reason to standard error; the caller falls back.
  const int saved_err = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, 2);
  const bool mounted = sqfs_ll_mount(&chan, result.mountpoint, &args, &ops, sizeof ops, ll) == SQFS_OK;
  if (saved_err >= 0) dup2(saved_err, 2);
  if (!mounted) {
    rmdir(result.mountpoint);
    report(ready, &result);
    return 1;
  }
  s.session = chan.session;
  pthread_t watcher;
  // Without its watcher a mount would outlive AppRun: then there is no mount.
  if (pthread_create(&watcher, NULL, watch_for_stop, &s) != 0) {
    fuse_session_unmount(chan.session);
    fuse_session_destroy(chan.session);
    rmdir(result.mountpoint);
    report(ready, &result);
    return 1;
  }
  result.mounted = 1;
  report(ready, &result);
  fuse_session_loop(chan.session);
  // Ended otherwise (unmounted from outside): the watcher is still waiting.
  pthread_kill(watcher, SIGTERM);
  pthread_join(watcher, NULL);
  fuse_session_destroy(chan.session);
  rmdir(result.mountpoint);
  return 0;
}

// Mounts the image and executes AppRun in this process; returns only when the
// mount could not be made (the caller falls back to unpacking).
static void mount_and_exec(const char* self, long offset, char** argv) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return;
  const char* name = strrchr(self, '/');
  name = name ? name + 1 : self;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) fail("making a pipe");
  const pid_t parent = getpid();
  const pid_t server = fork();
  if (server < 0) fail("starting the image server");
  if (server == 0) {
    close(ready[0]);
    // Its own session: the terminal's signals and hang-up are AppRun's.
    setsid();
    _exit(serve(self, offset, name, parent, ready[1]));
  }
  close(ready[1]);
  struct mount_report result;
  memset(&result, 0, sizeof result);
  size_t got = 0;
  while (got < sizeof result) {
    const ssize_t n = read(ready[0], (char*)&result + got, sizeof result - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(ready[0]);
  if (got != sizeof result || result.mounted != 1) {
    waitpid(server, NULL, 0);
    return;
  }
  result.mountpoint[sizeof result.mountpoint - 1] = '\0';
  char app_run[PATH_MAX + 16];
  snprintf(app_run, sizeof app_run, "%s/AppRun", result.mountpoint);
  set_environment(self, result.mountpoint, argv[0]);
  argv[0] = app_run;
  execv(app_run, argv);
  fprintf(stderr, "AppImage: cannot run %s: %s\n", app_run, strerror(errno));
  exit(127);
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == NULL) fail("finding this AppImage");
  const long offset = image_offset(self);
  if (offset <= 0) {
    fprintf(stderr, "AppImage: %s is not an ELF file this runtime can read\n", self);
    return 1;
  }
  const char* first = argc > 1 ? argv[1] : "";
  if (strcmp(first, "--appimage-help") == 0) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (strcmp(first, "--appimage-offset") == 0) {
    printf("%ld\n", offset);
    return 0;
  }
  if (strcmp(first, "--appimage-extract") == 0) {
    if (mkdir("squashfs-root", 0755) != 0 && errno != EEXIST) fail("making squashfs-root");
    const int dir_fd = open("squashfs-root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) fail("opening squashfs-root");
    return extract(self, offset, dir_fd, argc > 2 ? argv[2] : NULL, true) == 0 ? 0 : 1;
  }
  if (strncmp(first, "--appimage-", 11) == 0 && strcmp(first, "--appimage-extract-and-run") != 0) {
    fprintf(stderr, "AppImage: unknown switch %s\n%s", first, kHelp);
    return 1;
  }
  remove_killed_runs(temp_base());
  // The switch is the runtime's, not the application's.
  if (strcmp(first, "--appimage-extract-and-run") == 0) {
    for (int i = 1; i < argc; ++i) argv[i] = argv[i + 1];
    return extract_and_run(self, offset, argc - 1, argv);
  }
  const char* no_fuse = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (no_fuse == NULL || strcmp(no_fuse, "1") != 0) {
    mount_and_exec(self, offset, argv);
    fprintf(stderr, "AppImage: FUSE is not available here; unpacking into a temporary folder instead\n");
  }
  return extract_and_run(self, offset, argc, argv);
}
