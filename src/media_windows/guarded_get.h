#pragma once

// One HTTP(S) GET hop on libcurl for the page-requested fetches of this module
// (feeds, link snapshots). Redirects are never followed here: the caller
// decides on each Location itself, so every hop passes through the same
// checks. The address about to be connected to is checked with the download
// address guard after name resolution, on every hop, so a page cannot make the
// host read its own loopback services or the local network.
//
// Thread-safety: blocks the calling thread for the transfer; any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "general/download_address_guard.h"

namespace vorn {

// How these fetches reach the network. The product uses the defaults; tests
// map names onto a loopback server and trust their own authority.
struct FetchNetwork {
  DownloadAddressPolicy address_policy = DownloadAddressPolicy::public_only;
  std::vector<std::string> resolve;     // libcurl resolve entries "host:port:address"
  std::vector<std::string> connect_to;  // libcurl connect-to entries "host:port:host2:port2"
  std::optional<std::string> ca_file;   // trust anchors in place of the system's
};

struct GuardedGetRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::chrono::steady_clock::time_point deadline;            // end of the whole chain
};

struct GuardedGetResult {
  long status = 0;
  std::optional<std::string> location;  // absolute redirect target of a 3xx, as libcurl resolved it
  bool head_received = false;           // the response head was complete
  bool stopped = false;                 // the body handler asked to stop
  std::optional<std::string> error;     // the client's text when the transfer failed
};

// Called for each body piece once the head is in; false stops reading (not an error).
using BodyPieceHandler = std::function<bool(std::string_view piece)>;
// Called once the head is complete, before any body; false skips the body.
using HeadHandler = std::function<bool(long status)>;

// Builds nothing that can fail apart from libcurl itself; its failure text is
// returned through `build_error`.
[[nodiscard]] GuardedGetResult guarded_get(const GuardedGetRequest& request, const FetchNetwork& network,
                                           const HeadHandler& on_head, const BodyPieceHandler& on_body,
                                           std::string* build_error);

} // namespace vorn
