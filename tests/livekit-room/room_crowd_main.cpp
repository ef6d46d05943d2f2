// livekit_room_crowd: the loopback room service, or a crowd of our room
// clients, in a process of its own, so that a test or benchmark can read the
// service's threads, processor time and memory (or a participant's) apart,
// and so that no one process decodes the whole crowd's sound.
//
//   livekit_room_crowd serve KEY SECRET
//     prints "url ws://127.0.0.1:PORT" and serves until its standard input
//     closes. Each line "memory" it reads is answered with "memory" and its
//     RssAnon in kB (the allocator's free pages handed back first), each
//     "transceivers ROOM IDENTITY" with "transceivers" and the count of that
//     participant's subscriber transceivers (-1 when it has none).
//   livekit_room_crowd join URL KEY SECRET ROOM PREFIX COUNT [PUBLISH_WAIT_S]
//     joins COUNT participants PREFIX0, PREFIX1, … one after another, each
//     publishing a tone and waiting up to PUBLISH_WAIT_S (30 unless given)
//     for the answer; prints "published COUNT slowest MS" (the longest wait
//     for an answer, in milliseconds) and stays until its standard input
//     closes. Each line "tally" it reads is answered with "tally " and what
//     each participant hears (crowd::hearings_text), the sounding counted
//     since the previous tally. A join or publication that fails prints
//     "failed IDENTITY: TEXT" on both outputs and ends the process. A
//     subscribed track that carried no tone for 30 s is named once on the
//     standard error.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/livekit_room/loopback/room_service.h"
#include "vorn/media_bindings/audio.h"
#include "process_figures.h"
#include "room_crowd.h"

namespace {

using namespace std::chrono_literals;
namespace crowd = vorn::livekit_room::crowd;
using vorn::livekit_room::RoomEventType;

int join(const std::vector<std::string>& args) {
  const std::string& url = args[1];
  const std::size_t count = std::stoul(args[6]);
  const std::chrono::seconds publish_wait(args.size() > 7 ? std::stoul(args[7]) : 30);
  std::vector<crowd::Member> members;
  std::chrono::milliseconds slowest{0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string identity = args[5] + std::to_string(i);
    const auto token = crowd::token(args[2], args[3], args[4], identity);
    const auto start = std::chrono::steady_clock::now();
    auto member = crowd::join_and_publish(url, token, publish_wait);
    if (!member) {
      // On both outputs: the reader of the standard output waits for
      // "published" only, and the standard error reaches the test's log.
      std::cout << "failed " << identity << ": " << member.error() << std::endl;
      std::cerr << "livekit_room_crowd: " << identity << ": " << member.error() << std::endl;
      for (auto& joined : members) joined.room->close();
      return 1;
    }
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    members.push_back(std::move(*member));
  }
  {
    crowd::Ears ears(members);
    std::cout << "published " << count << " slowest " << slowest.count() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "tally") std::cout << "tally " << crowd::hearings_text(ears.tally()) << std::endl;
    }
  }
  for (auto& member : members) member.room->close();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") {
    vorn::livekit_room::loopback::RoomServiceOptions options;
    options.api_key = args[1];
    options.api_secret = args[2];
    vorn::livekit_room::loopback::RoomService service(options);
    std::cout << "url " << service.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      std::string room;
      std::string identity;
      words >> command >> room >> identity;
      if (command == "memory") {
        std::cout << "memory " << vorn::testing::own_rss_anon_kib() << std::endl;
      } else if (command == "transceivers") {
        const auto count = service.subscriber_transceivers(room, identity);
        std::cout << "transceivers " << (count ? static_cast<long>(*count) : -1L) << std::endl;
      }
    }
    return 0;
  }
  if ((args.size() == 7 || args.size() == 8) && args[0] == "join") return join(args);
  std::cerr << "usage: livekit_room_crowd serve KEY SECRET | join URL KEY SECRET ROOM PREFIX COUNT [PUBLISH_WAIT_S]\n";
  return 2;
}
