#pragma once

// The mini browser's managed state: one record per open mini-browser window,
// the blocked counts sent to the interface, the dark-mode flags, and the
// content-blocking engine with its decision cache and paused sites. Made
// empty when the application is assembled and kept for the whole run; none of
// it is written to disk.
//
// Thread-safety: every member has its own lock, held only for that member's
// read or change; no two are held at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "mini_browser/adblock_decisions.h"
#include "mini_browser/adblock_lists.h"

namespace vorn {

struct MiniBrowserRecord {
  std::string url;
  std::string title;
  std::string anchor = "main";
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool visible = true;
  bool reader = false;
  bool incognito = false;
  bool muted = false;
};

struct MiniBrowserState {
  MiniBrowserState() { list_context.fetch = mini_browser::curl_fetcher(); }

  mutable std::mutex webviews_lock;
  std::map<std::string, MiniBrowserRecord, std::less<>> webviews;
  mutable std::mutex network_counts_lock;
  std::map<std::string, std::uint32_t, std::less<>> blocked_network_counts;
  mutable std::mutex cosmetic_counts_lock;
  std::map<std::string, std::uint32_t, std::less<>> blocked_cosmetic_counts;
  mutable std::mutex dark_modes_lock;
  std::map<std::string, bool, std::less<>> dark_modes;
  // The engine, its decision cache and the paused sites.
  mini_browser::AdblockState adblock;
  // A load or refresh thread runs; admits one at a time.
  std::atomic<bool> adblock_worker_running{false};
  // Where the filter lists come from: set before the first mini browser is built.
  mini_browser::ListLoadContext list_context;
};

} // namespace vorn
