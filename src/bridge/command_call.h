#pragma once

// One invoke of an application command as the window shell hands it over:
// the request, its one answer channel and the access entries that admitted
// it. The shell builds it on the main thread; it may then move to a task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <vorn/shell/access.h>
#include <vorn/shell/ipc.h>
#include "bridge/command_kinds.h"

namespace vorn {

// The shell's own forms: a payload is a JSON value or raw bytes, as the page
// sent it. Keyed arguments come only from a JSON object; raw bytes carry none.
using RawBytes = shell::Bytes;
using CommandPayload = shell::InvokeBody;
using AccessEntry = shell::AccessEntry;

// A per-call channel the page passed as an argument. Messages reach the page
// in the order of the send calls. Usable from any thread.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  [[nodiscard]] virtual std::uint64_t id() const = 0;
  // `message_json` is one JSON value as text, sent as written. False when the
  // shell could not hand it on.
  virtual bool send(std::string_view message_json) = 0;
  // False once the calling web view has begun loading another page since the
  // invoke that named the channel arrived (or the view is gone). Work that a
  // page load ends checks it under the lock the page-load reset takes, so an
  // invoke of the page being left never starts work that outlives the reset.
  [[nodiscard]] virtual bool page_current() const { return true; }
  // Runs `ready` once the page has taken enough of what was sent for more to
  // go: at once, on this thread, when it has; else later on another thread.
  // Once only; `ready` must be quick. Producers that read from a peer wait for
  // it before each next read (see event_room.h).
  virtual void when_room(std::function<void()> ready) { ready(); }
};

// What the shell knows about the caller, behind an interface so that the
// bridge stays free of the web engine. Implemented by the window shell; its
// methods may be called from any thread.
class CallSite {
 public:
  virtual ~CallSite() = default;
  // True when every web view of the calling window carries the window's label.
  [[nodiscard]] virtual bool calling_window_qualifies() const = 0;
  [[nodiscard]] virtual bool has_managed_state(ManagedState state) const = 0;
  [[nodiscard]] virtual std::string window_label() const = 0;
  // The channel a bound channel argument denotes, in the calling web view;
  // null when the value names no channel.
  [[nodiscard]] virtual std::shared_ptr<EventChannel> channel(const nlohmann::json& value) const {
    (void)value;
    return nullptr;
  }
};

struct CommandRequest {
  std::string command;
  CommandPayload payload = nlohmann::json::object();
  std::map<std::string, std::string> headers;
  std::shared_ptr<const CallSite> site;
  // By argument key: the first member name the page gave twice in one object
  // inside that argument (the payload keeps the later value).
  std::map<std::string, std::string> repeated_members;
};

// The one answer of an invoke: a success value written as JSON text, a raw
// byte body, or an error text (sent to the page as a JSON string).
class CommandAnswer {
 public:
  enum class Form { json, bytes, error };

  // A value the JSON writer refuses (text that is not UTF-8) becomes the
  // writer's error text. Non-finite floating-point numbers are written null.
  [[nodiscard]] static CommandAnswer value(const nlohmann::json& value);
  // The same, keeping the members of objects in their order.
  [[nodiscard]] static CommandAnswer ordered(const nlohmann::ordered_json& value);
  [[nodiscard]] static CommandAnswer bytes(RawBytes body);
  [[nodiscard]] static CommandAnswer error(std::string text);

  [[nodiscard]] Form form() const noexcept { return form_; }
  [[nodiscard]] bool is_error() const noexcept { return form_ == Form::error; }
  // JSON text of a success value, or the error text itself.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const RawBytes& body() const noexcept { return body_; }
  // The answer as the page receives it: the value, or the error as a JSON string.
  [[nodiscard]] std::string json_text() const;

 private:
  CommandAnswer(Form form, std::string text, RawBytes body)
      : form_(form), text_(std::move(text)), body_(std::move(body)) {}
  Form form_;
  std::string text_;
  RawBytes body_;
};

// Answer channel of one invoke. The first answer is delivered; later ones are
// dropped, so no invoke is answered twice. Usable from any thread.
class Reply {
 public:
  using Sink = std::function<void(CommandAnswer)>;
  Reply() = default;
  explicit Reply(Sink sink)
      : sink_(std::make_shared<Sink>(std::move(sink))),
        answered_(std::make_shared<std::atomic<bool>>(false)) {}

  void send(CommandAnswer answer) const {
    if (!sink_ || answered_->exchange(true)) return;
    (*sink_)(std::move(answer));
  }
  [[nodiscard]] bool answered() const { return answered_ && answered_->load(); }

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

struct CommandCall {
  CommandRequest request;
  Reply reply;
  std::optional<std::vector<AccessEntry>> grants;
};

} // namespace vorn
