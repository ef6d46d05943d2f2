#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "crash_report/journal_lookup.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string binary_field(const std::string& name, const std::string& value) {
  std::string out = name + "\n";
  std::uint64_t len = value.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  return out + value + "\n";
}

const char* kMessage =
    "Process 4242 (WebKitWebProces) of user 1000 dumped core.\n\n"
    "Stack trace of thread 4242:\n"
    "#0  0x00007f0000000500 raise (libc.so.6 + 0x3fa96)\n"
    "#1  0x0000000000000500 n/a (n/a + 0x0)\n"
    "#2  0x0000000000000900 n/a ([dso] + 0x0)\n"
    "#3  broken-line-without-paren\n"
    "\n"
    "Stack trace of thread 4243:\n"
    "#0  0x1 other (libother.so + 0x1)\n";

// A journalctl stand-in: "-k" prints the kernel fixture; otherwise each call
// bumps a counter and prints the export fixture once `ready_after` calls
// have been made. Every argument list is logged.
class JournalFixture : public ::testing::Test {
 protected:
  TempDir bin_;
  TempDir proc_;
  std::vector<std::string> crumbs_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  void SetUp() override {
    write_file(bin_ / "journalctl",
               "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$dir/args.log\"\n"
               "if [ \"$1\" = \"-k\" ]; then cat \"$dir/kernel.txt\" 2>/dev/null; exit 0; fi\n"
               "n=$(cat \"$dir/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/count\"\n"
               "ready=$(cat \"$dir/ready_after\" 2>/dev/null || echo 1)\n"
               "if [ $n -ge $ready ]; then cat \"$dir/export.bin\" 2>/dev/null; fi\n"
               "exit 3\n");
    ::chmod((bin_ / "journalctl").c_str(), 0755);
    write_file(proc_ / "sys/kernel/core_pattern", "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
  }

  JournalLookup lookup(std::optional<std::string> path) {
    JournalLookupDeps deps;
    deps.run = spawn_program_runner(std::move(path));
    deps.proc_root = proc_.path();
    deps.breadcrumb = [this](std::string_view line) { crumbs_.emplace_back(line); };
    deps.monotonic_now = [this] { return now_; };
    deps.sleep = [this](std::chrono::seconds d) { now_ += d; };
    deps.own_process_names = {"WebKitWebProces", "vorn-desktop"};
    deps.mark_crash_record_done = [this](std::uint64_t t) { crumbs_.push_back("done " + std::to_string(t)); };
    return JournalLookup(std::move(deps));
  }

  std::string export_record(const std::string& pid, const std::string& message) {
    return "MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1\nCOREDUMP_PID=" + pid + "\nCOREDUMP_SIGNAL_NAME=SIGSEGV\n" +
           binary_field("MESSAGE", message) +
           binary_field("COREDUMP_PROC_MAPS", "400-600 r-xp 00000020 08:01 12 /usr/lib/libfoo.so\n") + "\n";
  }
};

TEST_F(JournalFixture, KernelLinesOfOurProcessesOnly) {
  std::string kernel;
  for (int i = 1; i <= 6; ++i) {
    kernel += "  WebKitWebProces[" + std::to_string(i) + "]: segfault at 0 ip 1 sp 2 error 4 in libfoo.so  \n";
    kernel += "firefox[9]: segfault at 0 ip 1 sp 2 error 4\r\n";
  }
  kernel += "traps: vorn-desktop[77] general protection fault ip:1 sp:2 error:0 " + std::string(400, 'x') + "\n";
  kernel += "usb 1-1: new device\n";
  write_file(bin_ / "kernel.txt", kernel);
  lookup(bin_.path().string()).lookup_kernel_fault(1000, true);
  ASSERT_EQ(crumbs_.size(), 4u);
  EXPECT_EQ(crumbs_[0], "kernel fault record: WebKitWebProces[4]: segfault at 0 ip 1 sp 2 error 4 in libfoo.so");
  EXPECT_EQ(crumbs_[2], "kernel fault record: WebKitWebProces[6]: segfault at 0 ip 1 sp 2 error 4 in libfoo.so");
  EXPECT_EQ(crumbs_[3].size(), std::string("kernel fault record: ").size() + 300);
  EXPECT_EQ(read_file(bin_ / "args.log"), "-k -q --no-pager -o cat --since @880 --until @1030\n");
}

TEST_F(JournalFixture, KernelNothingReadable) {
  write_file(bin_ / "kernel.txt", "firefox[9]: segfault at 0 ip 1\n");
  lookup(bin_.path().string()).lookup_kernel_fault(100, false);
  EXPECT_EQ(crumbs_, std::vector<std::string>{"kernel fault record: none readable (no kernel line, or no journal access)"});
  EXPECT_EQ(read_file(bin_ / "args.log"), "-k -q --no-pager -o cat --since @0\n");
}

TEST_F(JournalFixture, MissingJournalctlIsUnavailable) {
  TempDir empty;
  auto l = lookup(empty.path().string());
  l.lookup_kernel_fault(100, true);
  l.lookup_coredump_journal(100, true);
  EXPECT_EQ(crumbs_, (std::vector<std::string>{"kernel fault record: journalctl unavailable",
                                               "crash stack: journalctl unavailable"}));
  crumbs_.clear();
  lookup(std::nullopt).lookup_kernel_fault(100, true);
  EXPECT_EQ(crumbs_, std::vector<std::string>{"kernel fault record: journalctl unavailable"});
}

TEST_F(JournalFixture, BoundedLookupTakesEarliestRecord) {
  write_file(bin_ / "export.bin", export_record("4242", kMessage) + export_record("5555", "no stack"));
  lookup(bin_.path().string()).run_previous_crash_lookup(10);
  const std::vector<std::string> expected = {
      "crash record for the previous run's renderer crash at 10 (that run ended before it was read):",
      "kernel fault record: none readable (no kernel line, or no journal access)",
      "crash stack: SIGSEGV in pid 4242, found at the next launch, 3 frames",
      "crash stack #0 libc.so.6+0x3fa96 raise",
      "crash stack #1 libfoo.so+0x120",
      "crash stack #2 0x900",
  };
  EXPECT_EQ(crumbs_, expected);
  EXPECT_NE(read_file(bin_ / "args.log")
                .find("-q --no-pager -o export --output-fields=MESSAGE,COREDUMP_PID,COREDUMP_SIGNAL_NAME,"
                      "COREDUMP_PROC_MAPS --since @0 --until @310 MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1 "
                      "COREDUMP_COMM=WebKitWebProces\n"),
            std::string::npos);
}

TEST_F(JournalFixture, LiveLookupRetriesUntilRecordAppears) {
  write_file(bin_ / "export.bin", export_record("1", "x") + export_record("4242", kMessage));
  write_file(bin_ / "ready_after", "5");  // attempts at 0, 5, 10, 15 and 20 s
  lookup(bin_.path().string()).run_live_crash_lookup(5000);
  ASSERT_GE(crumbs_.size(), 3u);
  EXPECT_EQ(crumbs_[1], "crash stack: SIGSEGV in pid 4242, 22s after the death, 3 frames");
  EXPECT_EQ(crumbs_.back(), "done 5000");
}

TEST_F(JournalFixture, LiveLookupGivesUpAfterTwoMinutes) {
  write_file(bin_ / "ready_after", "1000");
  lookup(bin_.path().string()).run_live_crash_lookup(5000);
  EXPECT_EQ(crumbs_[1], "crash stack: no systemd-coredump record (no journal access, or none written)");
  EXPECT_EQ(read_file(bin_ / "count"), "25\n");  // 0 s .. 120 s, 5 s apart
}

TEST_F(JournalFixture, CoresElsewhere) {
  write_file(proc_ / "sys/kernel/core_pattern", "|/usr/share/apport/apport -p%p -s%s\n");
  lookup(bin_.path().string()).lookup_coredump_journal(1, true);
  write_file(proc_ / "sys/kernel/core_pattern", "");
  lookup(bin_.path().string()).lookup_coredump_journal(1, true);
  EXPECT_EQ(crumbs_, (std::vector<std::string>{"crash stack: cores go to apport, not systemd-coredump",
                                               "crash stack: cores go to none, not systemd-coredump"}));
}

TEST(JournalParsing, ExportFormatTolerance) {
  const std::string good = "A=1\nA=2\nB=x=y\n\n\nC=3\n";
  auto entries = parse_journal_export(good);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["A"], "2");
  EXPECT_EQ(entries[0]["B"], "x=y");
  // A binary field claiming more bytes than follow ends parsing.
  std::string truncated = "A=1\n\nBIN\n";
  truncated += std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8) + "short";
  entries = parse_journal_export(truncated);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["A"], "1");
  EXPECT_TRUE(parse_journal_export("A=1").empty());  // no newline: ignored
}

TEST(JournalParsing, StackFramesAreBounded) {
  std::string message = "Stack trace of thread 1:\n";
  for (int i = 0; i < 40; ++i) message += "#" + std::to_string(i) + " 0x" + std::to_string(i + 1) + " f (libx.so + 0x1)\n";
  EXPECT_EQ(stack_frames(message, {}).size(), 32u);
  EXPECT_EQ(format_stack_frame("#4 0x0x10 fn (libz.so + 0x2)", {}), "#4 libz.so+0x2 fn");
  EXPECT_FALSE(format_stack_frame("#4 0xzz fn (libz.so)", {}));
  EXPECT_FALSE(format_stack_frame("#4", {}));
}

// journalctl, like every program the host starts, gets the cleaned
// environment: nothing of the bundle, nor the preloads of the host's own
// re-execution; what the user set passes.
TEST(JournalRunner, ChildrenGetTheCleanedEnvironment) {
  const std::vector<std::pair<const char*, const char*>> host = {
      {"APPDIR", "/tmp/.mount_Ab12"},
      {"LD_LIBRARY_PATH", "/tmp/.mount_Ab12/usr/lib::/usr/lib"},
      {"LD_PRELOAD", "/nonexistent/libvorn-host-preload.so"},
      {"VORN_HOST_WAYLAND_PRELOADED", "1"},
      {"VORN_USER_SETTING", "kept"}};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : host) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  const auto output = spawn_program_runner("/usr/bin:/bin")("env", {});
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(output);
  std::set<std::string> lines;
  std::istringstream in(*output);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_TRUE(lines.contains("LD_LIBRARY_PATH=/usr/lib")) << *output;
  EXPECT_TRUE(lines.contains("VORN_USER_SETTING=kept")) << *output;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("APPDIR=")) << line;
    EXPECT_FALSE(line.starts_with("LD_PRELOAD=")) << line;
  }
}

} // namespace
} // namespace vorn
