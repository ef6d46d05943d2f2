// livekit_room_crowd: the loopback room service, or a crowd of our room
// clients, in a process of its own, so that a test or benchmark can read the
// service's threads, processor time and memory (or a participant's) apart.
//
//   livekit_room_crowd serve KEY SECRET
//     prints "url ws://127.0.0.1:PORT" and serves until its standard input closes.
//   livekit_room_crowd join URL KEY SECRET ROOM PREFIX COUNT
//     joins COUNT participants PREFIX0, PREFIX1, … one after another, each
//     publishing a tone; prints "published COUNT" (or "failed TEXT") and
//     stays until its standard input closes.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vorn/livekit_room/loopback/room_service.h"
#include "room_crowd.h"

namespace {

void wait_for_stdin_to_close() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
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
    wait_for_stdin_to_close();
    return 0;
  }
  if (args.size() == 7 && args[0] == "join") {
    const std::size_t count = std::stoul(args[6]);
    std::vector<vorn::livekit_room::crowd::Member> members;
    for (std::size_t i = 0; i < count; ++i) {
      const auto token = vorn::livekit_room::crowd::token(args[2], args[3], args[4], args[5] + std::to_string(i));
      auto member = vorn::livekit_room::crowd::join_and_publish(args[1], token, std::chrono::seconds(30));
      if (!member) {
        std::cout << "failed " << member.error() << std::endl;
        wait_for_stdin_to_close();
        return 1;
      }
      members.push_back(std::move(*member));
    }
    std::cout << "published " << count << std::endl;
    wait_for_stdin_to_close();
    for (auto& member : members) member.room->close();
    return 0;
  }
  std::cerr << "usage: livekit_room_crowd serve KEY SECRET | join URL KEY SECRET ROOM PREFIX COUNT\n";
  return 2;
}
