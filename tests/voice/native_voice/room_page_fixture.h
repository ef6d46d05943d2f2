#pragma once

// A page test with a loopback room service for the suite: `start_room_service`
// in SetUpTestSuite, before `start_page_host`. The service ends with the
// suite, before the process does: a kit thread of it still running while
// exit() takes the libraries down crashes there.

#include <string>

#include "page_invoke_fixture.h"
#include "voice_room_fixture.h"

namespace vorn::testing {

class RoomPageTest : public PageInvokeTest {
 protected:
  static void start_room_service(const std::string& secret) {
    service_ = new livekit_room::loopback::RoomService(voice_test::service_options(secret));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    remove_page_host_files();
  }

  static inline livekit_room::loopback::RoomService* service_ = nullptr;
};

} // namespace vorn::testing
