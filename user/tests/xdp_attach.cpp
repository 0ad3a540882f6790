// XDP attachment from user space, as /init: link-change requests on "lo" carrying the XDP
// attribute (43).  A request naming a program descriptor is refused with -95 (no program can
// be loaded), two mode flags with -22 and the attach path's message, a malformed nest with the
// policy's error and text; a detach with the replace flag finds nothing attached and succeeds;
// a get of "lo" then reports the attach mode "none" in its XDP nest.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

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

// A link request for "lo" by name; attributes are appended, nests closed by hand.
struct request {
    unsigned len;
    alignas(4) char buf[256];

    request(unsigned short type, bool ack)
    {
        memset(buf, 0, sizeof(buf));
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | (ack ? NLM_F_ACK : 0)), 9, 0};
        memcpy(buf, &h, sizeof(h));
        ifinfomsg i = {0, 0, 0, 0, 0, 0};
        memcpy(buf + sizeof(h), &i, sizeof(i));
        len = sizeof(h) + sizeof(i);
        add(IFLA_IFNAME, "lo", 3);
    }
    unsigned add(unsigned short type, const void *data, unsigned n)
    {
        unsigned at = len;
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + at, &alen, 2);
        memcpy(buf + at + 2, &type, 2);
        if (data)
            memcpy(buf + at + 4, data, n);
        len += (alen + 3u) & ~3u;
        return at;
    }
    void add_s32(unsigned short type, int v) { add(type, &v, 4); }
    unsigned open_nest(unsigned short type) { return add(static_cast<unsigned short>(type | 0x8000), nullptr, 0); }
    void close_nest(unsigned at)
    {
        unsigned short alen = static_cast<unsigned short>(len - at);
        memcpy(buf + at, &alen, 2);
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
    alignas(4) char buf[8192];
};
reply r;

// The acknowledgement's error and its extended-ack text (attribute 1).
int read_ack(long fd, char *msg, unsigned msg_size)
{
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

int ask(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    char msg[128];
    int err = read_ack(fd, msg, sizeof(msg));
    printf("xdp_attach: %s = %d \"%s\"\n", what, err, msg);
    return err;
}

// The attach mode (attribute 2) inside the XDP nest of a get of "lo", -1 without the nest,
// -2 without the attribute; *nest_attrs counts the nest's attributes.
int attached_mode(long fd, int *nest_attrs)
{
    request q(RTM_GETLINK, false);
    CHECK(q.send(fd) > 0);
    r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
    CHECK(r.len >= long(sizeof(nlmsghdr) + sizeof(ifinfomsg)));
    nlmsghdr h;
    memcpy(&h, r.buf, sizeof(h));
    CHECK_EQ(h.nlmsg_type, static_cast<unsigned short>(RTM_NEWLINK));
    *nest_attrs = 0;
    for (unsigned at = sizeof(h) + sizeof(ifinfomsg); at + 4 <= h.nlmsg_len;) {
        unsigned short alen, type;
        memcpy(&alen, r.buf + at, 2);
        memcpy(&type, r.buf + at + 2, 2);
        if (alen < 4 || at + alen > h.nlmsg_len)
            break;
        if ((type & 0x3fff) == IFLA_XDP) {
            int mode = -2;
            for (unsigned in = at + 4; in + 4 <= at + alen;) {
                unsigned short ilen, itype;
                memcpy(&ilen, r.buf + in, 2);
                memcpy(&itype, r.buf + in + 2, 2);
                if (ilen < 4 || in + ilen > at + alen)
                    break;
                ++*nest_attrs;
                if (itype == IFLA_XDP_ATTACHED && ilen == 5)
                    mode = static_cast<unsigned char>(r.buf[in + 4]);
                in += (ilen + 3u) & ~3u;
            }
            return mode;
        }
        at += (alen + 3u) & ~3u;
    }
    return -1;
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_socket();

    request attach(RTM_SETLINK, true);
    unsigned nest = attach.open_nest(IFLA_XDP);
    attach.add_s32(IFLA_XDP_FD, 3);
    attach.close_nest(nest);
    CHECK_EQ(ask(fd, attach, "setlink lo xdp fd 3"), -95);

    request modes(RTM_SETLINK, true);
    nest = modes.open_nest(IFLA_XDP);
    modes.add_s32(IFLA_XDP_FD, -1);
    modes.add_s32(IFLA_XDP_FLAGS, 0x06);
    modes.close_nest(nest);
    CHECK_EQ(ask(fd, modes, "setlink lo xdp fd -1 flags 0x6"), -22);

    request short_fd(RTM_SETLINK, true);
    nest = short_fd.open_nest(IFLA_XDP);
    short_fd.add(IFLA_XDP_FD, "ab", 2);
    short_fd.close_nest(nest);
    CHECK_EQ(ask(fd, short_fd, "setlink lo xdp fd of 2 bytes"), -34);

    request detach(RTM_SETLINK, true);
    nest = detach.open_nest(IFLA_XDP);
    detach.add_s32(IFLA_XDP_FD, -1);
    detach.add_s32(IFLA_XDP_FLAGS, 0x10);
    detach.add_s32(IFLA_XDP_EXPECTED_FD, -1);
    detach.close_nest(nest);
    CHECK_EQ(ask(fd, detach, "setlink lo xdp detach with replace"), 0);

    int nest_attrs = 0;
    int mode = attached_mode(fd, &nest_attrs);
    printf("xdp_attach: getlink lo xdp attached=%d attributes=%d\n", mode, nest_attrs);
    CHECK_EQ(mode, 0);

    check_summary("xdp_attach");
    rt_power_off();
    return 1;
}
