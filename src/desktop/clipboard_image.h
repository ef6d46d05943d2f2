#pragma once

// Images and files through the clipboard: `write_clipboard_png` puts a PNG
// the web interface sends on the CLIPBOARD selection as an image, and
// `clipboard_paste_image` / `clipboard_paste_file` hand out the image and the
// files of the latest paste (for 60 s after it). Decoding is bounded either
// way: a PNG the interface writes at 32 MiB, 16 million pixels and 128 MiB of
// chunks; a pasted image by its decoded size alone (512 MiB, refused from
// its header), with no pixel count of its own. A pasted file is
// served only while it is still the very file the paste named (same device
// and inode, a regular file), is never opened in a way that can block, and is
// never one of the application's secret directories.
//
// Thread-safety: the commands run on the async runtime; decoding and file
// reads on its blocking pool; GTK only on the main thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vorn/core/clock.h>
#include <vorn/core/expected.h>
#include <vorn/core/runtime.h>

#include "bridge/command_call.h"
#include "desktop/clipboard_host.h"
#include "desktop/clipboard_image_decode.h"
#include "desktop/clipboard_paste.h"

namespace vorn {

inline constexpr std::uint64_t kPastedFileLimit = 1'073'741'824;

// The pasted file, if it is still the file of the paste; `secret_dirs` are never served.
[[nodiscard]] core::Expected<std::string, std::string> read_pasted_file(
    const PastedPath& pasted, const std::vector<std::filesystem::path>& secret_dirs);

[[nodiscard]] boost::asio::awaitable<core::Expected<void, std::string>> write_clipboard_png(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label, CommandPayload body);

[[nodiscard]] boost::asio::awaitable<core::Expected<RawBytes, std::string>> clipboard_paste_image(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label);

[[nodiscard]] boost::asio::awaitable<core::Expected<RawBytes, std::string>> clipboard_paste_file(
    ClipboardHostPtr host, core::ClockPtr clock, core::Runtime* runtime, std::string label, std::uint32_t token,
    std::vector<std::filesystem::path> secret_dirs);

} // namespace vorn
