// A stand-in host for the crash tests: it runs the process's attenuation
// worker on the data directory it is given, so that a test can kill it while
// other applications are lowered and start it again.
//
//   attenuation_host_helper duck <data dir>     lowers everything it can, keeps speaking
//   attenuation_host_helper release <data dir>  lowers everything, then is disabled (a
//                                               release at once, forgetting the journal)
//   attenuation_host_helper repair <data dir>   starts the worker only when a journal exists
//
// Either runs until it is killed.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "voice/attenuation/service.h"

int main(int argc, char** argv) {
  using namespace vorn::attenuation;
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path data_dir = argv[2];
  auto& service = *process_attenuation();
  if (mode == "duck") {
    service.configure(data_dir, Config{0.7f, {}, true});
    while (true) {
      service.send(message::Signal{true});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (mode == "release") {
    service.configure(data_dir, Config{0.7f, {}, true});
    service.send(message::Signal{true});
    // Long enough for the full duck (0.12 s) to reach the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    service.configure(data_dir, Config{0.7f, {}, false});
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "repair") {
    service.start_if_journal(data_dir);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
