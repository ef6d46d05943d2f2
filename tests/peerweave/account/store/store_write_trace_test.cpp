#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peerweave/account/store_locks.h"
#include "peerweave/account/store_ops.h"
#include "store_test_support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The child run writes one record under these and exits.
constexpr const char* kRootEnv = "VORN_STORE_TRACE_ROOT";
constexpr const char* kAccountEnv = "VORN_STORE_TRACE_ACCOUNT";
constexpr const char* kChildTest = "StoreWriteTrace.DISABLED_ChildWrite";
constexpr std::string_view kBody = "a record body seen through strace";

std::string traced_record() { return test::record_path('a', {'1'}); }

// One completed system call of the trace.
struct Call {
  std::string name;
  std::vector<std::string> args;
  long result = -1;
};

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Splits "7, \"a, b\", O_RDONLY" at the commas outside quotes.
std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      args.push_back(current);
      current.clear();
      continue;
    }
    if (!(c == ' ' && current.empty())) current += c;
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

// The completed calls in order, with "<unfinished ...>" halves joined.
std::vector<Call> parse_trace(const fs::path& file) {
  static const std::regex line_re(R"(^(\d+)\s+(.*)$)");
  static const std::regex call_re(R"(^(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  static const std::regex resumed_re(R"(^<\.\.\. \w+ resumed>(.*)$)");
  std::map<std::string, std::string> pending;
  std::vector<Call> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    const std::string pid = m[1];
    std::string rest = m[2];
    if (const auto cut = rest.find(" <unfinished ...>"); cut != std::string::npos) {
      pending[pid] = rest.substr(0, cut);
      continue;
    }
    std::smatch r;
    if (std::regex_match(rest, r, resumed_re)) {
      rest = pending[pid] + std::string(r[1]);
      pending.erase(pid);
    }
    std::smatch c;
    if (!std::regex_match(rest, c, call_re)) continue;
    calls.push_back({c[1], split_args(c[2]), std::stol(c[3])});
  }
  return calls;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs only as the traced child (see WriteIsCreatedWrittenFlushedRenamedAndDirFlushed).
TEST(StoreWriteTrace, DISABLED_ChildWrite) {
  const char* root = std::getenv(kRootEnv);
  const char* id = std::getenv(kAccountEnv);
  if (root == nullptr || id == nullptr) GTEST_SKIP() << "only run by the trace test";
  const StoreAccount account = test::account_of(root, "central", id);
  const auto epoch = store_claim(test::scope_of("central", id));
  ASSERT_TRUE(epoch.has_value()) << epoch.error();
  const auto body = test::bytes_of(kBody);
  const auto written = store_write(account, test::checked(traced_record()), epoch.value(), body);
  ASSERT_TRUE(written.has_value()) << written.error();
}

TEST(StoreWriteTrace, WriteIsCreatedWrittenFlushedRenamedAndDirFlushed) {
  const auto strace = find_in_path("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const std::string self = test::self_path();
  ASSERT_FALSE(self.empty());

  test::TempDir temp;
  const std::string root = (temp.path() / "data" / "chat.vorn.desktop").string();
  const std::string id = test::fresh_account_id();
  const fs::path trace = temp.path() / "write.trace";

  const pid_t pid = test::spawn({*strace, "-f", "-e", "trace=openat,write,fsync,rename,renameat,renameat2", "-o",
                                 trace.string(), self, std::string("--gtest_filter=") + kChildTest,
                                 "--gtest_also_run_disabled_tests"},
                                {std::string(kRootEnv) + "=" + root, std::string(kAccountEnv) + "=" + id});
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto calls = parse_trace(trace);
  if (calls.empty()) GTEST_SKIP() << "strace could not trace a child here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "traced child failed";

  const std::string name = test::hex_key('1') + ".r";
  const std::string temp_name = "." + name + ".tmp";
  std::size_t at = 0;
  auto find_from = [&](std::size_t from, auto&& matches) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (matches(calls[i])) return i;
    }
    return std::nullopt;
  };

  // The temporary sibling is created exclusively beside the record.
  const auto opened = find_from(0, [&](const Call& call) {
    return call.name == "openat" && call.args.size() >= 3 && call.args[1] == quoted(temp_name) &&
           call.args[2].find("O_CREAT") != std::string::npos && call.result >= 0;
  });
  ASSERT_TRUE(opened) << "no O_CREAT open of " << temp_name;
  const std::string dir_fd = calls[*opened].args[0];
  const std::string temp_fd = std::to_string(calls[*opened].result);
  ASSERT_NE(dir_fd, "AT_FDCWD");
  at = *opened + 1;

  // The whole body goes to its descriptor.
  long written = 0;
  for (std::size_t i = at; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (call.name == "write" && !call.args.empty() && call.args[0] == temp_fd && call.result > 0) {
      written += call.result;
      at = i + 1;
    }
    if (call.name == "fsync" || call.name.rfind("rename", 0) == 0) break;
  }
  EXPECT_EQ(written, static_cast<long>(kBody.size()));

  const auto file_synced = find_from(at, [&](const Call& call) {
    return call.name == "fsync" && call.args.size() == 1 && call.args[0] == temp_fd && call.result == 0;
  });
  ASSERT_TRUE(file_synced) << "the temporary file was not flushed after its write";

  const auto renamed = find_from(*file_synced + 1, [&](const Call& call) {
    return (call.name == "renameat" || call.name == "renameat2") && call.args.size() >= 4 &&
           call.args[0] == dir_fd && call.args[1] == quoted(temp_name) && call.args[2] == dir_fd &&
           call.args[3] == quoted(name) && call.result == 0;
  });
  ASSERT_TRUE(renamed) << "no rename of " << temp_name << " onto " << name << " after the flush";
  // Nothing renamed the record before its bytes were flushed.
  EXPECT_FALSE(find_from(*opened, [&](const Call& call) {
                 return call.name.rfind("rename", 0) == 0 && call.args.size() >= 2 &&
                        call.args[1] == quoted(temp_name);
               }).value_or(*renamed) < *renamed);

  const auto dir_synced = find_from(*renamed + 1, [&](const Call& call) {
    return call.name == "fsync" && call.args.size() == 1 && call.args[0] == dir_fd && call.result == 0;
  });
  EXPECT_TRUE(dir_synced) << "the directory was not flushed after the rename";

  const fs::path record = fs::path(root) / "peerweave" / "central" / id / (traced_record() + ".r");
  EXPECT_EQ(test::read_file(record), kBody);
  EXPECT_FALSE(fs::exists(record.parent_path() / temp_name));
}

} // namespace
} // namespace vorn
