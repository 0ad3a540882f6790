// Raw IPv4 sockets on the console: the product image boots a program as /init that sends
// random bytes over a raw socket of protocol 253 to 127.0.0.1 and reads them back behind a
// header it checks (version 4, length, TTL 64, protocol 253, both addresses, DF, its own
// checksum sum), and again with an address of family 0 (one warning for two sends) and when
// connected (no address needed; no peer name, as a raw socket has no destination port: -107;
// disconnected: -89, still receiving); a
// caller-built header of identifier 0 with DF arrives with identifier 0, the
// source and length filled in and a valid checksum; sends 4000 bytes with lo's MTU at a random value between
// 576 and 1500 and sees on a packet socket the fragments RFC 791 gives for that MTU, and a
// caller-built datagram one byte longer than that MTU refused (-EMSGSIZE); refuses a
// caller-built header of IHL 4 or 15 in 40 bytes (-22); binds to 127.0.0.2 (0), 10.99.99.99
// (-99, then 0 with "ip_nonlocal_bind" 1) and not with 15 bytes (-22); refuses protocol 263
// (-22), type 5 (-94) and type 11 (-22); finds its bound socket in /proc/net/raw as
// 7F000001:00FD; reads lo's address 127.0.0.1, gives "lo:7" a classful mask 255.0.0.0 (and no
// broadcast address, lo not being broadcast-capable) with its label in the address dump, and
// refuses mask 255.0.255.0.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"

using namespace systest;

TEST(inet_raw, raw_sockets_and_address_requests_on_lo)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/inet_raw.cpio", "--cmdline", "panic=-1"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"Run /init as init process",
         "raw: bind 127.0.0.2 = 0, 10.99.99.99 = -99, 15 bytes = -22\r\n",
         "raw: with ip_nonlocal_bind 1, bind 10.99.99.99 = 0\r\n",
         "raw: socket(2, 3, 263) = -22, socket(2, 5, 0) = -94, socket(2, 11, 0) = -22\r\n",
         "raw: loopback echo checks passed\r\n",
         "raw_sendmsg: init forgot to set AF_INET. Fix it!",
         "raw: family 0 sends = 8, 8, read back 28, 28\r\n",
         "raw: connect 127.0.0.1 = 0, send without address = 16, read 36, peer name = -107\r\n",
         "raw: disconnect = 0, send without address = -89, peer name = -107, send and read after = 4, 24\r\n",
         "raw: protocol 255 header inclusion 1\r\n", "raw: header with IHL 4 = -22\r\n",
         "raw: header with IHL 15 in 40 bytes = -22\r\n",
         "raw: included header sent = 40, read 40: length 40 id 0 frag 0x4000 ttl 33 source filled sum valid\r\n",
         "raw: /proc/net/raw header as expected, bound socket listed\r\n",
         " as computed\r\n",
         "raw: included header datagram of mtu + 1 bytes = -EMSGSIZE, of mtu bytes = sent\r\n",
         "ioctl: SIOCGIFADDR lo = 0 127.0.0.1\r\n",
         "ioctl: lo:7 mask = 0 0xff000000, broadcast = 0 0x00000000\r\n",
         "ioctl: address dump label lo:7 present\r\n",
         "ioctl: SIOCSIFNETMASK lo:7 255.0.255.0 = -22\r\n",
         "inet_raw: ", " passed, 0 failed\r\n", "reboot: Power down\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "DIFFERS")) << r.out;
    // The family-0 warning is given once for two such sends.
    size_t warned = r.out.find("forgot to set AF_INET");
    EXPECT_EQ(r.out.find("forgot to set AF_INET", warned + 1), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Kernel panic")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}
