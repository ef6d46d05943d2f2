/*
 * Asks journalctl about a renderer death at time `t` and turns what it prints into breadcrumb
 * lines. A lookup first reads the kernel log for fault lines that carry one of our process names,
 * then fetches the coredump record, whose message and memory map are parsed into short stack
 * frames. The same two steps serve a crash of the previous run, with a closed time window, and one
 * of this run, with an open window and retries. Programs, clocks, waiting and breadcrumbs are
 * reached through JournalLookupDeps, and the lookup object itself keeps no changing state.
 */
#include "crash_report/journal_lookup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "vorn/core/child_env.h"
#include "vorn/core/files.h"
#include "vorn/core/text.h"
#include "records/breadcrumbs.h"
#include "records/run_files.h"
#include "crash_report/session.h"
#include "vorn/core/hex.h"


namespace vorn {

namespace {

// journalctl reads a number after "@" as seconds since the Unix epoch, so the result does not
// depend on the time zone.
std::string at_time(std::uint64_t secs) { return "@" + std::to_string(secs); }

// Stops at zero, since unsigned times would wrap: minus(50, 120) is 0, not a value near 2^64.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The first `n` characters (not bytes) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    // Steps over a lead byte, then over its continuation bytes (10xxxxxx), so a cut never splits a
    // character: one character of "é1" is two bytes.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

std::string hex_no_padding(std::uint64_t v) {
  // "0x", up to 16 hex digits and the closing zero byte make 19.
  char out[19];
  std::snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(v));
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a replacement that contains `from` is not replaced
    // again. `from` must not be empty, as an empty text matches at every position.
    pos += to.size();
  }
  return text;
}

bool is_own_fault_line(std::string_view line, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // The bracket ends the name as kernel lines write it: "WebKitWebProces[" is found in
    // "WebKitWebProces[4242]: segfault at", but a longer name that merely begins the same does not
    // match.
    const std::string tag = name + "[";
    if (line.find(tag) != std::string_view::npos) return true;
  }
  return false;
}

// A missing field reads as empty text, so an incomplete record still yields its breadcrumb.
// Journal values are raw bytes, hence the conversion.
std::string field_text(const JournalEntry& entry, const char* name) {
  const auto it = entry.find(name);
  return it == entry.end() ? std::string() : utf8_lossy(it->second);
}

} // namespace

ProgramRunner spawn_program_runner(std::optional<std::string> search_path, ChildEnvSanitizer sanitize) {
  return [search_path = std::move(search_path), sanitize = std::move(sanitize)](
             const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
    // The host's one clean-up first: journalctl must not load the bundle's
    // libraries nor inherit what the host preloaded for itself.
    std::vector<std::string> env = core::child_environment();
    // Must run before the pointers below are taken: `envp` points into the strings of `env`, and
    // `argv` into `argv_store`, so neither may change until the spawn has returned.
    if (sanitize) sanitize(env);
    const auto exe = core::find_program(program, search_path.value_or(""));
    if (!exe) return std::nullopt;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Both ends close by themselves when the child executes its program. The copy that dup2 puts
    // on descriptor 1 does not inherit that flag and becomes the child's standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, exe->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error number; no child exists then, so there is nothing to wait for.
    if (rc != 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    std::string output;
    char buf[65536];
    // End of file comes once no write end is open, which is why the parent closed its own above.
    // The output is drained before waitpid because a child that fills the pipe blocks in its write
    // and could not exit.
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the loop like end of file, and the bytes read so far are still returned.
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child so that it does not stay behind as a zombie; a wait broken by a signal is
    // repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return output;
  };
}

std::vector<JournalEntry> parse_journal_export(std::string_view out) {
  std::vector<JournalEntry> entries;
  JournalEntry current;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    // A last line without its newline is dropped; fields already gathered are kept.
    if (nl == std::string_view::npos) break;
    const std::string_view line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      if (!current.empty()) entries.push_back(std::move(current));
      // A moved-from map has no promised content, so it is emptied before the next entry.
      current.clear();
      continue;
    }
    // The first "=" divides name and value, so "MESSAGE=a=b" gives the value "a=b".
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      current[utf8_lossy(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      continue;
    }
    // A binary field: its name, a 64-bit little-endian length, the bytes, "\n".
    if (out.size() - pos < 8) break;
    std::uint64_t len = 0;
    // Starts at the highest byte, which comes last: the bytes 2C 01 followed by six zeros give
    // 0x12C, or 300.
    for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(out[pos + static_cast<std::size_t>(i)]);
    pos += 8;
    // Compared with the bytes left, because `pos + len` could wrap for a huge length.
    if (len > out.size() - pos) break;
    current[utf8_lossy(line)] = std::string(out.substr(pos, len));
    pos += len;
    if (pos >= out.size()) break;
    pos += 1;
  }
  // Output that does not end in a blank line still yields its last entry.
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

// Takes a line apart from left to right: "#1 0x1234 foo (libx.so + 0x34)" becomes "#1 libx.so+0x34
// foo". A line that lacks one of the parts, or whose address is not hex, gives nothing.
std::optional<std::string> format_stack_frame(std::string_view line, const std::vector<MapsEntry>& maps) {
  const auto ws = line.find_first_of(" \t\n\r\v\f");
  if (ws == std::string_view::npos) return std::nullopt;
  const std::string_view number = line.substr(0, ws);
  const std::string_view rest = core::trim_ascii_start(line.substr(ws + 1));
  if (rest.empty()) return std::nullopt;
  const auto ws2 = rest.find_first_of(" \t\n\r\v\f");
  if (ws2 == std::string_view::npos) return std::nullopt;
  std::string_view address = rest.substr(0, ws2);
  const std::string_view tail = rest.substr(ws2 + 1);
  // The last " (" opens the module, since a C++ function name can contain parentheses of its own.
  const auto paren = tail.rfind(" (");
  if (paren == std::string_view::npos) return std::nullopt;
  const std::string_view function = core::trim_ascii(tail.substr(0, paren));
  std::string_view module = tail.substr(paren + 2);
  while (!module.empty() && module.back() == ')') module.remove_suffix(1);
  while (address.starts_with("0x")) address.remove_prefix(2);
  const auto addr = core::parse_hex_u64(address);
  if (!addr) return std::nullopt;
  std::string location;
  // Without a module name the address is looked up in the process map. With a range from 0x1000 to
  // 0x3000 at file offset 0x200, address 0x1500 becomes the range's name and "+0x700". An address
  // outside the known ranges stays as it is.
  if (module.starts_with("n/a") || module.starts_with("[dso]")) {
    location = hex_no_padding(*addr);
    for (const auto& range : maps) {
      if (range.start <= *addr && *addr < range.end) {
        location = range.name + "+" + hex_no_padding(*addr - range.start + range.offset);
        break;
      }
    }
  } else {
    location = replace_all(std::string(module), " + ", "+");
  }
  std::string frame = std::string(number) + " " + location;
  if (function != "n/a") frame += " " + std::string(function);
  return frame;
}

std::vector<std::string> stack_frames(std::string_view message, const std::vector<MapsEntry>& maps) {
  std::vector<std::string> frames;
  const auto lines = core::split_lines(message);
  std::size_t i = 0;
  while (i < lines.size() && !core::trim_ascii_start(lines[i]).starts_with("Stack trace of thread")) ++i;
  if (i == lines.size()) return frames;
  ++i;
  for (std::size_t taken = 0; i < lines.size() && taken < kMaxStackFrames; ++i, ++taken) {
    const std::string_view trimmed = core::trim_ascii(lines[i]);
    // The first thread's stack ends at a blank line or one without "#"; stacks of further threads
    // are not read.
    if (trimmed.empty() || trimmed.front() != '#') break;
    // A line that cannot be parsed is left out but still counts towards the limit.
    if (auto frame = format_stack_frame(trimmed, maps)) frames.push_back(std::move(*frame));
  }
  return frames;
}

std::vector<std::string> own_kernel_process_names() {
  std::vector<std::string> names = {kRendererComm, "WebKitNetworkPr", "WebKitGPUProces"};
  if (const auto comm = core::try_read_file("/proc/self/comm")) {
    const std::string self(core::trim_ascii(*comm));
    // An empty name would make the search text a bare "[", which would claim other processes'
    // kernel lines as ours.
    if (!self.empty()) names.push_back(self);
  }
  return names;
}

JournalLookupDeps default_journal_lookup_deps() {
  JournalLookupDeps deps;
  // journalctl is looked up on the child's cleaned PATH.
  std::optional<std::string> path;
  for (const auto& entry : core::child_environment()) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  deps.run = spawn_program_runner(std::move(path));
  deps.breadcrumb = [](std::string_view line) { append_breadcrumb(line); };
  deps.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  deps.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  deps.own_process_names = own_kernel_process_names();
  deps.mark_crash_record_done = [](std::uint64_t t) { session_state().mark_crash_record_done(t); };
  return deps;
}

JournalLookup::JournalLookup(JournalLookupDeps deps) : deps_(std::move(deps)) {}

void JournalLookup::lookup_kernel_fault(std::uint64_t t, bool bounded) const {
  // The window opens before the death: for `t` = 1000 it starts at "@880" and, when bounded, ends
  // at "@1030".
  std::vector<std::string> args = {"-k", "-q", "--no-pager", "-o", "cat", "--since", at_time(minus(t, kKernelSinceSecs))};
  if (bounded) {
    args.push_back("--until");
    args.push_back(at_time(t + kKernelUntilSecs));
  }
  const auto output = deps_.run("journalctl", args);
  if (!output) {
    deps_.breadcrumb("kernel fault record: journalctl unavailable");
    return;
  }
  // The split lines are views into `text`, so it has to stay alive for the whole loop.
  const std::string text = utf8_lossy(*output);
  std::deque<std::string> kept;
  for (const auto line : core::split_lines(text)) {
    const bool fault = line.find("segfault at") != std::string_view::npos ||
                       line.find("traps:") != std::string_view::npos ||
                       line.find("general protection") != std::string_view::npos;
    if (!fault || !is_own_fault_line(line, deps_.own_process_names)) continue;
    kept.emplace_back(first_chars(core::trim_unicode(line), kMaxKernelLineChars));
    // Drops the oldest line, so of six matches the last four are reported.
    if (kept.size() > kMaxKernelLines) kept.pop_front();
  }
  if (kept.empty()) {
    deps_.breadcrumb("kernel fault record: none readable (no kernel line, or no journal access)");
    return;
  }
  for (const auto& line : kept) deps_.breadcrumb("kernel fault record: " + line);
}

void JournalLookup::lookup_coredump_journal(std::uint64_t t, bool bounded) const {
  const std::string pattern = core::try_read_file(deps_.proc_root / "sys/kernel/core_pattern").value_or("");
  // The kernel's core pattern names the receiver of core dumps. If that is another program, no
  // journal query can succeed, so its bare name is reported instead: "|/usr/libexec/handler %p"
  // gives "handler". An unreadable pattern counts as empty and reads "none".
  if (pattern.find("systemd-coredump") == std::string::npos) {
    std::string_view p = core::trim_unicode(pattern);
    while (p.starts_with('|')) p.remove_prefix(1);
    p = core::trim_ascii_start(p);
    const auto end = p.find_first_of(" \t\n\r\v\f");
    std::string_view word = p.substr(0, end);
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
    deps_.breadcrumb("crash stack: cores go to " + (word.empty() ? std::string("none") : utf8_lossy(word)) +
                     ", not systemd-coredump");
    return;
  }
  const auto started = deps_.monotonic_now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(deps_.monotonic_now() - started).count());
  };
  // The export format keeps field boundaries, which matter because the message and the process map
  // span many lines.
  std::vector<std::string> args = {"-q", "--no-pager", "-o", "export",
                                   "--output-fields=MESSAGE,COREDUMP_PID,COREDUMP_SIGNAL_NAME,COREDUMP_PROC_MAPS",
                                   "--since", at_time(minus(t, kCoredumpSinceSecs))};
  if (bounded) {
    args.push_back("--until");
    args.push_back(at_time(t + kCoredumpUntilSecs));
  }
  args.push_back(std::string("MESSAGE_ID=") + kCoredumpMessageId);
  args.push_back(std::string("COREDUMP_COMM=") + kRendererComm);

  std::optional<JournalEntry> entry;
  while (true) {
    const auto output = deps_.run("journalctl", args);
    if (!output) {
      deps_.breadcrumb("crash stack: journalctl unavailable");
      return;
    }
    auto entries = parse_journal_export(*output);
    if (!entries.empty()) {
      // journalctl prints the oldest entry first, so the front is the earliest and the back the
      // newest.
      entry = bounded ? std::move(entries.front()) : std::move(entries.back());
      break;
    }
    // A live record may not be written yet, so the query is repeated every 5 seconds. Elapsed time
    // is in whole seconds: at 115 it waits once more, and at 120 it gives up.
    if (bounded || elapsed() > kCoredumpRetryWindowSecs) {
      deps_.breadcrumb("crash stack: no systemd-coredump record (no journal access, or none written)");
      return;
    }
    deps_.sleep(kCoredumpRetryDelay);
  }
  const std::string message = field_text(*entry, "MESSAGE");
  const std::string maps_text = field_text(*entry, "COREDUMP_PROC_MAPS");
  const std::string signal = field_text(*entry, "COREDUMP_SIGNAL_NAME");
  const std::string pid = field_text(*entry, "COREDUMP_PID");
  std::vector<MapsEntry> maps;
  for (const auto line : core::split_lines(maps_text)) {
    if (auto m = parse_maps_line(line)) maps.push_back(std::move(*m));
  }
  const auto frames = stack_frames(message, maps);
  // `started` was taken after the live lookup's first wait, so that wait is added back: a record
  // found 10 seconds into the queries reads "12s".
  const std::string delay = bounded ? "found at the next launch"
                                    : std::to_string(elapsed() + kLiveInitialDelay.count()) + "s after the death";
  deps_.breadcrumb("crash stack: " + signal + " in pid " + pid + ", " + delay + ", " +
                   std::to_string(frames.size()) + " frames");
  for (const auto& frame : frames) deps_.breadcrumb("crash stack " + frame);
}

void JournalLookup::run_previous_crash_lookup(std::uint64_t t) const {
  // Written before the findings, so that they are not taken for a crash of the current run.
  deps_.breadcrumb("crash record for the previous run's renderer crash at " + std::to_string(t) +
                   " (that run ended before it was read):");
  lookup_kernel_fault(t, true);
  lookup_coredump_journal(t, true);
}

void JournalLookup::run_live_crash_lookup(std::uint64_t t) const {
  deps_.sleep(kLiveInitialDelay);
  lookup_kernel_fault(t, false);
  lookup_coredump_journal(t, false);
  // Marked last: if this run ends during the lookups, the marker still shows the record as unread
  // and the next start looks it up.
  if (deps_.mark_crash_record_done) deps_.mark_crash_record_done(t);
}

void run_previous_crash_lookup(std::uint64_t t) { JournalLookup(default_journal_lookup_deps()).run_previous_crash_lookup(t); }

void run_live_crash_lookup(std::uint64_t t) { JournalLookup(default_journal_lookup_deps()).run_live_crash_lookup(t); }

} // namespace vorn
