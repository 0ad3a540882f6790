// The allocation-failure sweep's fixture, shared by the sweeps of each networking area: an
// operation is run in a namespace of its own with the Nth kmalloc (then the Nth slab-cache
// object, then the Nth page allocation and every later one) failing, for N = 1, 2, ... until it
// completes without reaching the fault point; each run is checked for a clear error or a lost
// packet, no warning, no kmalloc block or counted cache object left once the namespace is
// gone, and a retry that succeeds.  The errors accepted are the memory errors (-ENOMEM,
// -ENOBUFS, -ENFILE, -EAGAIN), and for IPv6 steps -EINVAL (no neighbour entry) and
// -ENETUNREACH (no route copy: the null entry answers).  Helpers for sockets in user memory
// come with it.
#pragma once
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
#include <vorel/inet_frag.h>
#include <vorel/slab.h>
#include <vorel/slab_fast.h>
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

namespace sweep_test {

using namespace vorel;
using namespace ipv6_test;
using sock_test::close_now;
using sock_test::sock_of;
using sock_test::uput;
using bytes = std::vector<u8>;

inline u16 n16(u16 v) { return cpu_to_be16(v).raw; }

inline void run_rx()
{
    local_bh_disable();
    local_bh_enable();
}

// Brings up the namespace's loopback device (its addresses come with it).
inline void lo_up(net *n)
{
    rtnl_lock();
    if (!(n->loopback_dev->flags & IFF_UP))
        EXPECT_EQ(dev_open(n->loopback_dev, nullptr), 0);
    rtnl_unlock();
}

// ---- the fault points ---------------------------------------------------------------------------

enum class kind { kmalloc, slab, pages };
inline const char *kind_name(kind k) { return k == kind::kmalloc ? "kmalloc" : k == kind::slab ? "slab" : "pages"; }

inline void arm(kind k, int n)
{
    if (k == kind::kmalloc)
        hosted_alloc_faults.fail_kmalloc_after = n;
    else if (k == kind::slab)
        hosted_alloc_faults.fail_slab_after = n;
    else
        hosted_alloc_faults.fail_pages_after = n;
}

// Disarms the fault point: whether it was reached.
inline bool disarm(kind k)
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
inline bool memory_error(int err) { return err == -ENOMEM || err == -ENOBUFS || err == -EAGAIN || err == -ENFILE; }

// The caches whose live objects are compared before and after each run: the socket buffers'
// and, unless the operation names its own (at most six), those of the TCP and UDP sockets.
inline std::vector<const kmem_cache *> counted_caches(const std::vector<const kmem_cache *> &own = {})
{
    std::vector<const kmem_cache *> v = {skbuff_cache, skbuff_fclone_cache};
    if (!own.empty()) {
        v.insert(v.end(), own.begin(), own.end());
        v.resize(v.size() < 8 ? v.size() : 8);
        return v;
    }
    v.insert(v.end(), {tcp_prot.slab, tcp_ipv6_prot.slab, tcp_prot.rsk_prot ? tcp_prot.rsk_prot->slab : nullptr,
                       tcp_prot.twsk_prot ? tcp_prot.twsk_prot->twsk_slab : nullptr, ipv4_dst_ops.kmem_cachep,
                       udp_prot.slab});
    return v;
}

// A cache merged into a kmalloc cache holds every kmalloc block of its size too, whose
// count the kmalloc comparison already makes: it is left out.
inline std::vector<const kmem_cache *> distinct_caches(std::vector<const kmem_cache *> v)
{
    for (auto &c : v)
        if (c && (c->flags & SLABF_KMALLOC))
            c = nullptr;
    return v;
}

// The caches of routes and fragment queues (made at start-up; the namespaces' copies of the
// route operations share their cache).
inline const kmem_cache *ipv6_dst_cache() { return init_net.ipv6.ip6_dst_ops.kmem_cachep; }
inline const kmem_cache *frag4_cache() { return init_net.ipv4.fqdir->f->frags_cachep; }
inline const kmem_cache *frag6_cache() { return init_net.ipv6.fqdir->f->frags_cachep; }

// Returns the NAPI cache's socket buffer heads to their cache, so that the counted live
// objects are those still in use.
inline void drain_napi_cache()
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
    // Undoes setup after the retry, without faults (null: nothing to undo but the namespace).
    std::function<void(net *n)> teardown = nullptr;
    // The caches counted besides the socket buffers' (empty: the TCP and UDP ones).
    std::vector<const kmem_cache *> caches = {};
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
        std::vector<const kmem_cache *> caches = distinct_caches(counted_caches(op.caches));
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
            // An IPv6 route lookup whose per-processor copy could not be made answers with the
            // null entry: the network is unreachable.
            bool v6_route = first.err == -ENETUNREACH && first.step.rfind("ipv6 ", 0) == 0;
            // A FIN that could not be queued resets the connection: the peer reads a reset.
            bool fin_reset = first.err == -ECONNRESET && first.step == "end of data";
            if (first.err && !memory_error(first.err) && !v6_neigh && !v6_route && !fin_reset)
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
            if (op.teardown)
                op.teardown(ns);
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

    // One fault point of op on its own, after the runs that set the base: whether it was
    // reached (a fault mended is kept as such a point).
    bool run_point(const op_desc &op, kind k, int n)
    {
        bool reached = false;
        cred_test::as_process1([&] {
            run_once(op, kind::kmalloc, 0);
            run_once(op, kind::kmalloc, 0);
            run_result r = run_once(op, k, n, false);
            if (r.leaked)
                r = run_once(op, k, n, true);
            reached = r.reached;
        });
        return reached;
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
        // The base: what a run leaves once two runs in a row leave the same (what is made
        // once may take more than one run, as a device's first address changes do).
        for (int i = 0; i < 4; i++) {
            long before = base_kmalloc;
            run_once(op, kind::kmalloc, 0);
            if (base_kmalloc == before)
                break;
        }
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

inline void *ubuf()
{
    static const char b_key = 0; // one placement per test and task
    void *b = test_user::place_once(&b_key, 70000);
    return b;
}

struct addr {
    sockaddr_storage ss = {};
    int len = 0;
};

inline addr loopback(int family, u16 port)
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
inline void *uaddr(const addr &a)
{
    static const char slot_key = 0; // one placement per test and task
    void *slot = test_user::place_once(&slot_key, sizeof(sockaddr_storage));
    test_user::write(slot, &a.ss, size_t(a.len));
    return slot;
}
inline void *uint_opt(int v)
{
    static const char slot_key = 0; // one placement per test and task
    void *slot = test_user::place_once(&slot_key, sizeof(int));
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

inline outcome fail(const char *step, int err)
{
    outcome o;
    o.err = err;
    o.step = step;
    return o;
}
inline outcome lost(const char *step)
{
    outcome o;
    o.dropped = true;
    o.step = step;
    return o;
}

inline bytes pattern(size_t n, unsigned seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = u8(i * 131 + seed * 7 + (i >> 8));
    return b;
}

} // namespace sweep_test
