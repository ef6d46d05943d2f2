#include "peerweave/tor/relay_trust.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;

// Never on the loading thread: each waiter resumes where it waited.
void resume(asio::any_io_executor executor, std::function<void()> resume) {
  asio::post(executor, std::move(resume));
}

} // namespace

RelayTrust::RelayTrust(std::shared_ptr<asio::ssl::context> context, Load load)
    : context_(std::move(context)), load_(std::move(load)), state_(load_ ? State::idle : State::loaded) {}

RelayTrust::~RelayTrust() {
  if (loader_.joinable()) loader_.join();
}

RelayTrustPtr RelayTrust::ready(std::shared_ptr<asio::ssl::context> context) {
  return std::make_shared<RelayTrust>(std::move(context), Load{});
}

RelayTrustPtr RelayTrust::deferred(Load load) {
  return std::make_shared<RelayTrust>(nullptr, std::move(load));
}

bool RelayTrust::loaded() const {
  std::lock_guard lock(mutex_);
  return state_ == State::loaded;
}

asio::awaitable<asio::ssl::context*> RelayTrust::context() {
  if (!loaded()) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, executor](auto handler) {
          // Shared, as std::function copies what it holds; called once.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          when_loaded({executor, [held] { std::move(*held)(); }});
        },
        asio::use_awaitable);
  }
  co_return context_.get();
}

void RelayTrust::when_loaded(Waiter waiter) {
  std::unique_lock lock(mutex_);
  if (state_ == State::loaded) {
    lock.unlock();
    resume(std::move(waiter.executor), std::move(waiter.resume));
    return;
  }
  waiting_.push_back(std::move(waiter));
  if (state_ == State::idle) {
    state_ = State::loading;
    loader_ = std::thread([this] { run_load(); });
  }
}

void RelayTrust::run_load() {
  // Making the first context is what initialises OpenSSL's TLS side (its
  // configuration file, providers and cipher tables): on this thread too.
  // Readers see context_ only after the loaded state below.
  if (!context_) context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  load_(*context_);
  std::vector<Waiter> waiting;
  {
    std::lock_guard lock(mutex_);
    state_ = State::loaded;
    waiting.swap(waiting_);
  }
  for (auto& waiter : waiting) resume(std::move(waiter.executor), std::move(waiter.resume));
}

RelayTrustPtr system_relay_trust() {
  return RelayTrust::deferred([](asio::ssl::context& context) {
    // Without the default paths no relay verifies: each handshake then fails
    // as a TLS error, which is what the caller reports.
    boost::system::error_code ignored;
    context.set_default_verify_paths(ignored);
  });
}

} // namespace vorn::peerweave
