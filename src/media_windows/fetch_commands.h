#pragma once

// The media windows' outside reads for the web interface: feed text, link
// snapshots and the loopback YouTube page host, each run on the runtime's
// blocking pool.

#include <string>

#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_bodies.h"
#include "media_windows/guarded_get.h"
#include "media_windows/youtube_embed_host.h"

namespace vorn {

struct MediaWindowsFetchCommandDeps {
  core::Runtime* runtime = nullptr;
  // The product reaches only public addresses; tests map names onto loopback.
  FetchNetwork network;
  EmbedHostOptions embed_host;
};

[[nodiscard]] core::Expected<void, std::string> register_media_windows_fetch_commands(
    CommandBodies& bodies, const MediaWindowsFetchCommandDeps& deps);

} // namespace vorn
