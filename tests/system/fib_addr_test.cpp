// The routes IPv4 addresses imply, on the product image: a program as /init brings "lo" up,
// adds a primary 10.1.2.3/24 and a secondary 10.1.2.4/24 to it with address messages, removes
// them again, takes "lo" down and up, and prints the route dump after every step.  Each dump
// must hold exactly the routes computed here: a local /32 route per address (with the source
// of its subnet's primary), and for a primary its prefix route (a local route in the local
// table, "lo" being a loopback device) and its subnet broadcast; removing the secondary keeps
// the subnet's routes, removing the last address of the subnet removes them, and a device
// going down keeps only its host-scope routes until it comes up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/system/run.h"

using namespace systest;

namespace {

// One route as the program prints it after its step name.
std::string route(unsigned table, unsigned type, const std::string &dst, unsigned plen, unsigned scope,
                  const std::string &src)
{
    char b[160];
    snprintf(b, sizeof(b), "table %u type %u %s/%u scope %u src %s oif 1 proto 2", table, type, dst.c_str(), plen,
             scope, src.c_str());
    return b;
}

// The routes of a primary address on "lo": local /32, local prefix route, subnet broadcast.
std::vector<std::string> primary_routes(const std::string &local, const std::string &net, unsigned plen,
                                        const std::string &brd)
{
    return {route(255, 2, local, 32, 254, local), route(255, 2, net, plen, 254, local),
            route(255, 3, brd, 32, 253, local)};
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return sorted(a);
}

} // namespace

TEST(fib_addr, address_routes_follow_their_addresses_and_the_device_state)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/fib_addr.cpio", "--cmdline", "panic=-1"});
    std::string out = unspliced(r.out);
    for (const char *ack : {"lo up", "add 10.1.2.3/24", "add 10.1.2.4/24", "delete 10.1.2.4/24",
                            "delete 10.1.2.3/24", "add 10.1.2.3/24 again", "lo down", "lo up again"})
        EXPECT_TRUE(has(out, std::string("fib_addr: ") + ack + " = 0\r\n")) << ack << "\n" << out;

    // The routes of every step, from its dump lines.
    std::map<std::string, std::vector<std::string>> dumped;
    for (const std::string &l : tagged_lines(out, "fib_addr: ")) {
        size_t colon = l.find(": table ");
        if (colon != std::string::npos)
            dumped[l.substr(0, colon)].push_back(l.substr(colon + 2));
    }
    for (auto &kv : dumped)
        kv.second = sorted(kv.second);

    const std::vector<std::string> lo = primary_routes("127.0.0.1", "127.0.0.0", 8, "127.255.255.255");
    const std::vector<std::string> primary = primary_routes("10.1.2.3", "10.1.2.0", 24, "10.1.2.255");
    // The secondary adds its local route only, with the primary's source.
    const std::vector<std::string> secondary = {route(255, 2, "10.1.2.4", 32, 254, "10.1.2.3")};
    // Down: the host-scope (local) routes stay, the broadcast routes go.
    const std::vector<std::string> down = {route(255, 2, "127.0.0.1", 32, 254, "127.0.0.1"),
                                           route(255, 2, "127.0.0.0", 8, 254, "127.0.0.1"),
                                           route(255, 2, "10.1.2.3", 32, 254, "10.1.2.3"),
                                           route(255, 2, "10.1.2.0", 24, 254, "10.1.2.3")};

    EXPECT_EQ(dumped["lo up"], sorted(lo)) << out;
    EXPECT_EQ(dumped["primary"], plus(lo, primary)) << out;
    EXPECT_EQ(dumped["secondary"], plus(plus(lo, primary), secondary)) << out;
    EXPECT_EQ(dumped["secondary removed"], plus(lo, primary)) << out;
    EXPECT_EQ(dumped["primary removed"], sorted(lo)) << out;
    EXPECT_EQ(dumped["lo down"], sorted(down)) << out;
    EXPECT_EQ(dumped["lo up again"], plus(lo, primary)) << out;

    EXPECT_TRUE(has(out, " passed, 0 failed\r\n")) << out;
    EXPECT_FALSE(has(out, "WARNING")) << out;
    EXPECT_FALSE(has(out, "bug:")) << out;
    EXPECT_FALSE(has(out, "Kernel panic")) << out;
}
