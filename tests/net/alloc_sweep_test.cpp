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
#include "net/sock_family.h"
#include "net/ipv6_env.h"

#include <tests/shared/user_memory.h>
#include <tests/shared/warn_capture.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/socket.h>
#include <vorel/bottom_half.h>
#include <vorel/delay.h>
#include <vorel/icmp.h>
#include <vorel/icmpv6.h>
#include <vorel/inet_sock.h>
#include <vorel/ipv6_sock.h>
#include <vorel/ping.h>
#include <vorel/raw.h>
#include <vorel/route.h>
#include <vorel/skbuff.h>
#include <vorel/tcp.h>
#include <vorel/tcp_ipv6.h>
#include <vorel/udp.h>
#include <vorel/udp6.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv6_test;
using sock_test::close_now;
using sock_test::sock_of;
using sock_test::uput;
using bytes = std::vector<u8>;

u16 n16(u16 v) { return cpu_to_be16(v).raw; }

void run_rx()
{
    local_bh_disable();
    local_bh_enable();
}

// Brings up the namespace's loopback device (its addresses come with it).
void lo_up(net *n)
{
    rtnl_lock();
    if (!(n->loopback_dev->flags & IFF_UP))
        EXPECT_EQ(dev_open(n->loopback_dev, nullptr), 0);
    rtnl_unlock();
}

// ---- the fault points ---------------------------------------------------------------------------

enum class kind { kmalloc, slab, pages };
const char *kind_name(kind k) { return k == kind::kmalloc ? "kmalloc" : k == kind::slab ? "slab" : "pages"; }

void arm(kind k, int n)
{
    if (k == kind::kmalloc)
        hosted_alloc_faults.fail_kmalloc_after = n;
    else if (k == kind::slab)
        hosted_alloc_faults.fail_slab_after = n;
    else
        hosted_alloc_faults.fail_pages_after = n;
}

// Disarms the fault point: whether it was reached.
bool disarm(kind k)
{
    hosted_alloc_fault_control &f = hosted_alloc_faults;
    bool reached;
    if (k == kind::kmalloc) {
        reached = f.fail_kmalloc_after == 0;
        f.fail_kmalloc_after = 0;
    } else if (k == kind::slab) {
        reached = f.fail_slab_after == 0;
        f.fail_slab_after = 0;
    } else {
        reached = f.fail_pages;
        f.fail_pages = false;
        f.fail_pages_after = 0;
    }
    return reached;
}

// An operation's outcome: done, failed at a step with an error, or a packet lost on the way.
struct outcome {
    int err = 0;            // 0: completed (or a packet was dropped: see dropped)
    bool dropped = false;   // a packet did not arrive
    std::string step;       // where it stopped
};

// -ENFILE: no socket inode could be had (the socket layer's answer to a failed inode).
bool memory_error(int err) { return err == -ENOMEM || err == -ENOBUFS || err == -EAGAIN || err == -ENFILE; }

// The caches whose live objects are compared before and after each run.
std::vector<const kmem_cache *> counted_caches()
{
    std::vector<const kmem_cache *> v = {skbuff_cache,
                                         skbuff_fclone_cache,
                                         tcp_prot.slab,
                                         tcp_ipv6_prot.slab,
                                         tcp_prot.rsk_prot ? tcp_prot.rsk_prot->slab : nullptr,
                                         tcp_prot.twsk_prot ? tcp_prot.twsk_prot->twsk_slab : nullptr,
                                         ipv4_dst_ops.kmem_cachep,
                                         udp_prot.slab};
    return v;
}

// Returns the NAPI cache's socket buffer heads to their cache, so that the counted live
// objects are those still in use.
void drain_napi_cache()
{
    local_bh_disable();
    while (napi_alloc_cache.count)
        kmem_cache_free(skbuff_cache, napi_alloc_cache.skb_cache[--napi_alloc_cache.count]);
    local_bh_enable();
}

struct op_desc {
    const char *name;
    // Set up in n without faults (what the operation needs before it starts).
    std::function<void(net *n)> setup;
    // The operation; attempt 0 runs under the fault, attempt 1 is the retry.
    std::function<outcome(net *n, int attempt)> run;
};

struct sweep_stats {
    int points[3] = {};
};

// A fault found and mended: the operation, the fault point and N that reached it.
struct fault_row {
    const char *name;
    const char *op;
    kind k;
    int n;
};

struct sweep_env : ipv6_env {
    void SetUp() override
    {
        ipv6_env::SetUp();
        drain_napi_cache();
    }
    void TearDown() override
    {
        hosted_alloc_faults = {};
        ipv6_env::TearDown();
    }

    // What a run without faults leaves behind once its namespace is gone (what namespaces
    // and first uses keep, and objects freed late by an earlier run): each run is compared
    // with it.
    long base_kmalloc = 0;
    long base_cache[8] = {};

    struct run_result {
        bool reached, leaked;
    };
    // One run of op in a namespace of its own with fault point k armed at n (0: none, which
    // sets the base).  Objects left over other than the base's are reported when report is set.
    run_result run_once(const op_desc &op, kind k, int n, bool report = true)
    {
        drain_napi_cache();
        settle_netns_all();
        std::vector<const kmem_cache *> caches = counted_caches();
        for (unsigned i = 0; i < 8; i++) {
            hosted_alloc_faults.count_caches[i] = i < caches.size() ? caches[i] : nullptr;
            hosted_alloc_faults.cache_live[i] = 0;
        }
        long kmalloc_before = hosted_alloc_faults.live_kmalloc;
        bool reached = false;
        std::string what = "completed";
        warn_capture warns;
        // The namespace of the run, made for the sweep's process (one process for the whole
        // sweep: each process takes a task and a stack that are never given back).
        [&] {
            net_test::saved_netns_proxy keep;
            int uerr = ksys_unshare(CLONE_NEW_NET_NS);
            EXPECT_EQ(uerr, 0);
            if (uerr)
                return;
            net *ns = current->nsproxy->net_ns;
            lo_up(ns);
            ns->ipv4.ping_group_range.range[0] = 0;
            ns->ipv4.ping_group_range.range[1] = 2147483647;
            if (op.setup)
                op.setup(ns);
            if (n)
                arm(k, n);
            outcome first = op.run(ns, 0);
            reached = n && disarm(k);
            run_rx();
            if (first.err || first.dropped)
                what = first.step + (first.dropped ? " lost a packet" : " gave " + std::to_string(first.err));
            // An IPv6 packet whose neighbour entry could not be made is dropped with -EINVAL.
            bool v6_neigh = first.err == -EINVAL && first.step == "ipv6 send";
            // A FIN that could not be queued resets the connection: the peer reads a reset.
            bool fin_reset = first.err == -ECONNRESET && first.step == "end of data";
            if (first.err && !memory_error(first.err) && !v6_neigh && !fin_reset)
                ADD_FAILURE() << op.name << " " << kind_name(k) << " N=" << n << ": " << first.step << " gave "
                              << first.err;
            if (!reached && (first.err || first.dropped))
                ADD_FAILURE() << op.name << " without a fault: " << first.step << " gave " << first.err
                              << (first.dropped ? " (dropped)" : "");
            outcome again = op.run(ns, 1);
            if (again.err || again.dropped)
                ADD_FAILURE() << op.name << " " << kind_name(k) << " N=" << n << ": the retry stopped at "
                              << again.step << " with " << again.err << (again.dropped ? " (dropped)" : "");
            // A lost packet leaves a request waiting on its SYN-ACK timer, or a segment on its
            // retransmission timer, which holds the listener (and so the namespace) a while:
            // the first timers run before the comparison, after every run alike.
            msleep(1100);
            run_rx();
        }();
        drain_napi_cache();
        settle_netns_all();
        EXPECT_EQ(warn_capture::traps, 0) << op.name << " " << kind_name(k) << " N=" << n << ": "
                                          << warn_capture::take();
        long kmalloc_left = hosted_alloc_faults.live_kmalloc - kmalloc_before;
        if (!n) {
            base_kmalloc = kmalloc_left;
            for (unsigned i = 0; i < 8; i++)
                base_cache[i] = hosted_alloc_faults.cache_live[i];
        }
        bool leaked = kmalloc_left != base_kmalloc;
        for (unsigned i = 0; i < caches.size(); i++)
            leaked |= caches[i] && hosted_alloc_faults.cache_live[i] != base_cache[i];
        if (report) {
            EXPECT_EQ(kmalloc_left, base_kmalloc)
                << op.name << " " << kind_name(k) << " N=" << n << ": kmalloc blocks (" << what << ")";
            for (unsigned i = 0; i < caches.size(); i++)
                if (caches[i])
                    EXPECT_EQ(hosted_alloc_faults.cache_live[i], base_cache[i])
                        << op.name << " " << kind_name(k) << " N=" << n << ": objects of cache " << i << " ("
                        << what << ")";
        }
        for (auto &c : hosted_alloc_faults.count_caches)
            c = nullptr;
        return {reached, leaked};
    }

    static void settle_netns_all()
    {
        for (int i = 0; i < 2; i++) {
            net_test::settle_netns();
            run_rx();
        }
    }

    // Sweeps every fault point of each kind; the counts of points found are returned.
    sweep_stats sweep(const op_desc &op, int limit = 2000)
    {
        sweep_stats st;
        cred_test::as_process1([&] { st = sweep_in_process(op, limit); });
        return st;
    }
    sweep_stats sweep_in_process(const op_desc &op, int limit)
    {
        sweep_stats st;
        run_once(op, kind::kmalloc, 0); // the first run makes what is made once
        run_once(op, kind::kmalloc, 0); // the base
        if (HasFailure())
            return st;
        for (kind k : {kind::kmalloc, kind::slab, kind::pages}) {
            int n = 1;
            for (; n <= limit; n++) {
                // Objects an earlier operation's timers free late may shift a count: a leak is
                // one that a second run at the same point shows again.
                run_result r = run_once(op, k, n, false);
                if (r.leaked)
                    r = run_once(op, k, n, true);
                if (!r.reached)
                    break;
                if (HasFailure())
                    return st;
            }
            EXPECT_LE(n, limit) << op.name << ": the sweep of " << kind_name(k) << " did not end";
            st.points[int(k)] = n - 1;
        }
        std::printf("%s: %d kmalloc, %d slab, %d page allocation points\n", op.name, st.points[0], st.points[1],
                    st.points[2]);
        return st;
    }
};

// ---- socket helpers -----------------------------------------------------------------------------

void *ubuf()
{
    static void *b = test_user::place(nullptr, 70000);
    return b;
}

struct addr {
    sockaddr_storage ss = {};
    int len = 0;
};

addr loopback(int family, u16 port)
{
    addr a;
    if (family == AF_INET) {
        sockaddr_in s = {};
        s.sin_family = AF_INET;
        s.sin_port = n16(port);
        s.sin_addr = ip_test::wire_addr(127, 0, 0, 1);
        std::memcpy(&a.ss, &s, sizeof(s));
        a.len = int(sizeof(s));
    } else {
        sockaddr_in6 s = {};
        s.sin6_family = AF_INET6;
        s.sin6_port = n16(port);
        s.sin6_addr = a6("::1");
        std::memcpy(&a.ss, &s, sizeof(s));
        a.len = int(sizeof(s));
    }
    return a;
}

// The address in user memory (one slot, written again for each call: the user area is not
// given back).
void *uaddr(const addr &a)
{
    static void *slot = test_user::place(nullptr, sizeof(sockaddr_storage));
    test_user::write(slot, &a.ss, size_t(a.len));
    return slot;
}
void *uint_opt(int v)
{
    static void *slot = test_user::place(nullptr, sizeof(int));
    test_user::write(slot, &v, sizeof(v));
    return slot;
}

// The descriptors an operation opened, closed when it ends however it ends.
struct fds {
    std::vector<int> v;
    ~fds()
    {
        for (int fd : v)
            close_now(fd);
        run_rx();
    }
    int add(int fd)
    {
        if (fd >= 0)
            v.push_back(fd);
        return fd;
    }
    void close(int fd)
    {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == fd) {
                v.erase(it);
                close_now(fd);
                return;
            }
    }
};

outcome fail(const char *step, int err)
{
    outcome o;
    o.err = err;
    o.step = step;
    return o;
}
outcome lost(const char *step)
{
    outcome o;
    o.dropped = true;
    o.step = step;
    return o;
}

bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 131 + seed * 7 + (i >> 8));
    return b;
}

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
