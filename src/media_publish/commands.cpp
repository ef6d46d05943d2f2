/*
 * Connects the interface's media commands to the publisher. Prepare, start and stop find the
 * publisher, build an asynchronous operation and hand it to answer_task, which replies when it
 * ends; level and status read the publisher and return at once. services_of supplies the runtime
 * and clock the operations need. A missing publisher is an error for the commands that act, but
 * reads as an idle state for the two that only report.
 */
#include "media_publish/commands.h"

#include <cmath>

#include "bridge/command_binder.h"

namespace vorn {

namespace {

using Deps = MediaPublishCommandDeps;
using Inv = CommandInvocation;
namespace mp = media_publish;

constexpr std::string_view kNoPublisher = "state not managed for field `state` on command: MediaPublisher";

// A publisher given in the deps wins over the application's. The result is not owned, and it is
// null when there is no application or it manages no publisher, so the callers test it first.
MediaPublisher* publisher_of(const Deps& d) {
  if (d.publisher != nullptr) return d.publisher;
  auto app = app_of(d.app);
  return app ? app->try_state<MediaPublisher>() : nullptr;
}

// Works on a copy, so the defaults filled in here don't change the registered deps. When no clock
// was given, each call makes its own, and the returned services hold the reference that keeps it
// alive.
mp::PublishServices services_of(const Deps& d) {
  auto s = d.services;
  if (s.runtime == nullptr) s.runtime = d.runtime;
  if (!s.clock) s.clock = std::make_shared<core::SteadyClock>();
  return s;
}

bool from_main(const Inv& inv) { return calling_window_label(inv) == "main"; }

// A void success has no value to answer with, so it becomes null, the type answer_task is used
// with here. An error passes through with its text unchanged.
boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> as_null(
    boost::asio::awaitable<core::Expected<void, std::string>> op) {
  auto outcome = co_await std::move(op);
  if (!outcome) co_return core::unexpected(outcome.error());
  co_return nullptr;
}

// Window capture is chosen through the desktop portal here, so there is no list to offer.
std::nullptr_t list_capture_windows_body(const Deps&, const Inv&) { return nullptr; }

// The window and publisher tests reply at once and start no task. Past them, the reply is left to
// answer_task, so each path through this function answers in one place only.
void prepare_media_capture_body(const Deps& d, const Inv& inv, std::string mode,
                                std::optional<std::string> audio_target, std::optional<std::string> request_id) {
  if (!from_main(inv)) return inv.reply.send(CommandAnswer::error(std::string(mp::kVideoOwnedByMain)));
  auto* publisher = publisher_of(d);
  if (publisher == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoPublisher)));
  auto op = mp::prepare_media_capture(*publisher, services_of(d), std::move(mode), std::move(audio_target),
                                      std::move(request_id));
  answer_task<std::nullptr_t>(inv, d.runtime, as_null(std::move(op)), "media capture failed");
}

// The window id and the YouTube id are accepted but have no effect here. They hold their places in
// the parameter list, which registration matches with the argument names by position.
void start_media_publish_body(const Deps& d, const Inv& inv, std::string mode, std::uint32_t /*window_id*/,
                              std::string url, std::string token, std::optional<std::string> /*youtube_id*/,
                              std::optional<std::string> request_id) {
  if (!from_main(inv)) return inv.reply.send(CommandAnswer::error(std::string(mp::kVideoOwnedByMain)));
  auto* publisher = publisher_of(d);
  if (publisher == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoPublisher)));
  auto op = mp::start_media_publish(*publisher, services_of(d), std::move(mode), std::move(url), std::move(token),
                                    std::move(request_id));
  answer_task<std::nullptr_t>(inv, d.runtime, as_null(std::move(op)), "media publish failed");
}

// Takes the clock as an owning pointer because stop_for_request gets only a reference. The
// coroutine's frame then keeps the clock alive until the stop finishes, even when services_of made
// it just for this call.
boost::asio::awaitable<core::Expected<std::nullptr_t, std::string>> stop_task(MediaPublisher& publisher,
                                                                              core::ClockPtr clock,
                                                                              std::optional<std::string> request_id) {
  auto op = mp::stop_for_request(publisher, *clock, std::move(request_id));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return core::unexpected(outcome.error());
  co_return nullptr;
}

// Has no window test, unlike prepare and start, so a stop is accepted whichever window calls. The
// request id is passed on for stop_for_request to judge.
void stop_media_publish_body(const Deps& d, const Inv& inv, std::optional<std::string> request_id) {
  auto* publisher = publisher_of(d);
  if (publisher == nullptr) return inv.reply.send(CommandAnswer::error(std::string(kNoPublisher)));
  answer_task<std::nullptr_t>(inv, d.runtime, stop_task(*publisher, services_of(d).clock, std::move(request_id)),
                              "media publish stop failed");
}

nlohmann::ordered_json media_publish_level_body(const Deps& d, const Inv&) {
  auto* publisher = publisher_of(d);
  return publisher != nullptr ? mp::publish_level(*publisher) : 0.0F;
}

// Without a publisher the answer keeps the same keys: active and failed are false, level is 0 and
// requestId is null.
nlohmann::ordered_json media_publish_status_body(const Deps& d, const Inv&) {
  nlohmann::ordered_json out;
  auto* publisher = publisher_of(d);
  const float level = publisher != nullptr ? mp::publish_level(*publisher) : 0.0F;
  auto request = publisher != nullptr ? mp::current_request_id(*publisher) : std::nullopt;
  out["active"] = publisher != nullptr && mp::is_active(*publisher);
  out["failed"] = publisher != nullptr && mp::publish_failed(*publisher);
  // JSON has no NaN or infinity, so a level that is not finite is sent as null.
  out["level"] = std::isfinite(level) ? nlohmann::ordered_json(level) : nlohmann::ordered_json(nullptr);
  // Stays null in every answer; a failure shows in `failed`.
  out["error"] = nullptr;
  out["requestId"] = request ? nlohmann::ordered_json(*request) : nlohmann::ordered_json(nullptr);
  return out;
}

} // namespace

core::Expected<void, std::string> register_media_publish_commands(CommandBodies& bodies,
                                                                  const MediaPublishCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  // The argument names follow the order of each body's parameters after the deps and the
  // invocation, so "livekitUrl" fills `url` although the names differ.
  bind.row<&list_capture_windows_body>("list_capture_windows")
      .row<&prepare_media_capture_body>("prepare_media_capture", {"mode", "audioTarget", "requestId"})
      .row<&start_media_publish_body>("start_media_publish",
                                      {"mode", "windowId", "livekitUrl", "livekitToken", "youtubeId", "requestId"})
      .row<&stop_media_publish_body>("stop_media_publish", {"requestId"})
      .row<&media_publish_level_body>("media_publish_level")
      .row<&media_publish_status_body>("media_publish_status");
  return bind.result();
}

} // namespace vorn
