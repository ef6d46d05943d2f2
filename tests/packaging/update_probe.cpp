// A stand-in for the host inside the packages of the update loop tests: a
// small program with the updater's bundle-kind field, packaged by
// scripts/package.sh like the host and installed like it, that takes the
// host's guarded update road against a release server: the release check with
// the update guard's authorization, the guard's package check, the resumable
// download, the signature check bound to the version, the guard's check of the
// bytes, and the installation. The host itself is a 40 MB executable that needs a
// display; the road it takes to update itself is this one.
//
//   update-probe version            "<version> <bundle kind>"
//   update-probe env                the AppImage variables and the real path
//   update-probe wait               prints "waiting" and waits for a signal
//   update-probe update URL PUBKEY [--require-signed-version] [--local-pause]
//                                   check URL, download, verify, install (with
//                                   the guard's local pause on: refused); prints
//                                   "installed <version>", "no update available"
//                                   or the updater's error text (exit 1)
//
// VORN_PROBE_VERSION is set when it is compiled: one build for each version.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <peerweave/update_guard/guard.h>
#include <vorn/core/semver.h>
#include <vorn/core/version_field.h>
#include <vorn/updater/check.h>
#include <vorn/updater/config.h>
#include <vorn/updater/download.h>
#include <vorn/updater/install.h>
#include <vorn/updater/release.h>
#include <vorn/updater/signature.h>

namespace {

namespace updater = vorn::updater;

int update(const std::string& endpoint, const std::string& pubkey, bool require_signed_version, bool local_pause) {
  auto config = updater::read_config({{"endpoints", {endpoint}},
                                      {"pubkey", pubkey},
                                      {"dangerousInsecureTransportProtocol", true},
                                      {"requireSignedVersion", require_signed_version}});
  if (!config) {
    std::cout << config.error() << "\n";
    return 1;
  }
  const auto version = vorn::core::parse_semantic_version(VORN_PROBE_VERSION).value();
  // As the host's builder does: an AppImage is replaced at its own path.
  std::optional<std::filesystem::path> appimage;
  if (const char* path = std::getenv("APPIMAGE"); path != nullptr && path[0] == '/') appimage = path;
  // The guarded road, as the host's update commands take it, with the guard
  // of this build (no beacon root: the configured endpoints, no root proof).
  auto& guard = vorn::peerweave::process_update_guard();
  if (local_pause) (void)guard.set_local_network_pause(true);
  updater::CheckForUpdateDeps check;
  const updater::UpdaterState state{config.value(), {}, {}, {}};
  check.make_builder = [&] { return updater::UpdaterBuilder::from_state(state, version, appimage); };
  check.authorize = [&guard]() -> vorn::core::Expected<std::optional<vorn::core::Url>, std::string> {
    auto source = guard.authorize_update_download();
    if (!source) return vorn::core::unexpected(std::move(source).error());
    if (source.value().kind == vorn::peerweave::UpdateSource::Kind::mirror) return source.value().mirror;
    return std::optional<vorn::core::Url>{};
  };
  check.sleep = [](std::chrono::milliseconds pause) { updater::sleep_unless_stopped(pause, {}); };
  auto found = updater::check_for_update(check);
  if (!found) {
    std::cout << found.error() << "\n";
    return found.error() == updater::kNoUpdateText ? 0 : 1;
  }
  const updater::Update& update = found.value();
  const vorn::peerweave::AnnouncedUpdate announced{update.version, update.download_url, update.signature,
                                                   update.raw_json};
  if (auto authorized = guard.check_package_authorization(announced, pubkey); !authorized) {
    std::cout << authorized.error() << "\n";
    return 1;
  }
  std::atomic<std::uint64_t> generation{1};
  updater::DownloadJob job;
  job.package = &update;
  job.generation = &generation;
  job.started_generation = 1;
  job.on_event = [](const nlohmann::ordered_json& event) {
    if (event["event"] == "Reconnecting") std::cout << "reconnecting\n";
  };
  job.hold_flag = [] { return false; };
  // The server is on this machine: the pause before a resume need not be long.
  job.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  auto bytes = updater::download_update_resumable(job);
  if (!bytes) {
    std::cout << bytes.error() << "\n";
    return 1;
  }
  if (auto verified = updater::verify_update_signature(update, bytes.value()); !verified) {
    std::cout << verified.error().display() << "\n";
    return 1;
  }
  if (auto authorized = guard.verify_downloaded_package(announced, bytes.value(), pubkey); !authorized) {
    std::cout << authorized.error() << "\n";
    return 1;
  }
  if (auto installed = updater::install_update(update, bytes.value()); !installed) {
    std::cout << installed.error().display() << "\n";
    return 1;
  }
  std::cout << "installed " << update.version << "\n";
  return 0;
}

VORN_PROGRAM_VERSION_FIELD(std::string_view(VORN_PROBE_VERSION));

} // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "version") {
    std::cout << VORN_PROBE_VERSION << " " << updater::bundle_name(updater::bundle_type()) << "\n";
    return 0;
  }
  if (command == "env") {
    for (const char* name : {"APPIMAGE", "APPDIR", "ARGV0", "OWD"}) {
      const char* value = std::getenv(name);
      std::cout << name << "=" << (value != nullptr ? value : "") << "\n";
    }
    std::error_code ec;
    std::cout << "EXE=" << std::filesystem::read_symlink("/proc/self/exe", ec).string() << "\n";
    return 0;
  }
  if (command == "wait") {
    // Until a signal ends it.
    std::cout << "waiting" << std::endl;
    ::pause();
    return 0;
  }
  if (command == "update" && argc >= 4) {
    bool require_signed_version = false, local_pause = false;
    for (int i = 4; i < argc; ++i) {
      require_signed_version = require_signed_version || std::string(argv[i]) == "--require-signed-version";
      local_pause = local_pause || std::string(argv[i]) == "--local-pause";
    }
    return update(argv[2], argv[3], require_signed_version, local_pause);
  }
  std::cerr << "usage: update-probe version | env | wait | update URL PUBKEY [--require-signed-version] [--local-pause]\n";
  return 2;
}
