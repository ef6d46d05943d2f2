#include "vorn/core/connection_workers.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "vorn/core/threads.h"

namespace vorn::core {

ConnectionWorkers::ConnectionWorkers(std::string_view name, std::size_t threads, std::size_t queue_places)
    : state_(std::make_shared<State>()) {
  state_->name = std::string(name);
  state_->max_threads = threads;
  state_->queue_places = std::max<std::size_t>(queue_places, 1);
}

ConnectionWorkers::~ConnectionWorkers() { stop(); }

bool ConnectionWorkers::submit(std::function<void()> job, const std::function<bool()>& give_up) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.stopping) return false;
    if (s.jobs.size() < s.queue_places) break;
    if (!give_up) {
      s.space.wait(lock);
      continue;
    }
    if (give_up()) return false;
    (void)s.space.wait_for(lock, kGiveUpRecheck);
  }
  s.jobs.push_back(std::move(job));
  if (s.jobs.size() > s.idle && s.threads.size() < s.max_threads) {
    try {
      s.threads.push_back(start_named_thread(s.name, [state = state_] { run(state); }));
      ++s.started;
    } catch (const std::system_error&) {
      // The threads already running take the job.
    }
  }
  if (s.threads.empty()) {
    // Nobody would ever run it; its captures go once the lock is given back.
    auto dropped = std::move(s.jobs.back());
    s.jobs.pop_back();
    lock.unlock();
    return false;
  }
  s.work.notify_one();
  return true;
}

void ConnectionWorkers::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->work.notify_all();
  state_->space.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // its job let go of the pool's owner; it ends once that job returns
    } else {
      thread.join();
    }
  }
}

std::size_t ConnectionWorkers::threads_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

void ConnectionWorkers::run(const std::shared_ptr<State>& state) {
  auto& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.jobs.empty()) {
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      s.space.notify_one();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (s.stopping) return;
    ++s.idle;
    s.work.wait(lock, [&] { return !s.jobs.empty() || s.stopping; });
    --s.idle;
  }
}

} // namespace vorn::core
