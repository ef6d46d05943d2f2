// The connection gate on socket pairs: head places with the oldest pushed
// out, served places only past a head.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <vorn/core/connection_gate.h>

namespace vorn::core {
namespace {

// Invariant: over any number of admissions, at most `heads` connections are
// on their head (the oldest shut down to make room, its peer sees the end at
// once) and at most `served` past it; a connection pushed out never passes.
TEST(ConnectionGate, OldestHeadMakesRoomAndOnlyPassedHeadsAreServed) {
  ConnectionGate gate(4, 2);
  std::vector<int> peers;
  std::vector<std::optional<ConnectionGate::Place>> places;
  const auto admit = [&] {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peers.push_back(pair[1]);
    places.emplace_back(gate.admit(pair[0]));
  };
  const auto ended = [&](std::size_t i) {
    char byte = 0;
    return ::recv(peers[i], &byte, 1, MSG_DONTWAIT) == 0;
  };
  for (int i = 0; i < 4; ++i) admit();
  EXPECT_EQ(gate.open(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(ended(i)) << i;
  // Ten times the head places more: each pushes out the oldest on its head.
  for (int i = 0; i < 40; ++i) admit();
  for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(ended(i)) << i;
  for (std::size_t i = 40; i < 44; ++i) EXPECT_FALSE(ended(i)) << i;
  EXPECT_FALSE(places[0]->pass_head()) << "pushed out";
  // Two pass their head; a third finds no served place and stays on its head.
  EXPECT_TRUE(places[40]->pass_head());
  EXPECT_TRUE(places[41]->pass_head());
  EXPECT_TRUE(places[41]->pass_head()) << "already past";
  EXPECT_FALSE(places[42]->pass_head());
  EXPECT_EQ(gate.served(), 2u);
  // Served connections are never pushed out.
  for (int i = 0; i < 8; ++i) admit();
  EXPECT_FALSE(ended(40));
  EXPECT_FALSE(ended(41));
  EXPECT_TRUE(ended(42));
  places[40].reset();
  EXPECT_TRUE(ended(40)) << "the place closes its connection";
  EXPECT_EQ(gate.served(), 1u);
  places.clear();
  EXPECT_EQ(gate.open(), 0u);
  for (const int fd : peers) ::close(fd);
}

// A connection whose thread has not begun to read yet is pushed out only
// when every head is such a one: so a flood of holders that are read already
// cannot end a request before its thread reads its whole head.
TEST(ConnectionGate, HeadsBeingReadArePushedOutBeforeOnesNotYetRead) {
  ConnectionGate gate(4, 1);
  std::vector<int> peers;
  std::vector<std::optional<ConnectionGate::Place>> places;
  const auto admit = [&] {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peers.push_back(pair[1]);
    places.emplace_back(gate.admit(pair[0]));
    return places.size() - 1;
  };
  const auto ended = [&](std::size_t i) {
    char byte = 0;
    return ::recv(peers[i], &byte, 1, MSG_DONTWAIT) == 0;
  };
  const auto waiting = admit();  // its thread is slow to start
  for (int i = 0; i < 3; ++i) places[admit()]->begin_reading();
  // Ten times the head places of holders, each read as it comes.
  for (int i = 0; i < 40; ++i) places[admit()]->begin_reading();
  EXPECT_FALSE(ended(waiting)) << "the one not yet read outlasts the holders";
  places[waiting]->begin_reading();
  EXPECT_TRUE(places[waiting]->pass_head());
  // With no head read yet, the oldest goes as before.
  const auto first = admit();
  for (int i = 0; i < 3; ++i) admit();
  for (std::size_t i = 1; i < 44; ++i) EXPECT_TRUE(ended(i)) << i;
  admit();
  EXPECT_TRUE(ended(first));
  places.clear();
  for (const int fd : peers) ::close(fd);
}

} // namespace
} // namespace vorn::core
