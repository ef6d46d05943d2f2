#include "media_windows/fetch_commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "media_windows/feed_fetch.h"
#include "media_windows/link_snapshot.h"

namespace vorn {

namespace {

using Deps = MediaWindowsFetchCommandDeps;
using Inv = CommandInvocation;

void fetch_feed_text_body(const Deps& d, const Inv& inv, std::string url) {
  answer_from_pool(inv, d.runtime, [network = d.network, url = std::move(url)] {
    return binder_detail::to_answer_of(fetch_feed_text(url, network));
  });
}

void fetch_link_snapshot_body(const Deps& d, const Inv& inv, std::string url, std::uint64_t timeout_ms,
                              std::optional<std::string> user_agent) {
  answer_from_pool(inv, d.runtime,
                   [network = d.network, url = std::move(url), timeout_ms, user_agent = std::move(user_agent)] {
                     return binder_detail::to_answer_of(fetch_link_snapshot(url, timeout_ms, user_agent, network));
                   });
}

} // namespace

core::Expected<void, std::string> register_media_windows_fetch_commands(CommandBodies& bodies,
                                                                        const MediaWindowsFetchCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&fetch_feed_text_body>("fetch_feed_text", {"url"});
  bind.row<&fetch_link_snapshot_body>("fetch_link_snapshot", {"url", "timeoutMs", "userAgent"});
  return bind.result();
}

} // namespace vorn
