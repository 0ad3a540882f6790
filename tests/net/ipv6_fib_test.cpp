// The IPv6 routing tree, first without devices: the null route of an empty table, insertion
// with the exclusive, replace and create semantics and the expiry refresh of a duplicate, the
// shape of the tree (a covered prefix without an intermediate node, an intermediate node at
// the first differing bit), pruning on deletion, multipath groups, walkers paused on a node
// that goes away, cleaners, the serial number's wrap, garbage collection with its timer, and
// the /proc/net/ipv6_route listing read in chunks.  Then the address classifier, the "net/ipv6"
// and "net/ipv6/route" settings, the statistics files and the release of a device's IPv6 state.
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/nl_env.h"
#include "net/ipv4_env.h"
#include "net/ipv6_env.h"

#include "../../fs/proc/internal.h"
#include <tests/shared/printk_capture.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/netevent.h>
#include <vorel/read_write.h>
#include <vorel/task_work.h>
#include <vorel/fib_notifier.h>
#include <uapi/vorel/rtnetlink.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv6_test;

// ---- the tree without devices ------------------------------------------------------------------

TEST_F(ipv6_env, an_empty_table_holds_the_null_route_which_every_lookup_reaches)
{
    in_net([](net *n) {
        fib6_table *t = fib6_get_table(n, RT6_TABLE_MAIN);
        ASSERT_NE(t, nullptr);
        // The table id does not choose a separate tree: local, main and the arbitrary id 1000 give
        // one pointer. Later tests rely on this when they ask for table 254 and expect the tree
        // that add() fills.
        EXPECT_EQ(fib6_get_table(n, RT6_TABLE_LOCAL), t) << "one table per namespace";
        EXPECT_EQ(fib6_new_table(n, 1000), t);
        EXPECT_EQ(t->tb6_root.leaf, n->ipv6.fib6_null_entry);
        EXPECT_EQ(t->tb6_root.fn_flags, FN_TOP_ROOT | FN_ROOT | FN_ROUTES);
        // The unspecified, a global, a multicast and a link-local address all end at the root,
        // since a tree without children has nowhere else to go and the root's leaf is the null
        // route.
        for (const char *d : {"::", "2001:db8::1", "ff02::1", "fe80::1"}) {
            in6_addr a = a6(d);
            EXPECT_EQ(fib6_node_lookup(&t->tb6_root, &a, nullptr), &t->tb6_root) << d;
            flowi6 fl6 = {};
            fl6.daddr = a;
            fib6_result res = {};
            // A lookup that matches nothing still returns 0. The refusal is in the result, as the
            // unreachable type and the reject flag, so a caller that tests the return value alone
            // would take the null route for a usable one.
            EXPECT_EQ(fib6_lookup(n, 0, &fl6, &res, 0), 0);
            EXPECT_EQ(res.f6i, n->ipv6.fib6_null_entry) << d;
            EXPECT_EQ(res.fib6_type, RTN_UNREACHABLE);
            EXPECT_EQ(res.fib6_flags, RTF_REJECT | RTF_NONEXTHOP);
        }
        nl_info info = {};
        info.nl_net = n;
        // Losing this route would leave the root without a leaf, and every lookup above depends on
        // finding one there.
        EXPECT_EQ(fib6_del(n->ipv6.fib6_null_entry, &info), -ENOENT) << "the null route is never deleted";
        // This is the largest value a u32 holds, and lower metrics are preferred, so the null
        // route ranks behind a real default route placed on the same root node.
        EXPECT_EQ(n->ipv6.fib6_null_entry->fib6_metric, 0xffffffffu);
        EXPECT_EQ(n->ipv6.fib6_null_entry->fib6_protocol, RTPROT_KERNEL);
        EXPECT_EQ(n->ipv6.ip6_null_entry->dst.error, -ENETUNREACH);
        EXPECT_NE(n->loopback_dev, nullptr);
        EXPECT_EQ(n->ipv6.ip6_null_entry->dst.dev, n->loopback_dev) << "the null entry sits on the loopback";
    });
}

// One route, r, enters the tree and the others are refused against it. The test holds its own
// reference on each of the four, inserted or not, and drops them at the end.
TEST_F(ipv6_env, a_duplicate_route_is_refused_and_refreshes_the_expiry_of_an_expiring_one)
{
    in_net([](net *n) {
        fib6_info *r = mkroute(n, "2001:db8::", 32, 1024);
        ASSERT_EQ(add(n, r), 0);
        EXPECT_EQ(lookup_route(n, "2001:db8::5"), r);
        fib6_info *dup = mkroute(n, "2001:db8::", 32, 1024);
        EXPECT_EQ(add(n, dup), -EEXIST) << "same prefix, metric, device and gateway, no expiry";
        // An expiring route takes the duplicate's expiry, or loses its own with a duplicate
        // without one; the caller still gets -EEXIST.
        fib6_set_expires(r, jiffies + 100 * HZ);
        // The route went in without an expiry and got one by hand, so it is linked by hand too.
        // Otherwise the later check that gc_link is unhashed would pass for a route that had never
        // been on the list.
        fib6_add_gc_list(r);
        fib6_info *later = mkroute(n, "2001:db8::", 32, 1024);
        fib6_set_expires(later, jiffies + 500 * HZ);
        // The expected value is the absolute time stored in the duplicate, so the comparison is
        // exact and needs no tolerance: r moves from about 100 seconds ahead to about 500.
        unsigned long want = later->expires;
        EXPECT_EQ(add(n, later), -EEXIST);
        EXPECT_TRUE(r->fib6_flags & RTF_EXPIRES);
        EXPECT_EQ(r->expires, want);
        // The same dup that changed nothing while r had no expiry now clears the one r has just
        // taken over, so the effect of a duplicate depends on the state of the route already in
        // the tree.
        EXPECT_EQ(add(n, dup), -EEXIST);
        EXPECT_FALSE(r->fib6_flags & RTF_EXPIRES) << "the duplicate without expiry clears it";
        EXPECT_EQ(r->expires, 0ul);
        EXPECT_TRUE(hlist_unhashed(&r->gc_link)) << "nothing left to expire: off the collection list";
        // With the exclusive flag an equal metric is enough.
        fib6_info *other = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::9");
        // The gateway sets this route apart from r, so it is no duplicate by the earlier measure.
        // The refusal comes from the exclusive flag together with the equal metric 1024.
        EXPECT_EQ(add(n, other, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
        // Four refused insertions, dup counted twice, leave the entry count at the single route.
        EXPECT_EQ(n->ipv6.rt6_stats->fib_rt_entries, 1u);
        EXPECT_EQ(del(n, r), 0);
        // The test's reference keeps the record alive after it left the tree, so the second call
        // still has something valid to examine and can answer that it is not linked.
        EXPECT_EQ(del(n, r), -ENOENT) << "deleted twice";
        for (fib6_info *f : {r, dup, later, other})
            fib6_info_release(f);
    });
}

// Both failures must leave the tree as it was, and the successful replace at the end must swap one
// route for another without changing the entry count.
TEST_F(ipv6_env, replace_without_create_fails_for_a_missing_node_and_for_a_missing_metric)
{
    in_net([](net *n) {
        fib6_info *r = mkroute(n, "2001:db8::", 32, 1024);
        ASSERT_EQ(add(n, r), 0);
        // The two rows fail at different depths. 2001:db9:: has no node, so the search for the
        // prefix itself fails and the extended ack carries a message. 2001:db8:: has its node but
        // holds only metric 1024, so the request for metric 100 fails among that node's routes,
        // where the test expects just the log line.
        struct {
            const char *dst;
            int plen;
            u32 metric;
            const char *log, *extack;
        } cases[] = {
            {"2001:db9::", 32, 1024, "IPv6: Can't replace route, no match found", "Can not replace route - no match found"},
            {"2001:db8::", 32, 100, "IPv6: NLM_F_REPLACE set, but no existing node found!", nullptr},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.dst);
            // The log is emptied for each row, so a message left by the first cannot satisfy the
            // search of the second.
            test_log::clear();
            netlink_extack ex = {};
            fib6_info *x = mkroute(n, c.dst, c.plen, c.metric);
            EXPECT_EQ(add(n, x, NLM_F_REPLACE, &ex), -ENOENT);
            EXPECT_NE(test_log::text().find(c.log), std::string::npos) << test_log::text();
            if (c.extack)
                EXPECT_STREQ(ex.msg, c.extack);
            // The refused route has no place in the tree, which makes the test's reference the one
            // to drop.
            EXPECT_EQ(x->fib6_node, nullptr);
            fib6_info_release(x);
        }
        // The counter leaves out the table's root: one route below it gives 1, and an empty tree
        // gives 0.
        EXPECT_EQ(n->ipv6.rt6_stats->fib_nodes, 1u) << "no node left behind";
        EXPECT_EQ(lookup_route(n, "2001:db9::1"), n->ipv6.fib6_null_entry);
        // A replace that finds the metric takes the route's place.
        fib6_info *nr = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::1");
        EXPECT_EQ(add(n, nr, NLM_F_REPLACE), 0);
        // Replacing gives up the tree's hold on r but not the test's, so r can still be read here
        // and has to be released below like the new route.
        EXPECT_EQ(r->fib6_node, nullptr) << "the replaced route left the tree";
        EXPECT_EQ(lookup_route(n, "2001:db8::1"), nr);
        EXPECT_EQ(n->ipv6.rt6_stats->fib_rt_entries, 1u);
        EXPECT_EQ(del(n, nr), 0);
        fib6_info_release(r);
        fib6_info_release(nr);
    });
}

TEST_F(ipv6_env, a_covered_prefix_needs_no_intermediate_node_and_a_sibling_prefix_gets_one_at_the_first_differing_bit)
{
    in_net([](net *n) {
        rt6_statistics *st = n->ipv6.rt6_stats;
        fib6_info *a = mkroute(n, "2001:db8::", 32, 1024);
        fib6_info *b = mkroute(n, "2001:db8:8000::", 33, 1024);
        ASSERT_EQ(add(n, a), 0);
        ASSERT_EQ(add(n, b), 0);
        EXPECT_EQ(st->fib_nodes, 2u) << "two nodes for two routes";
        // A /33 inside the /32 needs no joint: the longer prefix hangs directly under the node of
        // the shorter one, on the side its next bit selects.
        EXPECT_EQ(b->fib6_node->parent, a->fib6_node);
        EXPECT_EQ(a->fib6_node->right, b->fib6_node) << "bit 32 of 2001:db8:8000:: is set";
        EXPECT_EQ(lookup_route(n, "2001:db8:8000::1"), b);
        // 0x7fff starts with a 0 bit, so bit 32 points to the left of a's node, where nothing
        // hangs, and the /32 itself answers.
        EXPECT_EQ(lookup_route(n, "2001:db8:7fff::1"), a);
        EXPECT_EQ(del(n, b), 0);
        EXPECT_EQ(st->fib_nodes, 1u);

        // The count is taken after b has gone and before c arrives, so the one extra reference
        // found below can only come from the intermediate node.
        unsigned refs = refcount_read(&a->fib6_ref);
        fib6_info *c = mkroute(n, "2001:db9::", 32, 1024);
        ASSERT_EQ(add(n, c), 0);
        EXPECT_EQ(st->fib_nodes, 3u) << "an intermediate node joins the two";
        fib6_node *in = a->fib6_node->parent;
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in, c->fib6_node->parent);
        // Bits are numbered from 0 at the front, so the second 16-bit group covers bits 16 to 31.
        // 0x0db8 ends in 1000 and 0x0db9 in 1001, so just the last bit of the group differs: the 0
        // goes left and the 1 goes right.
        EXPECT_EQ(in->fn_bit, 31) << "2001:db8:: and 2001:db9:: first differ at bit 31";
        EXPECT_FALSE(in->fn_flags & FN_ROUTES);
        EXPECT_EQ(in->left, a->fib6_node);
        EXPECT_EQ(in->right, c->fib6_node);
        // The intermediate node borrows a route purely for its address, to compare prefixes
        // against. Either child's route can serve, so the test accepts both.
        EXPECT_TRUE(in->leaf == a || in->leaf == c);
        // The same baseline fits c as well, because a and c are each held once by the test and
        // once by the tree before the key reference is added.
        EXPECT_EQ(refcount_read(&in->leaf->fib6_ref), (in->leaf == a ? refs : refs) + 1) << "the key holds a reference";
        EXPECT_EQ(lookup_route(n, "2001:db9:1::1"), c);
        // 0x0dba differs from the other two already at bit 30, so it lies outside the /31 the
        // intermediate node stands for and falls back to the root.
        EXPECT_EQ(lookup_route(n, "2001:dba::1"), n->ipv6.fib6_null_entry) << "the intermediate node carries no route";
        // An exact search for the /31 must come back empty although a node of that length exists,
        // since a node without FN_ROUTES is structure and not an answer.
        EXPECT_EQ(fib6_locate(&fib6_get_table(n, 254)->tb6_root, &in->leaf->fib6_dst.addr, 31, nullptr, 0, true), nullptr);

        // Pruning: the last route of a leaf node takes the node and the intermediate one along.
        EXPECT_EQ(del(n, c), 0);
        EXPECT_EQ(st->fib_nodes, 1u);
        EXPECT_EQ(a->fib6_node->parent, &fib6_get_table(n, 254)->tb6_root);
        // If pruning forgot the borrowed key, a would stay one reference too high and would never
        // be freed.
        EXPECT_EQ(refcount_read(&a->fib6_ref), refs) << "the key reference went with its node";
        EXPECT_EQ(del(n, a), 0);
        fib6_table *t = fib6_get_table(n, 254);
        EXPECT_EQ(st->fib_nodes, 0u);
        EXPECT_EQ(t->tb6_root.left, nullptr);
        EXPECT_EQ(t->tb6_root.right, nullptr);
        EXPECT_EQ(t->tb6_root.leaf, n->ipv6.fib6_null_entry);
        EXPECT_EQ(st->fib_rt_entries, 0u);
        // This counter goes up with each deletion and does not come down: b, c and a make three.
        EXPECT_EQ(st->fib_discarded_routes, 3u);
        for (fib6_info *f : {a, b, c})
            fib6_info_release(f);
    });
}

// Random prefixes against a plain longest-prefix scan, with deletions in between.
TEST_F(ipv6_env, lookups_agree_with_a_longest_prefix_scan_while_routes_come_and_go)
{
    in_net([](net *n) {
        // A fixed seed makes a run repeatable, so a mismatch shows up again with the same prefixes
        // and destinations.
        u32 seed = 12345;
        // The comma makes the lambda return the shifted state. The low bits of such a generator
        // repeat after short periods, so the lowest eight are dropped.
        auto rnd = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 8; };
        std::vector<fib6_info *> routes;
        for (int i = 0; i < 200; i++) {
            in6_addr p = {};
            p.s6_addr[0] = 0x20;
            p.s6_addr[1] = 0x01;
            // Bytes limited to 0 to 3 make the prefixes share long beginnings, so they nest and
            // branch often instead of spreading out over the tree.
            for (int k = 2; k < 8; k++)
                p.s6_addr[k] = u8(rnd() & 0x3);
            // Lengths run from 16 + 0 to 16 + 48 = 64, which covers the fixed 2001 group at the
            // short end and the eight filled bytes at the long end.
            int plen = 16 + int(rnd() % 49);
            in6_addr pfx;
            ipv6_addr_prefix(&pfx, &p, plen);
            fib6_info *r = mkroute_addr(n, pfx, plen, 1024);
            // Random prefixes can repeat. A refused one is dropped at once and stays out of the
            // vector, so no two routes in the model share both prefix and length.
            if (add(n, r) == 0)
                routes.push_back(r);
            else
                fib6_info_release(r);
        }
        // The model is a plain scan over the vector. Deleted routes stay in it but are passed over
        // because their fib6_node is null, so one function checks the tree at both stages.
        auto check = [&] {
            for (int i = 0; i < 300; i++) {
                in6_addr d = {};
                d.s6_addr[0] = 0x20;
                d.s6_addr[1] = 0x01;
                for (int k = 2; k < 16; k++)
                    d.s6_addr[k] = u8(rnd() & 0x3);
                fib6_info *want = n->ipv6.fib6_null_entry;
                // A strictly longer match replaces the candidate. Two routes of equal length that
                // both cover d would be the same prefix, which insertion refused, so there is a
                // single right answer.
                for (fib6_info *r : routes)
                    if (r->fib6_node && ipv6_prefix_equal(&d, &r->fib6_dst.addr, unsigned(r->fib6_dst.plen)) &&
                        (want == n->ipv6.fib6_null_entry || r->fib6_dst.plen > want->fib6_dst.plen))
                        want = r;
                flowi6 fl6 = {};
                fl6.daddr = d;
                fib6_result res = {};
                fib6_lookup(n, 0, &fl6, &res, 0);
                // The assertion leaves the lambda, not the test, so the deletions and releases
                // after check() still run when a lookup disagrees.
                ASSERT_EQ(res.f6i, want);
            }
        };
        check();
        // Taking out every second route leaves gaps all over the tree, so the next check sees
        // nodes that were pruned or joined again. The rest follows after it, and the node count
        // must reach 0.
        for (size_t i = 0; i < routes.size(); i += 2)
            EXPECT_EQ(del(n, routes[i]), 0);
        check();
        for (size_t i = 1; i < routes.size(); i += 2)
            EXPECT_EQ(del(n, routes[i]), 0);
        EXPECT_EQ(n->ipv6.rt6_stats->fib_nodes, 0u);
        for (fib6_info *r : routes)
            fib6_info_release(r);
    });
}

// Three routes with gateways share a prefix and a metric and become one group, while a route
// without a gateway and one from address configuration sit at the same prefix and metric but stay
// apart.
TEST_F(ipv6_env, routes_with_gateways_of_one_metric_form_a_multipath_group)
{
    in_net([](net *n) {
        fib6_info *g1 = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::1");
        fib6_info *g2 = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::2");
        fib6_info *g3 = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::3");
        fib6_info *direct = mkroute(n, "2001:db8::", 32, 1024, nullptr, nullptr);
        fib6_info *rd = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::4", RTF_UP | RTF_ADDRCONF);
        for (fib6_info *r : {g1, g2, g3, direct, rd})
            ASSERT_EQ(add(n, r), 0);
        // The counter holds the other members, not the group's size: three routes give 2 in each.
        EXPECT_EQ(g1->fib6_nsiblings, 2u);
        EXPECT_EQ(g2->fib6_nsiblings, 2u);
        EXPECT_EQ(g3->fib6_nsiblings, 2u);
        EXPECT_EQ(direct->fib6_nsiblings, 0u) << "no gateway: no group";
        EXPECT_EQ(rd->fib6_nsiblings, 0u) << "address-configuration routes join no group";
        // The hash ranges split the 31-bit space in three.
        int b1 = atomic_read(&g1->fib6_nh->nh_common.nhc_upper_bound);
        int b3 = atomic_read(&g3->fib6_nh->nh_common.nhc_upper_bound);
        // 2147483647 / 3 is about 715827882, the upper end of the first member's range. The
        // tolerance of 2 allows for rounding, while the last member must end exactly at the top,
        // or some hash values would belong to nobody.
        EXPECT_NEAR(double(b1), double(0x7fffffff) / 3, 2.0);
        EXPECT_EQ(b3, 0x7fffffff);
        // A cleaner that skips the group at its first member sees each other route once.
        std::vector<fib6_info *> seen;
        struct arg_t {
            std::vector<fib6_info *> *seen;
            fib6_info *first;
        } arg = {&seen, g1};
        fib6_clean_all(
            n,
            [](fib6_info *rt, void *p) {
                auto *a = static_cast<arg_t *>(p);
                a->seen->push_back(rt);
                // The cleaner's return value steers the walk: 0 goes on to the next route, -2
                // skips the rest of the group, here g2 and g3, and -1, used further down, deletes
                // the route.
                return rt == a->first ? -2 : 0;
            },
            &arg);
        EXPECT_EQ(seen, (std::vector<fib6_info *>{g1, direct, rd, n->ipv6.fib6_null_entry})) << "after the node's subtrees, the root";
        // A cleaner that deletes: the group member goes, the group shrinks.
        fib6_clean_all(
            n, [](fib6_info *rt, void *p) { return rt == static_cast<fib6_info *>(p) ? -1 : 0; }, g2);
        EXPECT_EQ(g2->fib6_node, nullptr);
        // Every member that stays must be told of the loss: g1 and g3 each drop from 2 to 1.
        EXPECT_EQ(g1->fib6_nsiblings, 1u);
        EXPECT_EQ(g3->fib6_nsiblings, 1u);
        for (fib6_info *r : {g1, g3, direct, rd})
            EXPECT_EQ(del(n, r), 0);
        // A route that left its group must not keep a stale count, or it would enter the tree
        // again claiming members it does not have.
        EXPECT_EQ(g1->fib6_nsiblings, 0u);
        for (fib6_info *r : {g1, g2, g3, direct, rd})
            fib6_info_release(r);
    });
}

// A walker that pauses at one route and records every route it was given.
struct pausing_walker {
    // This has to stay the first member: visit() is handed a pointer to the walker and casts it
    // back to the whole record.
    fib6_walker w = {};
    // The pause happens once. visit() clears the field as it stops, so the resumed walk does not
    // stop there again.
    fib6_info *pause_at = nullptr;
    std::vector<fib6_info *> seen;
    static int visit(fib6_walker *w)
    {
        auto *self = reinterpret_cast<pausing_walker *>(w);
        fib6_info *rt = w->leaf;
        if (rt == self->pause_at) {
            self->pause_at = nullptr;
            // A positive return ends the walk with the walker still on this node, and nothing of
            // the node has been recorded yet.
            return 1;
        }
        // The callback runs per node, not per route, so it follows the chain itself to take in
        // every route of the prefix.
        for (; rt; rt = rt->fib6_next)
            self->seen.push_back(rt);
        // An empty leaf tells the walk that this node is finished. Left set, it would have the
        // same node visited again.
        w->leaf = nullptr;
        return 0;
    }
};

// Walkers that are paused stay registered with the namespace, so a deletion can find them and move
// them off a node before it is freed.
TEST_F(ipv6_env, a_walker_paused_on_a_node_that_goes_resumes_at_its_parent_or_its_surviving_child)
{
    in_net([](net *n) {
        fib6_table *t = fib6_get_table(n, 254);
        struct {
            const char *name;
            bool delete_parent; // delete the paused parent (one child survives) or the paused leaf
        } cases[] = {{"leaf", false}, {"parent", true}};
        for (auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The tree has a joint at bit 31, with top and other below it and low under top.
            // Deleting low removes a leaf, so the walker must go up to top's node. Deleting top
            // leaves a node with one child, so low takes its place and the walker must go down to
            // it.
            fib6_info *top = mkroute(n, "2001:db8::", 32, 1024);
            fib6_info *low = mkroute(n, "2001:db8:1::", 48, 1024);
            fib6_info *other = mkroute(n, "2001:db9::", 32, 1024);
            for (fib6_info *r : {top, low, other})
                ASSERT_EQ(add(n, r), 0);
            pausing_walker pw;
            pw.w.root = &t->tb6_root;
            pw.w.func = pausing_walker::visit;
            fib6_info *victim = c.delete_parent ? top : low;
            pw.pause_at = victim;
            // The walk runs under the table's lock, but the pause lets go of it. That gap is what
            // allows the deletion below to change the tree under a walker that has not finished.
            spin_lock_bh(&t->tb6_lock);
            int r = fib6_walk(n, &pw.w);
            spin_unlock_bh(&t->tb6_lock);
            // The walk passes on the callback's own return value, so 1 shows that it stopped at
            // the chosen route and did not run to its end.
            ASSERT_EQ(r, 1) << "paused";
            EXPECT_EQ(pw.w.node, victim->fib6_node);
            EXPECT_EQ(del(n, victim), 0);
            rcu_barrier(); // the node is freed: a walker still on it would read freed memory
            spin_lock_bh(&t->tb6_lock);
            // Continuing needs no namespace and no root: the position and state are in the walker,
            // as the deletion adjusted them.
            r = fib6_walk_continue(&pw.w);
            spin_unlock_bh(&t->tb6_lock);
            EXPECT_EQ(r, 0);
            local_bh_disable();
            // Continuing does not unlink the walker, so the test does it. The walker lives on this
            // stack frame, and the namespace's list would otherwise point at it after the loop
            // body ends.
            list_del(&pw.w.lh);
            local_bh_enable();
            // A multiset shows repeats as well as gaps. The victim counts 0 because the pause came
            // before it was recorded and it was gone when the walk went on.
            std::multiset<fib6_info *> s(pw.seen.begin(), pw.seen.end());
            EXPECT_EQ(s.count(victim), 0u);
            for (fib6_info *f : {top, low, other, n->ipv6.fib6_null_entry})
                if (f != victim)
                    EXPECT_EQ(s.count(f), 1u) << "every other route once";
            // The tree is emptied between the two cases, so the second starts from the same shape
            // as the first.
            for (fib6_info *f : {top, low, other})
                if (f != victim)
                    EXPECT_EQ(del(n, f), 0);
            for (fib6_info *f : {top, low, other})
                fib6_info_release(f);
            EXPECT_EQ(n->ipv6.rt6_stats->fib_nodes, 0u);
        }
    });
}

TEST_F(ipv6_env, the_serial_number_after_int_max_is_one_and_every_insertion_stamps_a_new_one_up_to_the_root)
{
    in_net([](net *n) {
        // Starting one below the maximum puts the wrap within reach: the numbers run 0x7fffffff,
        // 1, 2, and so skip zero and the negative values.
        atomic_set(&n->ipv6.fib6_sernum, 0x7ffffffe);
        EXPECT_EQ(fib6_new_sernum(n), 0x7fffffff);
        EXPECT_EQ(fib6_new_sernum(n), 1);
        EXPECT_EQ(fib6_new_sernum(n), 2);
        fib6_info *r = mkroute(n, "2001:db8::", 32, 1024);
        ASSERT_EQ(add(n, r), 0);
        // The last number handed out was 2, so the insertion takes 3 and writes it on the new node
        // and on the root above it.
        EXPECT_EQ(r->fib6_node->fn_sernum, 3);
        EXPECT_EQ(fib6_get_table(n, 254)->tb6_root.fn_sernum, 3);
        fib6_flush_trees(n);
        EXPECT_EQ(r->fib6_node->fn_sernum, 4) << "a flush stamps every node";
        EXPECT_EQ(del(n, r), 0);
        fib6_info_release(r);
    });
}

// Collection works from a list of expiring routes, and the timer follows that list: it starts with
// the first entry and stops when a run leaves none.
TEST_F(ipv6_env, garbage_collection_deletes_expired_routes_and_keeps_its_timer_only_while_something_can_expire)
{
    in_net([](net *n) {
        timer_list *timer = &n->ipv6.ip6_fib_timer;
        fib6_info *soon = mkroute(n, "2001:db8::", 32, 1024);
        // The expiry is set before the insertion, so add() links the route to the collection list
        // by itself. An hour ahead is far enough that the first run finds nothing to delete.
        fib6_set_expires(soon, jiffies + 3600 * HZ);
        unsigned long before = jiffies;
        ASSERT_EQ(add(n, soon), 0);
        EXPECT_FALSE(hlist_unhashed(&soon->gc_link));
        ASSERT_TRUE(timer_pending(timer)) << "an expiring route starts the timer";
        // Time may pass during the insertion, so the timer's expiry is checked against a window
        // from the clock read before it to the clock read after it. The 30 seconds are the default
        // of gc_interval.
        EXPECT_GE(timer->expires, before + 30 * HZ);
        EXPECT_LE(timer->expires, jiffies + 30 * HZ);

        fib6_run_gc(0, n, true);
        EXPECT_NE(soon->fib6_node, nullptr) << "not yet expired";
        ASSERT_TRUE(timer_pending(timer));
        // The run stores the time it worked with. Expecting from that value, and not from jiffies,
        // keeps the check exact if the clock has moved on.
        unsigned long now = n->ipv6.ip6_rt_last_gc;
        EXPECT_EQ(timer->expires, round_jiffies(now + 30 * HZ)) << "re-armed at the rounded interval";

        // Expired: deleted even by an unforced collection; nothing left, the timer goes.
        soon->expires = jiffies - 1;
        // The expiry was written straight into the field, so the route keeps its flag and its
        // place on the list, just as if the hour had passed.
        fib6_run_gc(0, n, false);
        EXPECT_EQ(soon->fib6_node, nullptr);
        EXPECT_FALSE(timer_pending(timer));
        EXPECT_EQ(lookup_route(n, "2001:db8::1"), n->ipv6.fib6_null_entry);
        fib6_info_release(soon);

        // "flush": reads are refused; a write runs an unforced collection with timeout 0.
        const ctl_table *flush = route_entry(n, "flush");
        ASSERT_NE(flush, nullptr);
        EXPECT_EQ(flush->mode, 0200);
        char buf[32];
        size_t len = sizeof buf;
        loff_t pos = 0;
        // The second argument is 0 for a read. The handler refuses it on its own account and does
        // not depend on the file mode to keep readers out.
        EXPECT_EQ(flush->proc_handler(flush, 0, buf, &len, &pos), -EINVAL);
        fib6_info *old = mkroute(n, "2001:db8:1::", 48, 1024);
        // The route goes in with a future expiry, so the insertion puts it on the collection list,
        // and is made to expire afterwards.
        fib6_set_expires(old, jiffies + 3600 * HZ);
        ASSERT_EQ(add(n, old), 0);
        old->expires = jiffies - 1;
        // Setting the time of the last collection back makes a new run visible: the check for
        // jiffies below can pass only if the write really started one.
        n->ipv6.ip6_rt_last_gc = jiffies - 12345;
        EXPECT_EQ(write_entry(flush, "1"), 0);
        EXPECT_EQ(old->fib6_node, nullptr) << "the flush collected the expired route";
        EXPECT_EQ(n->ipv6.ip6_rt_last_gc, jiffies);
        fib6_info_release(old);
    });
}

// Reading in pieces makes the listing stop and find its place again, so a route lost or repeated
// at a chunk border shows up in the line count or in the set of distinct lines.
TEST_F(ipv6_env, the_route_listing_read_in_small_chunks_gives_each_route_once)
{
    in_own_net([](net *n) {
    std::vector<fib6_info *> routes;
    for (int i = 0; i < 12; i++) {
        char d[40];
        // Multiplying by 0x1111 gives the groups 0, 1111, 2222 and so on up to bbbb, so the twelve
        // prefixes branch at different bits.
        std::snprintf(d, sizeof d, "2001:db8:%x::", i * 0x1111);
        routes.push_back(mkroute(n, d, 48, 1024 + u32(i % 3), nullptr, i % 2 ? "fe80::1" : nullptr));
        ASSERT_EQ(add(n, routes.back()), 0);
    }
    // This prefix repeats the one of i = 0 with another metric, so one node carries two routes and
    // the listing must follow the chain as well as the tree.
    routes.push_back(mkroute(n, "2001:db8::", 48, 2048));
    ASSERT_EQ(add(n, routes.back()), 0);
    // The line is that of i = 1: 0x30 is the length 48, 0x401 the metric 1024 + 1, the count of 2
    // is the test's reference and the tree's, and flags 3 mean up with a gateway. The nine spaces
    // are the separator and an empty device name padded to eight.
    const std::string line1 = "20010db8111100000000000000000000 30 00000000000000000000000000000000 00 "
                              "fe800000000000000000000000000001 00000401 00000002 00000000 00000003" +
                              std::string(9, ' ') + "\n";
    // A line is 150 bytes long. The largest chunk takes the whole listing in one read, 200 breaks
    // off inside the second line, and 150 ends exactly on a line border.
    for (size_t chunk : {size_t(65536), size_t(200), size_t(150)}) {
        SCOPED_TRACE(chunk);
        std::string text = proc_net_text(n, "ipv6_route", chunk);
        std::vector<std::string> lines = lines_of(text);
        // Twelve routes from the loop, the extra one and the null route make 14 lines.
        EXPECT_EQ(lines.size(), routes.size() + 1) << text;
        std::set<std::string> uniq(lines.begin(), lines.end());
        EXPECT_EQ(uniq.size(), lines.size()) << text;
        EXPECT_NE(text.find(line1), std::string::npos) << text;
        EXPECT_NE(text.find(" ffffffff 00000001 00000000 00200200       lo\n"), std::string::npos) << "the null route";
    }
    for (fib6_info *r : routes) {
        EXPECT_EQ(del(n, r), 0);
        fib6_info_release(r);
    }
    });
}

// The destinations of the dumped IPv6 route messages, in order, as text keys.
std::vector<std::string> dumped_keys(const std::vector<std::string> &msgs)
{
    std::vector<std::string> keys;
    for (const std::string &m : msgs) {
        // A dump also brings messages that carry no route, such as the closing one, and these have
        // no rtmsg to parse.
        if (rtnl_test::header_of(m).nlmsg_type != RTM_NEWROUTE)
            continue;
        rtnl_test::msg<rtmsg> p = rtnl_test::parse_msg<rtmsg>(m);
        // A route of length 0 carries no destination attribute, so the key starts out as the
        // unspecified address. A destination that is present goes in undecoded, which is enough
        // for comparing keys.
        std::string key = "::";
        u32 prio = 0;
        for (const rtnl_test::attribute &a : p.attrs) {
            if (a.kind() == RTA_DST)
                key = a.payload;
            if (a.kind() == RTA_PRIORITY)
                prio = a.u32v();
        }
        // The metric belongs to the key because two routes may share a prefix: a /32 at the usual
        // metric ends in "/32 1024".
        keys.push_back(key + "/" + std::to_string(p.fixed.rtm_dst_len) + " " + std::to_string(prio));
    }
    return keys;
}

TEST_F(ipv6_env, a_route_dump_over_several_messages_writes_each_route_once_and_a_multipath_group_once)
{
    in_own_net([](net *n) {
        std::vector<fib6_info *> routes;
        for (int i = 0; i < 300; i++) {
            in6_addr a = a6("2001:db8::");
            // The loop number fills the third 16-bit group, so each prefix is distinct: i = 299 is
            // 0x012b and gives 2001:db8:12b::/48.
            a.s6_addr[4] = u8(i >> 8);
            a.s6_addr[5] = u8(i);
            routes.push_back(mkroute_addr(n, a, 48, 1024));
            ASSERT_EQ(add(n, routes.back()), 0);
        }
        // Equal metrics and different gateways join these three into one group, so 303 routes
        // should give 301 messages.
        for (const char *gw : {"fe80::1", "fe80::2", "fe80::3"}) {
            routes.push_back(mkroute(n, "2001:db9::", 32, 1024, nullptr, gw));
            ASSERT_EQ(add(n, routes.back()), 0);
        }
        int fd = rtnl_test::route_socket();
        rtmsg req = {};
        req.rtm_family = 10;
        rtnl_test::dump_result r = rtnl_test::dump(fd, RTM_GETROUTE, rtnl_test::bytes_of(&req, sizeof(req)));
        EXPECT_EQ(r.end.error, 0);
        // More than two datagrams prove that the dump really stopped and resumed. With fewer, the
        // uniqueness check below would say nothing about resuming.
        EXPECT_GT(r.datagrams, 2) << "the dump needed several passes";
        std::vector<std::string> keys = dumped_keys(r.msgs);
        EXPECT_EQ(keys.size(), 301u) << "300 routes and one message for the group; the null route is not shown";
        std::set<std::string> uniq(keys.begin(), keys.end());
        EXPECT_EQ(uniq.size(), keys.size());

        // A dump paused while the tree changes starts again from the root and skips what it
        // wrote: nothing already in the tree is lost.
        ASSERT_GT(rtnl_test::nl_send(fd, rtnl_test::message(RTM_GETROUTE, u16(NLM_F_REQUEST | NLM_F_DUMP), 10,
                                                            rtnl_test::bytes_of(&req, sizeof(req)))),
                  0);
        std::vector<std::string> msgs;
        bool done = false, changed = false;
        fib6_info *late = nullptr;
        // The request was sent by hand so that the test can act between two receives. The limit on
        // rounds ends the loop if the closing message does not come, and the check on done then
        // reports it.
        for (int round = 0; round < 1000 && !done; round++) {
            std::string d = rtnl_test::nl_recv(fd, 65536);
            ASSERT_FALSE(d.empty());
            for (auto &m : rtnl_test::split(d)) {
                if (rtnl_test::header_of(m).nlmsg_type == NLMSG_DONE)
                    done = true;
                else
                    msgs.push_back(m);
            }
            // The tree changes once, right after the first datagram, while the dump still has most
            // of its routes to write.
            if (!changed) {
                changed = true;
                late = mkroute(n, "2001:dba::", 32, 1024);
                ASSERT_EQ(add(n, late), 0);
            }
        }
        EXPECT_TRUE(done);
        std::vector<std::string> again = dumped_keys(msgs);
        std::set<std::string> seen(again.begin(), again.end());
        // A set counts 0 or 1, so this proves that nothing was lost, not that nothing was
        // repeated. Repeats are held down by the size check after it: at most 301 + 2 messages,
        // which also leaves room for the late route itself.
        for (const std::string &k : keys)
            EXPECT_EQ(seen.count(k), 1u);
        EXPECT_LE(again.size(), keys.size() + 2);
        rtnl_test::close_now(fd);
        routes.push_back(late);
        for (fib6_info *rt : routes) {
            EXPECT_EQ(del(n, rt), 0);
            fib6_info_release(rt);
        }
    });
}

TEST_F(ipv6_env, a_strict_route_dump_checks_its_request_and_applies_its_filter)
{
    in_own_net([](net *n) {
        fib6_info *stat = mkroute(n, "2001:db8::", 32, 1024);
        fib6_info *boot = mkroute(n, "2001:db9::", 32, 1024);
        // The protocol is changed before the insertion, so the tree holds two routes that differ
        // in what the protocol filter looks at.
        boot->fib6_protocol = RTPROT_BOOT;
        ASSERT_EQ(add(n, stat), 0);
        ASSERT_EQ(add(n, boot), 0);
        int fd = rtnl_test::route_socket();
        // Without this option a dump request's header is not checked strictly, and the refused
        // rows below would have nothing to refuse them.
        ASSERT_EQ(nl_test::setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
        // The initialisers follow the field order of rtmsg: family, destination length, source
        // length, tos, table, protocol, scope, type, flags. The 32 in the first row is therefore a
        // destination length, and the last value of each row holds the flags. The routes field is
        // the number of route messages expected.
        struct row {
            const char *what;
            rtmsg req;
            int error;
            const char *msg;
            size_t routes;
        } rows[] = {
            {"a prefix length", {10, 32, 0, 0, 0, 0, 0, 0, 0}, -EINVAL, "Invalid values in header for FIB dump request", 0},
            {"an unknown flag", {10, 0, 0, 0, 0, 0, 0, 0, 0x4}, -EINVAL, "Invalid flags for FIB dump request", 0},
            {"exception routes only", {10, 0, 0, 0, 0, 0, 0, 0, RTM_F_CLONED}, 0, nullptr, 0},
            {"one protocol", {10, 0, 0, 0, 0, RTPROT_BOOT, 0, 0, 0}, 0, nullptr, 1},
            {"no filter", {10, 0, 0, 0, 0, 0, 0, 0, 0}, 0, nullptr, 2},
        };
        for (const row &r : rows) {
            rtnl_test::dump_result d = rtnl_test::dump(fd, RTM_GETROUTE, rtnl_test::bytes_of(&r.req, sizeof(r.req)));
            EXPECT_EQ(d.end.error, r.error) << r.what;
            if (r.msg)
                EXPECT_EQ(d.end.msg, r.msg) << r.what;
            // The row for exception routes succeeds with 0 messages, because both routes are
            // ordinary entries of the tree. Without a filter both appear, and with the boot
            // protocol just one.
            EXPECT_EQ(dumped_keys(d.msgs).size(), r.routes) << r.what;
        }
        rtnl_test::close_now(fd);
        for (fib6_info *rt : {stat, boot}) {
            EXPECT_EQ(del(n, rt), 0);
            fib6_info_release(rt);
        }
    });
}

// The same change reaches two audiences: netlink sockets in the route group get a message, and
// in-kernel listeners get an event. A listener that comes late gets the present tree first.
TEST_F(ipv6_env, tree_changes_are_announced_to_the_route_group_and_replayed_to_a_fib_listener)
{
    in_own_net([](net *n) {
        // The group mask sets bit n - 1 for group n, and 11 is the IPv6 route group. The socket
        // joins before the insertion, so the message is waiting when it is read.
        int fd = rtnl_test::route_socket(1u << (11 - 1));
        fib6_info *r = mkroute(n, "2001:db8::", 32, 1024, nullptr, "fe80::1");
        ASSERT_EQ(add(n, r), 0);
        std::string d = rtnl_test::nl_recv(fd, 65536);
        ASSERT_FALSE(d.empty());
        nlmsghdr h = rtnl_test::header_of(d);
        EXPECT_EQ(h.nlmsg_type, RTM_NEWROUTE);
        EXPECT_EQ(h.nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL), NLM_F_CREATE | NLM_F_EXCL);
        rtnl_test::msg<rtmsg> p = rtnl_test::parse_msg<rtmsg>(d);
        EXPECT_EQ(p.fixed.rtm_family, 10);
        EXPECT_EQ(p.fixed.rtm_dst_len, 32);
        EXPECT_EQ(p.fixed.rtm_table, RT_TABLE_MAIN);

        // A listener registering gets the tree replayed: the route, not the null route.
        struct listener {
            // The callback gets a pointer to this block and casts it to the listener, which holds
            // only while the block is the first member.
            notifier_block nb = {};
            std::vector<std::pair<unsigned long, fib6_info *>> events;
            static int cb(notifier_block *nb, unsigned long ev, void *ptr)
            {
                auto *self = reinterpret_cast<listener *>(nb);
                auto *info = static_cast<fib_notifier_info *>(ptr);
                // Other families report through the same chain, so the family is tested before the
                // pointer is read as an IPv6 entry event.
                if (info->family == 10)
                    self->events.push_back({ev, static_cast<fib6_entry_notifier_info *>(ptr)->rt});
                return 0;
            }
        } l;
        l.nb.callback = listener::cb;
        // The sequence is read after the route went in and before the listener registers. It ends
        // just one higher, for the deletion, so the replay does not count as a change.
        unsigned int seq0 = fib6_tables_seq_read(n);
        ASSERT_EQ(register_fib_notifier(n, &l.nb, nullptr, nullptr), 0);
        ASSERT_EQ(l.events.size(), 1u);
        // The replay announces the route as a replacement, the event for the route that comes to
        // lead its prefix, so a listener handles old and new routes alike.
        EXPECT_EQ(l.events[0].first, FIB_EVENT_ENTRY_REPLACE);
        EXPECT_EQ(l.events[0].second, r);
        EXPECT_EQ(del(n, r), 0);
        ASSERT_EQ(l.events.size(), 2u);
        EXPECT_EQ(l.events[1].first, FIB_EVENT_ENTRY_DEL);
        EXPECT_EQ(fib6_tables_seq_read(n), seq0 + 1) << "each event counts in the table's sequence";
        d = rtnl_test::nl_recv(fd, 65536);
        EXPECT_EQ(rtnl_test::header_of(d).nlmsg_type, RTM_DELROUTE);
        // The listener is a local of this test, so it has to leave the chain before the function
        // returns.
        EXPECT_EQ(unregister_fib_notifier(n, &l.nb), 0);
        rtnl_test::close_now(fd);
        fib6_info_release(r);
    });
}

// ---- classification ------------------------------------------------------------------------------

TEST(ipv6_addr_type, classifies_by_prefix_and_scope)
{
    struct {
        const char *addr;
        // The expected value joins type flags with the scope, shifted up by 16 bits: 2 is
        // link-local, 5 site-local and 0xe global. A multicast address brings its own scope in the
        // second byte, so ff18::1 gives 0x80000, and ff00::1 with scope 0 adds nothing.
        int type;
    } cases[] = {
        {"::", 0},
        {"::1", IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | 0x20000},
        {"::ffff:102:304", IPV6_ADDR_MAPPED | 0xe0000},
        {"::ffff:0:0", IPV6_ADDR_MAPPED | 0xe0000},
        {"::102:304", IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | 0xe0000},
        {"::2", IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | 0xe0000},
        {"0:0:1::", IPV6_ADDR_UNICAST | 0xe0000},
        {"::1:0:0", IPV6_ADDR_UNICAST | 0xe0000},
        {"::fffe:0:0", IPV6_ADDR_UNICAST | 0xe0000},
        {"1f00::1", IPV6_ADDR_UNICAST | 0xe0000},
        {"2001:db8::1", IPV6_ADDR_UNICAST | 0xe0000},
        {"dfff::1", IPV6_ADDR_UNICAST | 0xe0000},
        {"e000::1", IPV6_ADDR_UNICAST | 0xe0000},
        {"fc00::1", IPV6_ADDR_UNICAST | 0xe0000},
        {"fd12::1", IPV6_ADDR_UNICAST | 0xe0000},
        {"fe80::1", IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | 0x20000},
        {"febf::1", IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | 0x20000},
        {"fec0::1", IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | 0x50000},
        {"feff::1", IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | 0x50000},
        {"ff01::1", IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST | 0x10000},
        {"ff02::1", IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST | 0x20000},
        {"ff05::2", IPV6_ADDR_SITELOCAL | IPV6_ADDR_MULTICAST | 0x50000},
        {"ff0e::1", IPV6_ADDR_MULTICAST | 0xe0000},
        {"ff18::1", IPV6_ADDR_MULTICAST | 0x80000},
        {"ff00::1", IPV6_ADDR_MULTICAST},
    };
    // The table probes the borders of each range. fe80::/10 runs up to febf and fec0::/10 up to
    // feff. ::ffff:0:0 is still a mapped address, while ::fffe:0:0, one bit away, is plain
    // unicast.
    for (auto &c : cases) {
        in6_addr a = a6(c.addr);
        EXPECT_EQ(__ipv6_addr_type(&a), c.type) << c.addr;
    }
}

// ---- settings ------------------------------------------------------------------------------------

TEST_F(ipv6_env, every_namespace_has_its_own_twenty_entries_at_the_defaults)
{
    // The list is in the order of the table, because the loop below compares by index.
    const std::vector<std::pair<const char *, const char *>> defaults = {
        {"bindv6only", "0"}, {"anycast_src_echo_reply", "0"}, {"flowlabel_consistency", "1"},
        {"auto_flowlabels", "1"}, {"fwmark_reflect", "0"}, {"idgen_retries", "3"}, {"idgen_delay", "1"},
        {"flowlabel_state_ranges", "0"}, {"ip_nonlocal_bind", "0"}, {"flowlabel_reflect", "0"},
        {"max_dst_opts_number", "8"}, {"max_hbh_opts_number", "8"}, {"max_dst_opts_length", "2147483647"},
        {"max_hbh_length", "2147483647"}, {"fib_multipath_hash_policy", "0"}, {"fib_multipath_hash_fields", "7"},
        {"seg6_flowlabel", "0"}, {"fib_notify_on_flag_change", "0"}, {"ioam6_id", "16777215"},
        {"ioam6_id_wide", "72057594037927935"},
    };
    // The initial namespace is moved off the default first. The other namespace must still show 1,
    // which proves that it starts from the defaults and does not copy the current value.
    ASSERT_EQ(write_entry(ipv6_entry(&init_net, "auto_flowlabels"), "3"), 0);
    in_net([&](net *n) {
        ASSERT_EQ(n->ipv6.sysctl.hdr->table_size, 20);
        for (int i = 0; i < 20; i++) {
            const ctl_table &e = n->ipv6.sysctl.hdr->table[i];
            EXPECT_STREQ(e.procname, defaults[size_t(i)].first);
            EXPECT_EQ(e.mode, 0644);
            EXPECT_EQ(read_entry(&e), std::string(defaults[size_t(i)].second) + "\n") << e.procname;
            // Stored in this namespace's record.
            EXPECT_GE(static_cast<char *>(e.data), reinterpret_cast<char *>(n));
            EXPECT_LT(static_cast<char *>(e.data), reinterpret_cast<char *>(n + 1));
        }
        EXPECT_EQ(n->ipv6.sysctl.route_hdr->table_size, 11);
        EXPECT_EQ(n->ipv6.sysctl.icmp_hdr->table_size, 7);
    });
    EXPECT_EQ(read_entry(ipv6_entry(&init_net, "auto_flowlabels")), "3\n");
    // The initial namespace outlives this test, so its value is put back for the tests that
    // follow.
    ASSERT_EQ(write_entry(ipv6_entry(&init_net, "auto_flowlabels"), "1"), 0);
}

TEST_F(ipv6_env, writes_out_of_range_are_refused_and_keep_the_value)
{
    in_net([](net *n) {
        // Several values sit one step past a limit: 16777216 is 2^24, 72057594037927936 is 2^56,
        // and 4096 follows the 4095 accepted below. The others try a value under the minimum, or
        // text that is not a number to its end.
        struct {
            const char *name, *value, *kept;
        } cases[] = {
            {"auto_flowlabels", "4", "1\n"},
            {"flowlabel_reflect", "8", "0\n"},
            {"flowlabel_reflect", "-1", "0\n"},
            {"fib_multipath_hash_fields", "0", "7\n"},
            {"fib_multipath_hash_fields", "4096", "7\n"},
            {"fib_multipath_hash_policy", "4", "0\n"},
            {"fib_notify_on_flag_change", "3", "0\n"},
            {"ioam6_id", "16777216", "16777215\n"},
            {"ioam6_id_wide", "72057594037927936", "72057594037927935\n"},
            {"ioam6_id_wide", "-1", "72057594037927935\n"},
            {"ioam6_id_wide", "12x", "72057594037927935\n"},
        };
        for (auto &c : cases) {
            const ctl_table *e = ipv6_entry(n, c.name);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(write_entry(e, c.value), -EINVAL) << c.name << " " << c.value;
            // Reading back after the error shows that the handler checks before it stores, so a
            // refused write leaves no partial value behind.
            EXPECT_EQ(read_entry(e), c.kept) << c.name;
        }
        const ctl_table *wide = ipv6_entry(n, "ioam6_id_wide");
        EXPECT_EQ(write_entry(wide, "72057594037927935\n"), 0);
        // 4294967297 is 2^32 + 1. Stored through a 32-bit field it would read back as 1.
        EXPECT_EQ(write_entry(wide, "4294967297"), 0);
        EXPECT_EQ(n->ipv6.sysctl.ioam6_id_wide, 4294967297ull) << "one 64-bit number";
        EXPECT_EQ(read_entry(wide), "4294967297\n");
        EXPECT_EQ(write_entry(ipv6_entry(n, "fib_multipath_hash_fields"), "4095"), 0);
        EXPECT_EQ(n->ipv6.sysctl.multipath_hash_fields, 4095u);
    });
}

struct netevent_log {
    // As the first member this block has the address of the whole log, which the callback's cast
    // depends on.
    notifier_block nb = {};
    std::vector<std::pair<unsigned long, void *>> seen;
    static int cb(notifier_block *nb, unsigned long event, void *ptr)
    {
        auto *self = reinterpret_cast<netevent_log *>(nb);
        self->seen.push_back({event, ptr});
        return 0;
    }
};

TEST_F(ipv6_env, a_write_of_a_multipath_hash_setting_raises_the_hash_update_event_and_a_read_does_not)
{
    in_net([](net *n) {
        netevent_log log;
        log.nb.callback = netevent_log::cb;
        ASSERT_EQ(register_netevent_notifier(&log.nb), 0);
        for (const char *name : {"fib_multipath_hash_policy", "fib_multipath_hash_fields"}) {
            SCOPED_TRACE(name);
            log.seen.clear();
            const ctl_table *e = ipv6_entry(n, name);
            // Reads and writes go through one handler, so it has to tell them apart before it
            // raises the event.
            read_entry(e);
            EXPECT_TRUE(log.seen.empty());
            // The value 2 is within the range of both settings, and 9999 below is outside both, so
            // one loop body serves the two.
            EXPECT_EQ(write_entry(e, "2"), 0);
            ASSERT_EQ(log.seen.size(), 1u);
            EXPECT_EQ(log.seen[0].first, NETEVENT_IPV6_MPATH_HASH_UPDATE);
            // The event carries the namespace, so a listener can tell whose setting changed.
            EXPECT_EQ(log.seen[0].second, n);
            EXPECT_EQ(write_entry(e, "9999"), -EINVAL);
            EXPECT_EQ(log.seen.size(), 1u) << "a refused write raises nothing";
        }
        EXPECT_EQ(unregister_netevent_notifier(&log.nb), 0);
    });
}

TEST_F(ipv6_env, the_route_settings_have_their_defaults_and_a_foreign_user_namespace_sees_only_max_size)
{
    in_net([](net *n) {
        struct {
            const char *name, *value;
            u16 mode;
        } cases[] = {
            {"max_size", "2147483647\n", 0644}, {"gc_thresh", "1024\n", 0644},  {"gc_min_interval", "0\n", 0644},
            {"gc_timeout", "60\n", 0644},       {"gc_interval", "30\n", 0644},  {"gc_elasticity", "9\n", 0644},
            {"mtu_expires", "600\n", 0644},     {"min_adv_mss", "1220\n", 0644}, {"gc_min_interval_ms", "500\n", 0644},
            {"skip_notify_on_dev_down", "0\n", 0644},
        };
        for (auto &c : cases) {
            const ctl_table *e = route_entry(n, c.name);
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(read_entry(e), c.value) << c.name;
            EXPECT_EQ(e->mode, c.mode);
        }
        EXPECT_EQ(write_entry(route_entry(n, "gc_thresh"), "77"), 0);
        EXPECT_EQ(n->ipv6.ip6_dst_ops.gc_thresh, 77u) << "the namespace's own operations";
        EXPECT_EQ(init_net.ipv6.ip6_dst_ops.gc_thresh, 1024u);
        // 1500 milliseconds read back as 1 because the entry in seconds drops the remainder. For
        // the same reason the defaults above show 0 seconds beside 500 milliseconds.
        EXPECT_EQ(write_entry(route_entry(n, "gc_min_interval_ms"), "1500"), 0);
        EXPECT_EQ(read_entry(route_entry(n, "gc_min_interval")), "1\n") << "both entries share one value";
        EXPECT_EQ(write_entry(route_entry(n, "skip_notify_on_dev_down"), "2"), -EINVAL);
    });
    // Owned by another user namespace: only the first entry.
    user_namespace other = {};
    // A zeroed record is enough here, since the table's size is decided by the owner alone and the
    // probe is not set up as a namespace.
    net probe = {};
    probe.owner_user_ns = &other;
    EXPECT_EQ(ipv6_route_sysctl_table_size(&probe), 1u);
    probe.owner_user_ns = &init_user_ns;
    EXPECT_EQ(ipv6_route_sysctl_table_size(&probe), 11u);
}

// ---- statistics files and the device state --------------------------------------------------------

TEST_F(ipv6_env, snmp6_names_the_echo_lines_at_zero_and_numbers_a_type_only_once_counted)
{
    in_own_net([](net *n) {
    std::string text = proc_net_text(n, "snmp6", 65536);
    std::vector<std::string> l = lines_of(text);
    ASSERT_GE(l.size(), 78u) << text;
    // Names are padded to 32 columns before the tab, which is why the strings below carry exact
    // runs of spaces.
    EXPECT_EQ(l[0], "Ip6InReceives                   \t0");
    EXPECT_EQ(l[32].substr(0, 15), "Ip6OutTransmits");
    EXPECT_EQ(l[33].substr(0, 11), "Icmp6InMsgs");
    EXPECT_EQ(l[38].substr(0, 21), "Icmp6OutRateLimitHost");
    EXPECT_NE(text.find("Icmp6InEchos                    \t0\n"), std::string::npos);
    EXPECT_NE(text.find("Icmp6OutEchos                   \t0\n"), std::string::npos);
    EXPECT_NE(text.find("Icmp6OutMLDv2Reports            \t0\n"), std::string::npos);
    EXPECT_EQ(text.find("Icmp6InType200"), std::string::npos);
    EXPECT_EQ(l.back().substr(0, 13), "Udp6MemErrors");
    // The array holds received types first and sent types from 256 on, so index 200 is a received
    // type 200 and 256 + 128 a sent type 128. Type 200 has no name and appears by number once
    // counted, while 128 appears twice, as echoes and by number.
    atomic_long_add(3, &n->ipv6.mib.icmpv6msg->mibs[200]);
    atomic_long_add(2, &n->ipv6.mib.icmpv6msg->mibs[256 + 128]);
    ipv6_mib_add(n->ipv6.mib.ipv6, IPSTATS_MIB_INNOROUTES, 5);
    text = proc_net_text(n, "snmp6", 65536);
    EXPECT_NE(text.find("Icmp6InType200                  \t3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Icmp6OutEchos                   \t2\n"), std::string::npos);
    EXPECT_NE(text.find("Icmp6OutType128                 \t2\n"), std::string::npos);
    EXPECT_NE(text.find("Ip6InNoRoutes                   \t5\n"), std::string::npos);
    atomic_long_add(-3, &n->ipv6.mib.icmpv6msg->mibs[200]);
    atomic_long_add(-2, &n->ipv6.mib.icmpv6msg->mibs[256 + 128]);
    // The cast turns -5 into 2^64 - 5, and adding that wraps round to the old value, so the
    // counter is back at 0.
    ipv6_mib_add(n->ipv6.mib.ipv6, IPSTATS_MIB_INNOROUTES, u64(-5));
    EXPECT_EQ(proc_net_text(n, "sockstat6", 4096),
              "TCP6: inuse 0\nUDP6: inuse 0\nRAW6: inuse 0\nFRAG6: inuse 0 memory 0\n");
    std::string stats = proc_net_text(n, "rt6_stats", 4096);
    // Seven fields of four hex digits, six spaces and the newline make 35 bytes, as long as no
    // counter needs a fifth digit.
    EXPECT_EQ(stats.size(), 35u) << stats;
    });
}

TEST_F(ipv6_env, a_device_state_gets_its_statistics_file_and_a_live_one_is_not_freed)
{
    in_own_net([](net *n) {
    testdev::config cfg;
    net_device *dev = add_dev(n, cfg, "v6st0");
    ASSERT_NE(dev, nullptr);
    // Registration gives the device its IPv6 state with its statistics file.
    inet6_dev *own = __in6_dev_get(dev);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(snmp6_register_dev(nullptr), -EINVAL);
    ipv6_mib_add(own->stats.ipv6, IPSTATS_MIB_INPKTS, 4);
    std::string text = proc_net_text(n, "dev_snmp6/v6st0", 65536);
    std::vector<std::string> l = lines_of(text);
    // The terms are the interface index, 33 IP lines, five ICMP lines and at least 30 more. That
    // puts the last of the five at index 38. The namespace's file has one ICMP line more, the host
    // rate limit, which a device does not keep.
    ASSERT_GE(l.size(), 1u + 33 + 5 + 30) << text;
    EXPECT_EQ(l[0], "ifIndex                         \t" + std::to_string(dev->ifindex));
    EXPECT_EQ(l[1], "Ip6InReceives                   \t4");
    EXPECT_EQ(l[38].substr(0, 17), "Icmp6InCsumErrors");
    EXPECT_EQ(text.find("Icmp6OutRateLimitHost"), std::string::npos);
    EXPECT_EQ(snmp6_unregister_dev(own), 0);
    EXPECT_EQ(snmp6_unregister_dev(own), -EINVAL) << "no file any more";
    // The file is created again because the rename at the end needs one to move.
    ASSERT_EQ(snmp6_register_dev(own), 0);

    // A record of its own for the release checks.
    auto *idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    idev->dev = dev;
    // The release gives back a reference on the device, so the record has to own one.
    dev_hold(dev);
    INIT_LIST_HEAD(&idev->addresses);
    timer_setup(&idev->solicit_timer, nullptr, 0);
    // A count of 1 makes the single put below the last one, which is what starts the release.
    refcount_set(&idev->refcount, 1);
    idev->stats.ipv6 = static_cast<ipstats_mib *>(kzalloc(sizeof(ipstats_mib), GFP_KERNEL));

    // Released while alive: warned about and left allocated; with an address left: a trace.
    test_log::clear();
    in6_dev_put(idev);
    EXPECT_NE(test_log::text().find("Freeing alive inet6 device"), std::string::npos) << test_log::text();
    EXPECT_EQ(idev->dev, dev) << "still there";
    // Linking a bare list head makes the address list non-empty, which is all the check looks at.
    // It is not part of a real address.
    list_head fake_addr;
    list_add(&fake_addr, &idev->addresses);
    // Marking the record dead gets it past the warning about live devices, so this time it is
    // freed.
    idev->dead = true;
    refcount_set(&idev->refcount, 1);
    // The first release gave back the device reference although it left the record allocated. The
    // second will give one back too, so another has to be taken first.
    dev_hold(dev);
    test_log::clear();
    in6_dev_put(idev);
    EXPECT_NE(test_log::text().find("with addresses"), std::string::npos) << test_log::text();
    EXPECT_EQ(test_log::text().find("Freeing alive"), std::string::npos);
    rcu_barrier(); // freed after the grace period

    // A rename moves the file to the new name and leaves none under the old one.
    test_log::clear();
    // Changing a device's name requires the rtnl lock.
    rtnl_lock();
    EXPECT_EQ(dev_change_name(dev, "v6st1"), 0);
    rtnl_unlock();
    // Kernel warnings print a "cut here" line, so its absence shows that the rename moved the file
    // without a trace.
    EXPECT_EQ(test_log::text().find("cut here"), std::string::npos) << test_log::text();
    EXPECT_EQ(proc_net_text(n, "dev_snmp6/v6st0", 4096), "<error " + std::to_string(-ENOENT) + ">");
    text = proc_net_text(n, "dev_snmp6/v6st1", 65536);
    EXPECT_EQ(lines_of(text).at(0), "ifIndex                         \t" + std::to_string(dev->ifindex)) << text;
    remove_dev(dev);
    });
}

} // namespace
