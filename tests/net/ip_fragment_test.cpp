// Reassembly on the real engine, statistics and inet peers.  The engine's run tree is driven
// through a protocol record of the test's own (insert results as a table of arrival orders,
// the high threshold, a dying directory); IPv4 reassembly is driven with fragments built byte
// by byte: completion by any fragment with the bytes compared to the datagram that was cut,
// users that never share a queue, the ECN rules, a fragment beyond the last one, DF sizes,
// the 65535-byte limit, the distance check, expiry, the malformed fragments and the settings.
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/inet_frag.h>
#include <vorel/delay.h>
#include <vorel/inetpeer.h>
#include <vorel/jhash.h>
#include <vorel/netdevice.h>
#include <vorel/rcupdate.h>
#include <vorel/sysctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using bytes = std::vector<u8>;

// ---- the engine with a protocol of the test's own ---------------------------------------------------

struct test_queue {
    // The record adds nothing to the engine's queue, so sizeof(test_queue), passed as qsize, is
    // also what the engine charges for an empty queue; the dying-directory test counts on that.
    inet_frag_queue q;
};

// Copies the lookup key into the queue when the engine creates one. test_obj_hash and test_cmp
// read it back from this same member, so the three have to agree on key.v4.
void test_ctor(inet_frag_queue *q, const void *key) { q->key.v4 = *static_cast<const ipv4_frag_key *>(key); }

// Follows the same order as drop() below: kill under the queue's lock, unlock, then put. Putting
// first could free the queue while its lock is still held.
void test_expire(timer_list *t)
{
    inet_frag_queue *q = container_of(t, inet_frag_queue, timer);
    spin_lock(&q->lock);
    // Passes 1 where drop() passes 0: the timer has already fired here, so its reference is this
    // callback's to give back along with whatever the kill releases.
    int refs = inet_frag_kill(q, 1);
    spin_unlock(&q->lock);
    inet_frag_putn(q, refs);
}

// jhash2 counts in 32-bit words, so 5 means 20 bytes of key. test_obj_hash must hash the same
// words with the same seed, or a queue would be stored in one bucket and looked up in another.
u32 test_hash(const void *data, u32, u32 seed) { return jhash2(static_cast<const u32 *>(data), 5, seed); }
u32 test_obj_hash(const void *data, u32, u32 seed)
{
    return jhash2(reinterpret_cast<const u32 *>(&static_cast<const inet_frag_queue *>(data)->key.v4), 5, seed);
}
// Returns 0 for a match, as rhashtable expects. The comparison is bytewise over the whole key, so
// a caller must zero the key before filling it in; a stray byte would miss the existing queue and
// make a second one.
int test_cmp(rhashtable_compare_arg *arg, const void *obj)
{
    return std::memcmp(&static_cast<const inet_frag_queue *>(obj)->key.v4, arg->obj, sizeof(ipv4_frag_key));
}

// One registration for the program: a directory's freeing drops its hold on the record a
// second after the directory's table is destroyed, so the record outlives every test.
frag_engine_proto *test_proto()
{
    static frag_engine_proto proto;
    // The cache pointer doubles as the "already registered" mark: inet_frags_init sets it, so
    // later fixtures skip this block and share the record.
    if (!proto.frags_cachep) {
        proto.qsize = sizeof(test_queue);
        proto.constructor = test_ctor;
        proto.frag_expire = test_expire;
        proto.frags_cache_name = "test-frags";
        proto.rhash_params.key_len = sizeof(ipv4_frag_key);
        // Both offsets are taken within inet_frag_queue, because the objects the table handles are
        // the embedded queues; test_obj_hash and test_cmp cast to that type directly.
        proto.rhash_params.key_offset = u16(offsetof(inet_frag_queue, key));
        proto.rhash_params.head_offset = u16(offsetof(inet_frag_queue, node));
        proto.rhash_params.automatic_shrinking = true;
        proto.rhash_params.hashfn = test_hash;
        proto.rhash_params.obj_hashfn = test_obj_hash;
        proto.rhash_params.obj_cmpfn = test_cmp;
        EXPECT_EQ(inet_frags_init(&proto), 0);
        EXPECT_EQ(refcount_read(&proto.refcnt), 1u);
    }
    return &proto;
}

// Gives each engine test a directory of its own on the shared record. Tests may therefore compare
// charges and queue counts with absolute values, which the IPv4 fixture further down cannot do.
struct engine_env : net_test::netns_env {
    frag_engine_proto *proto = nullptr;
    fqdir *fq = nullptr;
    unsigned refs_before = 0;
    void SetUp() override
    {
        netns_env::SetUp();
        ensure_inet();
        proto = test_proto();
        ASSERT_NE(proto->frags_cachep, nullptr);
        // Read afresh instead of assumed to be 1: the directory of an earlier test may still hold
        // the record, as its freeing is delayed.
        refs_before = refcount_read(&proto->refcnt);
        ASSERT_EQ(fqdir_init(&fq, proto, &init_net), 0);
        EXPECT_EQ(refcount_read(&proto->refcnt), refs_before + 1) << "a directory holds the record";
        // 1 MiB is far above what these tests charge, so lookups are refused for memory only where
        // a test lowers the limit itself.
        fq->high_thresh = 1 << 20;
        fq->timeout = 30 * HZ;
    }
    void TearDown() override
    {
        // The exit must follow the pre-exit. In the dying-directory test the body has already made
        // this call, so there it runs a second time on the same directory.
        fqdir_pre_exit(fq);
        fqdir_exit(fq);
        // The table and its remaining queues go on the engine's workqueue; the directory
        // itself is freed a second later.
        flush_workqueue(inet_frag_wq);
        netns_env::TearDown();
    }
    static ipv4_frag_key key(u16 id)
    {
        // The zeroing matters: the members not set below take part in the hash and the comparison.
        ipv4_frag_key k = {};
        k.saddr = wire_addr(10, 0, 0, 1);
        k.daddr = wire_addr(10, 0, 0, 2);
        k.id = cpu_to_be16(id);
        k.protocol = 17;
        return k;
    }
    // Inserts a fragment of len bytes at offset, charging it as a protocol does: the result.
    int insert(inet_frag_queue *q, int offset, int len)
    {
        skbuff *skb = alloc_skb(unsigned(len) + 16, GFP_KERNEL);
        std::memset(skb_put(skb, unsigned(len)), 0x33, size_t(len));
        spin_lock(&q->lock);
        // The engine takes a half-open range: offset 8 with len 8 is passed as 8 and 16, so a
        // fragment starting at 16 touches this one without overlapping it.
        int r = inet_frag_queue_insert(q, skb, offset, offset + len);
        // Only an accepted fragment is charged. The engine subtracts truesize when it later
        // releases a queued buffer, so a missing charge here would drive the total below zero. A
        // refused buffer still belongs to the caller and is freed below, uncharged.
        if (r == 0)
            atomic_long_add(long(skb->truesize), &fq->mem);
        spin_unlock(&q->lock);
        if (r)
            kfree_skb(skb);
        return r;
    }
    // Removes a queue by hand. The kill unhooks it from the table and its timer and returns how
    // many references that released; putting them frees the queue with its fragments. No put is
    // made for inet_frag_find, and q must not be used afterwards.
    void drop(inet_frag_queue *q)
    {
        spin_lock(&q->lock);
        int refs = inet_frag_kill(q, 0);
        spin_unlock(&q->lock);
        inet_frag_putn(q, refs);
    }
};

// Counts runs, not fragments: contiguous fragments that arrived in order hang off one tree node,
// so [0,8) [8,16) [16,24) count as 1.
unsigned tree_nodes(const inet_frag_queue *q)
{
    unsigned n = 0;
    for (rbtree_node *p = rb_first(&q->rb_fragments); p; p = rb_next(p))
        n++;
    return n;
}

struct insert_case {
    const char *what;
    std::vector<std::pair<int, int>> frags; // (offset, length) in arrival order
    std::vector<int> results;
    unsigned runs; // tree nodes afterwards
};

TEST_F(engine_env, insert_reports_duplicates_and_overlaps_and_keeps_runs)
{
    // A fragment joins a run only when it starts exactly where the tail's run ends. With 16, 0, 8
    // arriving, [8,16) touches both neighbours but lies below the tail, so it becomes a third
    // node. A duplicate need not equal an earlier fragment: [8,24) lies wholly inside the run
    // [0,24) and is reported as one, while [8,24) against [0,16) sticks out and is an overlap.
    const insert_case cases[] = {
        {"ascending, contiguous: one run", {{0, 8}, {8, 8}, {16, 8}}, {0, 0, 0}, 1},
        {"ascending with a gap: two runs", {{0, 8}, {16, 8}}, {0, 0}, 2},
        {"an exact repeat", {{0, 8}, {8, 8}, {0, 8}}, {0, 0, IPFRAG_DUP}, 1},
        {"inside a run made of two fragments", {{0, 16}, {16, 8}, {8, 16}}, {0, 0, IPFRAG_DUP}, 1},
        {"ascending partial overlap", {{0, 16}, {8, 16}}, {0, IPFRAG_OVERLAP}, 1},
        {"descending: runs of their own", {{16, 8}, {0, 8}, {8, 8}}, {0, 0, 0}, 3},
        {"descending overlap across two runs", {{16, 8}, {0, 8}, {4, 8}}, {0, 0, IPFRAG_OVERLAP}, 2},
        {"older fragment overlapping the tail's run", {{16, 8}, {0, 20}}, {0, IPFRAG_OVERLAP}, 1},
        {"a repeat of a fragment below the tail", {{0, 8}, {24, 8}, {0, 8}}, {0, 0, IPFRAG_DUP}, 2},
    };
    u16 id = 100;
    for (const insert_case &c : cases) {
        // A new id for each case gives it an empty queue.
        ipv4_frag_key k = key(id++);
        inet_frag_queue *q = inet_frag_find(fq, &k);
        ASSERT_NE(q, nullptr) << c.what;
        std::vector<int> got;
        for (auto [off, len] : c.frags)
            got.push_back(insert(q, off, len));
        EXPECT_EQ(got, c.results) << c.what;
        EXPECT_EQ(tree_nodes(q), c.runs) << c.what;
        drop(q);
    }
    // Every queue and fragment charged was returned.
    EXPECT_EQ(frag_mem_limit(fq), 0);
    EXPECT_EQ(fqdir_nqueues(fq), 0u);
}

TEST_F(engine_env, above_the_high_threshold_even_an_existing_queue_is_refused)
{
    ipv4_frag_key k = key(7);
    inet_frag_queue *q = inet_frag_find(fq, &k);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(inet_frag_find(fq, &k), q) << "the same key finds the same queue";
    EXPECT_EQ(insert(q, 0, 1000), 0);
    long mem = frag_mem_limit(fq);
    // The comparison is strict because truesize also covers the buffer's own overhead, on top of
    // the record and the 1000 bytes of data.
    EXPECT_GT(mem, long(sizeof(test_queue) + 1000));
    // One byte below the current charge is enough to refuse, since the check is "above the
    // threshold"; further down, a limit equal to the charge lets the same lookup through.
    fq->high_thresh = mem - 1;
    EXPECT_EQ(inet_frag_find(fq, &k), nullptr);
    ipv4_frag_key other = key(8);
    EXPECT_EQ(inet_frag_find(fq, &other), nullptr);
    // The refused lookup of the other key left no half-made queue behind.
    EXPECT_EQ(fqdir_nqueues(fq), 1u);
    fq->high_thresh = mem;
    EXPECT_EQ(inet_frag_find(fq, &k), q) << "at the threshold it is accepted";
    drop(q);
}

TEST_F(engine_env, a_dying_directory_refuses_lookups_and_empties_incomplete_queues)
{
    ipv4_frag_key k1 = key(1), k2 = key(2);
    // Both queues stay incomplete: q1 gets a hole at [100,200), q2 lacks its first 8 bytes.
    inet_frag_queue *q1 = inet_frag_find(fq, &k1), *q2 = inet_frag_find(fq, &k2);
    ASSERT_TRUE(q1 && q2);
    EXPECT_EQ(insert(q1, 0, 100), 0);
    EXPECT_EQ(insert(q1, 200, 100), 0);
    EXPECT_EQ(insert(q2, 8, 64), 0);
    fqdir_pre_exit(fq);
    EXPECT_EQ(inet_frag_find(fq, &k1), nullptr);
    ipv4_frag_key k3 = key(3);
    EXPECT_EQ(inet_frag_find(fq, &k3), nullptr) << "no new queue either";
    // q1 and q2 can still be read after the pre-exit because their records stay in the table; only
    // their fragments have been released.
    EXPECT_EQ(q1->rb_fragments.node, nullptr);
    // The tail has to be cleared together with the tree, or it would point at a freed buffer.
    EXPECT_EQ(q1->fragments_tail, nullptr);
    EXPECT_EQ(q2->rb_fragments.node, nullptr);
    // Only the two queue records stay charged; the table keeps them for the destruction work.
    EXPECT_EQ(frag_mem_limit(fq), long(2 * sizeof(test_queue)));
    // A kill now leaves the table alone and marks the queue instead.
    spin_lock(&q1->lock);
    int refs = inet_frag_kill(q1, 0);
    spin_unlock(&q1->lock);
    EXPECT_EQ(refs, 1) << "the timer's reference only";
    EXPECT_TRUE(q1->flags & INET_FRAG_HASH_DEAD);
    // Drops just the timer's reference. The table's own reference remains, and the record goes
    // when the destruction work started in TearDown empties the table.
    inet_frag_putn(q1, refs);
}

TEST_F(engine_env, pull_head_takes_the_first_fragment_and_uncharges_it)
{
    ipv4_frag_key k = key(9);
    inet_frag_queue *q = inet_frag_find(fq, &k);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(insert(q, 0, 40), 0);
    EXPECT_EQ(insert(q, 40, 40), 0);
    long before = frag_mem_limit(fq);
    // The pulled buffer now belongs to the caller and its charge is already gone, so it is freed
    // below with a plain kfree_skb.
    skbuff *head = inet_frag_pull_head(q);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->len, 40u);
    EXPECT_EQ(frag_mem_limit(fq), before - long(head->truesize));
    // The run's next fragment is now the tree's node.
    ASSERT_NE(q->rb_fragments.node, nullptr);
    EXPECT_EQ(tree_nodes(q), 1u);
    kfree_skb(head);
    // The remaining fragment is still charged and goes with the queue, which brings the total back
    // to exactly zero.
    drop(q);
    EXPECT_EQ(frag_mem_limit(fq), 0);
}

// ---- IPv4 reassembly ---------------------------------------------------------------------------------

struct frag_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    // This is the namespace's own directory, shared with whatever else runs there. Tests on it
    // compare counters before and after, and have to restore any setting they change.
    fqdir *fq = nullptr;
    u32 saddr = 0;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        dev = net_test::add_dev(&init_net, cfg, "frag%d");
        ASSERT_NE(dev, nullptr);
        fq = init_net.ipv4.fqdir;
        ASSERT_NE(fq, nullptr);
        // A source of each test's own, so that its inet peer starts fresh.
        static u8 next = 1;
        saddr = wire_addr(192, 0, 2, next++);
    }
    void TearDown() override
    {
        // dev is null when an assertion in SetUp failed before it was assigned; googletest still
        // runs TearDown then.
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    // The fragment of payload [from, to) of a datagram of id whose payload is data.
    skbuff *frag(u16 id, const bytes &data, int from, int to, bool more, u8 tos = 0, bool df = false)
    {
        dgram d;
        d.id = id;
        d.proto = 17;
        d.tos = tos;
        d.saddr = saddr;
        d.daddr = wire_addr(192, 0, 2, 200);
        // The header stores the offset in units of 8 bytes, below the flag bits, so from must be a
        // multiple of 8 or the remainder is lost. From 24 with more set gives 3 | 0x2000 = 0x2003.
        // The largest offset, 8191 units, is byte 65528.
        d.frag = u16((from / 8) | (more ? IP_MF : 0) | (df ? IP_DF : 0));
        d.payload.assign(data.begin() + from, data.begin() + to);
        skbuff *skb = rx_packet(dgram_bytes(d), dev);
        // Starts the control block from zero, so that the flags and frag_max_size read back after
        // completion were put there by reassembly.
        std::memset(IPCB(skb), 0, sizeof(ip_skb_cb));
        return skb;
    }
    // On 0 the buffer passed in has become the whole datagram and the test must free it. On any
    // other result, -EINPROGRESS or an error, it has been queued or dropped and must not be
    // touched again.
    int defrag(skbuff *skb, u32 user = IP_DEFRAG_LOCAL_DELIVER) { return ip_defrag(&init_net, skb, user); }
    // Removes the queue of id (if any) with its fragments.
    void drop_queue(u16 id, u32 user = IP_DEFRAG_LOCAL_DELIVER)
    {
        ipv4_frag_key k = {};
        k.saddr = saddr;
        k.daddr = wire_addr(192, 0, 2, 200);
        k.user = user;
        k.id = cpu_to_be16(id);
        k.protocol = 17;
        // A lookup creates a queue when none matches, so for an unknown id this makes an empty
        // queue and removes it again, with no net effect. Null comes back when the directory
        // refuses the lookup, for instance above its threshold.
        inet_frag_queue *q = inet_frag_find(fq, &k);
        if (!q)
            return;
        spin_lock(&q->lock);
        int refs = inet_frag_kill(q, 0);
        spin_unlock(&q->lock);
        inet_frag_putn(q, refs);
    }
};

// Since 7 is odd, the byte values repeat only after 256 positions, so a piece put at the wrong
// offset shows up. With seed 5, byte 0 is 5 and byte 24 is 168 + 5 = 173.
bytes pattern(int n, u8 seed)
{
    bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        b[size_t(i)] = u8(i * 7 + seed);
    return b;
}

// The whole packet from its network header.
bytes packet_bytes(skbuff *skb)
{
    int off = skb_network_offset(skb);
    bytes b(skb->len - unsigned(off));
    // A reassembled packet may keep its later pieces in separate buffers; skb_copy_bits walks them
    // all, where reading from the linear data alone could stop after the first piece.
    EXPECT_EQ(skb_copy_bits(skb, off, b.data(), int(b.size())), 0);
    return b;
}

// The counters are cumulative for the namespace, so tests take a value beforehand and check the
// difference.
u64 stat(int f) { return ip_stat(&init_net, f); }

TEST_F(frag_env, any_fragment_may_complete_the_datagram)
{
    const bytes data = pattern(72, 5);
    // Three pieces: [0,24) [24,48) [48,72); the orders in which they arrive.
    const std::vector<int> orders[] = {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
    const int cuts[4] = {0, 24, 48, 72};
    u16 id = 0x4100;
    for (const auto &order : orders) {
        u64 oks = stat(IPSTATS_MIB_REASMOKS), reqds = stat(IPSTATS_MIB_REASMREQDS);
        long mem = frag_mem_limit(fq);
        skbuff *whole = nullptr;
        for (size_t i = 0; i < 3; i++) {
            int p = order[i];
            // Whether more fragments follow depends on the piece, not on its arrival: piece 2 is
            // the one sent without the flag even when it comes first.
            skbuff *skb = frag(id, data, cuts[p], cuts[p + 1], p != 2);
            int r = defrag(skb);
            if (i < 2) {
                EXPECT_EQ(r, -EINPROGRESS) << "piece " << p;
            } else {
                ASSERT_EQ(r, 0) << "piece " << p;
                // The buffer that arrived last carries the result, whichever piece it held: order
                // 2, 1, 0 ends with the head of the datagram, order 0, 2, 1 with the middle.
                whole = skb;
            }
        }
        // The datagram as the sender cut it, with the fragment word cleared.
        dgram d;
        d.id = id;
        d.proto = 17;
        d.saddr = saddr;
        d.daddr = wire_addr(192, 0, 2, 200);
        d.payload = data;
        EXPECT_EQ(packet_bytes(whole), dgram_bytes(d)) << "order " << order[0] << order[1] << order[2];
        EXPECT_EQ(whole->dev, dev);
        EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS) - oks, 1u);
        // Requests are counted per fragment, completions per datagram.
        EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS) - reqds, 3u);
        kfree_skb(whole);
        EXPECT_EQ(frag_mem_limit(fq), mem) << "the queue and its fragments are uncharged";
        id++;
    }
}

TEST_F(frag_env, a_repeated_fragment_is_dropped_and_the_datagram_still_completes)
{
    const bytes data = pattern(48, 9);
    u64 fails = stat(IPSTATS_MIB_REASMFAILS), overlaps = stat(IPSTATS_MIB_REASM_OVERLAPS);
    EXPECT_EQ(defrag(frag(0x4200, data, 0, 24, true)), -EINPROGRESS);
    // An exact repeat costs only the repeated buffer. The call returns -EINVAL as for a malformed
    // fragment, but the queue survives, and neither the failure nor the overlap counter moves.
    EXPECT_EQ(defrag(frag(0x4200, data, 0, 24, true)), -EINVAL) << "the duplicate";
    skbuff *last = frag(0x4200, data, 24, 48, false);
    ASSERT_EQ(defrag(last), 0);
    bytes got = packet_bytes(last);
    // Skips the 20-byte IPv4 header, which has no options here.
    EXPECT_EQ(bytes(got.begin() + 20, got.end()), data);
    kfree_skb(last);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), fails);
    EXPECT_EQ(stat(IPSTATS_MIB_REASM_OVERLAPS), overlaps);
}

TEST_F(frag_env, two_users_keep_two_queues)
{
    const bytes data = pattern(32, 1);
    unsigned queues = fqdir_nqueues(fq);
    EXPECT_EQ(defrag(frag(0x4300, data, 0, 16, true), IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(0x4300, data, 0, 16, true), IP_DEFRAG_AF_PACKET), -EINPROGRESS)
        << "not a duplicate: another queue";
    EXPECT_EQ(fqdir_nqueues(fq), queues + 2);
    // Each completes on its own.
    for (u32 user : {IP_DEFRAG_LOCAL_DELIVER, IP_DEFRAG_AF_PACKET}) {
        skbuff *skb = frag(0x4300, data, 16, 32, false);
        ASSERT_EQ(defrag(skb, user), 0) << user;
        kfree_skb(skb);
    }
    EXPECT_EQ(fqdir_nqueues(fq), queues);
}

TEST_F(frag_env, ecn_codepoints_combine_by_the_table)
{
    // The codepoint is the low two bits of the TOS: 0 Not-ECT, 1 ECT(1), 2 ECT(0), 3 CE. The upper
    // bits are carried along, so 0x12 is 0x10 with ECT(0).
    struct ecn_case {
        const char *what;
        u8 tos1, tos2;
        int result;
        u8 tos_after;
    } cases[] = {
        {"Not-ECT with CE is invalid", 0x00, 0x03, -EINVAL, 0},
        {"Not-ECT with ECT(0) is invalid", 0x00, 0x02, -EINVAL, 0},
        {"CE with ECT(0) sets CE", 0x02, 0x03, 0, 0x03},
        {"CE with ECT(1) sets CE", 0x01, 0x03, 0, 0x03},
        {"ECT(0) alone keeps the TOS", 0x12, 0x12, 0, 0x12},
        {"Not-ECT alone keeps the TOS", 0x10, 0x10, 0, 0x10},
    };
    const bytes data = pattern(32, 3);
    u16 id = 0x4400;
    for (const ecn_case &c : cases) {
        u64 fails = stat(IPSTATS_MIB_REASMFAILS), oks = stat(IPSTATS_MIB_REASMOKS);
        long mem = frag_mem_limit(fq);
        // The first fragment is accepted whatever its codepoint; an invalid mix shows only when
        // the second one completes the datagram, and then the whole datagram is dropped.
        EXPECT_EQ(defrag(frag(id, data, 0, 16, true, c.tos1)), -EINPROGRESS) << c.what;
        skbuff *skb = frag(id, data, 16, 32, false, c.tos2);
        int r = defrag(skb);
        EXPECT_EQ(r, c.result) << c.what;
        if (r == 0) {
            EXPECT_EQ(ip_hdr(skb)->tos, c.tos_after) << c.what;
            // Reassembly rewrites the total length, the fragment word and sometimes the TOS, so
            // the header checksum must be computed again; over a correct header it sums to 0.
            EXPECT_EQ(model_csum(skb_network_header(skb), 20), 0) << c.what << ": header checksum";
            kfree_skb(skb);
            EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS) - oks, 1u) << c.what;
        } else {
            EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u) << c.what;
            EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), oks) << c.what;
        }
        EXPECT_EQ(frag_mem_limit(fq), mem) << c.what << ": memory returned";
        id++;
    }
}

TEST_F(frag_env, malformed_fragments_discard_the_queue)
{
    const bytes data = pattern(64, 11);
    // Tuples are (from, to, more). A last fragment [16,32) fixes the end at 32, so data up to 48
    // is refused, with or without the more flag. In the third case 48 bytes are known already when
    // a last fragment claims an end of 32. In the overlap case [16,40) shares [16,24) with [0,24),
    // and this is the one that also moves the overlap counter.
    struct bad_case {
        const char *what;
        std::vector<std::tuple<int, int, bool>> first; // fragments queued before
        std::tuple<int, int, bool> bad;
        bool overlap;
    } cases[] = {
        {"data beyond a seen last fragment", {{16, 32, false}}, {32, 48, true}, false},
        {"a second last fragment with another end", {{16, 32, false}}, {32, 48, false}, false},
        {"a last fragment ending before data already seen", {{0, 48, true}}, {16, 32, false}, false},
        {"an empty fragment", {{0, 16, true}}, {16, 16, true}, false},
        {"a partial overlap", {{0, 24, true}}, {16, 40, true}, true},
    };
    u16 id = 0x4500;
    for (const bad_case &c : cases) {
        unsigned queues = fqdir_nqueues(fq);
        long mem = frag_mem_limit(fq);
        for (auto [from, to, more] : c.first)
            EXPECT_EQ(defrag(frag(id, data, from, to, more)), -EINPROGRESS) << c.what;
        u64 fails = stat(IPSTATS_MIB_REASMFAILS), overlaps = stat(IPSTATS_MIB_REASM_OVERLAPS);
        auto [from, to, more] = c.bad;
        // Unlike an exact repeat, these contradictions make the whole queue untrustworthy: it is
        // discarded together with the fragments accepted before, and counted as one failure.
        EXPECT_EQ(defrag(frag(id, data, from, to, more)), -EINVAL) << c.what;
        EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u) << c.what;
        EXPECT_EQ(stat(IPSTATS_MIB_REASM_OVERLAPS) - overlaps, c.overlap ? 1u : 0u) << c.what;
        EXPECT_EQ(fqdir_nqueues(fq), queues) << c.what << ": the queue is gone";
        EXPECT_EQ(frag_mem_limit(fq), mem) << c.what << ": memory returned";
        id++;
    }
}

TEST_F(frag_env, above_the_high_threshold_fragments_are_refused)
{
    const bytes data = pattern(32, 2);
    EXPECT_EQ(defrag(frag(0x4600, data, 0, 16, true)), -EINPROGRESS);
    long saved = fq->high_thresh;
    // One byte under the present charge puts the directory above its limit. The refusal drops just
    // the new fragment; the queue stays, which is why the retry after the limit is restored
    // completes the datagram.
    fq->high_thresh = frag_mem_limit(fq) - 1;
    u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    EXPECT_EQ(defrag(frag(0x4600, data, 16, 32, false)), -ENOMEM) << "even for the existing queue";
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    fq->high_thresh = saved;
    skbuff *skb = frag(0x4600, data, 16, 32, false);
    ASSERT_EQ(defrag(skb), 0);
    kfree_skb(skb);
}

TEST_F(frag_env, df_fragments_leave_with_df_and_their_size_recorded)
{
    const bytes data = pattern(64, 4);
    // The recorded size is that of the largest fragment, 60. DF survives only if a DF fragment was
    // that large: in the second case the largest DF fragment has 44 bytes, so the flag is cleared.
    struct df_case {
        const char *what;
        bool df1, df2;
        bool df_after;
    } cases[] = {
        {"all DF", true, true, true},
        {"only the smaller one DF", false, true, false},
        {"none DF", false, false, false},
    };
    u16 id = 0x4700;
    for (const df_case &c : cases) {
        // 20 + 40 = 60 and 20 + 24 = 44 bytes on the wire.
        EXPECT_EQ(defrag(frag(id, data, 0, 40, true, 0, c.df1)), -EINPROGRESS);
        skbuff *skb = frag(id, data, 40, 64, false, 0, c.df2);
        ASSERT_EQ(defrag(skb), 0) << c.what;
        EXPECT_EQ(IPCB(skb)->frag_max_size, 60) << c.what;
        EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->frag_off), c.df_after ? IP_DF : 0) << c.what;
        EXPECT_EQ(bool(IPCB(skb)->flags & IPSKB_FRAG_PMTU), c.df_after) << c.what;
        // 20 bytes of header and 64 of payload.
        EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->tot_len), 84) << c.what;
        EXPECT_EQ(model_csum(skb_network_header(skb), 20), 0) << c.what;
        kfree_skb(skb);
        id++;
    }
}

TEST_F(frag_env, a_datagram_beyond_65535_bytes_fails_and_is_logged)
{
    // Payload 0..65528 in eight pieces, then a last fragment at the largest offset: 20 + 65544.
    const bytes data = pattern(65544, 6);
    const u16 id = 0x4800;
    long mem = frag_mem_limit(fq);
    // Seven pieces of 8192 bytes and one of 8184, ending at 65528. No piece is too large by
    // itself; the limit is exceeded only by the sum, 20 + 65544 = 65564, and so is found when the
    // last fragment completes the queue.
    for (int from = 0; from < 65528; from += 8192)
        EXPECT_EQ(defrag(frag(id, data, from, std::min(from + 8192, 65528), true)), -EINPROGRESS) << from;
    test_log::clear();
    u64 fails = stat(IPSTATS_MIB_REASMFAILS), oks = stat(IPSTATS_MIB_REASMOKS);
    EXPECT_EQ(defrag(frag(id, data, 65528, 65544, false)), -E2BIG);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), oks);
    // The search text stops before the last octet of the address, which differs from test to test.
    EXPECT_NE(test_log::plain().find("IPv4: Oversized IP packet from 192.0.2."), std::string::npos)
        << test_log::plain();
    EXPECT_EQ(frag_mem_limit(fq), mem);
}

TEST_F(frag_env, a_queue_too_far_behind_its_source_starts_over)
{
    ASSERT_EQ(fq->max_dist, 64);
    const bytes data = pattern(32, 8);
    // Between the two halves of datagram A the source sends `others` fragmented datagrams; the
    // second half then takes sequence number first + others + 1.
    for (int others : {63, 64}) {
        // The two rounds use separate id ranges, 0x8800 to 0x883f and 0x8900 to 0x8940, so neither
        // meets a queue of the other.
        const u16 a = u16(0x4900 + others * 0x100);
        EXPECT_EQ(defrag(frag(a, data, 0, 16, true)), -EINPROGRESS);
        // Each id opens a queue of its own and advances the source's count by one. If the first
        // half took number n, the second half gets n + 64 after 63 others and n + 65 after 64.
        for (int i = 1; i <= others; i++)
            EXPECT_EQ(defrag(frag(u16(a + i), data, 0, 16, true)), -EINPROGRESS);
        u64 fails = stat(IPSTATS_MIB_REASMFAILS);
        skbuff *skb = frag(a, data, 16, 32, false);
        int r = defrag(skb);
        if (others == 63) {
            // A distance of 64 is allowed.
            ASSERT_EQ(r, 0);
            kfree_skb(skb);
            EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), fails);
        } else {
            // 65: the first half is thrown away; the queue keeps the second and needs the first
            // again.
            EXPECT_EQ(r, -EINPROGRESS);
            EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
            skbuff *first = frag(a, data, 0, 16, true);
            ASSERT_EQ(defrag(first), 0);
            bytes got = packet_bytes(first);
            EXPECT_EQ(bytes(got.begin() + 20, got.end()), data);
            kfree_skb(first);
        }
        // These datagrams never get their second half; left alone they would keep their memory and
        // timers until expiry.
        for (int i = 1; i <= others; i++)
            drop_queue(u16(a + i));
    }
}

TEST_F(frag_env, expiry_counts_a_timeout_and_returns_the_memory)
{
    const bytes data = pattern(32, 12);
    // An ICMP time exceeded message is sent only when the fragment at offset 0 is at hand, so
    // expiry is tried with and without it. The accounting has to come out the same.
    for (bool with_first : {true, false}) {
        const u16 id = with_first ? 0x5000 : 0x5001;
        long mem = frag_mem_limit(fq);
        unsigned queues = fqdir_nqueues(fq);
        EXPECT_EQ(defrag(with_first ? frag(id, data, 0, 16, true) : frag(id, data, 16, 32, false)), -EINPROGRESS);
        ipv4_frag_key k = {};
        k.saddr = saddr;
        k.daddr = wire_addr(192, 0, 2, 200);
        k.id = cpu_to_be16(id);
        k.protocol = 17;
        // k.user stays zero, so this finds the queue made above only as long as
        // IP_DEFRAG_LOCAL_DELIVER is 0. Otherwise it would create an empty queue, and the flag
        // check would fail for the first round.
        inet_frag_queue *q = inet_frag_find(fq, &k);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(bool(q->flags & INET_FRAG_FIRST_IN), with_first);
        u64 fails = stat(IPSTATS_MIB_REASMFAILS), timeouts = stat(IPSTATS_MIB_REASMTIMEOUT);
        // The timer fires now: take it off its wheel and run its callback as the wheel would.
        ASSERT_TRUE(timer_delete(&q->timer));
        ip_expire(&q->timer);
        EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
        EXPECT_EQ(stat(IPSTATS_MIB_REASMTIMEOUT) - timeouts, 1u);
        EXPECT_EQ(fqdir_nqueues(fq), queues);
        // Waits for pending RCU callbacks, so that any freeing deferred to one has finished before
        // the memory is compared.
        rcu_barrier();
        EXPECT_EQ(frag_mem_limit(fq), mem);
    }
}

TEST_F(frag_env, packet_socket_defragmenting_passes_other_frames_and_joins_fragments)
{
    const bytes data = pattern(32, 13);
    // Not IPv4, not a fragment, a wrong version, a total length past the frame: unchanged.
    skbuff *arp = frag(0x5100, data, 0, 16, true);
    arp->protocol = cpu_to_be16(0x0806);
    skbuff *whole = frag(0x5100, data, 0, 32, false);
    skbuff *v6 = frag(0x5100, data, 0, 16, true);
    // Version 6 in the upper half of the byte, with the header length of 5 words unchanged.
    skb_network_header(v6)[0] = 0x65;
    skbuff *cut = frag(0x5100, data, 0, 16, true);
    // Byte 3 is the low byte of the total length: the header now claims 200 bytes where the frame
    // has 20 + 16 = 36.
    skb_network_header(cut)[3] = 200;
    u64 reqds = stat(IPSTATS_MIB_REASMREQDS);
    for (skbuff *skb : {arp, whole, v6, cut}) {
        // Getting the same pointer back means the frame was left alone and still belongs to the
        // caller, hence the free.
        EXPECT_EQ(ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET), skb);
        kfree_skb(skb);
    }
    EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS), reqds);

    // A shared first fragment is queued as a private copy; the holder keeps its own.
    skbuff *first = frag(0x5101, data, 0, 16, true);
    // The extra reference makes the buffer shared, as when another reader holds it. The call gives
    // up one of the two, so the count is 1 afterwards and the test frees the last.
    skb_get(first);
    // Null is not an error here: the fragment has been taken and waits for the rest.
    EXPECT_EQ(ip_check_defrag(&init_net, first, IP_DEFRAG_AF_PACKET), nullptr);
    EXPECT_EQ(refcount_read(&first->users), 1u);
    kfree_skb(first);
    skbuff *last = frag(0x5101, data, 16, 32, false);
    // Any nonzero value will do; it makes the clearing checked below visible.
    last->hash = 0x1234;
    skbuff *got = ip_check_defrag(&init_net, last, IP_DEFRAG_AF_PACKET);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->hash, 0u) << "the flow hash is cleared";
    bytes b = packet_bytes(got);
    EXPECT_EQ(bytes(b.begin() + 20, b.end()), data);
    kfree_skb(got);
}

// ---- the settings -----------------------------------------------------------------------------------

const ctl_table *frag_entry(const char *name)
{
    ctl_table_header *h = init_net.ipv4.frags_hdr;
    // The search is bounded by table_size, and a missing header skips it altogether. Either way a
    // failure is recorded and null returned, so callers must check before using the entry.
    for (int i = 0; h && i < h->table_size; i++)
        if (!std::strcmp(h->table[i].procname, name))
            return &h->table[i];
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}

// Writes text the way a write to the settings file would, with the length passed separately and no
// terminator. The text has to fit in the 64-byte buffer.
int write_entry(const ctl_table *t, const char *text)
{
    char buf[64];
    size_t len = std::strlen(text);
    std::memcpy(buf, text, len);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

std::string read_entry(const ctl_table *t)
{
    char buf[64];
    size_t len = sizeof buf;
    loff_t pos = 0;
    // On input len is the room in the buffer, on return the number of bytes produced, which
    // includes the trailing newline.
    if (t->proc_handler(t, 0, buf, &len, &pos))
        return "error";
    return std::string(buf, len);
}

TEST_F(frag_env, the_four_settings_read_their_defaults_and_refuse_bad_values)
{
    const ctl_table *high = frag_entry("ipfrag_high_thresh"), *low = frag_entry("ipfrag_low_thresh"),
                    *time = frag_entry("ipfrag_time"), *dist = frag_entry("ipfrag_max_dist");
    ASSERT_TRUE(high && low && time && dist);
    // 4 MiB and 3 MiB. Each of the two thresholds limits the other, so the writes below probe one
    // byte past that limit on either side.
    EXPECT_EQ(read_entry(high), "4194304\n");
    EXPECT_EQ(read_entry(low), "3145728\n");
    EXPECT_EQ(read_entry(time), "30\n");
    EXPECT_EQ(read_entry(dist), "64\n");
    for (const ctl_table *t : {high, low, time, dist})
        EXPECT_EQ(t->mode, 0644) << t->procname;
    EXPECT_EQ(fq->timeout, 30 * HZ) << "seconds stored in jiffies";

    EXPECT_EQ(write_entry(high, "3145727"), -EINVAL) << "below the low threshold";
    EXPECT_EQ(write_entry(low, "4194305"), -EINVAL) << "above the high threshold";
    EXPECT_EQ(write_entry(dist, "-1"), -EINVAL);
    // A refused write must leave the old value in place.
    EXPECT_EQ(read_entry(high), "4194304\n");
    EXPECT_EQ(read_entry(dist), "64\n");

    // The bound is inclusive: the high threshold may equal the low one.
    EXPECT_EQ(write_entry(high, "3145728"), 0) << "equal to the low threshold";
    // Puts the default back, as the later writes of 30 and 64 do: the directory outlives this
    // test, and the distance test asserts a maximum of 64.
    EXPECT_EQ(write_entry(high, "4194304"), 0);
    EXPECT_EQ(write_entry(time, "1"), 0);
    EXPECT_EQ(fq->timeout, HZ);
    EXPECT_EQ(write_entry(time, "30"), 0);
    EXPECT_EQ(write_entry(dist, "0"), 0);
    EXPECT_EQ(fq->max_dist, 0);
    EXPECT_EQ(write_entry(dist, "64"), 0);
}

} // namespace
