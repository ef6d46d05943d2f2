#include "lean_udp_socket.h"

#include <sys/socket.h>

namespace vorn::media_bindings {

LeanUdpSocket::LeanUdpSocket(std::unique_ptr<rtc::Socket> inner, bool arrival_times)
    : inner_(std::move(inner)), arrival_times_(arrival_times) {
  inner_->SignalReadEvent.connect(this, &LeanUdpSocket::OnRead);
  inner_->SignalWriteEvent.connect(this, &LeanUdpSocket::OnWrite);
  inner_->SignalConnectEvent.connect(this, &LeanUdpSocket::OnConnect);
  inner_->SignalCloseEvent.connect(this, &LeanUdpSocket::OnClose);
}

LeanUdpSocket::~LeanUdpSocket() {
  inner_->SignalReadEvent.disconnect(this);
  inner_->SignalWriteEvent.disconnect(this);
  inner_->SignalConnectEvent.disconnect(this);
  inner_->SignalCloseEvent.disconnect(this);
}

rtc::SocketAddress LeanUdpSocket::GetLocalAddress() const {
  if (local_) return *local_;
  rtc::SocketAddress address = inner_->GetLocalAddress();
  if (address.port() != 0) local_ = address;
  return address;
}

int LeanUdpSocket::Bind(const rtc::SocketAddress& address) {
  local_.reset();
  return inner_->Bind(address);
}

int LeanUdpSocket::Connect(const rtc::SocketAddress& address) {
  // Connecting an unbound socket binds it, to an address the route chooses.
  local_.reset();
  return inner_->Connect(address);
}

int LeanUdpSocket::Recv(void* buffer, size_t length, int64_t* timestamp) {
  if (arrival_times_ || timestamp == nullptr) return inner_->Recv(buffer, length, timestamp);
  *timestamp = -1;
  return inner_->Recv(buffer, length, nullptr);
}

int LeanUdpSocket::RecvFrom(void* buffer, size_t length, rtc::SocketAddress* address, int64_t* timestamp) {
  if (arrival_times_ || timestamp == nullptr) return inner_->RecvFrom(buffer, length, address, timestamp);
  *timestamp = -1;
  return inner_->RecvFrom(buffer, length, address, nullptr);
}

int LeanUdpSocket::Close() {
  local_.reset();
  return inner_->Close();
}

rtc::Socket* LeanUdpSocketFactory::CreateSocket(int family, int type) {
  rtc::Socket* socket = inner_->CreateSocket(family, type);
  if (socket == nullptr || type != SOCK_DGRAM) return socket;
  // Best effort: a socket with the system's buffers still works.
  (void)socket->SetOption(rtc::Socket::OPT_RCVBUF, kUdpSocketBufferBytes);
  (void)socket->SetOption(rtc::Socket::OPT_SNDBUF, kUdpSocketBufferBytes);
  return new LeanUdpSocket(std::unique_ptr<rtc::Socket>(socket), arrival_times_);
}

} // namespace vorn::media_bindings
