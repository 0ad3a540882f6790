// The TCP active open on the console: the product image boots a program as /init that routes
// 10.9.9.0/24 through "lo" (the looped SYNs are not for this host and go unanswered) and sets
// "tcp_syn_retries" to a random R of 1 or 2.  A blocking connect then fails with -ETIMEDOUT
// (-110) after 7 s (R = 1) or 11 s (R = 2) within half a second; a packet socket on "lo" sees
// R + 5 SYNs with one sequence number and the 20 option bytes (MSS 65495, SACK-permitted with
// timestamps echoing 0, the window scale of the settings), from an even port inside
// "ip_local_port_range"; ActiveOpens rises by one per connect and RetransSegs by R + 4.  A
// non-blocking connect answers -EINPROGRESS (-115) and then -EALREADY (-114); a short address,
// family 10, multicast and broadcast peers and a listener are refused, and so is a connect
// with every local port taken (the socket stays unbound), as are out-of-range settings.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(tcp_syn, unanswered_syns_follow_the_schedule_and_connect_times_out)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/tcp_syn.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /init as init process", "tcp_syn: out-of-range settings refused\r\n",
                                       "tcp_syn: bad connects refused\r\n",
                                       "tcp_syn: connect with every port taken = -EADDRNOTAVAIL, unbound\r\n",
                                       "tcp_syn: R=", "tcp_syn: ",
                                       "tcp_syn: non-blocking connect = -EINPROGRESS, again = -EALREADY\r\n",
                                       "tcp_syn: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    // The schedule, read back from the program's report and checked here as well.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(tcp_syn: R=([12]) connect to 10\.9\.9\.\d+ = (-?\d+) after (\d+) ms)")))
        << r.out;
    int retries = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), -110);
    long took = std::stol(m[3]);
    long want = retries == 1 ? 7000 : 11000;
    EXPECT_GE(took, want - 500);
    EXPECT_LE(took, want + 500);
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(tcp_syn: (\d+) SYNs seen, equal sequence numbers, window scale \d+, RetransSegs \+(\d+))")))
        << r.out;
    EXPECT_EQ(std::stoi(m[1]), retries + 5);
    EXPECT_EQ(std::stoi(m[2]), retries + 4);
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
