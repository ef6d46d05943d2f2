#include "vorn/core/threads.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace vorn::core {

namespace {

struct StackStart {
  std::string name;
  std::function<void()> work;
};

void* stack_thread_main(void* data) {
  const std::unique_ptr<StackStart> start(static_cast<StackStart*>(data));
  name_current_thread(start->name);
  start->work();
  return nullptr;
}

} // namespace

void name_current_thread(std::string_view name) {
  const std::string kept(name.substr(0, kMaxThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

std::thread start_named_thread(std::string_view name, std::function<void()> body) {
  return std::thread([name = std::string(name), body = std::move(body)] {
    name_current_thread(name);
    body();
  });
}

bool start_named_detached_thread(std::string_view name, std::function<void()> body) {
  try {
    start_named_thread(name, std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Expected<void, std::string> spawn_task(const TaskSpawner& spawner, std::string_view thread_name,
                                       std::function<void()> task) {
  if (spawner) {
    spawner(std::move(task));
    return {};
  }
  try {
    start_named_thread(thread_name, std::move(task)).detach();
  } catch (const std::system_error& e) {
    return unexpected(std::string(e.what()));
  }
  return {};
}

StackThread::StackThread(StackThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

StackThread::~StackThread() { join(); }

void StackThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

Expected<StackThread, std::string> start_stack_thread(std::size_t stack_bytes, std::string_view name,
                                                      std::function<void()> work) {
  static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return unexpected(std::string(std::strerror(error)));
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<StackStart>(StackStart{std::string(name), std::move(work)});
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, stack_thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (error != 0) return unexpected(std::string(std::strerror(error)));
  (void)start.release();  // the thread owns it now
  StackThread made;
  made.handle_ = static_cast<unsigned long>(thread);
  made.joinable_ = true;
  return made;
}

Expected<void, std::string> run_on_joined_thread(std::size_t stack_bytes, std::string_view name,
                                                 const std::function<void()>& work) {
  auto thread = start_stack_thread(stack_bytes, name, [&work] { work(); });
  if (!thread) return unexpected(thread.error());
  thread->join();
  return {};
}

} // namespace vorn::core
