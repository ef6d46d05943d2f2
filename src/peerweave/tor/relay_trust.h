#pragma once

// The trust store relay connections verify against.
//
// The product's store holds the system's roots, and parsing the system bundle
// (over a hundred certificates) costs tens of milliseconds: paid at start it
// delays the window for a store most starts never use. A deferred store parses
// its roots when the first TLS connection asks for them, on a thread of its
// own, once; every connection that asks meanwhile waits for that one load
// without holding its executor. A ready store (tests hand their own CA) is
// ready at once.
//
// Thread-safety: context() may be awaited from any executor and thread.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

namespace vorn::peerweave {

class RelayTrust {
 public:
  // Adds the roots to the context; runs once, on the loading thread.
  using Load = std::function<void(boost::asio::ssl::context&)>;

  // A store whose roots are already in `context`.
  [[nodiscard]] static std::shared_ptr<RelayTrust> ready(std::shared_ptr<boost::asio::ssl::context> context);
  // A client context, made on the first need (on the loading thread, as the
  // first one costs OpenSSL's initialisation), with the roots `load` adds.
  [[nodiscard]] static std::shared_ptr<RelayTrust> deferred(Load load);

  // A null `context` with a `load`: a TLS client context is made before it.
  RelayTrust(std::shared_ptr<boost::asio::ssl::context> context, Load load);
  RelayTrust(const RelayTrust&) = delete;
  RelayTrust& operator=(const RelayTrust&) = delete;
  // Waits for a load under way.
  ~RelayTrust();

  // The context with its roots in. The first call starts the load; until it
  // ends, callers resume on their own executors once it has.
  [[nodiscard]] boost::asio::awaitable<boost::asio::ssl::context*> context();
  // True once the roots are in (a ready store always).
  [[nodiscard]] bool loaded() const;

 private:
  enum class State { idle, loading, loaded };
  // A suspended caller and the executor it resumes on.
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::function<void()> resume;
  };
  void when_loaded(Waiter waiter);
  void run_load();

  std::shared_ptr<boost::asio::ssl::context> context_;
  Load load_;
  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::vector<Waiter> waiting_;
  std::thread loader_;
};
using RelayTrustPtr = std::shared_ptr<RelayTrust>;

// The product's store: OpenSSL's default paths (which SSL_CERT_FILE and
// SSL_CERT_DIR override), loaded on the first relay connection.
[[nodiscard]] RelayTrustPtr system_relay_trust();

} // namespace vorn::peerweave
