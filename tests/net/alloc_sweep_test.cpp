// Allocation failures swept over the networking operations on the real stack (TCP over IPv4
// and IPv6 on loopback from socket to time-wait with 64 KiB each way, UDP with and without
// segmentation, ping and raw sockets): for each operation, the Nth kmalloc (then the Nth
// slab-cache object, then the Nth page allocation and every later one) fails, for N = 1, 2, ...
// until the operation completes without reaching the fault point.  Each run is checked: the
// operation fails with a memory error (-ENOMEM, -ENOBUFS, -ENFILE for a socket inode, -EAGAIN
// where a non-blocking call would wait for memory, -EINVAL for an IPv6 packet whose neighbour
// entry could not be made, a reset for a FIN that could not be queued) or a packet is lost on
// the way; nothing warns; once the namespace it ran in is gone, kmalloc blocks and the counted
// caches' objects are where a run without faults leaves them; and the same operation run again
// at once (with memory) succeeds.  The faults found are kept as named rows at the end.
#include "net/alloc_sweep_env.h"

namespace {

using namespace sweep_test;

// ---- TCP --------------------------------------------------------------------------------------------

// A connection over loopback: socket, bind, listen, connect (SYN, SYN-ACK, the child, accept),
// 64 KiB each way, shutdown and close through time-wait.
outcome tcp_op(int family, int attempt)
{
    fds f;
    u16 port = u16(41000 + attempt);
    addr la = loopback(family, port);
    int l = f.add(__sys_socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (l < 0)
        return fail("socket", l);
    int err = __sys_bind(l, uaddr(la), la.len);
    if (err)
        return fail("bind", err);
    err = __sys_listen(l, 8);
    if (err)
        return fail("listen", err);
    int c = f.add(__sys_socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (c < 0)
        return fail("socket", c);
    err = __sys_connect(c, uaddr(la), la.len);
    if (err && err != -EINPROGRESS)
        return fail("connect", err);
    run_rx();
    if (sock_of(c)->sk_state != TCP_ESTABLISHED)
        return lost("handshake");
    int a = f.add(__sys_accept4(l, nullptr, nullptr, SOCK_NONBLOCK));
    if (a == -EAGAIN)
        return lost("accept");
    if (a < 0)
        return fail("accept", a);

    // 64 KiB from the client to the child, then back.
    for (int dir = 0; dir < 2; dir++) {
        int from = dir ? a : c, to = dir ? c : a;
        bytes data = pattern(65536, unsigned(dir + 1));
        size_t sent = 0, got = 0;
        bytes in;
        int idle = 0;
        while (got < data.size() && idle < 4) {
            bool progress = false;
            if (sent < data.size()) {
                size_t len = data.size() - sent;
                test_user::write(ubuf(), data.data() + sent, len);
                int r = __sys_sendto(from, ubuf(), len, MSG_DONTWAIT, nullptr, 0);
                if (r > 0) {
                    sent += size_t(r);
                    progress = true;
                } else if (r != -EAGAIN) {
                    return fail("send", r);
                }
            }
            run_rx();
            for (;;) {
                int r = __sys_recvfrom(to, ubuf(), 70000, MSG_DONTWAIT, nullptr, nullptr);
                if (r == -EAGAIN)
                    break;
                if (r <= 0)
                    return fail("receive", r ? r : -EPIPE);
                auto t = test_user::read(ubuf(), size_t(r));
                in.insert(in.end(), t.begin(), t.end());
                got += size_t(r);
                progress = true;
            }
            idle = progress ? 0 : idle + 1;
        }
        if (got < data.size())
            return lost(dir ? "data back" : "data");
        if (in != data)
            return fail("the data", -EIO);
    }

    err = __sys_shutdown(c, 1);
    if (err)
        return fail("shutdown", err);
    run_rx();
    int r = __sys_recvfrom(a, ubuf(), 100, MSG_DONTWAIT, nullptr, nullptr);
    if (r == -EAGAIN)
        return lost("fin");
    if (r != 0)
        return fail("end of data", r < 0 ? r : -EIO);
    f.close(c);
    run_rx();
    f.close(a);
    run_rx();
    return {};
}

TEST_F(sweep_env, tcp_over_ipv4_loopback)
{
    sweep({"tcp4", nullptr, [](net *, int attempt) { return tcp_op(AF_INET, attempt); }});
}

TEST_F(sweep_env, tcp_over_ipv6_loopback)
{
    sweep({"tcp6", nullptr, [](net *, int attempt) { return tcp_op(AF_INET6, attempt); }});
}

// ---- UDP ----------------------------------------------------------------------------------------------

// Three datagrams of 1000 bytes, or with gso one send of 3000 bytes cut into segments of 500.
outcome udp_op(int family, bool gso, int attempt)
{
    fds f;
    u16 port = u16(42000 + attempt);
    addr ra = loopback(family, port);
    int r = f.add(__sys_socket(family, SOCK_DGRAM, 0));
    if (r < 0)
        return fail("socket", r);
    int err = __sys_bind(r, uaddr(ra), ra.len);
    if (err)
        return fail("bind", err);
    int s = f.add(__sys_socket(family, SOCK_DGRAM, 0));
    if (s < 0)
        return fail("socket", s);
    unsigned want = 3, each = 1000;
    if (gso) {
        int seg = 500;
        err = __sys_setsockopt(s, SOL_UDP, UDP_SEGMENT, uint_opt(seg), int(sizeof(seg)));
        if (err)
            return fail("UDP_SEGMENT", err);
        want = 6;
        each = 500;
    }
    bytes data = pattern(3000, 5);
    unsigned sent = 0;
    for (unsigned i = 0; i < (gso ? 1u : 3u); i++) {
        size_t len = gso ? 3000 : 1000;
        test_user::write(ubuf(), data.data() + i * 1000, len);
        int n = __sys_sendto(s, ubuf(), len, MSG_DONTWAIT, uaddr(ra), ra.len);
        if (n < 0)
            return fail(family == AF_INET6 ? "ipv6 send" : "send", n);
        sent += gso ? 6 : 1;
    }
    run_rx();
    unsigned got = 0;
    for (;;) {
        int n = __sys_recvfrom(r, ubuf(), 70000, MSG_DONTWAIT, nullptr, nullptr);
        if (n == -EAGAIN)
            break;
        if (n != int(each))
            return fail("receive", n < 0 ? n : -EIO);
        got++;
    }
    if (got > sent)
        return fail("receive count", -EIO);
    if (got < want)
        return lost("datagram");
    return {};
}

TEST_F(sweep_env, udp_over_ipv4_and_ipv6)
{
    sweep({"udp4", nullptr, [](net *, int attempt) { return udp_op(AF_INET, false, attempt); }});
    sweep({"udp6", nullptr, [](net *, int attempt) { return udp_op(AF_INET6, false, attempt); }});
}

TEST_F(sweep_env, udp_segmentation_over_ipv4_and_ipv6)
{
    sweep({"udp4 gso", nullptr, [](net *, int attempt) { return udp_op(AF_INET, true, attempt); }});
    sweep({"udp6 gso", nullptr, [](net *, int attempt) { return udp_op(AF_INET6, true, attempt); }});
}

// ---- ping and raw sockets ----------------------------------------------------------------------

// An echo request to loopback from a ping socket and its reply read back.
outcome ping_op(int family, int attempt)
{
    fds f;
    int s = f.add(__sys_socket(family, SOCK_DGRAM, family == AF_INET ? IPPROTO_ICMP : IPPROTO_ICMPV6));
    if (s < 0)
        return fail("socket", s);
    addr to = loopback(family, 0);
    u8 req[16] = {family == AF_INET ? ICMP_ECHO : ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 0, 0, u8(attempt + 1),
                  1, 2, 3, 4, 5, 6, 7, 8};
    test_user::write(ubuf(), req, sizeof(req));
    int n = __sys_sendto(s, ubuf(), sizeof(req), MSG_DONTWAIT, uaddr(to), to.len);
    if (n < 0)
        return fail(family == AF_INET6 ? "ipv6 send" : "send", n);
    run_rx();
    n = __sys_recvfrom(s, ubuf(), 100, MSG_DONTWAIT, nullptr, nullptr);
    if (n == -EAGAIN)
        return lost("reply");
    if (n != int(sizeof(req)))
        return fail("reply", n < 0 ? n : -EIO);
    return {};
}

// A raw socket of protocol 253 sending a packet to loopback and reading it back.
outcome raw_op(int family, int attempt)
{
    fds f;
    int s = f.add(__sys_socket(family, SOCK_RAW, 253));
    if (s < 0)
        return fail("socket", s);
    addr to = loopback(family, 0);
    bytes data = pattern(300, unsigned(attempt));
    test_user::write(ubuf(), data.data(), data.size());
    int n = __sys_sendto(s, ubuf(), data.size(), MSG_DONTWAIT, uaddr(to), to.len);
    if (n < 0)
        return fail(family == AF_INET6 ? "ipv6 send" : "send", n);
    run_rx();
    n = __sys_recvfrom(s, ubuf(), 2000, MSG_DONTWAIT, nullptr, nullptr);
    if (n == -EAGAIN)
        return lost("receive");
    // IPv4 raw sockets read the IP header too.
    if (n != int(data.size()) + (family == AF_INET ? 20 : 0))
        return fail("receive", n < 0 ? n : -EIO);
    return {};
}

TEST_F(sweep_env, ping_sockets_over_ipv4_and_ipv6)
{
    sweep({"ping4", nullptr, [](net *, int attempt) { return ping_op(AF_INET, attempt); }});
    sweep({"ping6", nullptr, [](net *, int attempt) { return ping_op(AF_INET6, attempt); }});
}

TEST_F(sweep_env, raw_sockets_over_ipv4_and_ipv6)
{
    sweep({"raw4", nullptr, [](net *, int attempt) { return raw_op(AF_INET, attempt); }});
    sweep({"raw6", nullptr, [](net *, int attempt) { return raw_op(AF_INET6, attempt); }});
}

} // namespace

namespace {

// The faults the sweeps found, each at the fault point that showed it (N = 0: without any
// fault), run on their own so that each has its name in the results.
const fault_row mended_rows[] = {
    // Every accepted connection kept its request sock (the established table's reference was
    // never dropped when the child took the request's place), so the listener and the
    // namespace were never freed.
    {"an accepted IPv4 connection frees its request and listener", "tcp4", kind::kmalloc, 0},
    {"an accepted IPv6 connection frees its request and listener", "tcp6", kind::kmalloc, 0},
    // No buffer for the FIN of close(): the orphan stayed in FIN-WAIT-1 with no timer, for ever.
    {"close without a buffer for the FIN resets the IPv4 connection", "tcp4", kind::slab, 46},
    {"close without a buffer for the FIN resets the IPv6 connection", "tcp6", kind::slab, 46},
    // The same for shutdown(): a later close found FIN-WAIT-1 and sent nothing either.
    {"shutdown without a buffer for the FIN resets the IPv4 connection", "tcp4", kind::slab, 44},
    {"shutdown without a buffer for the FIN resets the IPv6 connection", "tcp6", kind::slab, 44},
};

TEST_F(sweep_env, mended_faults_stay_mended)
{
    for (const fault_row &row : mended_rows) {
        SCOPED_TRACE(row.name);
        int family = std::string(row.op) == "tcp6" ? AF_INET6 : AF_INET;
        op_desc op{row.op, nullptr, [family](net *, int attempt) { return tcp_op(family, attempt); }};
        cred_test::as_process1([&] {
            run_once(op, kind::kmalloc, 0);
            run_once(op, kind::kmalloc, 0);
            if (row.n) {
                run_result r = run_once(op, row.k, row.n, false);
                if (r.leaked)
                    r = run_once(op, row.k, row.n, true);
                EXPECT_TRUE(r.reached) << "the fault point moved: sweep again for its N";
            }
        });
    }
}

} // namespace
