#pragma once

// The publishing commands that answer on this platform without a session.

#include <string>

#include <vorn/core/expected.h>

#include "bridge/command_bodies.h"

namespace vorn {

struct MediaPublishCommandDeps {};

[[nodiscard]] core::Expected<void, std::string> register_media_publish_commands(
    CommandBodies& bodies, const MediaPublishCommandDeps& deps);

} // namespace vorn
