#include "vorn/media_bindings/rtc_runtime.h"

#include "kit.h"
#include "rtc_base/logging.h"

namespace vorn::media_bindings {

RtcRuntime::RtcRuntime() : threads_(std::make_unique<Threads>()) {}

std::shared_ptr<RtcRuntime> RtcRuntime::create() {
  // The kit logs to stderr at its info level by default.
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  std::shared_ptr<RtcRuntime> runtime(new RtcRuntime());
  auto& threads = *runtime->threads_;
  threads.network = rtc::Thread::CreateWithSocketServer();
  threads.network->SetName("vorn-rtc-network", nullptr);
  threads.sockets = std::make_unique<LeanUdpSocketFactory>(threads.network->socketserver(), true);
  threads.untimed_sockets = std::make_unique<LeanUdpSocketFactory>(threads.network->socketserver(), false);
  threads.worker = rtc::Thread::Create();
  threads.worker->SetName("vorn-rtc-worker", nullptr);
  threads.signaling = rtc::Thread::Create();
  threads.signaling->SetName("vorn-rtc-signal", nullptr);
  threads.network->Start();
  threads.worker->Start();
  threads.signaling->Start();
  return runtime;
}

RtcRuntime::~RtcRuntime() {
  // Everything made on these threads has been released by now: each owner
  // held this runtime and let go of its kit object first.
  threads_->signaling->Stop();
  threads_->worker->Stop();
  threads_->network->Stop();
  threads_->signaling.reset();
  threads_->worker.reset();
  threads_->untimed_sockets.reset();
  threads_->sockets.reset();
  threads_->network.reset();
}

} // namespace vorn::media_bindings
