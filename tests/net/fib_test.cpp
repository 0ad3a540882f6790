// The IPv4 FIB on the real device layer: longest-prefix lookups of the route trie against a
// plain scan of the same prefixes while thousands of routes come and go (the trie inflates,
// halves and collapses on the way), the trie's edge cases as a table, a dump cut by a full buffer
// in the middle of a leaf that resumes with the next entry, the route-record hash doubling at
// the 17th record, routes going with their device, the hash-threshold bounds of a group, and
// the FIB notifier chain (replay, the retry limit, a second IPv4 family, error results).
// The helpers that call the C library unqualified come before the kernel headers.
// Before the Unix-domain header, whose socket-request macros share names with TCP's constants.
#include <vorel/tcp.h>
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/nl_env.h"
#include "net/ipv4_env.h"
#include "net/testlink.h"

#include <uapi/vorel/if.h>
#include <uapi/vorel/route.h>
#include <vorel/delay.h>
#include <vorel/dst.h>
#include <vorel/workqueue.h>
#include <vorel/fib_notifier.h>
#include <vorel/ip_fib.h>
#include <vorel/nexthop.h>
#include <vorel/netlink.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>

#include <algorithm>
#include <map>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;

// Each suite may start the IPv4 stack, so callers go through this single step, and a test may call
// the underlying function again, as the congestion control test does.
void ensure_fib() { ipv4_test::ensure_ipv4(); }

// Fixture for the tests that need devices or routes. The two nexthop_group tests build their
// objects by hand and do without it.
struct fib_env : netdev_env {
    void SetUp() override
    {
        // The device layer comes up first, since the FIB keeps its routes on devices.
        netdev_env::SetUp();
        ensure_fib();
    }
};

// One prefix as the tests and the scan model see it. The model compares dst with a masked address,
// so dst must have no bits set below plen. With the defaults, {0x0A000000, 8} is a unicast route
// of priority 0.
struct route {
    u32 dst; // host order
    u8 plen;
    u8 type = RTN_UNICAST;
    u32 prio = 0;
};

// Turns a test route into a request for the FIB. An unreachable route leads nowhere, so it gets no
// device and universe scope, while a unicast route is reached directly through oif and gets link
// scope. That link scope is what the scope case of the edge table relies on.
fib_config config_of(net *n, const route &r, int oif, u32 nlflags, u32 table = RT_TABLE_MAIN)
{
    fib_config c = {};
    // The FIB takes addresses in network order; the tests keep them in host order so that masks
    // and shifts work on plain numbers.
    c.fc_dst = fib_htonl(r.dst);
    c.fc_dst_len = r.plen;
    c.fc_type = r.type;
    c.fc_scope = r.type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    c.fc_oif = r.type == RTN_UNICAST ? oif : 0;
    c.fc_priority = r.prio;
    c.fc_protocol = RTPROT_STATIC;
    c.fc_table = table;
    c.fc_nlflags = nlflags;
    c.fc_nlinfo.nl_net = n;
    return c;
}

// Inserts into the main table and returns 0 or a negative errno. The default flags demand a new
// route, so adding the same one twice gives -EEXIST. Tables are changed under the RTNL lock, which
// the caller must not hold already.
int add(net *n, const route &r, int oif, u32 nlflags = NLM_F_CREATE | NLM_F_EXCL)
{
    fib_config c = config_of(n, r, oif, nlflags);
    rtnl_lock();
    int err = fib_table_insert(n, fib_get_table(n, RT_TABLE_MAIN), &c, nullptr);
    rtnl_unlock();
    return err;
}

int del(net *n, const route &r, int oif)
{
    fib_config c = config_of(n, r, oif, 0);
    // Routes are added with link or universe scope, but a delete names RT_SCOPE_NOWHERE, which
    // matches a route of whatever scope. The same helper therefore removes both kinds.
    c.fc_scope = RT_SCOPE_NOWHERE;
    rtnl_lock();
    int err = fib_table_delete(n, fib_get_table(n, RT_TABLE_MAIN), &c, nullptr);
    rtnl_unlock();
    return err;
}

// What a lookup came to. When err is not 0, plen and type are 0, so a failed lookup and a failed
// scan compare equal field by field.
struct answer {
    int err;
    unsigned plen;
    unsigned type;
};

// Asks the main table for one address. Scope 0 is the widest, so by default no route is passed
// over for its scope.
answer lookup(net *n, u32 addr, u8 scope = 0)
{
    flowi4 fl = {};
    fl.daddr = fib_htonl(addr);
    fl.flowi4_scope = scope;
    fib_result res = {};
    rcu_read_lock();
    // FIB_LOOKUP_NOREF takes no reference on the route found, so what res points to is good only
    // inside the RCU section. The values returned below are plain numbers held in res itself and
    // may be read after it.
    int err = fib_table_lookup(fib_get_table(n, RT_TABLE_MAIN), &fl, &res, FIB_LOOKUP_NOREF);
    rcu_read_unlock();
    return {err, err ? 0u : res.prefixlen, err ? 0u : res.type};
}

// The longest covering prefix by a scan: what a lookup must answer.
answer model_lookup(const std::vector<route> &routes, u32 addr)
{
    const route *best = nullptr;
    for (const route &r : routes) {
        // A shift by 32 is undefined, so the default route gets its mask of 0 by hand, and that
        // matches every address. For a /24 the mask is ~0u << 8, or 0xFFFFFF00.
        u32 mask = r.plen ? ~0u << (32 - r.plen) : 0;
        // Only a strictly longer prefix replaces the best one, so of two equal prefixes the first
        // in the list wins. The random test keeps its prefixes unique and never depends on this.
        if ((addr & mask) == r.dst && (!best || r.plen > best->plen))
            best = &r;
    }
    // No covering prefix is -EAGAIN, the code the trie itself gives, and not a network error.
    if (!best)
        return {-EAGAIN, 0, 0};
    // An unreachable route wins by length like any other and only then turns into an error. A
    // shorter unicast route that also covers the address does not help.
    if (best->type == RTN_UNREACHABLE)
        return {-EHOSTUNREACH, 0, 0};
    return {0, best->plen, best->type};
}

// Adds a device and brings it up, since routes are refused on one that is down. A fatal assertion
// cannot be used in a function that returns a value, so a failure is recorded here and null goes
// back for the caller to assert on.
net_device *dev_up(net *n, testdev::config &cfg, const char *name)
{
    net_device *dev = add_dev(n, cfg, name);
    EXPECT_NE(dev, nullptr);
    if (!dev)
        return nullptr;
    rtnl_lock();
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    return dev;
}

// ---- lookups against a model --------------------------------------------------------------------

TEST_F(fib_env, lookups_follow_a_longest_prefix_scan_while_routes_come_and_go)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        // The fixed seed gives the same routes, addresses and removal order on each run, so a
        // failure can be repeated.
        std::mt19937 rng(7);
        std::vector<route> routes;
        std::set<std::pair<u32, u8>> keys;
        // Many prefixes under one /8 make dense nodes (inflation); the rest spread out.
        for (int i = 0; i < 3000; i++) {
            route r;
            // Every third route gets a length of 16 to 32, the others 1 to 32. Length 0 never
            // comes up, which keeps the shift by plen below well defined once 32 is set apart.
            r.plen = u8(i % 3 == 0 ? 16 + rng() % 17 : 1 + rng() % 32);
            u32 base = i % 3 == 0 ? (0x0A000000u | (rng() & 0x00FFFFFFu)) : u32(rng());
            // Clears the host bits, as the FIB and the model both want. For a /20, ~0u >> 20 is
            // 0xFFF and the low 12 bits go; a /32 has none to clear, and shifting by 32 would be
            // undefined.
            r.dst = r.plen == 32 ? base : base & ~(~0u >> r.plen);
            // Short prefixes repeat often, and a second exclusive add would fail with -EEXIST.
            // Repeats are dropped, so the list can end up with fewer than 3000 routes.
            if (!keys.insert({r.dst, r.plen}).second)
                continue;
            ASSERT_EQ(add(n, r, dev->ifindex), 0) << std::hex << r.dst << "/" << std::dec << int(r.plen);
            routes.push_back(r);
        }
        // Compares trie and scan on 4000 addresses. The phase text tells in a failure message
        // which state of the table was being checked.
        auto check = [&](const char *phase) {
            for (int i = 0; i < 4000; i++) {
                u32 addr = u32(rng());
                // Odd rounds aim inside a known route, because purely random addresses would
                // seldom hit the long prefixes. With no routes left, all rounds use random
                // addresses and expect -EAGAIN.
                if ((i & 1) && !routes.empty()) {
                    const route &r = routes[rng() % routes.size()];
                    addr = r.dst | (addr & (r.plen == 32 ? 0 : ~0u >> r.plen));
                }
                answer want = model_lookup(routes, addr), got = lookup(n, addr);
                ASSERT_EQ(got.err, want.err) << phase << " " << std::hex << addr;
                ASSERT_EQ(got.plen, want.plen) << phase << " " << std::hex << addr;
            }
        };
        check("after adding");
        // Remove two thirds in random order: nodes halve and collapse.
        std::shuffle(routes.begin(), routes.end(), rng);
        // After the shuffle, the first third stays and the tail is deleted from the trie. The list
        // is cut only afterwards, so that model and trie hold the same routes again before the
        // next check.
        size_t keep = routes.size() / 3;
        for (size_t i = keep; i < routes.size(); i++)
            ASSERT_EQ(del(n, routes[i], dev->ifindex), 0);
        routes.resize(keep);
        check("after removing");
        for (const route &r : routes)
            ASSERT_EQ(del(n, r, dev->ifindex), 0);
        // The model is emptied along with the trie, so the last check proves that no deleted route
        // still answers.
        routes.clear();
        check("empty");
        remove_dev(dev);
    });
}

// ---- edge cases ---------------------------------------------------------------------------------

TEST_F(fib_env, trie_edge_cases)
{
    // One lookup and its expected answer. flow_scope is the scope the flow asks for, 0 for no
    // limit.
    struct probe {
        u32 addr;
        u8 flow_scope;
        answer want;
    };
    struct edge_case {
        const char *name;
        std::vector<route> routes;
        std::vector<probe> probes;
    } cases[] = {
        {"empty table", {}, {{0x0A000001, 0, {-EAGAIN, 0, 0}}}},
        {"host and default route",
         {{0x0A000001, 32}, {0, 0}},
         {{0x0A000001, 0, {0, 32, 1}}, {0x0A000002, 0, {0, 0, 1}}}},
        {"a /24 and a /25 on one key",
         {{0xC0A80100, 24}, {0xC0A80100, 25}},
         {{0xC0A80105, 0, {0, 25, 1}}, {0xC0A801C8, 0, {0, 24, 1}}, {0xC0A80205, 0, {-EAGAIN, 0, 0}}}},
        {"unreachable ends the lookup",
         {{0xCB000000, 8}, {0xCB007100, 24, RTN_UNREACHABLE}},
         {{0xCB007105, 0, {-EHOSTUNREACH, 0, 0}}, {0xCB010101, 0, {0, 8, 1}}}},
        // Device routes here have scope link (253): a flow asking for host scope skips them.
        {"scope wider than the flow's is skipped",
         {{0x0B000000, 8}},
         {{0x0B000001, 253, {0, 8, 1}}, {0x0B000001, 254, {-EAGAIN, 0, 0}}}},
        {"sibling subtrees backtrack to a short prefix",
         {{0x80000000, 1}, {0xC0000000, 2}, {0xE0000000, 3}, {0xF0000000, 32}},
         {{0xF0000001, 0, {0, 3, 1}}, {0xD0000000, 0, {0, 2, 1}}, {0xA0000000, 0, {0, 1, 1}},
          {0x70000000, 0, {-EAGAIN, 0, 0}}}},
    };
    // In the sibling case, 0xD0000000 starts with bits 110: it fits the /1 and the /2 but not the
    // /3, whose bits are 111, so the answer is 2. 0xF0000001 misses the /32 by its last bit and
    // must climb back to the /3.
    for (const edge_case &ec : cases) {
        // Each case gets a namespace of its own, so the routes of one case cannot answer the
        // probes of the next.
        in_net([&](net *n) {
            testdev::config cfg;
            net_device *dev = dev_up(n, cfg, "t0");
            ASSERT_NE(dev, nullptr);
            for (const route &r : ec.routes)
                ASSERT_EQ(add(n, r, dev->ifindex), 0) << ec.name;
            for (const probe &p : ec.probes) {
                answer got = lookup(n, p.addr, p.flow_scope);
                EXPECT_EQ(got.err, p.want.err) << ec.name << " " << std::hex << p.addr;
                EXPECT_EQ(got.plen, p.want.plen) << ec.name << " " << std::hex << p.addr;
                // A failed lookup has no route type worth comparing.
                if (!p.want.err)
                    EXPECT_EQ(got.type, p.want.type) << ec.name;
            }
            remove_dev(dev);
        });
    }
}

// The steps build on one another: the first route stays in place through the replace and delete
// steps on the second, so the lookups can show that work on one prefix leaves its neighbour alone.
TEST_F(fib_env, insert_flags_exclusive_replace_and_create)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        route r{0x0A010000, 16};
        EXPECT_EQ(add(n, r, dev->ifindex), 0);
        EXPECT_EQ(add(n, r, dev->ifindex), -EEXIST);
        // Replacing the identical first route succeeds and changes nothing.
        EXPECT_EQ(add(n, r, dev->ifindex, NLM_F_REPLACE), 0);
        EXPECT_EQ(lookup(n, 0x0A010203).plen, 16u);
        // A replace that finds nothing needs the create flag.
        route other{0x0A020000, 16};
        // This failed replace must not leave a route behind. The next call sends the same route
        // with the create flag added, and then it goes in.
        EXPECT_EQ(add(n, other, dev->ifindex, NLM_F_REPLACE), -ENOENT);
        EXPECT_EQ(add(n, other, dev->ifindex, NLM_F_REPLACE | NLM_F_CREATE), 0);
        // Deleting a prefix that was never added gives -ESRCH, unlike the -ENOENT of a replace
        // that finds nothing.
        EXPECT_EQ(del(n, {0x0A030000, 16}, dev->ifindex), -ESRCH);
        // Deleting the last entry of a leaf: the trie keeps answering for the rest.
        EXPECT_EQ(del(n, other, dev->ifindex), 0);
        EXPECT_EQ(lookup(n, 0x0A020001).err, -EAGAIN);
        EXPECT_EQ(lookup(n, 0x0A010001).plen, 16u);
        EXPECT_EQ(del(n, r, dev->ifindex), 0);
        EXPECT_EQ(lookup(n, 0x0A010001).err, -EAGAIN);
        remove_dev(dev);
    });
}

// ---- dumps --------------------------------------------------------------------------------------

struct dumped {
    // Host order, converted while parsing. It stays 0 if the message carries no destination.
    u32 dst;
    unsigned plen;
    u32 prio;
    // Lets whole vectors be compared, so a dump has to match in order and number of entries, not
    // just in content.
    bool operator==(const dumped &o) const { return dst == o.dst && plen == o.plen && prio == o.prio; }
};

// Runs the table dump into buffers of room bytes until a pass adds nothing: every message.
std::vector<dumped> dump_all(net *n, unsigned room, int *passes)
{
    std::vector<dumped> out;
    // Stands in for the socket buffer that carried a dump request, since the dump is called
    // directly and not through a socket. It has to last through all the passes.
    skbuff *req = alloc_skb(64, GFP_KERNEL);
    nlmsghdr hdr = {};
    hdr.nlmsg_seq = 5;
    // Declared outside the loop on purpose: the dump keeps its position in the callback between
    // calls. A fresh one for each pass would start again at the first route and the loop would run
    // to its limit.
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = &hdr;
    fib_dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    *passes = 0;
    for (;;) {
        // Only room bytes of the buffer are left free.
        skbuff *skb = alloc_skb(4096, GFP_KERNEL);
        // The free space is measured and not taken as 4096, since an allocation may leave more
        // tailroom than was asked for. Using up all but room bytes makes the dump meet a full
        // buffer exactly where the test wants it.
        unsigned pad = skb_tailroom(skb) - room;
        skb_put(skb, pad);
        rcu_read_lock();
        int err = fib_table_dump(fib_get_table(n, RT_TABLE_MAIN), skb, &cb, &filter);
        rcu_read_unlock();
        (*passes)++;
        int len = int(skb->len);
        // Parsing starts behind the padding, which is not message data. The loop needs room for a
        // whole header before it reads one.
        for (int at = int(pad); at + NLMSG_HDRLEN <= len;) {
            auto *h = reinterpret_cast<nlmsghdr *>(skb->data + at);
            auto *rtm = static_cast<rtmsg *>(nlmsg_data(h));
            // Destination and priority travel as attributes and the prefix length in the fixed
            // header. An attribute that is absent leaves its 0 standing, which fits the priority 0
            // entries of the test.
            dumped d = {0, rtm->rtm_dst_len, 0};
            int rem = nlmsg_attrlen(h, sizeof(rtmsg));
            nlattr *a;
            nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), rem)
            {
                if (nla_type(a) == RTA_DST)
                    d.dst = fib_ntohl(nla_get_u32(a));
                if (nla_type(a) == RTA_PRIORITY)
                    d.prio = nla_get_u32(a);
            }
            out.push_back(d);
            // Messages start on aligned offsets, so the step is the rounded length and not
            // nlmsg_len itself.
            at += int(NLMSG_ALIGN(h->nlmsg_len));
        }
        kfree_skb(skb);
        // Only a pass that adds nothing proves the dump is over, because a short pass may just
        // have run out of room. The limit of 100 ends a dump that keeps repeating itself. The
        // result is checked on this last pass alone, as a pass cut short may report an error.
        if (len == int(pad) || *passes > 100) {
            EXPECT_GE(err, 0);
            break;
        }
    }
    kfree_skb(req);
    return out;
}

// Entries of one leaf share a key, so a resumed dump has to remember a place inside the leaf as
// well as the key. Remembering the key alone would repeat or lose entries of the leaf at 10.0.0.0.
TEST_F(fib_env, a_dump_cut_in_mid_leaf_resumes_with_the_next_entry)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        // One leaf with three entries (two priorities of the /24, then the /16 of the same key),
        // then two other leaves.
        std::vector<route> rs = {{0x0A000000, 24, RTN_UNICAST, 1}, {0x0A000000, 24, RTN_UNICAST, 2},
                                 {0x0A000000, 16, RTN_UNICAST, 0}, {0x0B000000, 8, RTN_UNICAST, 0},
                                 {0x0C000001, 32, RTN_UNICAST, 0}};
        for (const route &r : rs)
            ASSERT_EQ(add(n, r, dev->ifindex), 0);
        // The order is part of the test: keys ascend, and inside the first leaf the longer prefix
        // comes first and the lower priority value before the higher.
        std::vector<dumped> want = {{0x0A000000, 24, 1}, {0x0A000000, 24, 2}, {0x0A000000, 16, 0},
                                    {0x0B000000, 8, 0}, {0x0C000001, 32, 0}};
        int passes_big, passes_small;
        EXPECT_EQ(dump_all(n, 2048, &passes_big), want);
        EXPECT_EQ(passes_big, 2); // everything, then a finished dump that adds nothing
        // Room for one message a pass: every entry once, in order, across the leaf's middle.
        EXPECT_EQ(dump_all(n, 100, &passes_small), want);
        // Five entries at one a pass make five passes, and the sixth finds nothing left.
        EXPECT_EQ(passes_small, 6);
        remove_dev(dev);
    });
}

// ---- route records ------------------------------------------------------------------------------

TEST_F(fib_env, the_seventeenth_record_doubles_the_hash_and_equal_meanings_share)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        fib_net *fn = fib_pernet(n);
        // Four bits are 16 buckets, the size at which the table must still be for the 17th record
        // to trigger the growth.
        ASSERT_EQ(fn->fib_info_hash_bits, 4u);
        // Bringing the device up may already have created records, so the loop below adds only as
        // many as are missing up to 16.
        unsigned base = fn->fib_info_cnt;
        for (u32 i = base; i < 16; i++)
            ASSERT_EQ(add(n, {0x14000000u + (i << 8), 24, RTN_UNICAST, 100 + i}, dev->ifindex), 0);
        EXPECT_EQ(fn->fib_info_cnt, 16u);
        EXPECT_EQ(fn->fib_info_hash_bits, 4u);
        ASSERT_EQ(add(n, {0x15000000u, 24, RTN_UNICAST, 500}, dev->ifindex), 0);
        EXPECT_EQ(fn->fib_info_cnt, 17u);
        // Five bits are 32 buckets.
        EXPECT_EQ(fn->fib_info_hash_bits, 5u);
        // A route of the same meaning as an earlier one shares its record.
        ASSERT_EQ(add(n, {0x16000000u, 24, RTN_UNICAST, 500}, dev->ifindex), 0);
        EXPECT_EQ(fn->fib_info_cnt, 17u);
        // The earlier routes are looked up again after the growth, to show that none was lost
        // while the records moved to the larger table.
        for (u32 i = base; i < 16; i++)
            EXPECT_EQ(lookup(n, 0x14000001u + (i << 8)).plen, 24u) << i;
        EXPECT_EQ(lookup(n, 0x15000001u).plen, 24u);
        // Deleting one sharer keeps the record for the other.
        EXPECT_EQ(del(n, {0x15000000u, 24, RTN_UNICAST, 500}, dev->ifindex), 0);
        EXPECT_EQ(fn->fib_info_cnt, 17u);
        EXPECT_EQ(lookup(n, 0x16000001u).plen, 24u);
        remove_dev(dev);
    });
}

// Each row sends one metric. Values too large are cut down and not refused, such as a hop limit of
// 300 stored as 255, while an unknown type or feature bit fails the whole call.
TEST_F(fib_env, metrics_are_clamped_and_bad_metrics_refused)
{
    struct metric_case {
        u16 type;
        u32 value;
        int err;
        u32 stored;
    } cases[] = {
        {::RTAX_MTU, 70000, 0, 65520},     {RTAX_ADVMSS, 70000, 0, 65495}, {RTAX_HOPLIMIT, 300, 0, 255},
        {RTAX_WINDOW, 1234, 0, 1234},    {18, 1, -EINVAL, 0},             {RTAX_FEATURES, 0x20, -EINVAL, 0},
    };
    for (const metric_case &mc : cases) {
        // A single attribute laid out by hand: a header of 4 bytes and a value of 4, hence the
        // length 8. The alignment is needed because the bytes are read as an nlattr.
        alignas(4) u8 buf[8];
        auto *a = reinterpret_cast<nlattr *>(buf);
        a->attr_len = 8;
        a->attr_type = mc.type;
        ::memcpy(buf + 4, &mc.value, 4);
        netlink_extack ext = {};
        dst_metrics *m = ip_fib_metrics_init(a, 8, &ext);
        if (mc.err) {
            EXPECT_TRUE(IS_ERR(m)) << mc.type;
            EXPECT_EQ(PTR_ERR(m), mc.err) << mc.type;
            // On failure the pointer only encodes the errno, so there is nothing to release.
            continue;
        }
        ASSERT_FALSE(IS_ERR(m)) << mc.type;
        // Metric types count from 1 and the array from 0, hence the shift by one here and in the
        // tests below.
        EXPECT_EQ(m->metrics[mc.type - 1], mc.stored) << mc.type;
        ip_fib_metrics_put(m);
    }
}

// A metrics stream of attributes: (type, payload) each padded to four bytes.
std::vector<u8> metrics_stream(const std::vector<std::pair<u16, std::vector<u8>>> &attrs)
{
    std::vector<u8> out;
    for (const auto &[type, payload] : attrs) {
        // The length in the header counts header and payload but not the padding. For "reno" with
        // its terminator it is 4 + 5 = 9, while the attribute takes up 12 bytes.
        u16 len = u16(4 + payload.size());
        size_t at = out.size();
        // Growing the vector fills the new bytes with zeros, so the padding is already in place
        // when header and payload are copied in.
        out.resize(at + ((len + 3u) & ~3u));
        ::memcpy(&out[at], &len, 2);
        ::memcpy(&out[at + 2], &type, 2);
        ::memcpy(&out[at + 4], payload.data(), payload.size());
    }
    return out;
}
// The terminating zero is part of the payload.
std::vector<u8> text(const char *s) { return std::vector<u8>(s, s + ::strlen(s) + 1); }
std::vector<u8> word(u32 v)
{
    std::vector<u8> w(4);
    ::memcpy(w.data(), &v, 4);
    return w;
}

// Takes a named algorithm through its whole life as a metric: name to key on the way in, key
// comparison on deletion, and key back to name in a dump.
TEST_F(fib_env, a_congestion_control_metric_is_named_keyed_matched_and_written_back)
{
    ipv4_test::ensure_ipv4(); // registers reno
    const tcp_congestion_ops *reno = tcp_ca_find("reno");
    ASSERT_NE(reno, nullptr);
    ASSERT_NE(reno->key, 0u);
    // An algorithm that needs ECN, registered for the test.
    static tcp_congestion_ops ecn_ca;
    // Starting from a copy of reno gives the test algorithm a full set of working operations. What
    // must differ is then set one by one.
    ecn_ca = tcp_reno;
    // The copy also holds reno's links in the list of algorithms. They are cleared so that the new
    // entry does not begin with pointers into the middle of that list.
    ecn_ca.list = {};
    ::strcpy(ecn_ca.name, "ecn_test_ca");
    ecn_ca.flags = TCP_CONG_NEEDS_ECN;
    // Registration comes before the table below, which reads ecn_ca.key. The copy began with
    // reno's key, and the matching checks need two different ones.
    ASSERT_EQ(tcp_register_congestion_control(&ecn_ca), 0);

    struct ca_case {
        const char *name;
        u32 key;
        u32 features;
        int err;
    } cases[] = {
        {"reno", reno->key, 0, 0},
        {"ecn_test_ca", ecn_ca.key, 0x80000000u, 0},
        {"nonesuch", 0, 0, -EINVAL},
        {"", 0, 0, -EINVAL},
        {"a_name_longer_than_sixteen_bytes", 0, 0, -EINVAL},
    };
    for (const ca_case &c : cases) {
        // The window metric follows the name to show that parsing goes on correctly past a padded
        // string attribute.
        std::vector<u8> mx = metrics_stream({{RTAX_CC_ALGO, text(c.name)}, {RTAX_WINDOW, word(1234)}});
        netlink_extack ext = {};
        dst_metrics *m = ip_fib_metrics_init(reinterpret_cast<nlattr *>(mx.data()), int(mx.size()), &ext);
        if (c.err) {
            ASSERT_TRUE(IS_ERR(m)) << c.name;
            EXPECT_EQ(PTR_ERR(m), c.err) << c.name;
            EXPECT_STREQ(ext.msg, "Unknown tcp congestion algorithm") << c.name;
            continue;
        }
        ASSERT_FALSE(IS_ERR(m)) << c.name;
        EXPECT_EQ(m->metrics[RTAX_CC_ALGO - 1], c.key) << c.name;
        // Choosing an algorithm that needs ECN sets the top feature bit although the request named
        // no features. With reno the features stay 0.
        EXPECT_EQ(m->metrics[RTAX_FEATURES - 1], c.features) << c.name;
        EXPECT_EQ(m->metrics[RTAX_WINDOW - 1], 1234u) << c.name;

        // Deletion matches by the key the name gives, the features without the ECN bit.
        auto *fi = static_cast<fib_info *>(::calloc(1, sizeof(fib_info)));
        // The route record only borrows the metrics. It is freed by itself further down, and the
        // metrics are released at the end of the round, after the dump has read them.
        fi->fib_metrics = m;
        fib_config cfg = {};
        cfg.fc_mx = reinterpret_cast<nlattr *>(mx.data());
        cfg.fc_mx_len = int(mx.size());
        // The request that created the metrics must match them, though the stored features may
        // hold a bit the request never mentioned.
        EXPECT_TRUE(fib_metrics_match(&cfg, fi)) << c.name;
        std::vector<u8> other = metrics_stream({{RTAX_CC_ALGO, text(c.key == reno->key ? "ecn_test_ca" : "reno")}});
        cfg.fc_mx = reinterpret_cast<nlattr *>(other.data());
        cfg.fc_mx_len = int(other.size());
        EXPECT_FALSE(fib_metrics_match(&cfg, fi)) << c.name;
        ::free(fi);

        // Dumps write the name back, and the features without the ECN bit.
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        ASSERT_GE(rtnetlink_put_metrics(skb, m->metrics), 0);
        // The buffer was empty, so the metrics nest sits at the very start of its data.
        auto *nest = reinterpret_cast<nlattr *>(skb->data);
        EXPECT_EQ(nla_type(nest), RTA_METRICS);
        nlattr *name = nla_find(static_cast<nlattr *>(nla_data(nest)), nla_len(nest), RTAX_CC_ALGO);
        ASSERT_NE(name, nullptr) << c.name;
        EXPECT_STREQ(static_cast<const char *>(nla_data(name)), c.name);
        // The ECN bit is for internal use. In the ecn_test_ca case it was the only feature set, so
        // the attribute must be missing altogether.
        EXPECT_EQ(nla_find(static_cast<nlattr *>(nla_data(nest)), nla_len(nest), RTAX_FEATURES), nullptr);
        kfree_skb(skb);
        ip_fib_metrics_put(m);
    }
    tcp_unregister_congestion_control(&ecn_ca);
}

TEST_F(fib_env, routes_go_with_their_device)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add(n, {0x0A000000, 8}, dev->ifindex), 0);
        EXPECT_EQ(lookup(n, 0x0A000001).plen, 8u);
        // A device that is down takes no routes.
        rtnl_lock();
        // Closing the device must flush its route at once, as the lookup below expects.
        dev_close(dev);
        rtnl_unlock();
        EXPECT_EQ(lookup(n, 0x0A000001).err, -EAGAIN);
        EXPECT_EQ(add(n, {0x0A000000, 8}, dev->ifindex), -ENETDOWN);
        rtnl_lock();
        // Opening the device again does not restore the route that was flushed. The exclusive add
        // that follows would otherwise fail with -EEXIST.
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        ASSERT_EQ(add(n, {0x0A000000, 8}, dev->ifindex), 0);
        // The device is removed while still up and with its route in place, which tests the flush
        // on removal as well as the one on closing.
        remove_dev(dev);
        EXPECT_EQ(lookup(n, 0x0A000001).err, -EAGAIN);
    });
}

TEST_F(fib_env, carrier_loss_on_a_test_link_marks_its_routes_link_down)
{
    in_net([&](net *na) {
        // The link has two ends, and the far one lives in a second namespace so that it stays
        // apart from the routes under test.
        net *nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        testlink::link l;
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        ASSERT_EQ(add(na, {0x0A000000, 8}, l.a->ifindex), 0);
        auto nh_flags = [&]() {
            flowi4 fl = {};
            fl.daddr = fib_htonl(0x0A000001);
            fib_result res = {};
            rcu_read_lock();
            int err = fib_table_lookup(fib_get_table(na, RT_TABLE_MAIN), &fl, &res, FIB_LOOKUP_NOREF);
            int flags = err ? -1 : res.nhc->nhc_flags;
            rcu_read_unlock();
            return flags;
        };
        EXPECT_EQ(nh_flags(), 0);
        // The route stays usable (no device ignores link-down routes) but carries the mark.
        testlink::set_carrier(l, false);
        EXPECT_EQ(nh_flags(), RTNH_F_LINKDOWN);
        // A new route through the device without carrier starts link-down too.
        ASSERT_EQ(add(na, {0x0B000000, 8}, l.a->ifindex), 0);
        testlink::set_carrier(l, true);
        EXPECT_EQ(nh_flags(), 0);
        // Going down marks the routes dead, and they are flushed.
        rtnl_lock();
        dev_close(l.a);
        rtnl_unlock();
        // Here -1 means the route itself has gone, in contrast to the carrier loss above, where it
        // was still found and only marked.
        EXPECT_EQ(nh_flags(), -1);
        EXPECT_EQ(lookup(na, 0x0B000001).err, -EAGAIN);
        // The link goes first, as one of its ends is still in the namespace released next.
        testlink::destroy(l);
        put_net(nb);
    });
}

// ---- route ioctls -------------------------------------------------------------------------------

rtentry reject_entry(u32 dst, u32 mask, unsigned short flags = RTF_REJECT)
{
    rtentry rt = {};
    // Family 2 is IPv4. Address and mask travel in network order, like those of the FIB requests.
    rt.rt_dst.family = 2;
    rt.rt_dst.addr = fib_htonl(dst);
    rt.rt_genmask.family = 2;
    rt.rt_genmask.addr = fib_htonl(mask);
    // With RTF_REJECT the route becomes an unreachable one and needs no device, so these tests
    // never bring one up.
    rt.rt_flags = flags;
    return rt;
}

TEST_F(fib_env, route_ioctls_add_and_delete_and_refuse_bad_records)
{
    in_net([&](net *n) {
        rtentry rt = reject_entry(0x0A090000, 0xFFFF0000);
        EXPECT_EQ(ip_rt_ioctl(n, SIOCADDRT, &rt), 0);
        EXPECT_EQ(lookup(n, 0x0A090101).err, -EHOSTUNREACH);
        EXPECT_EQ(ip_rt_ioctl(n, SIOCADDRT, &rt), -EEXIST);
        // Each row starts from a record that is valid but for the one thing its name states, so
        // that the -EINVAL has a single cause.
        struct bad_case {
            const char *name;
            unsigned int cmd;
            rtentry rt;
            int err;
        } bad[] = {
            {"unknown command", 0x890D, reject_entry(0x0A0A0000, 0xFFFF0000), -EINVAL},
            {"mask not contiguous", SIOCADDRT, reject_entry(0x0A0A0000, 0xFF00FF00), -EINVAL},
            {"bits outside the mask", SIOCADDRT, reject_entry(0x0A0A0001, 0xFFFF0000), -EINVAL},
            {"gateway flag without a gateway", SIOCADDRT, reject_entry(0x0A0B0000, 0xFFFF0000, RTF_GATEWAY), -EINVAL},
        };
        for (bad_case &bc : bad)
            EXPECT_EQ(ip_rt_ioctl(n, bc.cmd, &bc.rt), bc.err) << bc.name;
        rtentry v6 = rt;
        // Only the family of the destination is changed to 10, IPv6. It gets an error of its own
        // and not -EINVAL.
        v6.rt_dst.family = 10;
        EXPECT_EQ(ip_rt_ioctl(n, SIOCADDRT, &v6), -EAFNOSUPPORT);
        // A host route of the same address: 32 bits, whatever the mask says.
        rtentry host = reject_entry(0x0A090101, 0, RTF_REJECT | RTF_HOST);
        EXPECT_EQ(ip_rt_ioctl(n, SIOCADDRT, &host), 0);
        // The host route is deleted before the /16 around it; both deletes must find exactly their
        // own route.
        EXPECT_EQ(ip_rt_ioctl(n, SIOCDELRT, &host), 0);
        EXPECT_EQ(ip_rt_ioctl(n, SIOCDELRT, &rt), 0);
        EXPECT_EQ(lookup(n, 0x0A090101).err, -EAGAIN);
        EXPECT_EQ(ip_rt_ioctl(n, SIOCDELRT, &rt), -ESRCH);
        // Without network administration nothing is touched.
        cred_test::commit_changed(cred_test::make_unprivileged);
        EXPECT_EQ(ip_rt_ioctl(n, SIOCADDRT, &rt), -EPERM);
        // An unknown command is refused as such even without privilege: the -EINVAL shows that the
        // command is looked at before the capability.
        EXPECT_EQ(ip_rt_ioctl(n, 0x890D, &rt), -EINVAL);
        // The credentials go back before anything else runs, since the change would affect later
        // steps too.
        cred_test::restore_init_creds();
        EXPECT_EQ(lookup(n, 0x0A090101).err, -EAGAIN);
    });
}

// ---- nexthop groups -----------------------------------------------------------------------------

TEST(nexthop_group, hash_threshold_bounds_follow_the_weights)
{
    // A bound is 2^31 times the weights up to and including the member, divided by their sum, less
    // 1. For weights 1 and 3 the first is 2^31 / 4 - 1 = 536870911, and the last member always
    // ends at 2147483647, so each hash value falls to some member.
    struct bounds_case {
        std::vector<u16> weights;
        std::vector<s32> bounds;
    } cases[] = {
        {{1, 3}, {536870911, 2147483647}},
        {{1, 1}, {1073741823, 2147483647}},
        {{256}, {2147483647}},
        {{1, 2, 1}, {536870911, 1610612735, 2147483647}},
    };
    for (const bounds_case &bc : cases) {
        // The entries follow the group in the same block of memory, so the size depends on the
        // number of weights.
        size_t sz = sizeof(nh_group) + sizeof(nh_grp_entry) * bc.weights.size();
        auto *g = static_cast<nh_group *>(calloc(1, sz));
        // The count must be set before the rebalance, which walks that many entries.
        g->num_nh = u16(bc.weights.size());
        for (size_t i = 0; i < bc.weights.size(); i++)
            g->nh_entries[i].weight = bc.weights[i];
        nh_hthr_group_rebalance(g);
        for (size_t i = 0; i < bc.weights.size(); i++)
            EXPECT_EQ(atomic_read(&g->nh_entries[i].hthr_upper_bound), bc.bounds[i]) << i;
        free(g);
    }
}

// ---- resilient groups over routing netlink --------------------------------------------------------

std::string attr(u16 type, const void *data, size_t len)
{
    nlattr a = {u16(4 + len), type};
    std::string s(reinterpret_cast<const char *>(&a), 4);
    s.append(static_cast<const char *>(data), len);
    // The header keeps the length without padding; only the string grows to the aligned size so
    // that the next attribute can be appended directly.
    s.resize(NLA_ALIGN(int(s.size())), '\0');
    return s;
}
std::string attr_u32(u16 type, u32 v) { return attr(type, &v, 4); }
std::string attr_u16(u16 type, u16 v) { return attr(type, &v, 2); }

// Puts the fixed header in front of the attributes. Single nexthops use family 2, while requests
// for groups, dumps and deletes leave it 0.
std::string nh_request(u8 family, const std::string &attrs)
{
    nhmsg m = {};
    m.nh_family = family;
    return std::string(reinterpret_cast<const char *>(&m), sizeof(m)) + attrs;
}

// Sends one request and reads its acknowledgement. NLM_F_ACK makes the kernel answer a success
// too, with error 0, so the caller never waits for a reply that only failures would bring.
nl_test::ack ask(int fd, u16 type, u16 flags, const std::string &payload)
{
    EXPECT_GT(nl_test::nl_send(fd, nl_test::message(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 1, payload)), 0);
    return nl_test::ack_of(nl_test::nl_recv(fd));
}

// The buckets of a resilient group, counted per member id.
std::map<u32, int> buckets_of(int fd, u32 group)
{
    std::map<u32, int> counts;
    EXPECT_GT(nl_test::nl_send(fd, nl_test::message(RTM_GETNEXTHOPBUCKET, NLM_F_REQUEST | NLM_F_DUMP, 2,
                                                    nh_request(0, attr_u32(NHA_ID, group)))),
              0);
    // A dump arrives in several reads. The limit keeps the test from running on if the closing
    // message never comes.
    for (int rounds = 0; rounds < 100; rounds++) {
        int err;
        std::string d = nl_test::nl_recv_kib(fd, &err);
        if (d.empty())
            break;
        // One read can hold several messages, each describing a bucket.
        for (size_t at = 0; at + sizeof(nlmsghdr) <= d.size();) {
            nlmsghdr h = nl_test::header_of(d, at);
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
                return counts;
            // Attributes begin behind the netlink header and the nexthop header. The loop goes on
            // only while a whole attribute header fits in the message.
            for (size_t a = at + sizeof(h) + sizeof(nhmsg); a + 4 <= at + h.nlmsg_len;) {
                nlattr na;
                ::memcpy(&na, d.data() + a, 4);
                // A length below the header size would be malformed, and a length of 0 would never
                // move the loop forward.
                if (na.attr_len < 4)
                    break;
                // The type may carry the nested flag in its top bits, so it is masked before the
                // comparison.
                if ((na.attr_type & NLA_TYPE_MASK) == NHA_RES_BUCKET) {
                    for (size_t b = a + 4; b + 4 <= a + na.attr_len;) {
                        nlattr nb;
                        ::memcpy(&nb, d.data() + b, 4);
                        if (nb.attr_len < 4)
                            break;
                        if (nb.attr_type == NHA_RES_BUCKET_NH_ID) {
                            u32 id;
                            ::memcpy(&id, d.data() + b + 4, 4);
                            // One bucket names one member, so counting the ids gives the number of
                            // buckets each member owns.
                            counts[id]++;
                        }
                        b += NLA_ALIGN(nb.attr_len);
                    }
                }
                a += NLA_ALIGN(na.attr_len);
            }
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
    return counts;
}

// Builds the attributes of a resilient group from (id, weight) pairs. Passing 0 buckets or ~0u for
// a timer leaves that attribute out, so a replace can change the members alone. For timers 0
// cannot serve as the mark, as it is a real setting here.
std::string res_group(u32 id, std::vector<std::pair<u32, u16>> members, u16 buckets, u32 idle, u32 unbalanced)
{
    std::string grp;
    for (auto &m : members) {
        // The wire format holds the weight less one, its low byte first and its high byte in a
        // second field. Weight 1 becomes 0 and 0; weight 300 becomes 299, or 0x2B and 1.
        nexthop_grp g = {m.first, u8((m.second - 1) & 0xff), u8((m.second - 1) >> 8), 0};
        grp.append(reinterpret_cast<const char *>(&g), sizeof(g));
    }
    std::string res;
    if (buckets)
        res += attr_u16(NHA_RES_GROUP_BUCKETS, buckets);
    if (idle != ~0u)
        res += attr_u32(NHA_RES_GROUP_IDLE_TIMER, idle);
    if (unbalanced != ~0u)
        res += attr_u32(NHA_RES_GROUP_UNBALANCED_TIMER, unbalanced);
    return attr_u32(NHA_ID, id) + attr(NHA_GROUP, grp.data(), grp.size()) + attr_u16(NHA_GROUP_TYPE, 1) +
           attr(NHA_RES_GROUP | NLA_F_NESTED, res.data(), res.size());
}

// With 8 buckets, members of weight 1 and 1 own 4 each. Adding a third of weight 2 makes the
// shares 1/4, 1/4 and 1/2, so 2, 2 and 4 buckets are due, and the cases differ in whether and when
// buckets may move.
TEST_F(fib_env, resilient_buckets_move_when_idle_or_when_unbalanced_too_long)
{
    cred_test::as_process1([&] {
        testdev::config cfg;
        net_device *dev = dev_up(&init_net, cfg, "rs0");
        ASSERT_NE(dev, nullptr);
        int fd = nl_test::nl_socket(NETLINK_ROUTE);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(nl_test::nl_bind(fd, 0, 0), 0);
        // Asks for error texts in the acknowledgements, which the assertions below print.
        ASSERT_EQ(nl_test::setopt(fd, NETLINK_EXT_ACK, 1), 0);
        // The single nexthops must exist before a group can name them.
        for (u32 id : {1u, 2u, 3u})
            ASSERT_EQ(ask(fd, RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL,
                          nh_request(2, attr_u32(NHA_ID, id) + attr_u32(NHA_OIF, u32(dev->ifindex))))
                          .error,
                      0);
        // Serves as a bitmap with one bit per bucket; the group has 8, so only the low 8 bits
        // count.
        unsigned long all = ~0ul;
        // A timer of 100 is one second and runs out within the wait of 1600 ms, while 12000 is two
        // minutes and does not.
        struct timer_case {
            const char *name;
            u32 id;
            u32 idle, unbalanced; // hundredths of a second
            unsigned wait_ms;
            std::map<u32, int> before_wait, after_wait;
        } cases[] = {
            // Busy buckets stay until they have been idle for the idle timer.
            {"idle timer", 100, 100, 0, 1600, {{1, 4}, {2, 4}}, {{1, 2}, {2, 2}, {3, 4}}},
            // With a long idle timer they move once the group was unbalanced too long.
            {"unbalanced timer", 101, 12000, 100, 1600, {{1, 4}, {2, 4}}, {{1, 2}, {2, 2}, {3, 4}}},
            // Neither timer expires: an unbalanced timer of 0 never forces a move.
            {"no forced move", 102, 12000, 0, 1600, {{1, 4}, {2, 4}}, {{1, 4}, {2, 4}}},
        };
        for (const timer_case &tc : cases) {
            nl_test::ack a = ask(fd, RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL,
                                 nh_request(0, res_group(tc.id, {{1, 1}, {2, 1}}, 8, tc.idle, tc.unbalanced)));
            ASSERT_EQ(a.error, 0) << tc.name << " " << a.msg;
            EXPECT_EQ(buckets_of(fd, tc.id), (std::map<u32, int>{{1, 4}, {2, 4}})) << tc.name;
            // A driver reports every bucket in use (after the migrations' own tick).
            msleep(5);
            // Without this report the buckets would count as idle, and the replace below could
            // move them at once. The report has to come right before it, so that the idle time
            // starts anew.
            nexthop_res_grp_activity_update(&init_net, tc.id, 8, &all);
            // The request names neither bucket count nor timers, so the group keeps those it was
            // created with, on which the rest of the case depends.
            a = ask(fd, RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_REPLACE,
                    nh_request(0, res_group(tc.id, {{1, 1}, {2, 1}, {3, 2}}, 0, ~0u, ~0u)));
            ASSERT_EQ(a.error, 0) << tc.name << " " << a.msg;
            EXPECT_EQ(buckets_of(fd, tc.id), tc.before_wait) << tc.name;
            msleep(tc.wait_ms);
            // The moves are made by delayed work on this queue. Waiting for work that has already
            // started keeps the dump from seeing a half-finished round.
            flush_workqueue(system_power_efficient_wq);
            EXPECT_EQ(buckets_of(fd, tc.id), tc.after_wait) << tc.name;
            // Each group goes before the nexthops it names, which the next case still needs.
            EXPECT_EQ(ask(fd, RTM_DELNEXTHOP, 0, nh_request(0, attr_u32(NHA_ID, tc.id))).error, 0);
        }
        for (u32 id : {1u, 2u, 3u})
            EXPECT_EQ(ask(fd, RTM_DELNEXTHOP, 0, nh_request(0, attr_u32(NHA_ID, id))).error, 0);
        nl_test::close_now(fd);
        remove_dev(dev);
    });
}

TEST(nexthop_group, ipv6_route_checks_and_the_ipv6_member_walk)
{
    // Objects as the tree holds them: three singles (IPv4, IPv6, an IPv6 forwarding-database
    // entry) and groups over them.
    nh_info v4 = {}, v6 = {}, v6_fdb = {};
    v4.family = 2;
    v6.family = 10;
    v6_fdb.family = 10;
    v6_fdb.fdb_nh = true;
    nexthop s4 = {}, s6 = {}, s6f = {};
    s4.info = &v4;
    s6.info = &v6;
    s6f.info = &v6_fdb;
    // The entries lie behind the group, so raw storage of the full size is used. It must be
    // aligned for the group and zeroed, because only a few fields are set.
    alignas(nh_group) unsigned char mixed_mem[sizeof(nh_group) + 3 * sizeof(nh_grp_entry)] = {};
    auto *mixed = reinterpret_cast<nh_group *>(mixed_mem);
    mixed->num_nh = 3;
    // The group carries a summary flag for IPv4 members, which has to be set by hand here to agree
    // with its second entry.
    mixed->has_v4 = true;
    // The IPv4 member sits between two IPv6 ones, so a walk that stopped at it, instead of
    // skipping it, would count one visit and not two.
    mixed->nh_entries[0].nh = &s6;
    mixed->nh_entries[1].nh = &s4;
    mixed->nh_entries[2].nh = &s6;
    nexthop g_mixed = {};
    g_mixed.is_group = true;
    g_mixed.nh_grp = mixed;
    alignas(nh_group) unsigned char six_mem[sizeof(nh_group) + 2 * sizeof(nh_grp_entry)] = {};
    auto *six = reinterpret_cast<nh_group *>(six_mem);
    six->num_nh = 2;
    six->nh_entries[0].nh = &s6;
    six->nh_entries[1].nh = &s6;
    nexthop g_six = {};
    g_six.is_group = true;
    g_six.nh_grp = six;

    struct check_case {
        const char *name;
        nexthop *nh;
        bool has_src;
        int err;
        const char *msg;
    } cases[] = {
        {"IPv6 single", &s6, false, 0, nullptr},
        {"IPv6 group", &g_six, false, 0, nullptr},
        {"with a source prefix", &s6, true, -EINVAL, "IPv6 routes using source address can not use nexthop objects"},
        {"IPv4 single", &s4, false, -EINVAL, "IPv6 routes can not use an IPv4 nexthop"},
        {"group with an IPv4 member", &g_mixed, false, -EINVAL, "IPv6 routes can not use an IPv4 nexthop"},
        {"forwarding-database entry", &s6f, false, -EINVAL, "Route cannot point to a fdb nexthop"},
    };
    for (const check_case &cc : cases) {
        netlink_extack ext = {};
        // The nexthop data is read under RCU, so the check runs inside a read section, and so does
        // the walk further down.
        rcu_read_lock();
        EXPECT_EQ(fib6_check_nexthop(cc.nh, cc.has_src, &ext), cc.err) << cc.name;
        rcu_read_unlock();
        if (cc.msg)
            EXPECT_STREQ(ext.msg, cc.msg) << cc.name;
    }

    // The walk visits the IPv6 members only and stops at the first non-zero answer.
    struct walk {
        // calls counts the visits; stop_at is the visit that ends the walk. With 0 it never ends
        // early, since calls is already 1 at the first comparison.
        int calls = 0, stop_at = 0;
    } w;
    auto visit = [](fib_nh_common *, void *arg) {
        auto *wk = static_cast<walk *>(arg);
        // The 7 has no meaning beyond being non-zero and easy to recognise when the walk hands it
        // back.
        return ++wk->calls == wk->stop_at ? 7 : 0;
    };
    rcu_read_lock();
    EXPECT_EQ(nexthop_for_each_fib6_nh(&g_mixed, visit, &w), 0);
    EXPECT_EQ(w.calls, 2);
    w = {0, 1};
    EXPECT_EQ(nexthop_for_each_fib6_nh(&g_mixed, visit, &w), 7);
    EXPECT_EQ(w.calls, 1);
    w = {};
    // A single IPv4 nexthop is no error for the walk: it calls nothing and returns 0.
    EXPECT_EQ(nexthop_for_each_fib6_nh(&s4, visit, &w), 0);
    EXPECT_EQ(w.calls, 0);
    rcu_read_unlock();
}

// ---- the notifier chain -------------------------------------------------------------------------

struct listener {
    // Must stay the first member, because the callback gets a pointer to it and casts that to the
    // listener.
    notifier_block nb;
    std::vector<u32> replaced; // destinations of the replace events
    // What the callback answers to each event. A test changes it to veto a change.
    int result = notifier_done;
};

int listener_cb(notifier_block *nb, unsigned long event, void *ptr)
{
    auto *l = reinterpret_cast<listener *>(nb);
    // The event and the family are checked first, as only an IPv4 entry event has the larger
    // structure from which dst is read.
    if (event == FIB_EVENT_ENTRY_REPLACE && static_cast<fib_notifier_info *>(ptr)->family == 2)
        l->replaced.push_back(reinterpret_cast<fib_entry_notifier_info *>(ptr)->dst);
    return l->result;
}

int cleanups;
// Only counts. It does not clear the recorded routes, so replays that were given up stay visible
// in the listener.
void count_cleanup(notifier_block *) { cleanups++; }

unsigned busy_seq;
// Registration compares the sequence before and after the replay. A new number on each read makes
// the tables look changed every time, so no attempt can succeed.
unsigned always_changing(const net *) { return busy_seq++; }
// The family has no routes to replay and reports success, which leaves the changing sequence as
// the sole reason for a retry.
int replay_nothing(net *, notifier_block *, netlink_extack *) { return 0; }

TEST_F(fib_env, notifier_replay_retries_and_errors)
{
    in_net([&](net *n) {
        testdev::config cfg;
        net_device *dev = dev_up(n, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add(n, {0x0A000000, 8}, dev->ifindex), 0);
        ASSERT_EQ(add(n, {0x0A000000, 16}, dev->ifindex), 0);

        // Nothing changes during the replay: registered at once, with the routes replayed.
        listener l = {};
        l.nb.callback = listener_cb;
        cleanups = 0;
        EXPECT_EQ(register_fib_notifier(n, &l.nb, count_cleanup, nullptr), 0);
        EXPECT_EQ(cleanups, 0);
        EXPECT_EQ(l.replaced, (std::vector<u32>{0x0A000000, 0x0A000000}));
        // Later changes reach the listener; a veto with -EINVAL comes back as -EINVAL.
        fib_notifier_info info = {};
        // A notifier answers with a coded value and not a bare errno; the call below has to decode
        // it back to -EINVAL.
        l.result = notifier_from_errno(-EINVAL);
        rtnl_lock();
        EXPECT_EQ(call_fib4_notifiers(n, FIB_EVENT_NH_ADD, &info), -EINVAL);
        rtnl_unlock();
        l.result = notifier_done;
        // The listener lives on the stack, so it has to leave the chain before the test ends.
        EXPECT_EQ(unregister_fib_notifier(n, &l.nb), 0);

        // The IPv4 family is registered once per namespace.
        fib_notifier_ops v4 = {};
        v4.family = 2;
        v4.fib_seq_read = always_changing;
        v4.fib_dump = replay_nothing;
        // The IPv4 stack has already registered family 2 in this namespace, so this must fail and
        // leave v4 free to be copied below.
        EXPECT_EQ(PTR_ERR(fib_notifier_ops_register(&v4, n)), -EEXIST);

        // A family whose tables change on every attempt: 5 attempts, 5 cleanups, -EBUSY.  (A
        // family no FIB notifier registers: IPv6's, 10, is registered where the program started
        // IPv6.)
        fib_notifier_ops busy = v4;
        busy.family = 7;
        fib_notifier_ops *ops = fib_notifier_ops_register(&busy, n);
        ASSERT_FALSE(IS_ERR(ops));
        listener l2 = {};
        l2.nb.callback = listener_cb;
        cleanups = 0;
        EXPECT_EQ(register_fib_notifier(n, &l2.nb, count_cleanup, nullptr), -EBUSY);
        EXPECT_EQ(cleanups, 5);
        // Each of the 5 attempts replays the 2 IPv4 routes again, which makes 10 records.
        EXPECT_EQ(l2.replaced.size(), 10u);
        // The family is taken out again while its namespace still exists. The second listener
        // needs no such step, as its registration failed.
        fib_notifier_ops_unregister(ops);
        remove_dev(dev);
    });
}

} // namespace
