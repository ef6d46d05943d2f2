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

#include <vorn/shell/app.h>
#include <vorn/updater/check.h>

namespace vorn {

// `adjust_request` is for tests (trust anchors); empty in the product.
[[nodiscard]] shell::Plugin make_updater_plugin(updater::ClientHook adjust_request = {});

} // namespace vorn
