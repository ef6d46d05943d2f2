#pragma once

// The one error type of the Tor client library: a kind callers may branch on
// and a readable English message for logs. Messages never carry key material.

#include <string>

namespace vorn::tor_client {

enum class TorErrorKind {
  invalid_argument,  // a value we refuse to hand to tor (bad path, key, host)
  process,           // tor could not be started, or it exited
  control,           // the control connection failed, closed or spoke nonsense
  refused,           // tor answered a control command with an error status
  stream,            // a SOCKS stream could not be opened
  not_bootstrapped,  // the operation needs a bootstrapped client
  service_ended,     // an onion service stopped delivering streams
};

struct TorError {
  TorErrorKind kind = TorErrorKind::control;
  std::string message;
};

} // namespace vorn::tor_client
