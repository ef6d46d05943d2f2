#pragma once

// The updater's plain road, the shell plugin "updater":
//   plugin:updater|check                 -> UpdateMetadata or null
//   plugin:updater|download              -> the resource id of the package bytes
//   plugin:updater|install               -> null
//   plugin:updater|download_and_install  -> null (no window is allowed to call it)
// The found Update and the downloaded bytes live in the calling window's
// resource table. No guard is asked and nothing is resumed; a download is
// one request, bounded to 1 GiB, over https unless the configuration allows
// otherwise.
//
// Thread-safety: each call runs on a thread of its own, which blocks for the
// network, the signature check and the installation (dialogs included).

#include <functional>
#include <string>

#include <vorn/core/expected.h>
#include <vorn/shell/app.h>
#include <vorn/updater/check.h>

namespace vorn {

// Where the plugin takes the updater's settings from: the compiled-in
// configuration in the product; a test's own endpoint and key otherwise.
using UpdaterStateSource = std::function<core::Expected<updater::UpdaterState, std::string>()>;

[[nodiscard]] shell::Plugin make_updater_plugin(UpdaterStateSource state = {});

} // namespace vorn
