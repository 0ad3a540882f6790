// Socket diagnostics: the socket cookie, a 64-bit identity unique for the life of the system
// (net/core/sock_diag.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct sock;

// The sock's cookie, drawn on first use: never 0, the same for every later call.
u64 __sock_gen_cookie(sock *sk);
u64 sock_gen_cookie(sock *sk);

} // namespace vorel
