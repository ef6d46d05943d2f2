// A stand-in for the host inside the packages of the update loop tests: a
// small program with the updater's bundle-kind field, packaged by
// scripts/package.sh like the host and installed like it, that runs the
// updater's own check, resumable download, signature check and installation
// against a release server. The host itself is a 40 MB executable that needs a
// display; the road it takes to update itself is this one.
//
//   update-probe version            "<version> <bundle kind>"
//   update-probe env                the AppImage variables and the real path
//   update-probe wait               prints "waiting" and waits for a signal
//   update-probe update URL PUBKEY [--require-signed-version]
//                                   check URL, download, verify, install; prints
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
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <vorn/core/semver.h>
#include <vorn/updater/check.h>
#include <vorn/updater/config.h>
#include <vorn/updater/download.h>
#include <vorn/updater/install.h>
#include <vorn/updater/release.h>
#include <vorn/updater/signature.h>

namespace {

namespace updater = vorn::updater;

int update(const std::string& endpoint, const std::string& pubkey, bool require_signed_version) {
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
  auto builder = updater::UpdaterBuilder::from_state(updater::UpdaterState{config.value(), {}, {}, {}}, version,
                                                     appimage);
  auto built = builder.build();
  if (!built) {
    std::cout << built.error().display() << "\n";
    return 1;
  }
  auto found = built.value().check();
  if (!found) {
    std::cout << found.error().display() << "\n";
    return 1;
  }
  if (!found.value()) {
    std::cout << updater::kNoUpdateText << "\n";
    return 0;
  }
  const updater::Update& update = *found.value();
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
  if (auto installed = updater::install_update(update, bytes.value()); !installed) {
    std::cout << installed.error().display() << "\n";
    return 1;
  }
  std::cout << "installed " << update.version << "\n";
  return 0;
}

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
    return update(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "--require-signed-version");
  }
  std::cerr << "usage: update-probe version | env | update URL PUBKEY [--require-signed-version]\n";
  return 2;
}
