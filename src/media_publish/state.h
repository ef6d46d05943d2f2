#pragma once

// Managed state the shell holds for the whole run and hands to this module's
// commands by type. Registered on the main thread while the shell is
// assembled; read from any thread afterwards.

namespace vorn {

// Screen, camera and shared media publishing: nothing published.
struct MediaPublisher {};

} // namespace vorn
