// TCP settings, ports and resets on the console: the product image boots with
// "thash_entries=2^K" for a random K from 9 to 12 and a program as /init that reads the table
// sizes and limits, the congestion-control and upper-layer lists and TCP defaults, binds and
// listens with the port-sharing rules, reads a listener's /proc/net/tcp line, and sends SYNs
// from a raw TCP socket to a closed port of 127.0.0.1: a good one draws a reset with sequence
// 0, acknowledgment S+1, RST|ACK and a valid sum; a bad sum, a data offset of 4 or the
// broadcast address of lo draws none.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(tcp_ports, settings_port_sharing_listeners_and_resets)
{
    std::random_device rd;
    int k = 9 + int(rd() % 4);
    std::string cmdline = "panic=-1 thash_entries=" + std::to_string(1 << k);
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/tcp_ports.cpio", "--cmdline", cmdline});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "tcp_ports: ehash as asked=1 orphans half=1 tw half=1\r\n",
         "tcp_ports: available has reno=1 allowed has reno=1 default registered=1\r\n",
         "tcp_ports: default nosuch=-2 kept=1\r\n", "tcp_ports: allowed unknown=-2 unchanged=1 2049 bytes=-22\r\n",
         "tcp_ports: available ulp empty line=1\r\n", "tcp_ports: defaults differ=0\r\n",
         "tcp_ports: tcp_mem shape=1 floor=1\r\n", "tcp_ports: reuseaddr binds=0,0 listen=0 third=-98\r\n",
         "tcp_ports: listener listed=1 line=149 header=149\r\n",
         "tcp_ports: listener FIONREAD=-22 poll=0 revents=0 congestion=0 default=1\r\n",
         "tcp_ports: reuseport binds=0,0 listens=0,0\r\n", "tcp_ports: specific=0 any=-98\r\n",
         "tcp_ports: port 0 bind=0 odd=1 in range=1\r\n", "tcp_ports: unbound listen=0 port set=1\r\n",
         "tcp_ports: short address=-22 foreign address=-99\r\n",
         "tcp_ports: reset len=20 seq=0 ack_is_seq_plus_1=1 flags=14 doff=5 ports_swapped=1 sum_ok=1\r\n",
         "tcp_ports: OutRsts+1\r\n", "tcp_ports: bad sum reset=-11 InCsumErrors+1 InErrs+1\r\n",
         "tcp_ports: offset 4 reset=-11 InErrs+1\r\n", "tcp_ports: broadcast sent=20 reset=-11 OutRsts+0\r\n", "tcp_ports: port 80 unprivileged refused=1\r\n", "tcp_ports: ",
         " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << "thash_entries=" << (1 << k) << "\n"
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
