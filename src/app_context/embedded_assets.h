#pragma once

// The web bundle compiled into this program. Defined by a source file that the
// build generates from web/dist; its streams are linked in, never unpacked to
// disk.

#include "app_context/asset_table.h"

namespace vorn {

// Cheap: the table only views constants of the program.
[[nodiscard]] AssetTable embedded_asset_table();

} // namespace vorn
