#pragma once

// The shell's internal records. Everything here lives on the main thread unless a member
// says otherwise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "invoke_message.h"
#include "page_backlog.h"
#include "vorn/shell/app.h"
#include "vorn/shell/ipc.h"
#include "vorn/shell/page_api.h"
#include "vorn/window_system/event_loop.h"
#include "vorn/window_system/window.h"


namespace vorn::shell::detail {

struct WindowRecord;

// A script message reply kept for answering later, and its script context.
// Dropping one unanswered tells the page that no answer will come. Main thread.
class HeldReply {
 public:
  HeldReply() = default;
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply() { reset(); }

  void hold(WebKitScriptMessageReply* reply, JSCContext* context) {
    reset();
    reply_ = webkit_script_message_reply_ref(reply);
    context_ = JSC_CONTEXT(g_object_ref(context));
  }
  [[nodiscard]] bool held() const { return reply_ != nullptr; }
  // Answers with `text` and lets go.
  void answer_text(const std::string& text);
  void reset() {
    if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
    if (context_ != nullptr) g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

// A call of a batch that was not answered while its batch was handled: its
// answer when it came first, or the page's request for it.
struct InvokeWait {
  std::optional<std::string> answer;
  HeldReply request;
};

struct WebviewRecord {
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;  // owned by its GTK container
  std::weak_ptr<WindowRecord> window;
  bool is_window_webview = false;  // the webview made with its window
  std::weak_ptr<AppCore> app;
  WebviewHandlers handlers;  // its own handlers, in place of the application's hooks
  // Page loads begun so far: bumped on the main thread before any hook hears
  // of a load, read from any thread.
  std::atomic<std::uint64_t> page_loads{0};
  // Whether the main frame's load in progress has shown its document. Main thread.
  bool load_committed = true;
  // The invoke token of the page load shown, as its bridge registered it; empty
  // until then. Main thread.
  std::string invoke_token;
  // The calls of this page load's batches that still wait, by wait number; a
  // number is never given twice in the webview. Main thread.
  std::unordered_map<std::uint64_t, InvokeWait> waits;
  std::uint64_t last_wait = 0;
  // The last main-frame document address the navigation guard told the
  // navigation handler of as sent on, until its answer: that answer is not
  // judged a second time. Main thread.
  std::string guard_allowed;
};

struct WindowRecord {
  std::string label;
  GtkWindow* gtk_window = nullptr;  // we hold one reference while the record lives
  GtkWidget* overlay = nullptr;     // holds the window's webview and its child webviews
  std::shared_ptr<window_system::Window> native;  // the window-system handle, when made there
  std::shared_ptr<WebviewRecord> webview;         // the window's own webview
  std::weak_ptr<AppCore> app;
  bool destroyed = false;
};

// A closure for the main thread, as the event loop carries it.
struct MainThreadTask {
  std::function<void()> run;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  explicit AppCore(AppBuilder& builder);
  ~AppCore();

  // --- set at build, read-only afterwards (any thread) ---
  std::thread::id main_thread;
  std::shared_ptr<StateRegistry> state;
  PathResolver paths;
  std::vector<Plugin> plugins;
  AssetHandler assets;
  std::vector<std::pair<std::string, AssetHandler>> schemes;
  SetupHook setup;
  PageLoadHook page_load;
  WindowEventHook window_event;
  NavigationHook navigation;
  NewWindowHook new_window;
  RunEventHook run_event;
  InvokeHandler invoke;
  AccessCheck access;

  // What pages have yet to take of their channels' messages (any thread).
  std::shared_ptr<PageBacklog> backlog;

  WebKitWebContext* context = nullptr;
  std::vector<std::string> local_schemes;  // the app scheme first

  // --- main thread ---
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<WebviewRecord>, std::less<>> webviews;
  std::map<std::uint32_t, std::weak_ptr<WindowRecord>> windows_by_id;  // by event-loop window id
  std::uint64_t next_popup = 1;

  struct Listener {
    std::string event;
    EventHandler handler;
  };
  std::map<ListenerId, Listener> listeners;
  std::atomic<ListenerId> next_listener{1};

  // The event loop, once made; its proxy carries closures once the loop runs.
  std::unique_ptr<window_system::EventLoop> loop;
  // A copy of the loop's window target: windows are made against it also while run()
  // owns the loop itself.
  std::unique_ptr<window_system::EventLoopWindowTarget> window_target;
  std::unique_ptr<window_system::EventLoopProxy> proxy;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  bool exit_request_reported = false;  // main thread only

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Runs now on the main thread, else queues for it. Any thread.
  void post(std::function<void()> closure);
  [[nodiscard]] bool is_local_url(std::string_view url) const;

  // webview_factory.cpp
  Result<std::shared_ptr<WebviewRecord>> make_webview(const WindowConfig& config, const std::string& window_label,
                                                      const CreateOptions& options);
  // One web context per profile directory, shared by the webviews given that directory.
  std::map<std::string, WebKitWebContext*, std::less<>> profile_contexts;
  void forget_webview(const std::string& label);

  // ipc.cpp: one invoke message of a page, answered through `reply` (a reference
  // of its own is taken) in `context`. Main thread.
  void handle_ipc_message(const std::shared_ptr<WebviewRecord>& webview, std::string_view message,
                          WebKitScriptMessageReply* reply, JSCContext* context);
  // ipc.cpp: the parts of handle_ipc_message: calls that travelled together, a
  // page's request for the answer of one of them that was not ready, and the
  // routing of one call to its handler.
  void handle_invoke_batch(const std::shared_ptr<WebviewRecord>& webview, std::string url,
                           const std::vector<std::string_view>& messages, WebKitScriptMessageReply* reply,
                           JSCContext* context);
  void handle_wait(WebviewRecord& webview, std::optional<std::uint64_t> number, WebKitScriptMessageReply* reply,
                   JSCContext* context);
  void route_call(const std::shared_ptr<WebviewRecord>& webview, std::string url, ParsedMessage parsed, Reply reply);
  // ipc.cpp: a page load's bridge registering its invoke token, answered through `reply`. Main thread.
  void register_invoke_token(WebviewRecord& webview, std::string_view token, WebKitScriptMessageReply* reply,
                             JSCContext* context) const;
  // events.cpp
  // `ticket`, when given, is held until the page has run the push.
  void push_to_webview(const WebviewRecord& webview, const std::string& push_json,
                       std::shared_ptr<BacklogTicket> ticket = nullptr) const;
  // `payload_text`, when given, is the payload as pages receive it (members in
  // the order the host wrote them); host listeners get `event.payload`.
  void deliver_event(std::optional<std::string> target, const Event& event,
                     std::optional<std::string> payload_text = std::nullopt);

  App handle() { return App(shared_from_this()); }
};

// Replaces the process image with this executable and its own arguments (the restart);
// returns only by ending the process with kRestartExitCode when that fails. Main thread.
[[noreturn]] void replace_process_image();

// JSON text, safe to put into a script as a string or value literal.
[[nodiscard]] std::string to_script_literal(const nlohmann::json& value);

} // namespace vorn::shell::detail
