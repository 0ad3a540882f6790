// Neighbour requests from user space, as /init: with IPv4's "arp_cache" and IPv6's
// "ndisc_cache" the tables of the image, a dump of the tables (type 66) gives both and a dump of
// the entries (type 30) ends at once; a new-neighbour request (type 28) for family 2 on "lo"
// makes an entry (a loopback device keeps one entry, under address 0), one for family 10 with a
// 4-byte destination is refused by IPv6's 16-byte keys, the one for family 7 goes to the bridge
// forwarding database, which wants a
// link-layer address; a delete (29) for family 2 of the address asked for answers -2, a table
// set (67) naming "arp_cache" 0, and a get (30) without the dump flag whose payload is a 4-byte
// header -22 with its text.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/neighbour.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr unsigned short F_CREATE = 0x400;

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

// A request: the netlink header, a family header of hdr_len bytes, then attributes.
struct request {
    unsigned len;
    alignas(4) char buf[256];

    request(unsigned short type, unsigned short flags, const void *hdr, unsigned hdr_len)
    {
        memset(buf, 0, sizeof(buf));
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), 11, 0};
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), hdr, hdr_len);
        len = unsigned(sizeof(h)) + ((hdr_len + 3u) & ~3u);
    }
    void add(unsigned short type, const void *data, unsigned n)
    {
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        memcpy(buf + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    long send(long fd)
    {
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

struct reply {
    long len;
    alignas(4) char buf[16384];
};

// The acknowledgement's error and its extended-ack text.
int read_ack(long fd, char *msg, unsigned msg_size)
{
    static reply r;
    msg[0] = 0;
    r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
    CHECK(r.len >= long(sizeof(nlmsghdr) + 4));
    nlmsghdr h;
    memcpy(&h, r.buf, sizeof(h));
    if (h.nlmsg_type != NLMSG_ERROR)
        return 1;
    int err;
    memcpy(&err, r.buf + sizeof(h), 4);
    nlmsghdr req;
    memcpy(&req, r.buf + sizeof(h) + 4, sizeof(req));
    unsigned at = unsigned(sizeof(h)) + 4 +
                  ((h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof(req)) : ((req.nlmsg_len + 3u) & ~3u));
    while (at + 4 <= h.nlmsg_len) {
        unsigned short alen, type;
        memcpy(&alen, r.buf + at, 2);
        memcpy(&type, r.buf + at + 2, 2);
        if (alen < 4 || at + alen > h.nlmsg_len)
            break;
        if (type == NLMSGERR_ATTR_MSG && alen - 4u < msg_size) {
            memcpy(msg, r.buf + at + 4, alen - 4u);
            msg[alen - 4] = 0;
        }
        at += (alen + 3u) & ~3u;
    }
    return err;
}

void ask(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    char msg[128];
    int err = read_ack(fd, msg, sizeof(msg));
    printf("neigh: %s = %d \"%s\"\n", what, err, msg);
}

// A dump: the messages before the end and the end's status.
void dump(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    static reply r;
    int messages = 0, status = 1;
    bool done = false;
    for (int round = 0; round < 64 && !done; round++) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + long(h.nlmsg_len) > r.len)
                break;
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                memcpy(&status, r.buf + at + sizeof(h), 4);
                done = true;
                break;
            }
            messages++;
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
    printf("neigh: %s messages=%d end=%d\n", what, messages, status);
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_socket();

    ndtmsg t = {0, 0, 0};
    request tables(RTM_GETNEIGHTBL, NLM_F_DUMP, &t, sizeof(t));
    dump(fd, tables, "table dump family 0");

    ndmsg all = {};
    request entries(RTM_GETNEIGH, NLM_F_DUMP, &all, sizeof(all));
    dump(fd, entries, "entry dump family 0");

    const unsigned char addr[4] = {10, 0, 0, 1};
    const unsigned char families[3] = {2, 10, 7};
    for (unsigned char family : families) {
        ndmsg m = {};
        m.ndm_family = family;
        m.ndm_ifindex = 1;
        m.ndm_state = NUD_PERMANENT;
        request q(RTM_NEWNEIGH, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add(NDA_DST, addr, sizeof(addr));
        char what[48];
        snprintf(what, sizeof(what), "new neighbour family %u on lo", family);
        ask(fd, q, what);
    }

    ndmsg del = {};
    del.ndm_family = 2;
    del.ndm_ifindex = 1;
    request d(RTM_DELNEIGH, NLM_F_ACK, &del, sizeof(del));
    d.add(NDA_DST, addr, sizeof(addr));
    ask(fd, d, "delete neighbour family 2");

    ndtmsg st = {2, 0, 0};
    request s(RTM_SETNEIGHTBL, NLM_F_ACK, &st, sizeof(st));
    s.add(NDTA_NAME, "arp_cache", 10);
    ask(fd, s, "table set arp_cache");

    ndtmsg short_hdr = {2, 0, 0};
    request g(RTM_GETNEIGH, NLM_F_ACK, &short_hdr, sizeof(short_hdr));
    ask(fd, g, "get with a 4-byte header");

    check_summary("neigh");
    rt_power_off();
    return 1;
}
