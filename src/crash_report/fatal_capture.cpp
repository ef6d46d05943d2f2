#include "crash_report/fatal_capture.h"

#include "vorn/core/files.h"
#include "vorn/core/threads.h"
#include "records/breadcrumbs.h"
#include "records/signal_path.h"
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <cstddef>
#include <limits>
#include <mutex>

namespace vorn {

namespace {

// Everything the handlers read, prepared before arming and never changed or
// freed afterwards.
struct FatalCaptureRecord {
  char panic_path[kCapturePathBytes];
  char sample_path[kCapturePathBytes];
  char breadcrumb_path[kCapturePathBytes];
  // Temporary siblings so the handlers replace their records with a rename.
  char panic_tmp_path[kCapturePathBytes];
  char exit_signal_path[kCapturePathBytes];
  char exit_signal_tmp_path[kCapturePathBytes];
  char session_line[kSessionLineBytes];
  std::uint64_t session_line_len;
};

struct ModuleRange {
  std::uint64_t start;
  std::uint64_t end;
  char name[kModuleNameBytes];
  std::uint8_t name_len;
};

struct ModuleTable {
  ModuleRange entries[kMaxModules];
  std::uint64_t count;
};

std::atomic<const FatalCaptureRecord*> g_record{nullptr};
std::atomic<const ModuleTable*> g_modules{nullptr};
std::atomic<const std::atomic<bool>*> g_clean_exit{nullptr};
std::atomic<bool> g_panic_recorded{false};
std::atomic<SessionState*> g_panic_session{nullptr};
std::atomic<SessionState*> g_capture_session{nullptr};
std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_stack_top{0};
std::atomic<int> g_sample_signal{0};
// The write end of the pipe a routed SIGTERM asks the quit thread through.
std::atomic<int> g_quit_request_fd{-1};
pthread_t g_main_thread{};
std::terminate_handler g_previous_terminate = nullptr;

// ---- async-signal-safe formatting into fixed buffers ----

struct Buf {
  char* data;
  std::size_t cap;
  std::size_t len = 0;

  void append(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < cap; ++i) data[len++] = s[i];
  }
  void append(const char* s) { append(s, std::strlen(s)); }
  void hex_word(std::uint64_t v) {
    char out[18] = {'0', 'x'};
    for (int i = 0; i < 16; ++i) out[2 + i] = "0123456789abcdef"[(v >> ((15 - i) * 4)) & 0xF];
    append(out, sizeof out);
  }
  void decimal(std::uint64_t v) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) append(&digits[--n], 1);
  }
};

std::uint64_t handler_seconds() {
  const time_t now = ::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

const ModuleRange* find_module(const ModuleTable* table, std::uint64_t addr) {
  for (std::uint64_t i = 0; i < table->count; ++i) {
    const auto& m = table->entries[i];
    if (m.start <= addr && addr < m.end) return &m;
  }
  return nullptr;
}

void append_module_offset(Buf& buf, const ModuleRange& m, std::uint64_t addr) {
  buf.append(m.name, m.name_len);
  buf.append("+");
  buf.hex_word(addr - m.start);
}

void append_location(Buf& buf, const ModuleTable* table, std::uint64_t addr) {
  if (table == nullptr) return;
  if (const auto* m = find_module(table, addr)) {
    buf.append(" in ");
    append_module_offset(buf, *m, addr);
  } else {
    buf.append(" in <unmapped>");
  }
}

// Replaces `path` with `data` through `tmp` and a rename (both prepared).
void replace_file_raw(const char* tmp, const char* path, const char* data, std::size_t len) {
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  signal_safe_write_all(fd, data, len);
  ::close(fd);
  ::rename(tmp, path);
}

struct Registers {
  std::uint64_t ip = 0;
  std::uint64_t fp = 0;
  std::uint64_t sp = 0;
};

Registers registers_of(void* context) {
  Registers r;
  if (context == nullptr) return r;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  r.ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  r.fp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
  r.sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  r.ip = uc->uc_mcontext.pc;
  r.fp = uc->uc_mcontext.regs[29];
  r.sp = uc->uc_mcontext.sp;
#endif
  return r;
}

[[noreturn]] VORN_SIGNAL_PATH void die_now(int sig) { ::_exit(128 + sig); }

// Steps shared by every handler that ends the process: default action back,
// then (unless the faulting instruction should just run again) unblock and
// raise once more.
VORN_SIGNAL_PATH void restore_default(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(sig, &dfl, nullptr) != 0) die_now(sig);
}

[[noreturn]] VORN_SIGNAL_PATH void reraise(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  if (::sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0) ::raise(sig);
  die_now(sig);
}

bool clean_exit_started() {
  const auto* flag = g_clean_exit.load();
  return flag != nullptr && flag->load();
}

VORN_SIGNAL_PATH void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const auto* record = g_record.load();
  if (!clean_exit_started() && !g_panic_recorded.load() && record != nullptr) {
    const Registers regs = registers_of(context);
    char desc_data[kSignalDescriptionBytes];
    Buf desc{desc_data, sizeof desc_data};
    desc.append(fatal_signal_text(sig));
    desc.append("\n");
    desc.append("pc=");
    desc.hex_word(regs.ip);
    desc.append(" fault=");
    desc.hex_word(info != nullptr ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0);
    append_location(desc, g_modules.load(), regs.ip);

    char image_data[kPanicImageBytes];
    Buf image{image_data, sizeof image_data};
    image.append(record->session_line, record->session_line_len);
    image.decimal(handler_seconds());
    image.append("\n");
    image.append(desc.data, desc.len);
    replace_file_raw(record->panic_tmp_path, record->panic_path, image.data, image.len);
  }
  restore_default(sig);
  const bool from_instruction = sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV;
  if (from_instruction && info != nullptr && info->si_code > 0) return;
  reraise(sig);
}

VORN_SIGNAL_PATH void on_termination_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (const auto* record = g_record.load()) {
    const std::uint64_t now = handler_seconds();
    char line_data[kTerminationLineBytes];
    Buf line{line_data, sizeof line_data};
    line.append("[");
    line.decimal(now);
    line.append("] ");
    line.append(termination_signal_text(sig));
    line.append("\n");
    // A cut of the file by another thread or process cannot lose this line.
    append_breadcrumb_line_from_handler(record->breadcrumb_path, line.data, line.len);
    if (sig == SIGTERM) {
      char exit_data[kSessionLineBytes + 64];
      Buf exit{exit_data, sizeof exit_data};
      exit.append(record->session_line, record->session_line_len);
      exit.decimal(now);
      exit.append("\nSIGTERM");
      replace_file_raw(record->exit_signal_tmp_path, record->exit_signal_path, exit.data, exit.len);
    }
  }
  if (const int quit = g_quit_request_fd.load(); sig == SIGTERM && quit >= 0) {
    // The orderly quit takes over. SA_RESETHAND already put the default
    // action back, so a second SIGTERM ends the process at once.
    const char request = 'q';
    (void)::write(quit, &request, 1);
    errno = saved_errno;
    return;
  }
  restore_default(sig);
  reraise(sig);
}

void on_sample_signal(int, siginfo_t*, void* context) {
  const auto* record = g_record.load();
  if (record == nullptr) return;
  const Registers regs = registers_of(context);
  char data[kSampleBytes];
  Buf buf{data, sizeof data};
  buf.append("pc=");
  buf.hex_word(regs.ip);
  const ModuleTable* table = g_modules.load();
  const std::uint64_t top = g_stack_top.load();
  if (table != nullptr) {
    append_location(buf, table, regs.ip);
    if (regs.sp != 0 && regs.sp % 8 == 0 && regs.sp < top && top != 0) {
      buf.append("; stack:");
      constexpr std::uint64_t kScanBytes = 384;
      constexpr int kMaxScanFrames = 6;
      constexpr int kMaxWalkFrames = 14;
      const std::uint64_t limit =
          (regs.fp > regs.sp && regs.fp - regs.sp <= kScanBytes) ? regs.fp : regs.sp + kScanBytes;
      int found = 0;
      for (std::uint64_t p = regs.sp; p < limit && p + 8 <= top && found < kMaxScanFrames; p += 8) {
        const std::uint64_t word = *reinterpret_cast<const std::uint64_t*>(p);
        if (const auto* m = find_module(table, word)) {
          buf.append(" < ?");
          append_module_offset(buf, *m, word);
          ++found;
        }
      }
      std::uint64_t fp = regs.fp;
      for (int frames = 0; frames < kMaxWalkFrames; ++frames) {
        if (fp % 8 != 0 || fp < regs.sp || fp > top || top - fp < 16) break;
        const std::uint64_t saved = *reinterpret_cast<const std::uint64_t*>(fp);
        const std::uint64_t ret = *reinterpret_cast<const std::uint64_t*>(fp + 8);
        const auto* m = find_module(table, ret);
        if (m == nullptr) break;
        buf.append(" < ");
        append_module_offset(buf, *m, ret);
        if (saved <= fp) break;
        fp = saved;
      }
    }
  }
  const int fd = ::open(record->sample_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  signal_safe_write_all(fd, buf.data, buf.len);
  ::close(fd);
}

int collect_module(dl_phdr_info* info, std::size_t, void* out) {
  auto* table = static_cast<ModuleTable*>(out);
  if (table->count >= kMaxModules) return 1;
  std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uint64_t lo = info->dlpi_addr + ph.p_vaddr;
    start = std::min(start, lo);
    end = std::max(end, lo + ph.p_memsz);
  }
  if (end == 0) return 0;
  auto& m = table->entries[table->count++];
  m.start = start;
  m.end = end;
  const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const char* name = path[0] == '\0' ? "vorn-desktop" : path;
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  const std::size_t len = std::min(std::strlen(name), kModuleNameBytes);
  std::memcpy(m.name, name, len);
  m.name_len = static_cast<std::uint8_t>(len);
  return 0;
}

// The loader's counts of objects loaded and unloaded so far; unknown when the
// loader does not report them.
struct LoadCounts {
  bool known = false;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  friend bool operator==(const LoadCounts&, const LoadCounts&) = default;
};

int read_load_counts(dl_phdr_info* info, std::size_t size, void* out) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    *static_cast<LoadCounts*>(out) = LoadCounts{true, info->dlpi_adds, info->dlpi_subs};
  }
  return 1;  // every entry carries the same counts
}

LoadCounts current_load_counts() {
  LoadCounts counts;
  dl_iterate_phdr(read_load_counts, &counts);
  return counts;
}

// The counts the current module table was built at; refreshes may come from
// more than one thread.
std::mutex g_refresh_mutex;
LoadCounts g_table_counts;

bool copy_path(char (&dst)[kCapturePathBytes], const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.size() > kCapturePathBytes - 1) return false;
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, s.data(), s.size());
  return true;
}

// glibc's record of where the main thread's stack stood when the program
// began (argc, just below the arguments and the environment).
extern "C" void* __libc_stack_end;

void record_stack_top() {
  // On the main thread that is all the walk needs, and it is known at once:
  // asking pthread_getattr_np instead reads and parses the whole of
  // /proc/self/maps, two hundred libraries long at start-up (about 2 ms). The
  // frame must lie within the stack limit below it: a child forked from
  // another thread is its process's main thread, but runs on that thread's
  // stack.
  const auto begun = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  rlimit limit{};
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) && begun != 0 && here < begun &&
      ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && begun - here <= limit.rlim_cur) {
    g_stack_top.store(begun);
    return;
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
    const auto b = reinterpret_cast<std::uint64_t>(base);
    const std::uint64_t top =
        size > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : b + size;
    g_stack_top.store(top);
  }
  pthread_attr_destroy(&attr);
}

bool install_handler(int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return ::sigaction(sig, &sa, nullptr) == 0;
}

std::string current_exception_payload(bool& is_string) {
  is_string = false;
  const auto ex = std::current_exception();
  if (!ex) return {};
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    is_string = true;
    return e.what();
  } catch (const std::string& s) {
    is_string = true;
    return s;
  } catch (const char* s) {
    is_string = true;
    return s;
  } catch (...) {
  }
  return {};
}

[[noreturn]] void terminate_with_panic_hook() {
  bool is_string = false;
  std::string payload = current_exception_payload(is_string);
  PanicInfo info;
  // An uncaught exception carries no source position.
  info.location = "unknown:0:0";
  if (is_string) info.payload = std::move(payload);
  info.thread_name = current_thread_name();
  panic_hook(info);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

} // namespace

const char* fatal_signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bad memory alignment or mapping)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (aborted)";
    case SIGTRAP: return "SIGTRAP (breakpoint trap: a GLib fatal error or a debug assertion)";
    default: return "fatal signal";
  }
}

const char* termination_signal_text(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM received: the system or another program asked Vorn to quit (logout, shutdown, kill)";
    case SIGHUP: return "SIGHUP received: the terminal or session that started Vorn went away";
    case SIGINT: return "SIGINT received: interrupted from the terminal (Ctrl-C)";
    default: return "termination signal received";
  }
}

std::string format_panic_message(const PanicInfo& info) {
  return "panic at " + info.location + " on thread '" + info.thread_name +
         "': " + info.payload.value_or("panic");
}

std::string current_thread_name() {
  const bool is_main = ::syscall(SYS_gettid) == ::getpid();
  if (is_main) return "main";
  char name[64] = {};
  char process_name[64] = {};
  // Threads inherit the process name; only a differing name is their own.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "unnamed";
  const auto comm = core::try_read_file("/proc/self/comm");
  if (comm) {
    std::snprintf(process_name, sizeof process_name, "%s", comm->c_str());
    if (auto* nl = std::strchr(process_name, '\n')) *nl = '\0';
  }
  if (name[0] == '\0' || std::strcmp(name, process_name) == 0) return "unnamed";
  return name;
}

void install_panic_hook(SessionState& session) {
  g_panic_session.store(&session);
  g_clean_exit.store(&session.clean_exit_flag());
  g_previous_terminate = std::set_terminate(terminate_with_panic_hook);
}

void panic_hook(const PanicInfo& info) {
  SessionState* session = g_panic_session.load();
  if (session == nullptr) return;
  const std::string message = format_panic_message(info);
  if (session->clean_exit_started()) {
    session->breadcrumbs().append("PANIC DURING TEARDOWN (not reported): " + message);
    return;
  }
  session->breadcrumbs().append("PANIC: " + message);
  if (const auto& dir = session->data_dir()) {
    std::string id = session->session_id();
    if (id.empty()) id = "unknown";
    (void)core::replace_file(*dir / kPanicFileName,
                         id + "\n" + std::to_string(session->now()) + "\n" + message);
    g_panic_recorded.store(true);
  }
}

void forget_caught_panic() {
  SessionState* session = g_panic_session.load();
  if (session == nullptr || !session->data_dir()) return;
  (void)core::remove_file_if_present(*session->data_dir() / kPanicFileName);
  g_panic_recorded.store(false);
  session->breadcrumbs().append("panic was caught and recovered; not counted as a crash");
}

bool route_sigterm_to_quit(std::function<void()> quit) {
  if (!g_armed.load() || g_quit_request_fd.load() >= 0 || !quit) return false;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  const int read_end = ends[0];
  const bool started = core::start_named_detached_thread("vorn-sigterm-quit", [read_end, quit = std::move(quit)] {
    char request = 0;
    ssize_t n;
    while ((n = ::read(read_end, &request, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) quit();
  });
  if (!started) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  g_quit_request_fd.store(ends[1]);
  return true;
}

void end_by_termination_signal() {
  restore_default(SIGTERM);
  reraise(SIGTERM);
}

bool panic_recorded() { return g_panic_recorded.load(); }

bool install_fatal_signal_handler(SessionState& session) {
  const auto& dir = session.data_dir();
  if (!dir) return false;
  auto* record = new FatalCaptureRecord{};  // lives for the process; handlers may read it at any time
  std::string id = session.session_id();
  if (id.empty()) id = "unknown";
  const std::string line = id + "\n";
  auto tmp_of = [](std::filesystem::path p) { return p += ".tmp"; };
  if (!copy_path(record->panic_path, *dir / kPanicFileName) ||
      !copy_path(record->sample_path, *dir / kMainThreadSampleFileName) ||
      !copy_path(record->breadcrumb_path, *dir / kBreadcrumbFileName) ||
      !copy_path(record->panic_tmp_path, tmp_of(*dir / kPanicFileName)) ||
      !copy_path(record->exit_signal_path, *dir / kExitSignalFileName) ||
      !copy_path(record->exit_signal_tmp_path, tmp_of(*dir / kExitSignalFileName)) ||
      line.size() > kSessionLineBytes) {
    delete record;
    return false;
  }
  std::memcpy(record->session_line, line.data(), line.size());
  record->session_line_len = line.size();
  g_clean_exit.store(&session.clean_exit_flag());
  g_capture_session.store(&session);
  g_record.store(record);

  constexpr std::size_t kAltStackBytes = 64 * 1024;
  stack_t alt{};
  alt.ss_sp = new char[kAltStackBytes]();  // kept for the process
  alt.ss_size = kAltStackBytes;
  ::sigaltstack(&alt, nullptr);

  constexpr int kFatalFlags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
    install_handler(sig, on_fatal_signal, kFatalFlags);
  }
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) install_handler(sig, on_termination_signal, kFatalFlags);
  g_armed.store(true);
  refresh_module_table();
  session.breadcrumbs().append("fatal signal handler: armed");

  g_main_thread = pthread_self();
  record_stack_top();
  const int sample = SIGRTMIN + kSampleSignalOffset;
  install_handler(sample, on_sample_signal, SA_SIGINFO | SA_ONSTACK);
  g_sample_signal.store(sample);
  return true;
}

void refresh_module_table() {
  // Replaced tables are never freed (a handler may hold one), so a new table is
  // made only when objects were loaded or unloaded since the last one: a page
  // that repeats its handshake costs nothing here.
  const LoadCounts counts = current_load_counts();
  {
    std::lock_guard lock(g_refresh_mutex);
    if (g_modules.load() != nullptr && counts.known && counts == g_table_counts) return;
    g_table_counts = counts;
  }
  auto* table = new ModuleTable{};
  dl_iterate_phdr(collect_module, table);
  g_modules.store(table);
  SessionState* session = g_capture_session.load();
  if (session == nullptr) session = g_panic_session.load();
  if (session != nullptr) {
    session->breadcrumbs().append("module table: " + std::to_string(table->count) + " loaded objects");
  } else {
    append_breadcrumb("module table: " + std::to_string(table->count) + " loaded objects");
  }
}

void refresh_module_table_if_armed() {
  if (g_armed.load()) refresh_module_table();
}

std::optional<SampleTarget> main_thread_sample_target() {
  const int sig = g_sample_signal.load();
  if (sig == 0) return std::nullopt;
  return SampleTarget{g_main_thread, sig};
}

} // namespace vorn
