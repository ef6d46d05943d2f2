/*
 * Keeps the process-wide record of which thread runs GTK, and builds the thread checks and the
 * fatal stop on it. set_gtk_main_thread has to run first: until then assert_gtk_main_thread ends
 * the process and require_main_thread returns an error.
 */
#include "internal.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vorn::window_system::detail {
namespace {

std::atomic<bool> main_thread_recorded{false};
std::thread::id main_thread_id;  // written once, before main_thread_recorded is set

} // namespace

void fatal(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed along.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  core::process_logger().emit(core::LogLevel::error, target_name(LogTarget::EventLoop), message);
  core::process_logger().flush();
  std::abort();
}

void set_gtk_main_thread() noexcept {
  // The first caller wins; later calls, even from another thread, change nothing.
  if (main_thread_recorded.load(std::memory_order_acquire)) return;
  main_thread_id = std::this_thread::get_id();
  // Release pairs with the acquire loads, so a thread that sees true also sees the id.
  main_thread_recorded.store(true, std::memory_order_release);
}

bool gtk_initialised() noexcept { return main_thread_recorded.load(std::memory_order_acquire); }

bool is_gtk_main_thread() noexcept {
  return gtk_initialised() && main_thread_id == std::this_thread::get_id();
}

void assert_gtk_main_thread() {
  if (!gtk_initialised()) fatal("GTK has not been initialized. Call `gtk::init` first.");
  if (!is_gtk_main_thread()) fatal("GTK may only be used from the main thread.");
}

Result<void> require_main_thread(std::string_view operation) {
  if (!gtk_initialised()) {
    return Error{std::string(operation) + " needs GTK, which has not been initialised yet"};
  }
  if (!is_gtk_main_thread()) {
    return Error{std::string(operation) + " must be called on the GTK main thread"};
  }
  return {};
}

std::string_view target_name(LogTarget target) noexcept {
  switch (target) {
    case LogTarget::EventLoop: return "event_loop";
    case LogTarget::Window: return "window";
    case LogTarget::Device: return "device";
    case LogTarget::Portal: return "portal";
  }
  return "event_loop";
}

} // namespace vorn::window_system::detail
