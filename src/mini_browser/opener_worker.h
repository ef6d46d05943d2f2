#pragma once

// The one way links leave the application: a single worker thread that hands
// each link, in turn, to the desktop's programs (open_in_browser: the default
// handler's startup id or an activation token, then open_with_system_opener
// with the cleaned child environment). One at a time, so a burst of links
// cannot start a crowd of browsers at once; a short queue, so a page cannot
// pile them up.
//
// Thread-safety: submit from any thread; answers come on the worker thread.
// Managed state of the shell, made when the application is assembled.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <optional>

#include <vorn/shell/app.h>

#include "vorn/core/child_env.h"
#include "vorn/core/expected.h"

namespace vorn {

inline constexpr std::size_t kOpenerQueueCapacity = 16;
inline constexpr std::string_view kOpenerBusy = "too many links are waiting to open";
inline constexpr std::string_view kOnlyHttpOrSteam = "only http(s) and steam urls can be opened";

class OpenerWorker {
 public:
  using Outcome = core::Expected<std::string, std::string>;
  using Done = std::function<void(Outcome)>;
  // Asked for every link: what start-up did to the environment.
  using Inputs = std::function<core::ChildEnvInputs()>;
  // Opens one link (the application that asked, when one did); open_in_browser
  // unless a test says otherwise.
  using Open = std::function<Outcome(const std::string& url, const core::ChildEnvInputs& inputs,
                                     const shell::App* app)>;

  explicit OpenerWorker(Inputs inputs, Open open = {}, std::size_t capacity = kOpenerQueueCapacity);
  // Finishes the link in hand; those still waiting are answered with an error.
  ~OpenerWorker();
  OpenerWorker(const OpenerWorker&) = delete;
  OpenerWorker& operator=(const OpenerWorker&) = delete;

  // Queues the link; false, with `done` never called, when the queue is full.
  // `app` lets the opening ask the main thread for the default browser.
  [[nodiscard]] bool submit(std::string url, Done done, std::optional<shell::App> app = std::nullopt);

 private:
  struct Job {
    std::string url;
    Done done;
    std::optional<shell::App> app;
  };
  void run();

  Inputs inputs_;
  Open open_;
  std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // guarded by lock_
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;
};

// A link the command may hand out: http(s) (at most 4096 bytes, no white
// space or control character) or an allowed steam:// link.
[[nodiscard]] bool is_openable_link(std::string_view url);
[[nodiscard]] bool classify_store_url(std::string_view url);


} // namespace vorn
