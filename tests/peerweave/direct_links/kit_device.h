#pragma once

// One device's direct layer with the process's own kit links, for the tests
// that open a link across a network the test made: configured to know its
// peer's key, with the begin request its page would send.

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <vorn/core/hex.h>

#include "../direct/direct_test_support.h"
#include "link_events.h"
#include "peerweave/direct_links/link_kit.h"
#include "peerweave/direct_links/link_task.h"

namespace vorn::peerweave::testing {

struct KitDevice {
  KitDevice(std::string_view account, std::string device, std::string_view peer_account, std::string peer_device,
            int seed, int peer_seed)
      : layer({}) {
    EXPECT_TRUE(layer.configure({"main", std::string(account), device, Mode::fallback,
                                 {{std::string(peer_account), peer_device,
                                   core::to_lower_hex(key_from(peer_seed).public_key())}},
                                 {}}));
    environment.layer = &layer;
    environment.runtime = &runtime;
    environment.peers = &kit;
    environment.endpoint_key = [seed](std::string_view, std::string_view) -> SignalResult<SigningKey> {
      return key_from(seed);
    };
    begin.window = "main";
    begin.account_id = std::string(account);
    begin.peer_account = std::string(peer_account);
    begin.peer_device = std::move(peer_device);
    begin.session_id = std::string(64, 'a');
    begin.events = inbox.sink();
  }
  ~KitDevice() {
    layer.reset_account_links(std::nullopt);
    kit.release();
  }

  // Declared first: it outlives the links and their tasks.
  core::Runtime runtime{core::RuntimeConfig{2}};
  DirectLayerState layer;
  DirectLinkKit kit;
  LinkEnvironment environment;
  BeginRequest begin;
  LinkInbox inbox;
};

}  // namespace vorn::peerweave::testing
