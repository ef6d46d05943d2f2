// A library opened on first use that is missing, or lacks a function, makes
// each forwarder return its function's own failure, keeps the loader's reason
// for the caller and says it on stderr and in the desktop log once; the
// process goes on.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vorn/core/log.h"
#include "vorn/core/on_demand.h"

namespace {

using vorn::core::on_demand::Library;

Library& absent_library() {
  static Library library("the test's decoder", "libvorn-absent-for-test.so.9");
  return library;
}

Library& c_library() {
  static Library library("the test's runtime", "libc.so.6");
  return library;
}

constexpr int kDecodeFailed = -38;

} // namespace

VORN_ON_DEMAND(absent_library(), nullptr, kDecodeFailed, int, vorn_test_absent_decode, (int frame), (frame))
VORN_ON_DEMAND(absent_library(), nullptr, nullptr, void*, vorn_test_absent_alloc, (void), ())
VORN_ON_DEMAND(absent_library(), nullptr, void(), void, vorn_test_absent_free, (void* block), (block))
VORN_ON_DEMAND(c_library(), "GLIBC_2.2.5", -1, int, vorn_test_absent_in_libc, (void), ())

namespace {

// The desktop log's records while it lives, the process logger as it was after.
class LogCapture {
 public:
  LogCapture() { vorn::core::process_logger().configure(vorn::core::LogFilter(), {sink_}); }
  ~LogCapture() { vorn::core::process_logger().configure(vorn::core::LogFilter(), {vorn::core::make_stderr_log_sink()}); }
  // The fields "reason" of the error records saying a library is missing.
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& record : sink_->records()) {
      if (record.level != vorn::core::LogLevel::error || record.target != "vorn_desktop") continue;
      for (const auto& field : record.fields)
        if (field.name == "reason") out.push_back(field.value);
    }
    return out;
  }

 private:
  std::shared_ptr<vorn::core::CapturingLogSink> sink_ = std::make_shared<vorn::core::CapturingLogSink>();
};

TEST(OnDemand, AMissingLibraryFailsEachCallWithItsOwnFailureAndTheLoadersReason) {
  LogCapture log;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vorn_test_absent_decode(7), kDecodeFailed);
  EXPECT_EQ(vorn_test_absent_alloc(), nullptr);
  vorn_test_absent_free(nullptr);
  EXPECT_EQ(vorn_test_absent_decode(8), kDecodeFailed);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(absent_library().load());
  const std::string failure = absent_library().failure();
  EXPECT_EQ(failure.rfind("the test's decoder needs libvorn-absent-for-test.so.9: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("cannot open shared object file"), std::string::npos) << failure;
  // Once, however many calls found it missing.
  EXPECT_EQ(said, "vorn: " + failure + "\n");
  EXPECT_EQ(log.reasons(), std::vector<std::string>{failure});
}

TEST(OnDemand, AFunctionTheLibraryLacksFailsAloneAndTheOthersAreFound) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vorn_test_absent_in_libc(), -1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c_library().load());
  const std::string failure = c_library().failure();
  EXPECT_EQ(failure.rfind("the test's runtime needs vorn_test_absent_in_libc: ", 0), 0u) << failure;
  EXPECT_NE(said.find(failure), std::string::npos);
  EXPECT_NE(c_library().find("getpid", nullptr), nullptr);
  EXPECT_NE(c_library().find("memcpy", "GLIBC_2.14"), nullptr);
}

TEST(OnDemand, APresentLibraryReportsNothing) {
  Library math("the test's maths", "libm.so.6");
  EXPECT_NE(math.find("cos", nullptr), nullptr);
  EXPECT_EQ(math.failure(), "");
}

} // namespace
