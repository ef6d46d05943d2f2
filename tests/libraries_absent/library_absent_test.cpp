// Libraries the host opens on first use, each hidden in turn by
// without_library.sh (VORN_LIBRARY_HIDDEN names it): the call that needed
// the library fails with the loader's reason, the text the desktop log has
// too, instead of a wrong verdict or a silent nothing. Each case runs only
// with its own library hidden and skips otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gnutls/gnutls.h>
#include <unistd.h>

#include "denoise/maxine_runtime/zip_extract.h"
#include "desktop/global_keys/engine.h"
#include "desktop/global_keys/x11_reader.h"
#include "desktop/global_keys/xinput_library.h"
#include "desktop/pasted_image_formats.h"
#include "peerweave/calls/call_media/call_records.h"
#include "peerweave/holder/holder.h"
#include "peerweave/tor/onion_address.h"
#include "peerweave/tor/tls.h"
#include "vorn/core/library_reasons.h"
#include "vorn/media_bindings/peer_connection.h"
#include "vorn/media_bindings/peer_connection_factory.h"
#include "vorn/updater/install.h"

namespace vorn {
namespace {

// Skips unless `soname` is the library hidden; the reason must name it.
#define VORN_ONLY_WITHOUT(soname)                                                              \
  do {                                                                                         \
    const char* hidden = std::getenv("VORN_LIBRARY_HIDDEN");                                   \
    if (hidden == nullptr || std::string_view(hidden) != (soname))                             \
      GTEST_SKIP() << "run through without_library.sh " << (soname);                           \
  } while (false)

void expect_names(const std::string& reason, std::string_view soname) {
  EXPECT_NE(reason.find(soname), std::string::npos) << reason;
}

TEST(WithoutLibarchive, AnUpdateAndTheMaxineDownloadSayWhyTheyCannotUnpack) {
  VORN_ONLY_WITHOUT("libarchive.so.13");
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-no-archive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Without the library, no package is "without an AppImage": the unpacking fails, saying why.
  const auto extracted = updater::extract_appimage_from_archive(std::string("\x1f\x8b\x08", 3), dir / "out");
  ASSERT_FALSE(extracted);
  const std::string reason = core::archive_unavailable_reason();
  expect_names(reason, "libarchive.so.13");
  EXPECT_EQ(extracted.error(), "cannot read the archive: " + reason);

  std::ofstream(dir / "runtime.zip") << "PK\x03\x04";
  const auto unzipped = maxine::extract_zip_allowlisted(dir / "runtime.zip", dir, std::nullopt);
  ASSERT_FALSE(unzipped);
  EXPECT_EQ(unzipped.error(), "open zip archive: " + reason);
  std::filesystem::remove_all(dir);
}

TEST(WithoutGnuTls, TheOnionLinksSayWhyTheyCannotStart) {
  VORN_ONLY_WITHOUT("libgnutls.so.30");
  const std::string reason = peerweave::onion_libraries_missing();
  expect_names(reason, "libgnutls.so.30");
  EXPECT_EQ(peerweave::tls_library_missing(), reason);
  // Any TLS error's text is the reason, where it would have been GnuTLS's own.
  EXPECT_EQ(std::string(gnutls_strerror(GNUTLS_E_INTERNAL_ERROR)), reason);

  // The holder's address is the key's alone: it needs libsodium, not GnuTLS.
  peerweave::SecretSeed seed{};
  seed.fill(7);
  peerweave::OnionSeedLoader load = [seed](std::string, std::string, bool)
      -> boost::asio::awaitable<peerweave::TorExpected<peerweave::SecretSeed>> { co_return seed; };
  boost::asio::io_context io;
  std::optional<peerweave::TorExpected<std::string>> address;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        address = co_await peerweave::peerweave_tor_holder_prepare(load, "main", "0f8fad5b-d9cb-469f-a165-70867728950e");
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(address);
  ASSERT_TRUE(*address) << address->error();
  EXPECT_EQ(address->value(), peerweave::onion_address_from_key(seed));
}

TEST(WithoutOpenExr, APastedImageSaysWhyItCannotBeDecoded) {
  VORN_ONLY_WITHOUT("libOpenEXRCore-3_1.so.30");
  const std::string exr = std::string("\x76\x2f\x31\x01\x02\x00\x00\x00", 8) + std::string(64, '\0');
  ASSERT_EQ(extra_image_format(exr), ExtraImageFormat::openexr);
  const auto png = extra_image_to_png(ExtraImageFormat::openexr, exr, 1 << 20);
  ASSERT_FALSE(png);
  expect_names(png.error(), "libOpenEXRCore-3_1.so.30");
}

TEST(WithoutXInput, GlobalKeysOnX11SayWhyTheyCannotStart) {
  VORN_ONLY_WITHOUT("libxcb-xinput.so.0");
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  // The engine lives as long as the process, as the host's does (its threads never end).
  auto* keys = new global_keys::VoiceKeys();
  auto* reader = new global_keys::X11KeyReader(*keys);
  const auto bound = reader->rebind();
  ASSERT_FALSE(bound);
  const std::string reason = global_keys::xinput_library_missing();
  expect_names(reason, "libxcb-xinput.so.0");
  EXPECT_EQ(bound.error(), reason);
}

// Without libopus a call's audio cannot be encoded: the connection refuses
// its description with the library's reason, and a call's media failures
// carry it.
TEST(WithoutOpus, ACallSaysWhyItsMediaIsUnavailable) {
  VORN_ONLY_WITHOUT("libopus.so.0");
  namespace mb = media_bindings;
  auto factory = mb::NewStandardFactory();
  auto created = factory->CreatePeerConnection(mb::RtcConfiguration{}, std::make_unique<mb::PeerConnectionObserver>());
  ASSERT_TRUE(created);
  auto pc = std::move(created).value();
  ASSERT_TRUE(pc->add_transceiver(mb::MediaKind::audio, mb::TransceiverInit{mb::TransceiverDirection::send_recv, {}, {}}));
  auto offer = mb::wait_result(pc->create_offer(), std::chrono::seconds(10));
  ASSERT_TRUE(offer);
  const auto applied = mb::wait_result(pc->set_local_description(*offer), std::chrono::seconds(10));
  ASSERT_FALSE(applied);
  const auto missing = mb::missing_kit_libraries();
  ASSERT_FALSE(missing.empty());
  expect_names(missing.front(), "libopus.so.0");
  EXPECT_EQ(applied.error().message(), missing.front());
  EXPECT_EQ(peerweave::call_media_unavailable_for_libraries().error,
            std::string(peerweave::kCallMediaUnavailable) + ": " + missing.front());
  // A refusal for the call's state or route names no library.
  EXPECT_EQ(peerweave::call_media_unavailable().error, peerweave::kCallMediaUnavailable);
  pc->Close();
}

} // namespace
} // namespace vorn
