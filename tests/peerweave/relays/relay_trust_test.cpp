// The relay trust store: the system roots are parsed on the first need, on a
// thread of their own, once, while every connection that asks waits.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "peerweave/tor/relay_trust.h"

namespace vorn::peerweave {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int certificates_in(asio::ssl::context& context) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())));
}

// One io_context on a thread of its own.
class Executor {
 public:
  Executor() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Executor() {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id thread() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(RelayTrust, DeferredRootsLoadOnceOffTheWaitingThreads) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loads{0};
  std::thread::id loader;
  auto trust = RelayTrust::deferred([&](asio::ssl::context&) {
    ++loads;
    loader = std::this_thread::get_id();
    started.set_value();
    released.wait();
  });
  EXPECT_FALSE(trust->loaded());
  EXPECT_EQ(loads, 0) << "nothing loads before a connection asks";

  Executor first, second;
  std::vector<std::future<asio::ssl::context*>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(asio::co_spawn(i % 2 ? first.io() : second.io(), trust->context(),
                                                               asio::use_future));
  started.get_future().wait();
  // The executors stay free while the roots load: a task posted there runs.
  EXPECT_EQ(asio::post(first.io(), asio::use_future([] { return 1; })).get(), 1);
  for (auto& result : waiting) EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  release.set_value();
  asio::ssl::context* context = waiting.front().get();
  for (auto& result : waiting) {
    if (result.valid()) EXPECT_EQ(result.get(), context);
  }
  EXPECT_EQ(loads, 1);
  EXPECT_NE(loader, first.thread());
  EXPECT_NE(loader, second.thread());
  EXPECT_TRUE(trust->loaded());
  // Later connections find the roots in at once.
  EXPECT_EQ(asio::co_spawn(first.io(), trust->context(), asio::use_future).get(), context);
  EXPECT_EQ(loads, 1);
}

TEST(RelayTrust, ReadyStoreNeedsNoLoad) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  auto trust = RelayTrust::ready(context);
  EXPECT_TRUE(trust->loaded());
  Executor executor;
  EXPECT_EQ(asio::co_spawn(executor.io(), trust->context(), asio::use_future).get(), context.get());
}

// A self-signed certificate, written as PEM to `path`.
void write_certificate(const std::filesystem::path& path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay test root"), -1,
                             -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_X509(file, certificate);
  std::fclose(file);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

TEST(RelayTrust, SystemRootsComeInOnTheFirstNeed) {
  const auto file = std::filesystem::temp_directory_path() / ("vorn-relay-roots-" + std::to_string(::getpid()) + ".pem");
  write_certificate(file);
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", file.parent_path().c_str(), 1);
  auto trust = system_relay_trust();
  EXPECT_FALSE(trust->loaded());
  Executor executor;
  asio::ssl::context* context = asio::co_spawn(executor.io(), trust->context(), asio::use_future).get();
  EXPECT_EQ(certificates_in(*context), 1);
  if (before) ::setenv("SSL_CERT_FILE", saved.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove(file);
}

} // namespace
} // namespace vorn::peerweave
