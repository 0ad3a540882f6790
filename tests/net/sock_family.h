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
#include <vorel/skbuff_zc.h>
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

// A family whose sockets take zero-copy sends (their socket carries SOCK_SUPPORT_ZC): a send
// with a zero-copy record makes a packet whose fragments are the sender's pages, tied to the
// record, and queues it on the socket's own receive queue; a receive copies the bytes out and
// frees the packet, which lets the record go.  With zc_family_copies set, the packet's
// fragments are copied at once (as a receiver on the same machine does), which tells the record
// that the pages were not used.
constexpr int ZC_FAMILY = 39;
inline bool zc_family_copies;

inline int zc_family_sendmsg(socket *sock, msghdr *m, size_t len)
{
    struct sock *sk = sock->sk;
    skbuff *skb = alloc_skb(m->msg_ubuf ? 0 : unsigned(len), GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    int ret = int(len);
    if (m->msg_ubuf) {
        ret = skb_zerocopy_iter_stream(sk, skb, m, int(len), m->msg_ubuf, nullptr);
        if (ret >= 0 && zc_family_copies && skb_orphan_frags_rx(skb, GFP_KERNEL))
            ret = -ENOMEM;
    } else if (copy_from_iter(skb_put(skb, unsigned(len)), len, &m->msg_iter) != len) {
        ret = -EFAULT;
    }
    if (ret < 0) {
        kfree_skb(skb);
        return ret;
    }
    skb_queue_tail(&sk->sk_receive_queue, skb);
    return ret;
}

inline int zc_family_recvmsg(socket *sock, msghdr *m, size_t len, int)
{
    skbuff *skb = skb_dequeue(&sock->sk->sk_receive_queue);
    if (!skb)
        return -EAGAIN;
    int n = int(len < skb->len ? len : skb->len);
    int err = skb_copy_datagram_iter(skb, 0, &m->msg_iter, n);
    kfree_skb(skb);
    return err ? err : n;
}

inline const proto_ops &zc_family_ops()
{
    static const proto_ops ops = [] {
        proto_ops o = family_ops<ZC_FAMILY>();
        o.sendmsg = zc_family_sendmsg;
        o.recvmsg = zc_family_recvmsg;
        return o;
    }();
    return ops;
}

inline int zc_family_create(net *n, socket *sock, int protocol, int kern)
{
    int err = family_create<ZC_FAMILY>(n, sock, protocol, kern);
    if (err)
        return err;
    sock->ops = &zc_family_ops();
    set_bit(SOCK_SUPPORT_ZC, &sock->flags);
    return 0;
}
inline const net_proto_family zc_family = {ZC_FAMILY, zc_family_create, nullptr};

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
    wq_test::flush_fputs();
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
