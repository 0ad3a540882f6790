// The kernel side of the route trie benchmark (fib_bench.cpp): the network core and the FIB set
// up as their initcalls do, 100000 random prefixes in the main table of the initial namespace,
// and, for comparison, the same prefixes in a plain binary trie that takes one key bit per node.
#include <cstdint>
#include <vector>

#include <vorel/fib_notifier.h>
#include <vorel/ip_fib.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/sock.h>

void bench_memory_boot();

namespace {

using namespace vorel;

// The comparison: a node per key bit, the prefix length of a route ending here or -1.
struct bnode {
    bnode *child[2] = {nullptr, nullptr};
    int plen = -1;
};
bnode *broot;
std::vector<u32> destinations;
fib_table *main_table;
u32 rng_state = 0x9E3779B9u;
u32 rnd()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

void binary_insert(u32 key, unsigned plen)
{
    bnode *n = broot;
    for (unsigned i = 0; i < plen; i++) {
        unsigned b = (key >> (31 - i)) & 1;
        if (!n->child[b])
            n->child[b] = new bnode;
        n = n->child[b];
    }
    n->plen = int(plen);
}

int binary_lookup(u32 key)
{
    const bnode *n = broot;
    int best = n->plen;
    for (unsigned i = 0; i < 32 && n; i++) {
        n = n->child[(key >> (31 - i)) & 1];
        if (n && n->plen >= 0)
            best = n->plen;
    }
    return best;
}

} // namespace

bool fib_bench_setup(unsigned prefixes)
{
    static bool done, ok;
    if (done)
        return ok;
    done = true;
    bench_memory_boot();
    skb_init();
    if (sock_fs_init() || proto_init() || netlink_proto_init() || fib_notifier_init() || ip_fib_init())
        return false;
    main_table = fib_get_table(&init_net, RT_TABLE_MAIN);
    if (!main_table)
        return false;
    broot = new bnode;
    rtnl_lock();
    for (unsigned i = 0; i < prefixes; i++) {
        unsigned plen = 8 + rnd() % 25;
        u32 key = rnd() & (plen == 32 ? ~0u : ~(~0u >> plen));
        // Unreachable routes need no device; the lookup walks the trie the same way.
        fib_config c = {};
        c.fc_dst = fib_htonl(key);
        c.fc_dst_len = u8(plen);
        c.fc_type = RTN_UNREACHABLE;
        c.fc_scope = RT_SCOPE_UNIVERSE;
        c.fc_table = RT_TABLE_MAIN;
        c.fc_protocol = RTPROT_STATIC;
        c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
        c.fc_nlinfo.nl_net = &init_net;
        int err = fib_table_insert(&init_net, main_table, &c, nullptr);
        if (err == -EEXIST)
            continue;
        if (err) {
            rtnl_unlock();
            return false;
        }
        binary_insert(key, plen);
    }
    rtnl_unlock();
    for (unsigned i = 0; i < 4096; i++)
        destinations.push_back(rnd());
    // Both answer alike: the trie's prefix length (a match answers -EHOSTUNREACH) or none.
    for (u32 d : destinations) {
        flowi4 fl = {};
        fl.daddr = fib_htonl(d);
        fib_result res = {};
        rcu_read_lock();
        int err = fib_table_lookup(main_table, &fl, &res, FIB_LOOKUP_NOREF);
        rcu_read_unlock();
        if ((err == -EAGAIN) != (binary_lookup(d) < 0))
            return false;
    }
    ok = true;
    return ok;
}

// The destinations a run cycles through: a hot set (whose nodes stay in the processor's caches)
// or the whole 4096.
unsigned destination_mask = 255;
void fib_bench_destinations(unsigned count) { destination_mask = count - 1; }

void fib_bench_trie_lookup(unsigned long long n)
{
    flowi4 fl = {};
    fib_result res = {};
    rcu_read_lock();
    for (unsigned long long i = 0; i < n; i++) {
        fl.daddr = fib_htonl(destinations[i & destination_mask]);
        int err = fib_table_lookup(main_table, &fl, &res, FIB_LOOKUP_NOREF);
        asm volatile("" : : "g"(err) : "memory");
    }
    rcu_read_unlock();
}

void fib_bench_binary_lookup(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        int plen = binary_lookup(destinations[i & destination_mask]);
        asm volatile("" : : "g"(plen) : "memory");
    }
}
