// Without the H.264 decoder's library (libavcodec, hidden by
// without_library.sh), a connection that applies a description with video
// tells its observer why, once, and goes on; the reason is the loader's, the
// one the desktop log also has. With the library present the test skips.

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "on_demand/h264_decoder_library.h"
#include "on_demand/kit_libraries.h"
#include "peers.h"

namespace vorn::media_bindings::testing {
namespace {

class FailureLog final : public PeerConnectionObserver {
 public:
  explicit FailureLog(std::shared_ptr<PeerEvents> events) : recording_(std::move(events)) {}
  void on_library_failure(const std::string& reason) override {
    std::lock_guard lock(mutex);
    reasons.push_back(reason);
  }
  void on_ice_candidate(const IceCandidate& candidate) override { recording_.on_ice_candidate(candidate); }
  void on_ice_gathering_change(IceGatheringState state) override { recording_.on_ice_gathering_change(state); }
  void on_connection_change(PeerConnectionState state) override { recording_.on_connection_change(state); }

  std::mutex mutex;
  std::vector<std::string> reasons;

 private:
  RecordingObserver recording_;
};

// `peer` as Peer::make makes it, its connection's observer a FailureLog
// (which the connection owns; `log` reads it).
void make_logged(Peer& peer, FailureLog*& log) {
  peer.factory = NewStandardFactory(FactoryOptions{kLoopbackOnlyIgnoreMask});
  log = new FailureLog(peer.events);
  auto created = peer.factory->CreatePeerConnection(RtcConfiguration{}, std::unique_ptr<PeerConnectionObserver>(log));
  ASSERT_TRUE(created);
  peer.pc = std::move(created).value();
}

TEST(H264DecoderLibrary, AMissingLibraryIsToldToTheConnectionOnce) {
  Peer a;
  FailureLog* log = nullptr;
  ASSERT_NO_FATAL_FAILURE(make_logged(a, log));
  Peer b = Peer::make();
  ASSERT_TRUE(a.pc->add_transceiver(MediaKind::video, TransceiverInit{TransceiverDirection::recv_only, {}, {}}));
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  if (on_demand::h264_decoder_library_failure().empty()) {
    // Hidden by the script, the library must not open; run by hand, it may.
    if (std::getenv("VORN_LIBRARY_HIDDEN") != nullptr) FAIL() << "libavcodec opened although it was hidden";
    GTEST_SKIP() << "libavcodec opened: run through without_library.sh";
  }

  // Applied on the signaling thread once the load was tried: told by the time the answer is in.
  std::vector<std::string> reasons;
  {
    std::lock_guard lock(log->mutex);
    reasons = log->reasons;
  }
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], on_demand::h264_decoder_library_failure());
  EXPECT_EQ(reasons[0].rfind("the H.264 decoder needs libavcodec.so.59: ", 0), 0u) << reasons[0];

  // A second description with video tells no more.
  auto offer = await(a.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(succeeded(a.pc->set_local_description(*offer)));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->reasons.size(), 1u);
}

// The decoder's failure is the process's, but only a connection that decodes
// video needs the library: one with audio alone is told nothing of it.
TEST(H264DecoderLibrary, AConnectionWithoutVideoIsNotToldOfTheDecoder) {
  on_demand::load_h264_decoder_library();
  if (on_demand::h264_decoder_library_failure().empty()) {
    if (std::getenv("VORN_LIBRARY_HIDDEN") != nullptr) FAIL() << "libavcodec opened although it was hidden";
    GTEST_SKIP() << "libavcodec opened: run through without_library.sh";
  }
  Peer a;
  FailureLog* log = nullptr;
  ASSERT_NO_FATAL_FAILURE(make_logged(a, log));
  Peer b = Peer::make();
  ASSERT_TRUE(a.pc->add_transceiver(MediaKind::audio, TransceiverInit{TransceiverDirection::send_recv, {}, {}}));
  ASSERT_TRUE(connect(a, b, CandidateOrder::trickle));
  std::lock_guard lock(log->mutex);
  EXPECT_TRUE(log->reasons.empty()) << ::testing::PrintToString(log->reasons);
}

// Without libsrtp2, libopus or libvpx (whichever without_library.sh hid) a
// call's media cannot be protected or encoded: a connection with audio and
// video tells its observer that library's reason, once, however the
// connection then goes.
TEST(KitLibraries, AMissingLibraryOfTheKitIsToldToTheConnectionOnce) {
  const char* hidden = std::getenv("VORN_LIBRARY_HIDDEN");
  const std::map<std::string_view, std::string (*)()> failures = {
      {"libsrtp2.so.1", on_demand::srtp_library_failure},
      {"libopus.so.0", on_demand::opus_library_failure},
      {"libvpx.so.7", on_demand::vpx_library_failure}};
  const auto failure = hidden == nullptr ? failures.end() : failures.find(hidden);
  if (failure == failures.end()) GTEST_SKIP() << "run through without_library.sh with libsrtp2, libopus or libvpx";
  Peer a;
  FailureLog* log = nullptr;
  ASSERT_NO_FATAL_FAILURE(make_logged(a, log));
  Peer b = Peer::make();
  for (const auto kind : {MediaKind::audio, MediaKind::video})
    ASSERT_TRUE(a.pc->add_transceiver(kind, TransceiverInit{TransceiverDirection::send_recv, {}, {}}));
  // Whether the kit then calls the connection connected or failed, the
  // reason comes before the state; without Opus (whose encoder the kit
  // cannot do without) the description with audio is refused with it.
  const auto connected = connect(a, b, CandidateOrder::trickle);
  const auto reasons = [&] {
    std::lock_guard lock(log->mutex);
    return log->reasons;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reasons().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string reason = failure->second();
  ASSERT_NE(reason.find(std::string(failure->first) + ": "), std::string::npos) << reason;
  // Told once; a library that needs the hidden one (libavcodec needs libvpx)
  // is told with its own reason.
  const auto told = reasons();
  EXPECT_EQ(std::count(told.begin(), told.end(), reason), 1) << ::testing::PrintToString(told);
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()).size(), told.size()) << ::testing::PrintToString(told);
  if (failure->first == "libopus.so.0") {
    EXPECT_FALSE(connected);
    EXPECT_NE(std::string(connected.message()).find(reason), std::string::npos) << connected.message();
  }
}

} // namespace
} // namespace vorn::media_bindings::testing
