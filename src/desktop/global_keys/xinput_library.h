#pragma once

// libxcb-xinput, which the X11 key reader opens on first use
// (xinput_on_demand.cpp).

#include <string>

namespace vorn::global_keys {

// Opens the library if it was not yet tried; the loader's reason when it or
// one of its functions is missing, empty otherwise. Any thread.
[[nodiscard]] std::string xinput_library_missing();

} // namespace vorn::global_keys
