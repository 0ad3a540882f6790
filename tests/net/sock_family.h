// A socket family of the tests' own for the services every family shares: sockets of family
// AF_UNIX (no Unix-domain family is registered in the test programs) or of family 38 (a stand-in
// for any other family), whose socks use a test protocol and whose operations are the shared
// ones (peek offsets, datagram poll), made through the real socket calls.
#pragma once

#include "net/sock_env.h"

#include <tests/shared/user_memory.h>
#include <vorel/bpf.h>
#include <vorel/datagram.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/net_namespace.h>
#include <vorel/task_work.h>

#include <cstring>
#include <string>

namespace sock_test {

constexpr int OTHER_FAMILY = 38;

inline proto &family_proto()
{
    static proto p = [] {
        proto q = {};
        strcpy(q.name, "SKSHARED");
        q.obj_size = sizeof(sock);
        return q;
    }();
    return p;
}

inline int family_release(socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    sock_orphan(sk);
    sock_put(sk);
    sock->sk = nullptr;
    return 0;
}

inline int family_getname(socket *, sockaddr *addr, int peer)
{
    if (peer)
        return -ENOTCONN;
    memset(addr, 0, 8);
    addr->sa_family = AF_UNIX;
    return 8;
}

template <int FAMILY> const proto_ops &family_ops()
{
    static const proto_ops ops = [] {
        proto_ops o = {};
        o.family = FAMILY;
        o.release = family_release;
        o.getname = family_getname;
        o.poll = datagram_poll;
        o.set_peek_off = sk_set_peek_off;
        return o;
    }();
    return ops;
}

template <int FAMILY> int family_create(net *n, socket *sock, int protocol, int kern)
{
    struct sock *sk = sk_alloc(n, FAMILY, GFP_KERNEL, &family_proto(), kern);
    if (!sk)
        return -ENOMEM;
    sock->ops = &family_ops<FAMILY>();
    sock_init_data(sock, sk);
    sk->sk_protocol = u16(protocol);
    return 0;
}

inline const net_proto_family unix_family = {AF_UNIX, family_create<AF_UNIX>, nullptr};
inline const net_proto_family other_family = {OTHER_FAMILY, family_create<OTHER_FAMILY>, nullptr};

struct family_env : cred_test::cred_env {
    void SetUp() override
    {
        cred_env::SetUp();
        ensure_socket_layer();
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(proto_register(&family_proto(), 1), 0);
        }
    }
};

// Runs body as process 1 with both test families registered.
template <typename F> void with_families(F body)
{
    cred_test::as_process1([&] {
        ASSERT_EQ(sock_register(&unix_family), 0);
        ASSERT_EQ(sock_register(&other_family), 0);
        body();
        sock_unregister(OTHER_FAMILY);
        sock_unregister(AF_UNIX);
    });
}

// Closes the descriptor and runs the file's release now, as the return to user space would.
inline void close_now(long fd)
{
    close_fd(unsigned(fd));
    task_work_run();
    flush_delayed_fput();
}

// The sock behind a descriptor.
inline sock *sock_of(int fd)
{
    struct file *f = fget(unsigned(fd));
    sock *sk = sock_from_file(f)->sk;
    fput(f);
    return sk;
}

template <typename T> inline void *uput(const T &v) { return test_user::place(&v, sizeof(v)); }
template <typename T> inline T uget(const void *u)
{
    T v;
    memcpy(&v, test_user::read(u, sizeof(T)).data(), sizeof(T));
    return v;
}

// setsockopt of level SOL_SOCKET with the value in user memory.
template <typename T> inline int setopt(int fd, int opt, const T &v, int len = int(sizeof(T)))
{
    return __sys_setsockopt(fd, SOL_SOCKET, opt, uput(v), len);
}

// getsockopt of level SOL_SOCKET offering len bytes: the result, the value and the length.
template <typename T> struct got {
    int ret;
    T v;
    int len;
};
template <typename T> inline got<T> getopt(int fd, int opt, int len = int(sizeof(T)))
{
    T zero{};
    void *uv = uput(zero);
    void *ul = uput(len);
    int ret = __sys_getsockopt(fd, SOL_SOCKET, opt, uv, static_cast<int *>(ul));
    return {ret, uget<T>(uv), uget<int>(ul)};
}

inline int getint(int fd, int opt) { return getopt<int>(fd, opt).v; }

} // namespace sock_test
