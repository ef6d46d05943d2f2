#include "app/big_stack_thread.h"

#include <pthread.h>

#include <cstring>

namespace vorn {

namespace {

struct ThreadStart {
  std::string name;
  const std::function<void()>* work = nullptr;
};

void* thread_main(void* data) {
  auto* start = static_cast<ThreadStart*>(data);
  (void)pthread_setname_np(pthread_self(), start->name.c_str());
  (*start->work)();
  return nullptr;
}

} // namespace

core::Expected<void, std::string> run_on_joined_thread(std::size_t stack_bytes, std::string_view name,
                                                       const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return core::unexpected(std::string(std::strerror(error)));
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadStart start{std::string(name.substr(0, 15)), &work};
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (error != 0) return core::unexpected(std::string(std::strerror(error)));
  pthread_join(thread, nullptr);
  return {};
}

} // namespace vorn
