#pragma once

// Managed state the shell holds for the whole run and hands to this module's
// commands by type. Registered on the main thread while the shell is
// assembled; read from any thread afterwards.

namespace vorn {

// The mini browser: no webviews.
struct MiniBrowserState {};

} // namespace vorn
