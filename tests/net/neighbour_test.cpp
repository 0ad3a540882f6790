// Neighbour tables on a test table and Ethernet test devices: lookup, creation and hash growth,
// the gc thresholds with the overflow refusal, flushing when a device goes (entries still held
// keep dropping packets), proxy entries and the proxy queue; the state machine on an exactly
// driven clock (the solicitation times of a resolution and its failure, the reachable, delay,
// probe and failed sequence), the byte-limited queue, the update rules, and the outputs with
// the cached header and neigh_xmit.
#include "net/neigh_env.h"

#include <vorel/err.h>
#include <vorel/netevent.h>
#include <vorel/seq_file.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace neigh_test;

// Both addresses start with 0x02, which marks them as locally administered and unicast, so neither
// can be mistaken for a multicast address.
const u8 mac_a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 mac_b[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};

// The counters are saved first and later compared as differences, so the test does not depend on
// the table starting out empty.
TEST_F(neigh_env, lookup_creation_and_hash_growth)
{
    edev d("nb0");
    ASSERT_NE(d.dev, nullptr);
    unsigned long lookups = tbl->stats->lookups, hits = tbl->stats->hits, grows = tbl->stats->hash_grows;
    unsigned int shift = tbl->nht->hash_shift;
    int entries = atomic_read(&tbl->entries);

    u32 k = key_of(10, 0, 0, 1);
    // A miss creates nothing and leaves no reference to give back, but it counts as the first of
    // the two lookups checked below.
    EXPECT_EQ(neigh_lookup(tbl, &k, d.dev), nullptr);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(n->nud_state, NUD_NONE);
    EXPECT_EQ(n->dead, 0);
    EXPECT_EQ(n->output, neigh_resolve_output) << "the table's constructor chose the resolving output";
    // The time of confirmation is put two reachable times of 30000 ticks into the past, so a new
    // entry cannot pass for recently confirmed. The cast makes the unsigned difference comparable
    // with the int.
    EXPECT_EQ(long(jiffies - n->confirmed), 2 * 30000) << "not yet confirmed";
    // Each successful neigh_create hands its caller a reference of its own, which has to go back
    // through neigh_release.
    EXPECT_EQ(refcount_read(&n->refcnt), 2u) << "the table's and the caller's";
    EXPECT_EQ(atomic_read(&tbl->entries), entries + 1);
    // The same key and device again: the entry that is there.
    neighbour *again = neigh_create(tbl, &k, d.dev);
    EXPECT_EQ(again, n);
    // The second create returned the same pointer with a further reference, so it needs its own
    // release while n stays held.
    neigh_release(again);
    EXPECT_EQ(atomic_read(&tbl->entries), entries + 1);
    neighbour *found = neigh_lookup(tbl, &k, d.dev);
    EXPECT_EQ(found, n);
    neigh_release(found);
    // The two explicit neigh_lookup calls account for both counts: one miss, one hit. The two
    // neigh_create calls in between add to neither counter, although the second one found an
    // existing entry.
    EXPECT_EQ(tbl->stats->lookups, lookups + 2);
    EXPECT_EQ(tbl->stats->hits, hits + 1);

    // More entries than buckets double the hash; every entry is still found.
    std::vector<neighbour *> all = {n};
    for (u8 i = 2; i < 2 + 20; i++) {
        u32 key = key_of(10, 0, 0, i);
        neighbour *m = neigh_create(tbl, &key, d.dev);
        ASSERT_FALSE(IS_ERR_OR_NULL(m));
        all.push_back(m);
    }
    EXPECT_GT(tbl->nht->hash_shift, shift);
    EXPECT_GT(tbl->stats->hash_grows, grows);
    for (size_t i = 0; i < all.size(); i++) {
        u32 key = key_of(10, 0, 0, u8(i + 1));
        neighbour *m = neigh_lookup(tbl, &key, d.dev);
        // Comparing pointers shows that growing the hash moved the same entries over instead of
        // replacing them.
        EXPECT_EQ(m, all[i]) << i;
        if (m)
            neigh_release(m);
    }
    // The caller's references go before the device does. An entry still referenced would outlive
    // the removal and stay in the count checked at the end.
    for (neighbour *m : all)
        neigh_release(m);
    d.remove();
    // Waits until the RCU callbacks already queued have run, so that deferred work cannot disturb
    // the count that follows.
    rcu_barrier();
    EXPECT_EQ(atomic_read(&tbl->entries), entries) << "the device's entries went with it";
}

// A full table is reached with held entries, passed by with a loopback device, and then relieved
// by letting one entry fail.
TEST_F(neigh_env, gc_thresh3_refuses_when_every_entry_is_held_and_loopback_entries_never_count)
{
    edev d("nb1");
    edev lo("nblo", IFF_LOOPBACK);
    ASSERT_NE(d.dev, nullptr);
    ASSERT_NE(lo.dev, nullptr);
    int base = atomic_read(&tbl->gc_entries);
    // Both thresholds are set relative to what is already counted, so exactly eight more entries
    // fit, whatever the starting number.
    tbl->gc_thresh2 = base + 8;
    tbl->gc_thresh3 = base + 8;
    unsigned long fulls = tbl->stats->table_fulls;
    std::vector<neighbour *> held;
    // All eight references are kept. With every entry in use, garbage collection finds nothing to
    // take and the ninth create has to fail.
    for (u8 i = 0; i < 8; i++) {
        u32 key = key_of(10, 1, 0, i);
        neighbour *n = neigh_create(tbl, &key, d.dev);
        ASSERT_FALSE(IS_ERR_OR_NULL(n));
        held.push_back(n);
    }
    EXPECT_EQ(atomic_read(&tbl->gc_entries), base + 8);
    int entries = atomic_read(&tbl->entries);
    u32 key = key_of(10, 1, 0, 99);
    // Emptying the log here ties the overflow message to the next call alone.
    test_log::clear();
    neighbour *n = neigh_create(tbl, &key, d.dev);
    // The refusal comes back as an error pointer and not as null, which is why the tests check
    // results with IS_ERR_OR_NULL. There is no reference to release.
    EXPECT_EQ(n, ERR_PTR<neighbour>(-ENOBUFS));
    EXPECT_NE(test_log::text().find("neighbour: test_cache: neighbor table overflow!\n"), std::string::npos)
        << test_log::text();
    EXPECT_EQ(tbl->stats->table_fulls, fulls + 1);
    EXPECT_EQ(atomic_read(&tbl->gc_entries), base + 8) << "the refused entry is not counted";
    EXPECT_EQ(atomic_read(&tbl->entries), entries) << "nothing was allocated";

    // A loopback device's entries are exempt.
    n = neigh_create(tbl, &key, lo.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    // The key just refused is accepted on the loopback device even though the table is full. Being
    // off the gc list, the entry does not add to gc_entries.
    EXPECT_TRUE(list_empty(&n->gc_list));
    EXPECT_EQ(atomic_read(&tbl->gc_entries), base + 8);
    neigh_release(n);

    // Once an entry is let go and has failed, forced gc makes room for the new one.
    neigh_update(held[0], nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0);
    // The entry is marked failed while it is still referenced. After this release only the table
    // holds it, and it stays there until a collection takes it.
    neigh_release(held[0]);
    // Removing the pointer from held keeps the loop at the end from releasing the same reference
    // twice.
    held.erase(held.begin());
    unsigned long forced = tbl->stats->forced_gc_runs;
    n = neigh_create(tbl, &key, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    // One forced run is enough: it takes away the failed entry and the new one fills its place, so
    // the count is base + 8 again.
    EXPECT_EQ(tbl->stats->forced_gc_runs, forced + 1);
    EXPECT_EQ(atomic_read(&tbl->gc_entries), base + 8);
    u32 gone = key_of(10, 1, 0, 0);
    EXPECT_EQ(neigh_lookup(tbl, &gone, d.dev), nullptr) << "the failed entry was collected";
    neigh_release(n);
    for (neighbour *h : held)
        neigh_release(h);
}

// Three held entries in different states go through carrier loss and then interface down. The
// test's references keep their memory readable after the table has let go of them.
TEST_F(neigh_env, a_device_going_flushes_its_entries_and_a_held_one_drops_what_it_is_sent)
{
    edev d("nb2");
    ASSERT_NE(d.dev, nullptr);
    u32 k1 = key_of(10, 2, 0, 1), k2 = key_of(10, 2, 0, 2), k3 = key_of(10, 2, 0, 3);
    neighbour *valid = neigh_create(tbl, &k1, d.dev);
    neighbour *fresh = neigh_create(tbl, &k2, d.dev);
    neighbour *perm = neigh_create(tbl, &k3, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(valid));
    ASSERT_FALSE(IS_ERR_OR_NULL(fresh));
    ASSERT_FALSE(IS_ERR_OR_NULL(perm));
    // The three entries now differ: valid is reachable with an address, fresh has never had one,
    // and perm is permanent.
    EXPECT_EQ(neigh_update(valid, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    EXPECT_EQ(neigh_update(perm, mac_b, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);

    // Carrier loss keeps the permanent entry.
    neigh_carrier_down(tbl, d.dev);
    EXPECT_EQ(perm->dead, 0);
    // dead marks an entry as out of use even while someone holds it; the holder can still read its
    // fields.
    EXPECT_EQ(valid->dead, 1);
    EXPECT_EQ(valid->nud_state, NUD_NOARP) << "valid before: no resolution now";
    EXPECT_EQ(fresh->dead, 1);
    // An entry that never had a valid address keeps its state; only the one that was valid moves
    // to NUD_NOARP.
    EXPECT_EQ(fresh->nud_state, NUD_NONE);
    // Replacing the output function covers holders that kept the pointer: their next send ends in
    // neigh_blackhole without touching the device.
    EXPECT_EQ(valid->output, neigh_blackhole);
    EXPECT_FALSE(timer_pending(&valid->timer));

    freed_count = 0;
    skbuff *skb = packet(d.dev);
    // The call goes through the function pointer, as a sender's would. The packet is consumed even
    // though an error is returned, so the caller must not free it again.
    EXPECT_EQ(valid->output(valid, skb), -ENETDOWN);
    EXPECT_EQ(freed_count, 1);
    EXPECT_TRUE(testdev::config_of(d.dev).sent.empty());

    // Going down takes the permanent one too.
    neigh_ifdown(tbl, d.dev);
    EXPECT_EQ(perm->dead, 1);
    EXPECT_EQ(perm->output, neigh_blackhole);
    // The permanent entry had a valid address as well, so it ends in NUD_NOARP just like the
    // reachable one did.
    EXPECT_EQ(perm->nud_state, NUD_NOARP);
    neigh_release(valid);
    neigh_release(fresh);
    neigh_release(perm);
    // Unreferenced entries simply go with the device.
    u32 k4 = key_of(10, 2, 0, 4);
    neighbour *n = neigh_create(tbl, &k4, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    neigh_release(n);
    // This count is read after the three releases above. By then those entries have left it, and
    // removing the device lowers it by exactly one, for n.
    int entries = atomic_read(&tbl->entries);
    d.remove();
    rcu_barrier();
    EXPECT_EQ(atomic_read(&tbl->entries), entries - 1);
}

// The first half covers creating, finding and deleting proxy entries; the second half sends
// packets through the delayed queue with a parameter set of its own.
TEST_F(neigh_env, proxy_entries_and_the_delayed_proxy_queue)
{
    edev d("nb3");
    ASSERT_NE(d.dev, nullptr);
    u32 any = key_of(10, 3, 0, 1), mine = key_of(10, 3, 0, 2);
    // The null device makes this entry a wildcard. It is also the one still expected after the
    // device has been removed.
    EXPECT_EQ(pneigh_create(tbl, &init_net, &any, nullptr, 0, 0, false), 0);
    EXPECT_EQ(pneigh_create(tbl, &init_net, &mine, d.dev, NTF_ROUTER, 9, true), 0);
    pneigh_entry *pn = pneigh_lookup(tbl, &init_net, &any, d.dev);
    ASSERT_NE(pn, nullptr) << "an entry without device serves every device";
    EXPECT_EQ(pn->dev, nullptr);
    pn = pneigh_lookup(tbl, &init_net, &mine, d.dev);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->protocol, 9);
    EXPECT_EQ(pn->permanent, 1);
    // An update keeps the protocol when none is given.
    EXPECT_EQ(pneigh_create(tbl, &init_net, &mine, d.dev, 0, 0, false), 0);
    EXPECT_EQ(pneigh_lookup(tbl, &init_net, &mine, d.dev)->protocol, 9);
    // Deleting is stricter than looking up: a lookup for a device also finds entries without one,
    // but a delete with a null device does not touch the entry bound to d.
    EXPECT_EQ(pneigh_delete(tbl, &init_net, &mine, nullptr), -ENOENT) << "the device must match exactly";
    EXPECT_EQ(pneigh_delete(tbl, &init_net, &mine, d.dev), 0);
    EXPECT_EQ(pneigh_lookup(tbl, &init_net, &mine, d.dev), nullptr);

    // proxy_delay 0: due at once, answered at the next tick.
    neigh_parms *p = neigh_parms_alloc(d.dev, tbl);
    // Delay and queue length are changed in this separate set instead of in tbl->parms;
    // neigh_parms_release gives it back further down.
    ASSERT_NE(p, nullptr);
    p->data[NEIGH_VAR_PROXY_DELAY] = 0;
    skbuff *skb = packet(d.dev);
    // The tick is noted before queueing, because the timer is expected to expire at this very
    // value and not one later.
    unsigned long now = jiffies;
    pneigh_enqueue(tbl, p, skb);
    EXPECT_EQ(p->qlen, 1u);
    EXPECT_EQ(tbl->proxy_timer.expires, now);
    EXPECT_EQ(skb_queue_len(&tbl->proxy_queue), 1u);
    // Sleeping lets the proxy timer run. The packet then turns up in redone, and both the queue
    // and its count in p are empty again.
    msleep(2);
    ASSERT_EQ(redone.size(), 1u);
    EXPECT_EQ(redone[0], skb);
    EXPECT_EQ(p->qlen, 0u);

    // Above proxy_qlen the packet is dropped.
    p->data[NEIGH_VAR_PROXY_DELAY] = 800;
    p->data[NEIGH_VAR_PROXY_QLEN] = 0;
    // The count is set by hand to 1, above the limit of 0, so the next packet meets a full queue
    // without any having been queued.
    p->qlen = 1;
    freed_count = 0;
    pneigh_enqueue(tbl, p, packet(d.dev));
    EXPECT_EQ(freed_count, 1);
    // No queued packet stands behind the count set by hand, so it is taken back before the
    // parameters are released.
    p->qlen = 0;
    neigh_parms_release(tbl, p);
    d.remove();
    EXPECT_NE(pneigh_lookup(tbl, &init_net, &any, nullptr), nullptr) << "an entry of no device outlives the device";
    EXPECT_EQ(pneigh_delete(tbl, &init_net, &any, nullptr), 0);
    EXPECT_EQ(pneigh_lookup(tbl, &init_net, &any, nullptr), nullptr);
}

// fire(n) moves the clock to the entry's timer and runs it, so each step of the resolution can be
// checked to the tick.
TEST_F(neigh_env, resolution_solicits_at_0_1000_2000_and_fails_at_3000)
{
    edev d("nb4");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 4, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    unsigned long failed_before = tbl->stats->res_failed;
    freed_count = 0;
    unsigned long t0 = jiffies;
    // A return of 0 means that the packet was taken, not that it was sent; it waits in arp_queue
    // until the address is known.
    EXPECT_EQ(neigh_resolve_output(n, packet(d.dev)), 0) << "queued";
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    ASSERT_EQ(solicits.size(), 1u) << "the first solicitation goes at once";
    EXPECT_EQ(solicits[0].when, t0);
    // The probe counter starts at 3, as if the three unicast probes were already spent, which
    // leaves three solicitations: at 0, 1000 and 2000 ticks.
    EXPECT_EQ(solicits[0].probes, 3) << "only the multicast ones remain in this attempt";
    EXPECT_TRUE(solicits[0].with_skb);
    EXPECT_EQ(n->timer.expires, t0 + 1000);
    // A second packet joins the queue without a solicitation of its own: after the first timer run
    // the total is two, not three.
    EXPECT_EQ(neigh_resolve_output(n, packet(d.dev)), 0);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);

    fire(n);
    ASSERT_EQ(solicits.size(), 2u);
    EXPECT_EQ(solicits[1].when, t0 + 1000);
    EXPECT_EQ(n->timer.expires, t0 + 2000);
    fire(n);
    ASSERT_EQ(solicits.size(), 3u);
    EXPECT_EQ(solicits[2].when, t0 + 2000);
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    // The third timer run finds no probe left and ends the attempt, 3 x 1000 ticks after it began.
    fire(n);
    EXPECT_EQ(jiffies, t0 + 3000);
    EXPECT_EQ(solicits.size(), 3u) << "no solicitation with the attempt used up";
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_FALSE(timer_pending(&n->timer));
    EXPECT_EQ(reported.size(), 2u) << "the queued packets went to the error report";
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
    EXPECT_EQ(tbl->stats->res_failed, failed_before + 1);
    // A pending timer holds a reference to the entry. Back at two, only the table's and the
    // caller's remain, so the entry can be freed later.
    EXPECT_EQ(refcount_read(&n->refcnt), 2u) << "the timer's references all dropped";
    neigh_release(n);
}

// An entry confirmed at t is followed through all its timer runs until it fails, with no packet
// sent and no further confirmation.
TEST_F(neigh_env, reachable_delay_probe_failed_at_the_expected_times)
{
    edev d("nb5");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 5, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    unsigned long t = jiffies;
    EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    EXPECT_EQ(n->confirmed, t);
    // While the entry is reachable, sends take the connected output; from NUD_DELAY on they go
    // through neigh_resolve_output again.
    EXPECT_EQ(n->output, neigh_connected_output);
    EXPECT_EQ(n->timer.expires, t + 30000);
    // At t + 30010 the last use will be 2010 ticks old. That is within the 5000 ticks of the delay
    // time, so the entry goes to NUD_DELAY and not to NUD_STALE.
    n->used = t + 28000; // last used two seconds before the reachable time ends

    fire(n); // t + 30000: still within the reachable time
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // The end of the reachable time still counts as reachable. No time remains then, yet the timer
    // is set 10 ticks ahead instead of for the same tick.
    EXPECT_EQ(n->timer.expires, t + 30010);
    fire(n);
    EXPECT_EQ(n->nud_state, NUD_DELAY);
    EXPECT_EQ(n->output, neigh_resolve_output);
    // The delay lasts 5000 ticks: 30010 + 5000 = 35010. Nothing is solicited meanwhile, which
    // gives other traffic the chance to confirm the address.
    EXPECT_EQ(n->timer.expires, t + 35010);
    EXPECT_TRUE(solicits.empty());
    fire(n);
    EXPECT_EQ(n->nud_state, NUD_PROBE);
    ASSERT_EQ(solicits.size(), 1u);
    EXPECT_EQ(solicits[0].when, t + 35010);
    EXPECT_EQ(n->timer.expires, t + 36010);
    fire(n);
    fire(n);
    ASSERT_EQ(solicits.size(), 3u);
    for (int i = 0; i < 3; i++) {
        // The three solicitations fall at t + 35010, 36010 and 37010.
        EXPECT_EQ(solicits[i].when, t + 35010 + 1000u * unsigned(i));
        EXPECT_EQ(solicits[i].probes, i) << "unicast probes";
    }
    fire(n);
    // One more interval of 1000 ticks passes after the third probe before the entry fails. Unlike
    // a first resolution, no multicast solicitations are made here.
    EXPECT_EQ(jiffies, t + 38010);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_FALSE(timer_pending(&n->timer));
    neigh_release(n);
}

// The queue is limited by bytes: 91 packets take 91 x 1962 = 178542 and fit, while a 92nd would
// bring it to 180504, which is too much.
TEST_F(neigh_env, an_incomplete_entry_keeps_91_packets_of_1962_bytes)
{
    edev d("nb6");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 6, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    unsigned long discards = tbl->stats->unres_discards;
    freed_count = 0;
    std::vector<skbuff *> sent;
    for (int i = 0; i < 92; i++) {
        skbuff *skb = packet(d.dev);
        // The limit counts truesize, not the 20 bytes of data, so setting it here decides how many
        // packets fit.
        skb->truesize = 1962;
        sent.push_back(skb);
        // The result 1 tells the caller that the packet has been taken over and must not be sent
        // now.
        EXPECT_EQ(neigh_event_send(n, skb), 1);
    }
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 91u);
    EXPECT_EQ(n->arp_queue_len_bytes, 91u * 1962);
    // The 92nd packet pushes out sent[0], which is freed and counted as a discard. From here on
    // that pointer may only be compared, never followed.
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(tbl->stats->unres_discards, discards + 1);
    EXPECT_EQ(skb_peek(&n->arp_queue), sent[1]) << "the oldest went";
    EXPECT_EQ(skb_peek_tail(&n->arp_queue), sent[91]);

    // The address arrives: the queue goes out with the link header.
    EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    // The queue is emptied inside neigh_update itself, and the byte count returns to zero with it.
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
    EXPECT_EQ(n->arp_queue_len_bytes, 0u);
    auto &cfg = testdev::config_of(d.dev);
    ASSERT_EQ(cfg.sent.size(), 91u);
    // 20 bytes of data and the 14-byte Ethernet header.
    EXPECT_EQ(cfg.sent[0].len, 20u + 14u);
    // One packet was dropped from the full queue and 91 were freed after sending, so each of the
    // 92 is freed exactly once.
    EXPECT_EQ(freed_count, 92);
    neigh_release(n);
}

TEST_F(neigh_env, no_multicast_or_application_solicitation_fails_at_once)
{
    edev d("nb7");
    ASSERT_NE(d.dev, nullptr);
    neigh_parms *p = &tbl->parms;
    // Both counts are zero before the entry is created, so its first resolution has no
    // solicitation to make.
    p->data[NEIGH_VAR_MCAST_PROBES] = 0;
    p->data[NEIGH_VAR_APP_PROBES] = 0;
    u32 k = key_of(10, 7, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    freed_count = 0;
    // The result is 1 here too, although the packet is freed instead of queued: in either case the
    // caller no longer owns it.
    EXPECT_EQ(neigh_event_send(n, packet(d.dev)), 1);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_EQ(freed_count, 1);
    EXPECT_TRUE(solicits.empty());
    // With nothing to wait for, no timer is started and no timer reference is taken.
    EXPECT_FALSE(timer_pending(&n->timer));
    neigh_release(n);
}

// The steps build on each other: every update starts from the state and address that the previous
// one left, so their order matters.
TEST_F(neigh_env, update_rules_for_stale_override_weak_override_and_permanent)
{
    edev d("nb8");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 8, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, 0, 0), -EINVAL) << "no address known or given";
    EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    // Stale with the same address, not administrative: stays reachable.
    EXPECT_EQ(neigh_update(n, mac_a, NUD_STALE, 0, 0), 0);
    // The update returned 0 without changing anything, so the result alone does not tell whether a
    // new state or address was taken.
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // A different address without override: unchanged.
    EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, 0, 0), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    EXPECT_EQ(std::memcmp(n->ha, mac_a, 6), 0);
    // Weak override on a connected entry: stale, the address kept.
    EXPECT_EQ(neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0), 0);
    // The conflicting address puts the known one in doubt: it stays in use, but the resolving
    // output is back, so a later send can start a check.
    EXPECT_EQ(n->nud_state, NUD_STALE);
    EXPECT_EQ(std::memcmp(n->ha, mac_a, 6), 0);
    EXPECT_EQ(n->output, neigh_resolve_output);
    // Override with the router flag.
    EXPECT_EQ(neigh_update(n, mac_b, NUD_STALE,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER, 0),
              0);
    EXPECT_EQ(std::memcmp(n->ha, mac_b, 6), 0);
    // ISROUTER carries the new value of the router flag, and OVERRIDE_ISROUTER allows it to
    // replace the old one.
    EXPECT_TRUE(n->flags & NTF_ROUTER);
    // Permanent: only administrative updates change it.
    EXPECT_EQ(neigh_update(n, mac_a, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    EXPECT_TRUE(list_empty(&n->gc_list)) << "permanent entries leave the gc list";
    // Without the administrative flag the update is refused with -1, and both the permanent state
    // and the address stay.
    EXPECT_EQ(neigh_update(n, mac_b, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), -1);
    EXPECT_EQ(n->nud_state, NUD_PERMANENT);
    EXPECT_EQ(std::memcmp(n->ha, mac_a, 6), 0);
    // Going to NUD_FAILED needs no address, unlike the NUD_REACHABLE update at the start, and it
    // ends the entry's permanence.
    EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_FALSE(list_empty(&n->gc_list)) << "back on the gc list";
    neigh_release(n);
}

TEST_F(neigh_env, cached_header_needs_16_bytes_of_headroom)
{
    edev d("nb9");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 9, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    // The first send through the resolving path fills the cached header.
    n->output = neigh_resolve_output;
    auto &cfg = testdev::config_of(d.dev);
    EXPECT_EQ(neigh_resolve_output(n, packet(d.dev)), 0);
    // The cached header is one Ethernet header long. The sends below depend on it being filled,
    // hence the stop if it is not.
    ASSERT_EQ(n->hh.hh_len, 14u);
    ASSERT_EQ(cfg.sent.size(), 1u);

    // The last argument is the headroom. The 14-byte header is copied as a block of 16, so 16
    // bytes are just enough.
    skbuff *ok = packet(d.dev, 20, 16);
    EXPECT_EQ(neigh_output(n, ok, false), 0);
    ASSERT_EQ(cfg.sent.size(), 2u);
    EXPECT_EQ(cfg.sent[1].len, 34u);

    freed_count = 0;
    test_log::clear();
    // 15 bytes would hold the header itself but not the 16 that are copied. The packet is dropped
    // with a warning and the result is 1, not a negative error.
    EXPECT_EQ(neigh_output(n, packet(d.dev, 20, 15), false), 1);
    EXPECT_EQ(freed_count, 1);
    EXPECT_EQ(cfg.sent.size(), 2u);
    EXPECT_NE(test_log::text().find("neigh_hh_output"), std::string::npos) << test_log::text();
    neigh_release(n);
}

TEST_F(neigh_env, neigh_xmit_by_table_index)
{
    edev d("nba");
    ASSERT_NE(d.dev, nullptr);
    auto &cfg = testdev::config_of(d.dev);
    freed_count = 0;
    skbuff *skb = packet(d.dev);
    // The index names no table at all, so the call fails before taking the packet and the test has
    // to free it.
    EXPECT_EQ(neigh_xmit(3, d.dev, mac_a, skb), -EAFNOSUPPORT);
    EXPECT_EQ(freed_count, 0) << "index 3 leaves the packet to the caller";
    kfree_skb(skb);
    // The same error code comes back, but this time the packet has been freed. Who owns it depends
    // on the index, not on the result.
    EXPECT_EQ(neigh_xmit(NEIGH_ND_TABLE, d.dev, mac_a, packet(d.dev)), -EAFNOSUPPORT);
    EXPECT_EQ(freed_count, 2) << "no table at index 1: freed";
    // Index 2: only the link header.
    EXPECT_EQ(neigh_xmit(NEIGH_LINK_TABLE, d.dev, mac_a, packet(d.dev)), 0);
    ASSERT_EQ(cfg.sent.size(), 1u);
    // Index 0 creates the entry and starts resolving.
    u32 k = key_of(10, 10, 0, 1);
    // The address argument changes its meaning with the index: a protocol address here, a link
    // address for NEIGH_LINK_TABLE above.
    EXPECT_EQ(neigh_xmit(NEIGH_ARP_TABLE, d.dev, &k, packet(d.dev)), 0);
    neighbour *n = neigh_lookup(tbl, &k, d.dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
    neigh_release(n);
}

// Pairs the registered notifier block with the events it has seen, each as event number and
// pointer argument.
struct event_log {
    notifier_block nb;
    std::vector<std::pair<unsigned long, void *>> seen;
};
// The callback finds its log through this pointer and not through the block it is given, so it
// must be set before registration.
event_log *events;
int record_event(notifier_block *, unsigned long event, void *ptr)
{
    events->seen.push_back({event, ptr});
    // Asks for nothing special, so the remaining notifiers of the chain still run.
    return notifier_done;
}

TEST_F(neigh_env, changes_raise_the_neighbour_update_event)
{
    edev d("nbb");
    ASSERT_NE(d.dev, nullptr);
    event_log log = {{record_event, nullptr, 0}, {}};
    events = &log;
    ASSERT_EQ(register_netevent_notifier(&log.nb), 0);
    u32 k = key_of(10, 11, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    // Creating and updating the entry together raise a single event; the creation alone raises
    // none.
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].first, NETEVENT_NEIGH_UPDATE);
    EXPECT_EQ(log.seen[0].second, n);
    EXPECT_EQ(neigh_update(n, mac_a, NUD_STALE, 0, 0), 0);
    EXPECT_EQ(log.seen.size(), 1u) << "nothing changed";
    // The log lives on this function's stack, so the block has to leave the chain before the
    // function returns.
    EXPECT_EQ(unregister_netevent_notifier(&log.nb), 0);
    neigh_release(n);
}

TEST_F(neigh_env, a_cleared_table_reports_leaked_entries)
{
    static neigh_table t2;
    // Resets the static table, so a repeated run in the same process also starts from zero.
    t2 = {};
    t2.family = 10;
    // Four bytes, the size of the u32 keys that key_of makes.
    t2.key_len = 4;
    t2.hash = test_hash;
    t2.key_eq = test_key_eq;
    t2.constructor = test_constructor;
    t2.id = "test2_cache";
    std::memcpy(t2.parms.data, default_parms, sizeof(default_parms));
    t2.gc_thresh1 = 128;
    t2.gc_thresh2 = 512;
    t2.gc_thresh3 = 1024;
    // Callbacks, parameters and thresholds are set before this call. From then on the table can be
    // found by its family, 10.
    neigh_table_init(NEIGH_ND_TABLE, &t2);
    EXPECT_EQ(neigh_find_table(10), &t2);
    edev d("nbc");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 12, 0, 1);
    neighbour *n = neigh_create(&t2, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    test_log::clear();
    // The entry is still held, so the table cannot be emptied completely. This also frees index 1,
    // which the neigh_xmit test expects to be unused.
    neigh_table_clear(NEIGH_ND_TABLE, &t2);
    EXPECT_EQ(neigh_find_table(10), nullptr);
    EXPECT_NE(test_log::text().find("neighbour: neighbour leakage\n"), std::string::npos) << test_log::text();
    EXPECT_EQ(n->dead, 1);
    EXPECT_EQ(n->output, neigh_blackhole);
    // The leaked entry can still be let go safely.
    neigh_release(n);
    rcu_barrier();
    // The last release lowers the count of t2 itself, so the table has to exist for longer than
    // its entries.
    EXPECT_EQ(atomic_read(&t2.entries), 0);
}

} // namespace

namespace {

// Each of the four entries differs in what decides its fate: old has nothing to protect it, held a
// reference, perm its state and fresh its recent use.
TEST_F(neigh_env, periodic_gc_removes_stale_unreferenced_entries_and_keeps_the_rest)
{
    edev d("nbd");
    ASSERT_NE(d.dev, nullptr);
    u32 k_old = key_of(10, 13, 0, 1), k_held = key_of(10, 13, 0, 2), k_perm = key_of(10, 13, 0, 3),
        k_new = key_of(10, 13, 0, 4);
    neighbour *old = neigh_create(tbl, &k_old, d.dev);
    neighbour *held = neigh_create(tbl, &k_held, d.dev);
    neighbour *perm = neigh_create(tbl, &k_perm, d.dev);
    neighbour *fresh = neigh_create(tbl, &k_new, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(old));
    ASSERT_FALSE(IS_ERR_OR_NULL(held));
    ASSERT_FALSE(IS_ERR_OR_NULL(perm));
    ASSERT_FALSE(IS_ERR_OR_NULL(fresh));
    for (neighbour *n : {old, held, fresh})
        EXPECT_EQ(neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    EXPECT_EQ(neigh_update(perm, mac_a, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    // Unused for longer than gc_stale_time (60000).
    for (neighbour *n : {old, held, perm}) {
        // One tick beyond the limit of 60000. confirmed is moved back as well, so that a recent
        // confirmation cannot make the entry look used.
        n->used = jiffies - 60001;
        n->confirmed = n->used - 1;
    }
    neigh_release(old);
    neigh_release(perm);
    neigh_release(fresh);
    int saved = tbl->gc_thresh1;
    // The periodic pass leaves a table with fewer entries than gc_thresh1 alone; zero makes it
    // scan this small one.
    tbl->gc_thresh1 = 0;
    unsigned long runs = tbl->stats->periodic_gc_runs;
    // The work function is called directly, so exactly one pass has finished when the checks
    // begin.
    neigh_periodic_work(&tbl->gc_work.work);
    tbl->gc_thresh1 = saved;
    EXPECT_EQ(tbl->stats->periodic_gc_runs, runs + 1);
    EXPECT_EQ(neigh_lookup(tbl, &k_old, d.dev), nullptr) << "stale, unused and unreferenced";
    EXPECT_EQ(held->dead, 0) << "still held";
    for (u32 *k : {&k_perm, &k_new}) {
        neighbour *n = neigh_lookup(tbl, k, d.dev);
        EXPECT_NE(n, nullptr);
        if (n)
            neigh_release(n);
    }
    neigh_release(held);
}

TEST_F(neigh_env, the_listing_walk_visits_entries_then_proxies)
{
    edev d("nbe");
    ASSERT_NE(d.dev, nullptr);
    u32 k1 = key_of(10, 14, 0, 1), k2 = key_of(10, 14, 0, 2), kp = key_of(10, 14, 0, 3);
    neighbour *a = neigh_create(tbl, &k1, d.dev);
    neighbour *b = neigh_create(tbl, &k2, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    // NUD_NOARP makes b the entry that the NEIGH_SEQ_SKIP_NOARP walk leaves out.
    EXPECT_EQ(neigh_update(b, mac_a, NUD_NOARP, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    ASSERT_EQ(pneigh_create(tbl, &init_net, &kp, d.dev, 0, 0, false), 0);

    // The walk over everything of the namespace (other tests' entries are gone with their devices).
    auto walk = [&](unsigned int flags) {
        // Each walk gets its own state and seq_file, so no position or flag carries over from one
        // to the next. private_ must point to the state before neigh_seq_start.
        neigh_seq_state state = {};
        state.net = &init_net;
        seq_file seq = {};
        seq.private_ = &state;
        std::vector<void *> seen;
        loff_t pos = 0;
        void *v = neigh_seq_start(&seq, &pos, tbl, flags);
        // Position 0 yields the token for the heading line and no entry, so it is not added to
        // seen.
        EXPECT_EQ(v, SEQ_START_TOKEN);
        while ((v = neigh_seq_next(&seq, v, &pos)))
            seen.push_back(v);
        // Every start is paired with a stop, even when the walk has run out and v is null.
        neigh_seq_stop(&seq, v);
        // Starting again at a position lands on the same element.
        if (seen.size() >= 2) {
            // The token takes position 0, so the elements begin at 1 and position 2 is seen[1].
            loff_t at = 2;
            void *second = neigh_seq_start(&seq, &at, tbl, flags);
            EXPECT_EQ(second, seen[1]);
            neigh_seq_stop(&seq, second);
        }
        return seen;
    };
    pneigh_entry *pn = pneigh_lookup(tbl, &init_net, &kp, d.dev);
    std::vector<void *> all = walk(0);
    ASSERT_EQ(all.size(), 3u);
    // Either order is accepted, because the walk goes by the hash and not by the order of
    // creation.
    EXPECT_TRUE((all[0] == a && all[1] == b) || (all[0] == b && all[1] == a));
    EXPECT_EQ(all[2], pn) << "proxies after the entries";
    EXPECT_EQ(walk(NEIGH_SEQ_NEIGH_ONLY).size(), 2u);
    // The flag concerns only neighbour entries, so the proxy is still listed after a.
    std::vector<void *> skip = walk(NEIGH_SEQ_SKIP_NOARP);
    ASSERT_EQ(skip.size(), 2u);
    EXPECT_EQ(skip[0], a);
    EXPECT_EQ(skip[1], pn);
    neigh_release(a);
    neigh_release(b);
}

} // namespace
