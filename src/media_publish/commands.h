#pragma once

// The shared media commands: `prepare_media_capture`, `start_media_publish`,
// `stop_media_publish`, `media_publish_level`, `media_publish_status`, and
// `list_capture_windows` (no list on this platform: window capture goes
// through the desktop portal). The publisher is the application's managed
// `MediaPublisher` (or the one given, for tests).

#include <memory>
#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"
#include "bridge/command_tasks.h"
#include "media_publish/publisher.h"

namespace vorn {

struct MediaPublishCommandDeps {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<AppHandleSlot> app;
  MediaPublisher* publisher = nullptr;       // the application's when null
  media_publish::PublishServices services;  // runtime and clock filled in when empty
};

[[nodiscard]] core::Expected<void, std::string> register_media_publish_commands(
    CommandBodies& bodies, const MediaPublishCommandDeps& deps);

} // namespace vorn
