/*
 * Looks the publisher up in the app's managed state and stops its media; without one a reload does
 * nothing.
 */
#include "media_publish/seams.h"

#include <vorn/core/clock.h>

#include "media_publish/publisher.h"
#include "media_publish/state.h"

namespace vorn {

boost::asio::awaitable<void> stop_media_publish_on_reload(shell::App app) {
  auto* publisher = app.try_state<MediaPublisher>();
  if (publisher == nullptr) co_return;
  // Passed by reference across the waits below, so it lives in this coroutine's frame.
  core::SteadyClock clock;
  auto stopping = media_publish::stop_on_main_page_reload(*publisher, clock, {});
  co_await std::move(stopping);
}

} // namespace vorn
