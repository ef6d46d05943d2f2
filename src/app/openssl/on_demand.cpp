// OpenSSL opened by the host's first TLS session, hash or signature, not at
// start: linked the ordinary way, libcrypto's 4,000 symbols were bound before
// main on every start that never used them. The functions the host calls are
// the trampolines generated from libcrypto.symbols and libssl.symbols; libssl
// brings libcrypto with it, so both name the same loaded copy.

#include "vorn/core/on_demand.h"

VORN_ON_DEMAND_TRAMPOLINES(vorn_libcrypto, "OpenSSL", "libcrypto.so.3")
VORN_ON_DEMAND_TRAMPOLINES(vorn_libssl, "OpenSSL's TLS", "libssl.so.3")
