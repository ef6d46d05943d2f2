#pragma once

// The kit's UDP sockets with two system calls per packet fewer. Sending, the
// kit asks the socket for its bound address on every packet (getsockname);
// reading, for the kernel's arrival time of every packet (an ioctl). A UDP
// socket's bound address does not change, so it is asked once; and a factory
// whose links carry data only, which no arrival time steers, reads without
// one (the kit then takes the time of the read).
//
// Every UDP socket also asks for buffers above the system's default of
// 208 KiB, which holds fewer datagrams than a data channel keeps in flight:
// a network thread the machine runs a few milliseconds late loses the rest,
// and SCTP then spends its time recovering.

#include <memory>
#include <optional>

#include "rtc_base/socket.h"
#include "rtc_base/socket_factory.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace vorn::media_bindings {

// What each UDP socket of the factory asks for, receiving and sending. Linux
// grants twice the request for its bookkeeping, and a datagram of 1,200 bytes
// costs it about 2,300: some 900 datagrams, several times the SCTP window of
// a direct link. The system caps the request at net.core.rmem_max and
// net.core.wmem_max; a refused request leaves the socket as it was.
inline constexpr int kUdpSocketBufferBytes = 1024 * 1024;

class LeanUdpSocket : public rtc::Socket, public sigslot::has_slots<> {
 public:
  LeanUdpSocket(std::unique_ptr<rtc::Socket> inner, bool arrival_times);
  ~LeanUdpSocket() override;

  rtc::SocketAddress GetLocalAddress() const override;
  rtc::SocketAddress GetRemoteAddress() const override { return inner_->GetRemoteAddress(); }
  int Bind(const rtc::SocketAddress& address) override;
  int Connect(const rtc::SocketAddress& address) override;
  int Send(const void* data, size_t length) override { return inner_->Send(data, length); }
  int SendTo(const void* data, size_t length, const rtc::SocketAddress& address) override {
    return inner_->SendTo(data, length, address);
  }
  int Recv(void* buffer, size_t length, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t length, rtc::SocketAddress* address, int64_t* timestamp) override;
  int Listen(int backlog) override { return inner_->Listen(backlog); }
  rtc::Socket* Accept(rtc::SocketAddress* address) override { return inner_->Accept(address); }
  int Close() override;
  int GetError() const override { return inner_->GetError(); }
  void SetError(int error) override { inner_->SetError(error); }
  ConnState GetState() const override { return inner_->GetState(); }
  int GetOption(Option option, int* value) override { return inner_->GetOption(option, value); }
  int SetOption(Option option, int value) override { return inner_->SetOption(option, value); }

 private:
  void OnRead(rtc::Socket*) { SignalReadEvent(this); }
  void OnWrite(rtc::Socket*) { SignalWriteEvent(this); }
  void OnConnect(rtc::Socket*) { SignalConnectEvent(this); }
  void OnClose(rtc::Socket*, int error) { SignalCloseEvent(this, error); }

  std::unique_ptr<rtc::Socket> inner_;
  bool arrival_times_;
  // Known once bound to a port; forgotten by a new bind, connect or close.
  mutable std::optional<rtc::SocketAddress> local_;
};

// Makes `inner`'s sockets, each UDP one a LeanUdpSocket with buffers of
// kUdpSocketBufferBytes asked for. Runs on the network thread of `inner`.
class LeanUdpSocketFactory : public rtc::SocketFactory {
 public:
  LeanUdpSocketFactory(rtc::SocketFactory* inner, bool arrival_times) : inner_(inner), arrival_times_(arrival_times) {}
  rtc::Socket* CreateSocket(int family, int type) override;

 private:
  rtc::SocketFactory* inner_;
  bool arrival_times_;
};

} // namespace vorn::media_bindings
