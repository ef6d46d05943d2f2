#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "general/desktop_log_bridge.h"
#include "records/breadcrumbs.h"
#include "process_figures.h"
#include "test_support.h"

namespace vorn {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class BreadcrumbTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_;
  BreadcrumbLog log_{dir_.path(), clock_.fn()};
  std::filesystem::path file_ = dir_ / kBreadcrumbFileName;
};

TEST_F(BreadcrumbTest, LineShape) {
  clock_.set(42);
  log_.append("hello");
  log_.append("");
  log_.append("two\nlines");
  EXPECT_EQ(read_file(file_), "[42] hello\n[42] \n[42] two\nlines\n");
}

TEST_F(BreadcrumbTest, NoDirectoryWritesNothing) {
  BreadcrumbLog none(std::nullopt, clock_.fn());
  none.append("x");
  EXPECT_FALSE(none.file());
}

TEST_F(BreadcrumbTest, RotatesOnlyAboveLimit) {
  std::string exact(kBreadcrumbRotateAbove, 'a');
  write_file(file_, exact);
  clock_.set(7);
  log_.append("new");
  EXPECT_EQ(read_file(file_), exact + "[7] new\n");

  // One byte more: rotated to the first whole line of the last 64 KiB.
  std::string content;
  for (int i = 0; content.size() < kBreadcrumbRotateAbove; ++i) content += "[1] line " + std::to_string(i) + "\n";
  content.resize(kBreadcrumbRotateAbove);
  content += "\n";
  ASSERT_EQ(content.size(), kBreadcrumbRotateAbove + 1);
  write_file(file_, content);
  log_.append("after");
  const std::string rotated = read_file(file_);
  const std::size_t cut = content.size() - kBreadcrumbKeepBytes;
  const std::size_t start = content.find('\n', cut) + 1;
  EXPECT_EQ(rotated, content.substr(start) + "[7] after\n");
  EXPECT_LE(rotated.size(), kBreadcrumbKeepBytes + 20);
}

TEST_F(BreadcrumbTest, RotationWithoutNewlineStartsAtCharacterBoundary) {
  // Two-byte characters throughout: the cut point may fall inside one.
  std::string content;
  while (content.size() <= kBreadcrumbRotateAbove) content += "\xC3\xA9";
  content += "z";  // odd length, so the cut lands inside a character
  write_file(file_, content);
  log_.append("n");
  const std::string rotated = read_file(file_);
  ASSERT_GE(rotated.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(rotated[0]), 0xC3);
  EXPECT_LE(rotated.size(), kBreadcrumbKeepBytes + 20);
  EXPECT_TRUE(rotated.ends_with("z[" + std::to_string(clock_.now->load()) + "] n\n"));
}

TEST_F(BreadcrumbTest, OverLimitNonUtf8FileIsReplaced) {
  std::string content(kBreadcrumbRotateAbove + 10, 'a');
  content[5] = '\xff';
  write_file(file_, content);
  clock_.set(9);
  log_.append("fresh");
  EXPECT_EQ(read_file(file_), "[9] fresh\n");
}

// A message with bytes that are not UTF-8 (a device or application name the
// system gave) is written with them replaced, so the file stays UTF-8 and a
// later rotation keeps its newest lines instead of deleting it.
TEST_F(BreadcrumbTest, MessagesThatAreNotUtf8KeepTheFileThroughRotation) {
  clock_.set(3);
  for (const std::string& odd : {std::string("speakers \xff\xfe unusable"), std::string("card \xC3"),
                                 std::string("\xED\xA0\x80 surrogate"), std::string("\xF4\x90\x80\x80 past U+10FFFF")}) {
    SCOPED_TRACE(odd);
    std::filesystem::remove(file_);
    log_.append(odd);
    std::string filler;
    while (filler.size() <= kBreadcrumbRotateAbove) filler += "[2] filler line\n";
    {
      std::ofstream out(file_, std::ios::app | std::ios::binary);
      out << filler;
    }
    log_.append("newest");
    const std::string kept = read_file(file_);
    EXPECT_TRUE(kept.ends_with("[2] filler line\n[3] newest\n")) << "the file was deleted instead of rotated";
  }
}

// However long another program or an older build let the file grow, a cut
// reads at most its last kBreadcrumbCutReadBytes: a file up to that size is
// cut as a whole, as before; a longer one from the first line start within
// its last kBreadcrumbCutReadBytes (the first whole character without a line
// break there). Whether those bytes are UTF-8 decides alone whether the file
// is cut or starts afresh.
TEST_F(BreadcrumbTest, CutReadsOnlyTheTailOfAHugeFile) {
  constexpr std::uint64_t kWindow = kBreadcrumbCutReadBytes;
  std::string lines;  // more than the window holds, so the hole in front is never read
  for (int i = 0; lines.size() <= kWindow + 4096; ++i) {
    lines += "[5] " + std::string(i % 5 == 0 ? "attachment: " : "") + "line " + std::to_string(i) + "\n";
  }
  std::string accents;  // no line break at all, and the window begins inside a character
  while (accents.size() <= kWindow + 4096) accents += "\xC3\xA9";
  accents += "z";
  std::string bad_tail = lines;
  bad_tail[bad_tail.size() - 10] = '\xff';
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string tail;
    bool fresh;  // the file starts afresh
  };
  const std::vector<Case> cases = {
      {"the window exactly", kWindow, lines.substr(lines.size() - kWindow), false},
      {"one byte past it", kWindow + 1, lines.substr(lines.size() - kWindow - 1), false},
      {"10x", 10 * kWindow, lines, false},
      {"1 GiB", std::uint64_t{1} << 30, lines, false},
      {"1 TiB", std::uint64_t{1} << 40, lines, false},
      {"1 TiB of one line", std::uint64_t{1} << 40, accents, false},
      {"not UTF-8 in the tail", 10 * kWindow, bad_tail, true},
      {"not UTF-8 only before the tail", 10 * kWindow, "\xff" + lines, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::write_sparse_file(file_, c.size, c.tail)) << std::strerror(errno);
    std::string window = c.size <= kWindow ? c.tail : c.tail.substr(c.tail.size() - kWindow);
    if (c.size > kWindow) {
      const auto nl = window.find('\n');
      std::size_t start = nl == std::string::npos ? 0 : nl + 1;
      while (nl == std::string::npos && (static_cast<unsigned char>(window[start]) & 0xC0) == 0x80) ++start;
      window.erase(0, start);
    }
    clock_.set(7);
    const std::uint64_t before = testing::own_bytes_read();
    log_.append("new");
    const std::uint64_t read = testing::own_bytes_read() - before;
    EXPECT_LE(read, kWindow + 16384) << "the cut read " << read << " bytes";
    const std::string expected = (c.fresh ? std::string() : breadcrumbs_kept_after_cut(window)) + "[7] new\n";
    ASSERT_EQ(read_file(file_), expected);
    EXPECT_LE(expected.size(), kBreadcrumbKeepBytes + 8);
  }
}

// The page's breadcrumbs, as its log command writes them.
struct PageWriter {
  const BreadcrumbLog& log;
  core::Logger logger;
  void write(const std::string& context, const std::string& message) {
    desktop_log("debug", message, context, logger, [this](std::string_view line) { log.append(line); });
  }
};

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The host's newest lines whose whole length fits the host's share: each must
// be in the file, in order and whole.
void expect_newest_host_lines_kept(const std::string& file, const std::vector<std::string>& host_lines) {
  std::size_t share = kBreadcrumbKeepBytes - kBreadcrumbPageShareBytes;
  std::size_t from = host_lines.size();
  while (from > 0 && host_lines[from - 1].size() <= share) share -= host_lines[--from].size();
  ASSERT_LT(from, host_lines.size()) << "the test writes no host line";
  std::size_t pos = 0;
  for (std::size_t i = from; i < host_lines.size(); ++i) {
    const auto at = file.find(host_lines[i], pos);
    ASSERT_NE(at, std::string::npos) << "host line " << i << " of " << host_lines.size() << " is gone: "
                                     << host_lines[i];
    ASSERT_TRUE(at == 0 || file[at - 1] == '\n') << host_lines[i];
    pos = at + host_lines[i].size();
  }
}

// Whatever the page writes (many short lines, many of the longest it can,
// lines dressed as the host's), interleaved with the host's own, the host's
// newest lines within their share stay in the file, the file stays within
// its limit, and every line keeps the "[<seconds>] " shape.
TEST_F(BreadcrumbTest, PageFloodNeverPushesOutTheHostsNewestLines) {
  const std::string longest(kDesktopLogBreadcrumbChars, '\x7f');  // each escaped to \u{7f}
  struct Case {
    const char* name;
    std::string message;
    std::size_t capacities;  // page bytes written, in files of kBreadcrumbRotateAbove
    std::size_t page_per_host;  // page lines between two host lines; 0: the host writes first, then only the page
  };
  const std::vector<Case> cases = {
      {"short lines, 10x", "x", 10, 3},
      {"longest lines, 10x", longest, 10, 1},
      {"longest lines, 100x", longest, 100, 40},
      {"longest lines after the host, 100x", longest, 100, 0},
      {"dressed as host lines, 10x", "ok\n[1700000000] setup: logging initialized", 10, 5},
      {"short lines after the host, 10x", "", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    PageWriter page{log_, {}};
    std::vector<std::string> host_lines;
    std::size_t longest_line = 0;
    const auto host = [&] {
      const std::size_t n = host_lines.size();
      // Every seventh host message spans lines, as crash stacks do.
      std::string message = "host step " + std::to_string(n);
      if (n % 7 == 0) message += "\n  frame 0 of " + std::to_string(n) + "\n  frame 1";
      log_.append(message);
      host_lines.push_back("[" + std::to_string(clock_.now->load()) + "] " + message + "\n");
    };
    if (c.page_per_host == 0) {
      while (host_lines.size() < 3000) host();
    }
    const std::size_t page_bytes = c.capacities * kBreadcrumbRotateAbove;
    std::size_t written = 0;
    for (std::size_t i = 0; written < page_bytes; ++i) {
      const auto before = size_of(file_);
      page.write(i % 2 ? "attachments" : "memory-census", c.message);
      const auto after = size_of(file_);
      if (after > before) {
        written += after - before;
        longest_line = std::max<std::size_t>(longest_line, after - before);
      }
      if (c.page_per_host > 0 && i % c.page_per_host == 0) host();
      ASSERT_LE(size_of(file_), kBreadcrumbRotateAbove + longest_line + 64);
      clock_.set(clock_.now->load() + 1);
    }
    const std::string kept = read_file(file_);
    expect_newest_host_lines_kept(kept, host_lines);
    for (const auto& line : split_lines(kept)) {
      if (line.starts_with("  frame ")) continue;
      ASSERT_TRUE(line.starts_with("[17")) << line;
    }
    // The page keeps its own newest lines too, within its share.
    EXPECT_TRUE(kept.find("] attachment: ") != std::string::npos || kept.find("] page census: ") != std::string::npos);
  }
}

// The same from two writers at once (the page's command on one thread, the
// host on another, each with its own open file as another process would
// have): a cut in one must not drop a line the other has just written, so the
// host lines in the file are its newest ones, without a gap.
TEST_F(BreadcrumbTest, ConcurrentPageFloodDropsNoHostLine) {
  const BreadcrumbLog page_log(dir_.path(), clock_.fn());
  const std::string longest(kDesktopLogBreadcrumbChars, 'p');
  std::atomic<bool> host_done = false;
  std::thread page_thread([&] {
    PageWriter page{page_log, {}};
    std::size_t written = 0;
    while (!host_done.load() || written < 10 * kBreadcrumbRotateAbove) {
      page.write("attachments", longest);
      written += longest.size();
    }
  });
  constexpr int kHostLines = 4000;
  for (int i = 0; i < kHostLines; ++i) log_.append("host " + std::to_string(i));
  host_done.store(true);
  page_thread.join();

  std::vector<int> seen;
  for (const auto& line : split_lines(read_file(file_))) {
    const auto at = line.find("] host ");
    if (at != std::string::npos) seen.push_back(std::stoi(line.substr(at + 7)));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kHostLines - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "a host line was lost";
  const std::size_t host_line_bytes = std::string("[1700000000] host 3999\n").size();
  EXPECT_GE(seen.size(), (kBreadcrumbKeepBytes - kBreadcrumbPageShareBytes) / host_line_bytes);
}

} // namespace
} // namespace vorn
