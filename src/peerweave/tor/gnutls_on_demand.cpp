// GnuTLS loaded by the first raw-key TLS session, not at start.
//
// Only the onion links' TLS uses GnuTLS; linked the ordinary way, it and
// nettle, hogweed, gmp and p11-kit would be mapped and relocated at every
// start. The functions tls.cpp calls are defined here and forward to
// libgnutls.so.30, opened on the first call.

#include <gnutls/gnutls.h>

#include <type_traits>

#include "peerweave/tor/tls.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "onion links' TLS";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library gnutls(kUser, "libgnutls.so.30");
  return gnutls;
}

// Without the library every call fails as one of GnuTLS's own fatal errors.
template <class Result>
Result failed() {
  if constexpr (std::is_same_v<Result, int> || std::is_same_v<Result, ssize_t>) {
    return GNUTLS_E_INTERNAL_ERROR;
  } else {
    return vorn::core::on_demand::no_result<Result>();
  }
}

} // namespace

#define VORN_FORWARD(result, name, params, args) VORN_ON_DEMAND(library(), nullptr, failed<result>(), result, name, params, args)

// An error's text is printed by its callers: never null.
extern "C" const char* gnutls_strerror(int error) {
  using Strerror = const char*(int);
  static auto* const target = reinterpret_cast<Strerror*>(library().find("gnutls_strerror", nullptr));
  if (target == nullptr) return library().failure_text("GnuTLS could not be opened");
  return target(error);
}
VORN_FORWARD(int, gnutls_error_is_fatal, (int error), (error))
VORN_FORWARD(int, gnutls_init, (gnutls_session_t * session, unsigned int flags), (session, flags))
VORN_FORWARD(void, gnutls_deinit, (gnutls_session_t session), (session))
VORN_FORWARD(int, gnutls_handshake, (gnutls_session_t session), (session))
VORN_FORWARD(void, gnutls_handshake_set_timeout, (gnutls_session_t session, unsigned int ms), (session, ms))
VORN_FORWARD(int, gnutls_bye, (gnutls_session_t session, gnutls_close_request_t how), (session, how))
VORN_FORWARD(ssize_t, gnutls_record_send, (gnutls_session_t session, const void* data, size_t size),
             (session, data, size))
VORN_FORWARD(ssize_t, gnutls_record_recv, (gnutls_session_t session, void* data, size_t size),
             (session, data, size))
VORN_FORWARD(int, gnutls_priority_init,
             (gnutls_priority_t * priority, const char* priorities, const char** error_at),
             (priority, priorities, error_at))
VORN_FORWARD(void, gnutls_priority_deinit, (gnutls_priority_t priority), (priority))
VORN_FORWARD(int, gnutls_priority_set, (gnutls_session_t session, gnutls_priority_t priority), (session, priority))
VORN_FORWARD(int, gnutls_credentials_set, (gnutls_session_t session, gnutls_credentials_type_t type, void* cred),
             (session, type, cred))
VORN_FORWARD(int, gnutls_certificate_allocate_credentials, (gnutls_certificate_credentials_t * cred), (cred))
VORN_FORWARD(void, gnutls_certificate_free_credentials, (gnutls_certificate_credentials_t cred), (cred))
VORN_FORWARD(int, gnutls_certificate_set_rawpk_key_mem,
             (gnutls_certificate_credentials_t cred, const gnutls_datum_t* spki, const gnutls_datum_t* pkey,
              gnutls_x509_crt_fmt_t format, const char* pass, unsigned int key_usage, const char** names,
              unsigned int names_length, unsigned int flags),
             (cred, spki, pkey, format, pass, key_usage, names, names_length, flags))
VORN_FORWARD(void, gnutls_certificate_set_verify_function,
             (gnutls_certificate_credentials_t cred, gnutls_certificate_verify_function* func), (cred, func))
VORN_FORWARD(void, gnutls_certificate_server_set_request,
             (gnutls_session_t session, gnutls_certificate_request_t request), (session, request))
VORN_FORWARD(void, gnutls_certificate_send_x509_rdn_sequence, (gnutls_session_t session, int status),
             (session, status))
VORN_FORWARD(const gnutls_datum_t*, gnutls_certificate_get_peers, (gnutls_session_t session, unsigned int* size),
             (session, size))
VORN_FORWARD(gnutls_certificate_type_t, gnutls_certificate_type_get2,
             (gnutls_session_t session, gnutls_ctype_target_t which), (session, which))
VORN_FORWARD(int, gnutls_sign_algorithm_get, (gnutls_session_t session), (session))
VORN_FORWARD(int, gnutls_sign_algorithm_get_client, (gnutls_session_t session), (session))
VORN_FORWARD(gnutls_protocol_t, gnutls_protocol_get_version, (gnutls_session_t session), (session))
VORN_FORWARD(unsigned, gnutls_session_get_flags, (gnutls_session_t session), (session))
VORN_FORWARD(void*, gnutls_session_get_ptr, (gnutls_session_t session), (session))
VORN_FORWARD(void, gnutls_session_set_ptr, (gnutls_session_t session, void* ptr), (session, ptr))
VORN_FORWARD(int, gnutls_alpn_set_protocols,
             (gnutls_session_t session, const gnutls_datum_t* protocols, unsigned size, unsigned flags),
             (session, protocols, size, flags))
VORN_FORWARD(int, gnutls_alpn_get_selected_protocol, (gnutls_session_t session, gnutls_datum_t* protocol),
             (session, protocol))
VORN_FORWARD(void, gnutls_transport_set_errno, (gnutls_session_t session, int error), (session, error))
VORN_FORWARD(void, gnutls_transport_set_ptr, (gnutls_session_t session, gnutls_transport_ptr_t ptr), (session, ptr))
VORN_FORWARD(void, gnutls_transport_set_pull_function, (gnutls_session_t session, gnutls_pull_func func),
             (session, func))
VORN_FORWARD(void, gnutls_transport_set_pull_timeout_function,
             (gnutls_session_t session, gnutls_pull_timeout_func func), (session, func))
VORN_FORWARD(void, gnutls_transport_set_push_function, (gnutls_session_t session, gnutls_push_func func),
             (session, func))

#undef VORN_FORWARD

std::string vorn::peerweave::tls_library_missing() {
  (void)library().load();
  return library().failure();
}
