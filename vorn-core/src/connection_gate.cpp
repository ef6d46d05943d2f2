#include "vorn/core/connection_gate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vorn::core {

ConnectionGate::ConnectionGate(std::size_t head_places, std::size_t served_places)
    : state_(std::make_shared<State>()) {
  state_->head_places = std::max<std::size_t>(head_places, 1);
  state_->served_places = served_places;
}

ConnectionGate::Place ConnectionGate::admit(int fd) {
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  std::lock_guard lock(state_->mutex);
  if (state_->heads.size() >= state_->head_places) {
    // The place's owner closes its descriptor only after giving the place
    // back under this lock, so the descriptor shut here is still its own.
    auto& heads = state_->heads;
    auto oldest = std::find_if(heads.begin(), heads.end(), [](const auto& head) { return head->reading; });
    if (oldest == heads.end()) oldest = heads.begin();
    (*oldest)->shut = true;
    ::shutdown((*oldest)->fd, SHUT_RDWR);
    heads.erase(oldest);
  }
  state_->heads.push_back(connection);
  ++state_->open;
  return Place(state_, std::move(connection));
}

std::size_t ConnectionGate::open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t ConnectionGate::served() const {
  std::lock_guard lock(state_->mutex);
  return state_->served;
}

void ConnectionGate::Place::begin_reading() {
  std::lock_guard lock(state_->mutex);
  connection_->reading = true;
}

bool ConnectionGate::Place::pass_head() {
  std::lock_guard lock(state_->mutex);
  if (!connection_->on_head) return true;
  if (connection_->shut || state_->served >= state_->served_places) return false;
  state_->heads.remove(connection_);
  connection_->on_head = false;
  ++state_->served;
  return true;
}

ConnectionGate::Place::~Place() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!connection_->on_head) {
      --state_->served;
    } else if (!connection_->shut) {
      state_->heads.remove(connection_);
    }
    --state_->open;
  }
  ::close(connection_->fd);
}

} // namespace vorn::core
