// The routes of IPv4 addresses from user space, as /init: "lo" goes up, then a primary address
// 10.1.2.3/24 and a secondary 10.1.2.4/24 are added to "lo" and removed again with address
// messages, "lo" goes down and up; after every step the route dump is printed, one line per
// route ("fib_addr: <step>: table T type Y dst/len scope S src A oif I proto P"), for the test
// to compare with the routes the addresses imply.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

// set_lo uses this bit twice, as the wanted flag value and as the mask that limits the change to
// it.
constexpr unsigned IFF_UP = 0x1;
constexpr unsigned short F_CREATE = 0x400, F_EXCL = 0x200;
// Address messages: new, delete; the address header and attributes.
constexpr unsigned short MSG_NEWADDR = 20, MSG_DELADDR = 21;
constexpr unsigned short ADDR_ADDRESS = 1, ADDR_LOCAL = 2, ADDR_BROADCAST = 4;
// Copied byte for byte into the message behind the netlink header, so the field order and the
// 8-byte size are wire format.
struct addr_header {
    unsigned char family, prefixlen, flags, scope;
    unsigned index;
};

// Binding with port id 0 lets the kernel pick the socket's own id. The setsockopt turns on
// extended acknowledgements.
long nl_socket()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    int one = 1;
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    return fd;
}

// Incremented before use, so the first request carries 101.
unsigned seq_no = 100;

// Builds one message in place. len is both the size so far and the offset of the next attribute,
// and nothing checks it against the buffer: the largest request here is an address add, 16 + 8 + 3
// * 8 = 48 bytes.
struct request {
    unsigned len;
    alignas(4) char buf[256];

    request(unsigned short type, unsigned short flags, const void *hdr, unsigned hdr_len)
    {
        memset(buf, 0, sizeof(buf));
        // The length field starts as 0 because attributes are still to come; send fills it in.
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), ++seq_no, 0};
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), hdr, hdr_len);
        len = unsigned(sizeof(h)) + ((hdr_len + 3u) & ~3u);
    }
    void add_u32(unsigned short type, unsigned v)
    {
        // The attribute length counts its own 4-byte header plus the 4-byte value. 8 is already a
        // multiple of 4, so no padding is needed.
        unsigned short alen = 8;
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        memcpy(buf + len + 4, &v, 4);
        len += 8;
    }
    long send(long fd)
    {
        // The length is the first field of the netlink header, so it lands in the first 4 bytes of
        // buf.
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

// Shared by ask and dump_routes; each receive overwrites what the one before left.
alignas(4) char in[32768];

// The request's acknowledgement: its error.
int ask(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    for (;;) {
        long n = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
        CHECK(n >= long(sizeof(nlmsghdr) + 4));
        nlmsghdr h;
        memcpy(&h, in, sizeof(h));
        // An acknowledgement is an NLMSG_ERROR message too, with error 0 for success and a
        // negative error number for a refusal. Other message types are passed over and the loop
        // receives again.
        if (h.nlmsg_type != NLMSG_ERROR)
            continue;
        int err;
        memcpy(&err, in + sizeof(h), 4);
        printf("fib_addr: %s = %d\n", what, err);
        return err;
    }
}

// Addresses travel in network order (the machine's own order on this big-endian processor).
unsigned net_order(unsigned host)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(host);
#else
    return host;
#endif
}

void dotted(char *out, unsigned net)
{
    // The byte swap undoes itself, so net_order also turns network order back into host order.
    unsigned h = net_order(net);
    snprintf(out, 16, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
}

int set_lo(long fd, bool up, const char *what)
{
    ifinfomsg i = {0, 0, 0, 1, up ? IFF_UP : 0u, IFF_UP};
    request q(RTM_NEWLINK, NLM_F_ACK, &i, sizeof(i));
    return ask(fd, q, what);
}

// Adds (MSG_NEWADDR) or removes local/plen on lo, with the subnet broadcast.
int change_addr(long fd, unsigned short type, unsigned local, unsigned plen, const char *what)
{
    // Family 2 is IPv4, and the last field is the interface index of lo.
    addr_header a = {2, static_cast<unsigned char>(plen), 0, 0, 1};
    request q(type, static_cast<unsigned short>(NLM_F_ACK | (type == MSG_NEWADDR ? F_CREATE | F_EXCL : 0)), &a,
              sizeof(a));
    q.add_u32(ADDR_LOCAL, net_order(local));
    q.add_u32(ADDR_ADDRESS, net_order(local));
    if (type == MSG_NEWADDR)
        q.add_u32(ADDR_BROADCAST, net_order(local | (0xffffffffu >> plen)));
    return ask(fd, q, what);
}

// Prints every IPv4 route of the dump under the step's name.
void dump_routes(long fd, const char *step)
{
    rtmsg m = {};
    m.rtm_family = 2;
    request q(RTM_GETROUTE, NLM_F_DUMP, &m, sizeof(m));
    CHECK(q.send(fd) > 0);
    int count = 0;
    // A dump may be spread over several datagrams with several messages in each, so the end comes
    // from the DONE or ERROR message and not from a short read.
    for (bool done = false; !done;) {
        long n = syscall(__NR_recvfrom, fd, long(in), sizeof(in), 0, 0, 0);
        CHECK(n > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= n;) {
            nlmsghdr h;
            memcpy(&h, in + at, sizeof(h));
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h.nlmsg_type == RTM_NEWROUTE) {
                rtmsg rt;
                memcpy(&rt, in + at + sizeof(h), sizeof(rt));
                unsigned dst = 0, src = 0, table = 0, oif = 0;
                for (unsigned a = unsigned(sizeof(h) + sizeof(rtmsg)); a + 4 <= h.nlmsg_len;) {
                    unsigned short alen, type;
                    memcpy(&alen, in + at + a, 2);
                    memcpy(&type, in + at + a + 2, 2);
                    // A length below the attribute header's 4 bytes ends the walk; a length of 0
                    // would never advance it.
                    if (alen < 4)
                        break;
                    unsigned v = 0;
                    if (alen >= 8)
                        memcpy(&v, in + at + a + 4, 4);
                    if (type == RTA_DST)
                        dst = v;
                    else if (type == RTA_PREFSRC)
                        src = v;
                    else if (type == RTA_TABLE)
                        table = v;
                    else if (type == RTA_OIF)
                        oif = v;
                    // Attributes start on 4-byte boundaries: one of length 5 is followed by the
                    // next 8 bytes on.
                    a += (alen + 3u) & ~3u;
                }
                char d[16], s[16];
                dotted(d, dst);
                dotted(s, src);
                printf("fib_addr: %s: table %u type %u %s/%u scope %u src %s oif %u proto %u\n", step, table,
                       rt.rtm_type, d, rt.rtm_dst_len, rt.rtm_scope, s, oif, rt.rtm_protocol);
                count++;
            }
            at += long((h.nlmsg_len + 3u) & ~3u);
        }
    }
    printf("fib_addr: %s: %d routes\n", step, count);
}

} // namespace

// The steps build on each other: the secondary goes before the primary so that each removal shows
// by itself, and the primary is added again so that lo goes down and up while holding an address.
// Results are printed rather than checked here, so a refused step still lets the later ones run.
int main(int, char **, char **)
{
    long fd = nl_socket();
    set_lo(fd, true, "lo up");
    dump_routes(fd, "lo up");
    change_addr(fd, MSG_NEWADDR, 0x0A010203, 24, "add 10.1.2.3/24");
    dump_routes(fd, "primary");
    change_addr(fd, MSG_NEWADDR, 0x0A010204, 24, "add 10.1.2.4/24");
    dump_routes(fd, "secondary");
    change_addr(fd, MSG_DELADDR, 0x0A010204, 24, "delete 10.1.2.4/24");
    dump_routes(fd, "secondary removed");
    change_addr(fd, MSG_DELADDR, 0x0A010203, 24, "delete 10.1.2.3/24");
    dump_routes(fd, "primary removed");
    change_addr(fd, MSG_NEWADDR, 0x0A010203, 24, "add 10.1.2.3/24 again");
    set_lo(fd, false, "lo down");
    dump_routes(fd, "lo down");
    set_lo(fd, true, "lo up again");
    dump_routes(fd, "lo up again");
    check_summary("fib_addr");
    rt_power_off();
    return 1;
}
