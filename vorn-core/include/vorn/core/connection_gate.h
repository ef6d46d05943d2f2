#pragma once

// Places for the connections of a small loopback server that serves each
// connection on a thread (one of its ConnectionWorkers, which it hands the
// connection to once admitted): head places for connections still reading
// their request's head, and a few served places for requests that, once
// their head showed they may, wait for a body or for an answer from
// elsewhere.
//
// A connection is always admitted. When every head place is taken, the
// connection longest on its head is shut down (its thread's read ends at
// once) and gives its place to the newcomer; of those, one whose thread
// reads it already goes first, so that a request whose head came whole is
// not lost only because no thread had taken it yet. So, however many callers hold
// connections on unfinished heads, a caller keeps a head place only until as
// many newer connections came as there are head places, and a request whose
// head comes whole at once is past it long before that; the served places
// are taken only by requests whose head passed, so no caller that cannot
// pass a head ever holds one.
//
// Thread-safety: any thread; a Place is used by the thread that serves its
// connection.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace vorn::core {

class ConnectionGate {
 public:
  class Place;

  ConnectionGate(std::size_t head_places, std::size_t served_places);

  // Admits the connection on `fd`, which its place then owns and closes.
  [[nodiscard]] Place admit(int fd);
  // Connections admitted whose place is not yet given back.
  [[nodiscard]] std::size_t open() const;
  // Of those, the ones past their head.
  [[nodiscard]] std::size_t served() const;

 private:
  struct Connection {
    int fd = -1;
    bool on_head = true;
    bool shut = false;  // pushed out of its head place
    bool reading = false;  // its thread has begun to read it
  };
  struct State {
    mutable std::mutex mutex;
    std::size_t head_places = 0;
    std::size_t served_places = 0;
    std::list<std::shared_ptr<Connection>> heads;  // oldest first
    std::size_t served = 0;
    std::size_t open = 0;
  };
  std::shared_ptr<State> state_;
};

class [[nodiscard]] ConnectionGate::Place {
 public:
  Place(Place&& other) noexcept = default;
  Place& operator=(Place&&) = delete;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // Gives the place back, then closes the connection.
  ~Place();

  [[nodiscard]] int fd() const { return connection_->fd; }
  // Said by the connection's thread as it begins to read.
  void begin_reading();
  // Moves the connection past its head into a served place: true when one
  // was free (or it holds one already); false leaves it where it is. False
  // too once the connection was pushed out of its head place.
  [[nodiscard]] bool pass_head();

 private:
  friend class ConnectionGate;
  Place(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
      : state_(std::move(state)), connection_(std::move(connection)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Connection> connection_;
};

} // namespace vorn::core
