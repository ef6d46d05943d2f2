#include "vorn/core/threads.h"

#include <pthread.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace vorn::core {

namespace {

struct JoinedStart {
  std::string name;
  const std::function<void()>* work = nullptr;
};

void* joined_thread_main(void* data) {
  auto* start = static_cast<JoinedStart*>(data);
  name_current_thread(start->name);
  (*start->work)();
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

Expected<void, std::string> run_on_joined_thread(std::size_t stack_bytes, std::string_view name,
                                                 const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return unexpected(std::string(std::strerror(error)));
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  JoinedStart start{std::string(name), &work};
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, joined_thread_main, &start);
  pthread_attr_destroy(&attr);
  if (error != 0) return unexpected(std::string(std::strerror(error)));
  pthread_join(thread, nullptr);
  return {};
}

} // namespace vorn::core
