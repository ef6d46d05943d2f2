#include "peerweave/account/store_task.h"

namespace vorn {
namespace {

[[nodiscard]] long long whole_ms(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

} // namespace

std::optional<std::string> slow_call_summary(std::string_view label, std::chrono::nanoseconds worker_wait,
                                             std::chrono::nanoseconds lock_wait,
                                             std::chrono::nanoseconds total) {
  if (total < kSlowStoreCall) return std::nullopt;
  using std::chrono::nanoseconds;
  const nanoseconds run = total > worker_wait ? total - worker_wait : nanoseconds{0};
  const nanoseconds files = run > lock_wait ? run - lock_wait : nanoseconds{0};
  return std::string(label) + " took " + std::to_string(whole_ms(total)) + "ms: " +
         std::to_string(whole_ms(worker_wait)) + "ms for a worker, " + std::to_string(whole_ms(lock_wait)) +
         "ms for the account's files, " + std::to_string(whole_ms(files)) + "ms in files";
}

void report_slow_store_call(const std::optional<std::string>& summary) {
  if (!summary) return;
  VORN_WARN(kStoreLogTarget, "peerweave store call was slow", {"what", *summary});
}

} // namespace vorn
