// Packet sockets on the console: the product image boots a program as /init that brings "lo" up
// by a new-link request and sends a 60-byte Ethernet frame (ethertype 0x88b5) from a raw socket
// for every protocol bound to index 1.  A second such socket reads it as outgoing (class 4) and
// then as incoming (class 0, protocol 0x88b5) with the bytes sent, and nothing more; the sender
// reads only the incoming copy; a cooked socket bound to 0x88b5 reads the 46 payload bytes; a
// socket made with protocol 0 reads nothing (-11) until it is bound.  The legacy
// (PF_INET, SOCK_PACKET) form makes a socket with its one-time message.  /proc/net/packet has
// its header and a line per socket.  The statistics option reads 10 packets after ten frames,
// then 0.  A version 2 receive ring (4096-byte blocks of two 2048-byte frames, 4 blocks)
// refuses frame_nr 9 and frame_size 2040 (-22), a second ring (-16), a mapping a page short or
// at a non-zero offset (-22), and its removal while mapped (-16); mapped, its first frame holds
// the outgoing copy at mac offset 66 (the 52-byte header record raised to 16 plus 16, less the
// 14-byte link header) with the user status, its second the incoming one.  After setuid(1000)
// socket() gives -1 (-EPERM).  With "lo" down a bind succeeds and the next read gives -100.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(packet, frames_on_lo_reach_taps_cooked_sockets_and_a_mapped_ring)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/packet.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process", "packet: send 60 = 60\r\n",
         "packet: second socket first copy len=60 pkttype=4 ifindex=1 equal=1\r\n",
         "packet: second socket second copy len=60 pkttype=0 protocol=0x88b5 equal=1\r\n",
         "packet: second socket then -11\r\n", "packet: sender copy len=60 pkttype=0\r\n",
         "packet: sender then -11\r\n", "packet: cooked len=46 protocol=0x88b5 payload_equal=1\r\n",
         "packet: protocol 0 socket unbound reads -11\r\n", "packet: protocol 0 socket bound reads 60 pkttype=4\r\n",
         "uses obsolete (PF_INET,SOCK_PACKET)", "packet: inet SOCK_PACKET socket made\r\n",
         "packet: /proc/net/packet header \"sk       RefCnt Type Proto  Iface R Rmem   User   Inode\" lines=6\r\n",
         "packet: statistics read 1 = 0 packets=10 drops=0 len=8\r\n",
         "packet: statistics read 2 = 0 packets=0 drops=0 len=8\r\n", "packet: ring frame_nr 9 = -22\r\n",
         "packet: ring frame_size 2040 = -22\r\n", "packet: ring = 0\r\n", "packet: second ring = -16\r\n",
         "packet: mmap one page short = -22\r\n", "packet: mmap at offset 4096 = -22\r\n",
         "packet: ring frame 0 status=0x1 len=60 snaplen=60 mac=66 pkttype=4 equal=1\r\n",
         "packet: ring frame 1 status=0x1 pkttype=0\r\n", "packet: ring removal while mapped = -16\r\n",
         "packet: as uid 1000 socket = -1\r\n", "packet child: ", " passed, 0 failed\r\n",
         "packet: bind while down = 0\r\n", "packet: read after bind while down = -100\r\n",
         "packet: send while down = -100\r\n", "packet: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
