#include "media_windows/fetch_commands.h"

#include "bridge/command_binder.h"
#include "bridge/command_tasks.h"
#include "media_windows/feed_fetch.h"
#include "media_windows/link_snapshot.h"
#include "media_windows/youtube_embed_host.h"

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

void youtube_embed_host_url_body(const Deps& d, const Inv& inv) {
  answer_from_pool(inv, d.runtime, [options = d.embed_host] {
    return binder_detail::to_answer_of(youtube_embed_host_url(options));
  });
}

// Isolated native playback exists only where the player can be its own window.
core::Expected<std::nullptr_t, std::string> youtube_player_create_body(const Deps&, const Inv&, std::string) {
  return core::unexpected(std::string("Isolated playback needs Windows"));
}

} // namespace

core::Expected<void, std::string> register_media_windows_fetch_commands(CommandBodies& bodies,
                                                                        const MediaWindowsFetchCommandDeps& deps) {
  CommandBinder<Deps> bind(bodies, deps);
  bind.row<&fetch_feed_text_body>("fetch_feed_text", {"url"});
  bind.row<&fetch_link_snapshot_body>("fetch_link_snapshot", {"url", "timeoutMs", "userAgent"});
  bind.row<&youtube_embed_host_url_body>("youtube_embed_host_url");
  bind.row<&youtube_player_create_body>("youtube_player_create", {"id"});
  return bind.result();
}

} // namespace vorn
