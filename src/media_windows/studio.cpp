/*
 * Relays session token requests and voice messages between the Studio and main windows, checking
 * the caller's label first in each command. studio_access_token registers a request in a
 * process-wide table, emits its id to the main window and waits; studio_token_reply uses that id
 * to find the sender and complete it. An entry leaves the table by a reply or by being forgotten,
 * whichever takes the mutex first. Voice messages are checked for size and passed on without being
 * stored.
 */
#include "media_windows/studio.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "media_windows/window_posts.h"

namespace vorn {

namespace {

struct TokenRequests {
  std::mutex mutex;
  // Incremented before use and not reused, so a late reply to a request that timed out cannot
  // complete a newer one.
  std::uint64_t last_id = 0;                                                 // guarded by mutex
  std::map<std::uint64_t, core::ReplySender<StudioTokenAnswer>> pending;  // guarded by mutex
};

TokenRequests& token_requests() {
  static TokenRequests instance;
  return instance;
}

[[nodiscard]] core::Expected<void, std::string> check_message_size(const std::string& message) {
  // Counts bytes, not characters; a message of exactly 65536 bytes still passes.
  if (message.size() > kStudioMessageLimit) {
    return core::unexpected("studio voice message over " + std::to_string(kStudioMessageLimit) + " bytes");
  }
  return {};
}

} // namespace

std::pair<std::uint64_t, core::ReplyReceiver<StudioTokenAnswer>> register_studio_token_request() {
  auto [sender, receiver] = core::make_reply<StudioTokenAnswer>();
  auto& table = token_requests();
  std::lock_guard lock(table.mutex);
  const std::uint64_t id = ++table.last_id;
  table.pending.insert_or_assign(id, std::move(sender));
  return {id, std::move(receiver)};
}

void forget_studio_token_request(std::uint64_t id) {
  // Locals are destroyed in reverse order, so this has to stay declared above the lock.
  std::optional<core::ReplySender<StudioTokenAnswer>> dropped;  // closed after the lock is released
  auto& table = token_requests();
  std::lock_guard lock(table.mutex);
  if (auto node = table.pending.extract(id)) dropped.emplace(std::move(node.mapped()));
}

boost::asio::awaitable<StudioTokenAnswer> studio_access_token(shell::App app, std::string caller,
                                                              std::optional<std::string> held, core::ClockPtr clock) {
  if (caller != kStudioLabel) co_return core::unexpected(std::string(kOnlyStudioBorrowsSession));
  // Registered before the event goes out, so that even an immediate reply finds its entry.
  auto [id, receiver] = register_studio_token_request();
  nlohmann::json payload{{"id", id}, {"held", held ? nlohmann::json(*held) : nlohmann::json(nullptr)}};
  if (auto sent = app.emit_to("main", kStudioTokenRequestEvent, std::move(payload)); !sent) {
    forget_studio_token_request(id);
    co_return core::unexpected("could not reach the main window: " + sent.error());
  }
  auto wait = core::with_timeout(*clock, kStudioTokenWait, receiver.receive());
  auto outcome = co_await std::move(wait);
  // The result has three layers. An empty outcome is the timeout, and its entry must be forgotten
  // here. An outcome holding nothing means the sender went away unanswered. Otherwise it holds the
  // main page's answer, which may itself be an error.
  if (!outcome) {
    forget_studio_token_request(id);
    co_return core::unexpected(std::string(kMainDidNotAnswer));
  }
  if (!*outcome) co_return core::unexpected(std::string(kMainDroppedTokenRequest));
  co_return std::move(**outcome);
}

core::Expected<void, std::string> studio_token_reply(std::string_view caller, std::uint64_t id,
                                                     std::optional<std::string> token,
                                                     std::optional<std::string> error) {
  if (caller != "main") return core::unexpected(std::string(kOnlyMainLendsSession));
  std::optional<core::ReplySender<StudioTokenAnswer>> sender;
  {
    auto& table = token_requests();
    std::lock_guard lock(table.mutex);
    auto node = table.pending.extract(id);
    // An id that has timed out or was already answered counts as success, so the main window gets
    // no error for replying late.
    if (!node) return {};
    sender.emplace(std::move(node.mapped()));
  }
  // Removed before it is used, so each request is answered at most once.
  if (error) {
    (void)sender->send(core::unexpected(std::move(*error)));
  } else {
    (void)sender->send(StudioTokenAnswer(std::move(token)));
  }
  return {};
}

core::Expected<void, std::string> studio_voice_to_main(const shell::App& app, std::string_view caller,
                                                       const std::string& message) {
  if (caller != kStudioLabel) return core::unexpected(std::string(kOnlyStudioTalksToCall));
  if (auto sized = check_message_size(message); !sized) return sized;
  if (auto sent = app.emit_to("main", kStudioVoiceFromStudioEvent, message); !sent) {
    return core::unexpected("could not reach the main window: " + sent.error());
  }
  return {};
}

core::Expected<void, std::string> studio_voice_to_studio(const shell::App& app, std::string_view caller,
                                                         const std::string& message) {
  if (caller != "main") return core::unexpected(std::string(kOnlyMainAnswersStudio));
  if (auto sized = check_message_size(message); !sized) return sized;
  // Without a Studio window the message is dropped and reported as success. The size test comes
  // earlier, so an oversized message fails either way.
  if (!app.window(kStudioLabel)) return {};
  if (auto sent = app.emit_to(kStudioLabel, kStudioVoiceToStudioEvent, message); !sent) {
    return core::unexpected("could not reach the Studio window: " + sent.error());
  }
  return {};
}

core::Expected<void, std::string> end_studio_session(const shell::App& app,
                                                     const std::function<void(const shell::App&)>& show_main_window) {
  auto studio = app.window(kStudioLabel);
  // With no Studio window the main window is not brought forward either.
  if (!studio) return {};
  post_window_close(*studio);
  if (show_main_window) show_main_window(app);
  return {};
}

} // namespace vorn
