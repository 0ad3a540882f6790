// IPv4 reassembly on the console: the product image boots a program as /init that injects
// fragments on "lo" through a packet socket.  The four settings read 4194304, 3145728, 30 and
// 64 and a high threshold below the low one is refused; a fragment sent twice is dropped once
// and the datagram reaches a raw socket as the 48 bytes its pieces join to; two overlapping
// fragments move ReasmOverlaps and deliver nothing; a first fragment alone with "ipfrag_time" 1
// times out once (ReasmTimeout) and draws one time exceeded (type 11, code 1); with "lo"'s MTU
// at 1500 a 4000-byte raw datagram is cut into three fragments and comes back whole.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(ip_reasm, fragments_on_lo_are_reassembled_refused_and_timed_out)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/ip_reasm.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "ip_reasm: ipfrag_high_thresh = 4194304\r\n",
         "ip_reasm: ipfrag_low_thresh = 3145728\r\n", "ip_reasm: ipfrag_time = 30\r\n",
         "ip_reasm: ipfrag_max_dist = 64\r\n", "ip_reasm: ipfrag_high_thresh 1000 -> -22\r\n",
         "ip_reasm: repeated fragment read 68 same=1 ReasmReqds+3 ReasmOKs+1\r\n",
         "ip_reasm: overlap ReasmOverlaps+1 ReasmFails+1 read -11\r\n",
         "ip_reasm: lone first fragment ReasmTimeout+1 time exceeded 1 type=11 code=1\r\n",
         "ip_reasm: lo mtu 1500 = 0\r\n",
         // 4020 bytes at 1500: payloads of 1480, 1480 and 1040.
         "ip_reasm: 4000 bytes at mtu 1500 sent 4000 read 4020 same=1 ReasmOKs+1 FragCreates+3\r\n", "ip_reasm: ",
         " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
