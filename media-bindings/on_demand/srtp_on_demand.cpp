// libsrtp2 loaded when the first SRTP session is made, not at start.
//
// Debian's libsrtp2 does its ciphers with NSS, so linking it the ordinary way
// maps five more shared objects (nss3, nssutil3, nspr4, plc4, plds4) into
// every start of the host, for a library that only a call uses. The kit's SRTP
// sessions call these fifteen functions; each is defined here and forwards to
// libsrtp2.so.1, opened on the first call (its own first is srtp_init, when
// the kit makes its first session; a connection opens it a little earlier,
// before its first description with media). Without the library each
// returns srtp_err_status_fail (or nothing), so the kit's session, and with
// it the call, fails at its start; the connection tells its observer the
// loader's reason, which the desktop log has too.
//
// The kit hands libsrtp its own HMAC (srtp_replace_auth_type): the table and
// its functions live in this executable, which libsrtp calls back as before.

#include <srtp2/auth.h>
#include <srtp2/srtp.h>

#include "kit_libraries.h"
#include "vorn/core/on_demand.h"

namespace {

constexpr const char* kUser = "SRTP";

vorn::core::on_demand::Library& library() {
  static vorn::core::on_demand::Library srtp(kUser, "libsrtp2.so.1");
  return srtp;
}

constexpr srtp_err_status_t kFailed = srtp_err_status_fail;

} // namespace

// libsrtp2 does not version its symbols.
#define VORN_FORWARD(result, name, params, args) VORN_ON_DEMAND(library(), nullptr, kFailed, result, name, params, args)
#define VORN_FORWARD_VOID(failed, result, name, params, args) \
  VORN_ON_DEMAND(library(), nullptr, failed, result, name, params, args)

VORN_FORWARD(srtp_err_status_t, srtp_init, (void), ())
VORN_FORWARD(srtp_err_status_t, srtp_shutdown, (void), ())
VORN_FORWARD(srtp_err_status_t, srtp_install_event_handler, (srtp_event_handler_func_t func), (func))
VORN_FORWARD(srtp_err_status_t, srtp_replace_auth_type, (const srtp_auth_type_t* type, srtp_auth_type_id_t id),
             (type, id))
VORN_FORWARD(srtp_err_status_t, srtp_crypto_policy_set_from_profile_for_rtp,
             (srtp_crypto_policy_t * policy, srtp_profile_t profile), (policy, profile))
VORN_FORWARD(srtp_err_status_t, srtp_crypto_policy_set_from_profile_for_rtcp,
             (srtp_crypto_policy_t * policy, srtp_profile_t profile), (policy, profile))
VORN_FORWARD(srtp_err_status_t, srtp_create, (srtp_t * session, const srtp_policy_t* policy), (session, policy))
VORN_FORWARD(srtp_err_status_t, srtp_update, (srtp_t session, const srtp_policy_t* policy), (session, policy))
VORN_FORWARD(srtp_err_status_t, srtp_dealloc, (srtp_t session), (session))
VORN_FORWARD_VOID(void(), void, srtp_set_user_data, (srtp_t session, void* data), (session, data))
VORN_FORWARD_VOID(nullptr, void*, srtp_get_user_data, (srtp_t session), (session))
VORN_FORWARD(srtp_err_status_t, srtp_protect, (srtp_t session, void* header, int* length), (session, header, length))
VORN_FORWARD(srtp_err_status_t, srtp_unprotect, (srtp_t session, void* header, int* length),
             (session, header, length))
VORN_FORWARD(srtp_err_status_t, srtp_protect_rtcp, (srtp_t session, void* header, int* length),
             (session, header, length))
VORN_FORWARD(srtp_err_status_t, srtp_unprotect_rtcp, (srtp_t session, void* header, int* length),
             (session, header, length))

#undef VORN_FORWARD
#undef VORN_FORWARD_VOID

std::string vorn::media_bindings::on_demand::srtp_library_failure() { return library().failure(); }
void vorn::media_bindings::on_demand::load_srtp_library() { (void)library().load(); }
