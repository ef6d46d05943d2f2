// The input-device thread on a real X server: a key typed by another X client
// arrives as a raw press and release; once the receiver is gone the next key
// gives one info line and the thread ends.

#include <chrono>
#include <cstdlib>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "vorn/window_system/channel.h"
#include "vorn/window_system/device.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using window_system::DeviceEvent;
using window_system::ElementState;
using window_system::KeyCode;
using window_system::RawKeyEvent;

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

TEST(DeviceThread, RawKeysArriveAndADroppedReceiverEndsTheThread) {
  desktop_testing::LogCapture log;
  auto [sender, receiver] = window_system::make_context_channel<DeviceEvent>();
  std::vector<RawKeyEvent> keys;
  receiver.attach(g_main_context_default(), G_PRIORITY_DEFAULT, [&](DeviceEvent&& event) {
    keys.push_back(std::get<RawKeyEvent>(event));
    return true;
  });
  window_system::spawn_device_thread(std::move(sender));

  // The thread selects its events on a connection of its own: type until it listens.
  for (int i = 0; i < 40 && keys.size() < 2; ++i) {
    keys.clear();
    ASSERT_EQ(std::system("xdotool key v"), 0);
    pump_for(250ms);
  }
  const RawKeyEvent press{KeyCode::KeyV, ElementState::Pressed};
  const RawKeyEvent release{KeyCode::KeyV, ElementState::Released};
  EXPECT_THAT(keys, ::testing::ElementsAre(press, release));

  receiver.close();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(std::system("xdotool key v"), 0);
    pump_for(300ms);
  }
  EXPECT_EQ(log.count("since receiver is closed. Closing x11 thread along with it"), 1) << log.all();
}

} // namespace
} // namespace vorn
