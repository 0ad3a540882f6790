// The socket tests' common start-up: the socket buffer caches, the socket file system, the
// pipes spliced to sockets, asynchronous notification and the protocols' records, made once
// per program (initcalls in the image).
#pragma once

#include "cred/cred_env.h"
#include "net/skb_env.h"

#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/net.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/sock.h>

namespace sock_test {

using namespace vorel;

inline void ensure_socket_layer()
{
    static bool done;
    if (!done) {
        done = true;
        skb_test::ensure_skb_caches();
        ASSERT_EQ(sock_fs_init(), 0);
        ASSERT_EQ(init_pipe_fs(), 0); // the pipes spliced to sockets
        ASSERT_EQ(fasync_init(), 0);
        ASSERT_EQ(proto_init(), 0);
    }
}

} // namespace sock_test
