#include "mini_browser/opener_worker.h"

#include "app_context/app_config.h"
#include "mini_browser/activation_token.h"
#include "mini_browser/system_opener.h"

namespace vorn {

OpenerWorker::Outcome open_with_desktop(const std::string& url, const mini_browser::ChildEnvInputs& inputs) {
  const auto token = request_activation_token(std::string(kAppIdentifier));
  return mini_browser::open_with_system_opener(url, std::nullopt, token, mini_browser::current_environment(), inputs);
}

OpenerWorker::OpenerWorker(Inputs inputs, Open open, std::size_t capacity)
    : inputs_(std::move(inputs)), open_(open ? std::move(open) : Open(open_with_desktop)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

OpenerWorker::~OpenerWorker() {
  std::deque<Job> left;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    left.swap(jobs_);
  }
  wake_.notify_all();
  thread_.join();
  for (auto& job : left) job.done(core::unexpected(std::string("the application is closing")));
}

bool OpenerWorker::submit(std::string url, Done done) {
  {
    std::lock_guard guard(lock_);
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(Job{std::move(url), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void OpenerWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto inputs = inputs_ ? inputs_() : mini_browser::ChildEnvInputs{};
    auto outcome = open_(job.url, inputs);
    if (job.done) job.done(std::move(outcome));
  }
}

} // namespace vorn
