// IPv4 routes on the product image: a program as /init brings "lo" up (which gets its address
// 127.0.0.1/8 and that address's local-table routes), adds 200 pseudo-random
// unicast routes via "lo" with route messages and looks 300 destinations up through the
// FIB-lookup protocol; every answer (prefix length, type, error) must equal a longest-prefix
// match over the routes the program reported as added, computed here by a plain scan.  Then the
// edge routes (a /32 beside a /0, a /24 and a /25 on one key, an unreachable route answering
// -113), the /proc/net/route lines (127 columns, fields computed here), the route dump (every
// route in table 254, one given table 100 as well), the refused route messages with their
// texts, a 35-byte lookup message without answer, and nexthop objects: a second create -17, a
// replace, a group of weights 1 and 3 dumped with both members, a blackhole without device, a
// forwarding-database filter that dumps only such objects, refused groups, and a route using
// an object that goes with the object.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

struct model_route {
    unsigned dst, plen;
    int type;
};

bool covers(const model_route &m, unsigned addr)
{
    unsigned mask = m.plen == 0 ? 0 : ~0u << (32 - m.plen);
    return (addr & mask) == m.dst;
}

// The longest prefix covering addr: error, prefix length and type as the lookup protocol says.
void expect_lpm(const std::vector<model_route> &routes, unsigned addr, int err, unsigned len, unsigned type)
{
    int best = -1;
    for (size_t i = 0; i < routes.size(); i++)
        if (covers(routes[i], addr) && (best < 0 || routes[i].plen > routes[size_t(best)].plen))
            best = int(i);
    char what[32];
    snprintf(what, sizeof(what), "%08x", addr);
    if (best < 0) {
        EXPECT_EQ(err, -11) << what;
        return;
    }
    const model_route &m = routes[size_t(best)];
    if (m.type == 7) {
        EXPECT_EQ(err, -113) << what;
        return;
    }
    EXPECT_EQ(err, 0) << what;
    EXPECT_EQ(len, m.plen) << what;
    EXPECT_EQ(type, unsigned(m.type)) << what;
}

} // namespace

TEST(fib_route, lookups_match_a_longest_prefix_model_and_nexthops_follow_their_objects)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/fib_route.cpio", "--cmdline", "panic=-1"});
    std::string out = unspliced(r.out);
    ASSERT_TRUE(has(out, "fib_route: newlink lo up = 0")) << out;

    // The routes of lo's address 127.0.0.1/8 come first: local entries precede others of the
    // same prefix.
    std::vector<model_route> routes = {{0x7F000000, 8, 2}, {0x7F000001, 32, 2}, {0x7FFFFFFF, 32, 3}};
    const size_t kernel_routes = routes.size();
    int lookups = 0;
    for (const std::string &l : tagged_lines(out, "fib_route: route ")) {
        unsigned dst, plen, metric;
        int err;
        ASSERT_EQ(sscanf(l.c_str(), "%x/%u metric %u = %d", &dst, &plen, &metric, &err), 4) << l;
        ASSERT_TRUE(err == 0 || err == -17) << l;
        if (!err)
            routes.push_back({dst, plen, 1});
    }
    ASSERT_GE(routes.size() - kernel_routes, 190u);
    std::vector<std::string> answers = tagged_lines(out, "fib_route: lookup ");
    ASSERT_EQ(answers.size(), 300u + 5u + 1u) << out;
    int hits = 0;
    for (size_t i = 0; i < 300; i++) {
        unsigned addr, len, type;
        int err;
        ASSERT_EQ(sscanf(answers[i].c_str(), "%x = %d len %u type %u", &addr, &err, &len, &type), 4) << answers[i];
        expect_lpm(routes, addr, err, len, type);
        hits += err == 0;
        lookups++;
    }
    // The destinations were chosen so that many are covered.
    EXPECT_GE(hits, 140);

    // The edge routes join the model.
    EXPECT_TRUE(has(out, "fib_route: edge 10.0.0.1/32 = 0\r\n")) << out;
    EXPECT_TRUE(has(out, "fib_route: edge 0.0.0.0/0 = 0\r\n")) << out;
    EXPECT_TRUE(has(out, "fib_route: edge 192.168.77.0/24 = 0\r\n")) << out;
    EXPECT_TRUE(has(out, "fib_route: edge 192.168.77.0/25 = 0\r\n")) << out;
    EXPECT_TRUE(has(out, "fib_route: edge 203.0.113.0/24 unreachable = 0\r\n")) << out;
    routes.push_back({0x0A000001, 32, 1});
    routes.push_back({0, 0, 1});
    routes.push_back({0xC0A84D00, 24, 1});
    routes.push_back({0xC0A84D00, 25, 1});
    routes.push_back({0xCB007100, 24, 7});
    for (size_t i = 300; i < 305; i++) {
        unsigned addr, len, type;
        int err;
        ASSERT_EQ(sscanf(answers[i].c_str(), "%x = %d len %u type %u", &addr, &err, &len, &type), 4) << answers[i];
        expect_lpm(routes, addr, err, len, type);
    }
    // The host route wins for its address, the unreachable route ends its lookups.
    EXPECT_TRUE(has(answers[300], "0a000001 = 0 len 32 type 1")) << answers[300];
    EXPECT_TRUE(has(answers[304], "cb007105 = -113")) << answers[304];
    EXPECT_TRUE(has(out, "fib_route: lookup of 35 bytes answered 0; the next one answered 1 with its own number 1"))
        << out;

    // /proc/net/route: every line 127 columns; the host route and the unreachable route.
    char line[96];
    // The local-table routes of lo's address are not lines of the file.
    snprintf(line, sizeof(line), "fib_route: proc route lines %zu, not 127 columns 0\r\n",
             1 + routes.size() - kernel_routes);
    EXPECT_TRUE(has(out, line)) << out;
    EXPECT_TRUE(has(out, "fib_route: proc line [lo\t0A000001\t00000000\t0005\t0\t0\t7\tFFFFFFFF\t0\t0\t0]")) << out;
    EXPECT_TRUE(has(out, "fib_route: proc line [*\tCB007100\t00000000\t0201\t0\t0\t0\tFFFFFF00\t0\t0\t0]")) << out;

    // The dump: every route, all in table 254, the table-100 one too; beside them the three
    // routes of lo's address.
    snprintf(line, sizeof(line), "fib_route: dump %zu routes, 0 not in table 254, table-100 route dumped 1\r\n",
             routes.size() - kernel_routes + 1);
    EXPECT_TRUE(has(out, "fib_route: kernel routes in the dump 3\r\n")) << out;
    EXPECT_TRUE(has(out, "fib_route: table 100 route = 0\r\n")) << out;
    EXPECT_TRUE(has(out, line)) << out;

    EXPECT_TRUE(lines_in_order(
        out, {"fib_route: exclusive re-add = -17", "fib_route: delete missing route = -3 \"\"",
              "fib_route: prefix 10.0.0.1/8 = -22 \"Invalid prefix for given prefix length\"",
              "fib_route: dst length 33 = -22 \"Invalid prefix length\"",
              "fib_route: tos with ECN bits = -22 \"Invalid dsfield (tos): ECN bits must be 0\"",
              "fib_route: message shorter than its header = -22 \"Invalid header length\"",
              "fib_route: gateway on a host-scope route = -22 \"Route with host scope can not have a gateway\"",
              "fib_route: blackhole with a device = -22 \"Gateway, device and multipath can not be specified for this "
              "route type\"",
              "fib_route: non-local preferred source = -22 \"Invalid prefsrc address\"",
              "fib_route: refused routes in the dump 0",
              "fib_route: strict dump with a destination length = -22 \"Invalid values in header for FIB dump "
              "request\"",
              "fib_route: strict dump with a priority attribute = -22 \"Unsupported attribute in dump request\"",
              "fib_route: strict dump of unreachable routes: 1 unreachable, 1 marked filtered"}))
        << out;

    EXPECT_TRUE(lines_in_order(
        out, {"fib_route: nexthop 5 via lo = 0", "fib_route: nexthop 5 again = -17",
              "fib_route: nexthop 5 replaced = 0", "fib_route: nexthop 6 via lo = 0",
              "fib_route: nexthop 20 blackhole = 0", "fib_route: nexthop 30 fdb = 0",
              "fib_route: group 10 of 5/w1 6/w3 = 0",
              "fib_route: group 11 naming itself = -22 \"Invalid nexthop id\"",
              "fib_route: group with an unknown id = -22 \"Invalid nexthop id\"",
              "fib_route: group with a blackhole and another = -22 \"Blackhole nexthop can not be used in a group "
              "with more than 1 path\"",
              "fib_route: group with a duplicate member = -22 \"Nexthop id can not be used twice in a group\"",
              "fib_route: group with weight field 0xFFFF = -22 \"Invalid value for weight\"",
              "fib_route: nexthop dump: id 5 oif 1\r\n", "fib_route: nexthop dump: id 6 oif 1\r\n",
              "fib_route: nexthop dump: id 10 group 5/w1 6/w3\r\n", "fib_route: nexthop dump: id 20 blackhole\r\n",
              "fib_route: nexthop dump: id 30 fdb\r\n", "fib_route: fdb nexthop dump: id 30 fdb\r\n",
              "fib_route: nexthop route 172.16.0.0/16 via nexthop 5 = 0", "fib_route: routes with nexthop 5 in the dump 1",
              "fib_route: delete nexthop 5 = 0", "fib_route: routes of 172.16.0.0/16 after the delete 0",
              "fib_route: nexthop dump after the delete: id 6 oif 1\r\n",
              "fib_route: nexthop dump after the delete: id 10 group 6/w3\r\n", "fib_route: ", " passed, 0 failed\r\n",
              "reboot: Power down\r\n"}))
        << out;
    EXPECT_TRUE(lines_in_order(
        out, {"fib_route: nexthop 7 via lo = 0", "fib_route: nexthop 8 via lo = 0",
              "fib_route: resilient group 40 of 6 and 7, 8 buckets = 0",
              "fib_route: buckets of group 40: 8 buckets 6:4 7:4\r\n",
              "fib_route: group 40 replaced by 6/w1 7/w1 8/w2 = 0",
              "fib_route: buckets of group 40 after the replace: 8 buckets 6:2 7:2 8:4\r\n",
              "fib_route: group 40 replaced with 16 buckets = -22 \"Can not change number of buckets of a resilient "
              "nexthop group.\"",
              "fib_route: resilient group with an idle timer too large = -22 \"Timer value too large\"",
              "fib_route: resilient group 42 of default buckets = 0",
              "fib_route: buckets of group 42: 128 buckets 6:64 7:64\r\n", "fib_route: bucket 7 of group 40 = 0",
              "fib_route: bucket 8 of group 40 = -2 \"Bucket index out of bounds\"",
              "fib_route: bucket of nexthop 6 = -22 \"Not a nexthop group\"",
              "fib_route: bucket of group 10 = -22 \"Nexthop group not of type resilient\"",
              "fib_route: group 43 of weight field 255 = 0",
              "fib_route: nexthop dump with the groups: id 40 group 6/w1 7/w1 8/w2\r\n",
              "fib_route: nexthop dump with the groups: id 43 group 7/w256\r\n"}))
        << out;
    // The forwarding-database filter gave that object alone.
    EXPECT_EQ(tagged_lines(out, "fib_route: fdb nexthop dump: ").size(), 1u) << out;
    EXPECT_FALSE(has(out, "nexthop dump after the delete: id 5")) << out;
    EXPECT_FALSE(has(out, "WARNING")) << out;
    EXPECT_FALSE(has(out, "Kernel panic")) << out;
    EXPECT_EQ(r.status, 3) << r.err;
}
