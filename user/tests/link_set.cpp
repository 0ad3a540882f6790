// Link changes from user space, as /init: a new-link request for index 1 with the up flag in its
// flags and change mask brings "lo" up while a group-1 listener hears the link event; a get then
// reads the up and running flags and the operational state; deleting "lo" and creating a link
// of the kind "foo" are refused (this program is also the image's /sbin/modprobe and reports
// the module request); requests outside the link policy are refused with the policy's error and
// text and change nothing; after setuid(1000) (in a child) a change request is refused
// without a module request.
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

#include "module_loader.h"

namespace {

constexpr unsigned IFF_UP = 0x1, IFF_RUNNING = 0x40;
constexpr unsigned short F_CREATE = 0x400, F_EXCL = 0x200;
// Not a netlink flag: asks the request builder to leave out the acknowledge flag.
constexpr unsigned short F_NO_ACK = 0x8000;

long nl_socket(unsigned groups)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    int one = 1;
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    return fd;
}

// A request under construction: the headers, then attributes (nests are closed by hand).
struct request {
    unsigned len;
    alignas(4) char buf[512];

    // The acknowledge flag is added unless flags say F_NO_ACK.
    request(unsigned short type, unsigned short flags, int index, unsigned ifi_flags = 0, unsigned change = 0)
    {
        memset(buf, 0, sizeof(buf));
        unsigned short ack = (flags & F_NO_ACK) ? 0 : NLM_F_ACK;
        flags = static_cast<unsigned short>(flags & ~F_NO_ACK);
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | ack | flags), 7, 0};
        memcpy(buf, &h, sizeof(h));
        ifinfomsg i = {0, 0, 0, index, ifi_flags, change};
        memcpy(buf + sizeof(h), &i, sizeof(i));
        len = sizeof(h) + sizeof(i);
    }
    // An attribute of payload length n (its header says n + 4); returns where it starts.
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
    void add_u32(unsigned short type, unsigned v) { add(type, &v, 4); }
    void add_str(unsigned short type, const char *s) { add(type, s, unsigned(strlen(s)) + 1); }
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
    unsigned at = unsigned(sizeof(h)) + 4 + ((h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof(req)) : ((req.nlmsg_len + 3u) & ~3u));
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
    printf("link_set: %s = %d \"%s\"\n", what, err, msg);
    return err;
}

struct link_state {
    unsigned flags;
    unsigned mtu;
    unsigned operstate;
};

// A get by index: the header flags, the MTU and the operational state.
link_state get_link(long fd, int index)
{
    link_state s = {0, 0, 1000};
    // Without the acknowledge flag: the answer is the link message alone.
    request q(RTM_GETLINK, F_NO_ACK, index);
    CHECK(q.send(fd) > 0);
    static reply r;
    r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
    CHECK(r.len >= long(sizeof(nlmsghdr) + sizeof(ifinfomsg)));
    nlmsghdr h;
    memcpy(&h, r.buf, sizeof(h));
    CHECK_EQ(h.nlmsg_type, static_cast<unsigned short>(RTM_NEWLINK));
    ifinfomsg i;
    memcpy(&i, r.buf + sizeof(h), sizeof(i));
    s.flags = i.ifi_flags;
    for (unsigned at = sizeof(h) + sizeof(i); at + 4 <= h.nlmsg_len;) {
        unsigned short alen, type;
        memcpy(&alen, r.buf + at, 2);
        memcpy(&type, r.buf + at + 2, 2);
        if (alen < 4 || at + alen > h.nlmsg_len)
            break;
        if (type == IFLA_MTU)
            memcpy(&s.mtu, r.buf + at + 4, 4);
        else if (type == IFLA_OPERSTATE)
            s.operstate = static_cast<unsigned char>(r.buf[at + 4]);
        at += (alen + 3u) & ~3u;
    }
    return s;
}

// The first link event for index waiting on the listener with the up flag: its type, or -1.
int heard_up_event(long fd, int index)
{
    static reply r;
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), MSG_DONTWAIT, 0, 0);
        if (r.len <= 0)
            return -1;
        for (long at = 0; at + long(sizeof(nlmsghdr) + sizeof(ifinfomsg)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + long(h.nlmsg_len) > r.len)
                break;
            ifinfomsg i;
            memcpy(&i, r.buf + at + sizeof(h), sizeof(i));
            if (h.nlmsg_type == RTM_NEWLINK && i.ifi_index == index && (i.ifi_flags & IFF_UP))
                return h.nlmsg_type;
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
}

void report_lo(long fd, const char *what)
{
    link_state s = get_link(fd, 1);
    printf("link_set: %s flags=0x%x mtu=%u\n", what, s.flags, s.mtu);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (started_as_module_loader(argc, argv, "link_set"))
        return 1;

    long fd = nl_socket(0);
    long listener = nl_socket(1u << (RTNLGRP_LINK - 1));

    // Up through a new-link request.
    request up(RTM_NEWLINK, 0, 1, IFF_UP, IFF_UP);
    CHECK_EQ(ask(fd, up, "newlink index 1 up"), 0);
    printf("link_set: listener heard type %d for index 1 with IFF_UP\n", heard_up_event(listener, 1));

    // The operational state follows once the link watch ran.
    link_state s = get_link(fd, 1);
    for (int i = 0; i < 40 && s.operstate == 2; i++) {
        old_timespec32 t = {0, 50 * 1000 * 1000};
        nanosleep(&t, nullptr);
        s = get_link(fd, 1);
    }
    printf("link_set: getlink index 1 up=%u running=%u operstate_not_down=%s mtu=%u\n", s.flags & IFF_UP ? 1u : 0u,
           s.flags & IFF_RUNNING ? 1u : 0u, s.operstate != 2 ? "yes" : "no", s.mtu);

    request del(RTM_DELLINK, 0, 1);
    ask(fd, del, "dellink index 1");
    request del_name(RTM_DELLINK, 0, 0);
    del_name.add_str(IFLA_IFNAME, "lo");
    ask(fd, del_name, "dellink name lo");

    request foo(RTM_NEWLINK, F_CREATE | F_EXCL, 0);
    foo.add_str(IFLA_IFNAME, "foo0");
    unsigned info = foo.open_nest(IFLA_LINKINFO);
    foo.add_str(IFLA_INFO_KIND, "foo");
    foo.close_nest(info);
    ask(fd, foo, "newlink kind foo");

    // Outside the policy: nothing of the request is applied (the MTU attribute comes first).
    request gso(RTM_SETLINK, 0, 1);
    gso.add_u32(IFLA_MTU, 1500);
    gso.add_u32(IFLA_GSO_MAX_SIZE, 288);
    ask(fd, gso, "setlink gso_max_size 288");
    request inner(RTM_SETLINK, 0, 1, 0, IFF_UP);
    inner.add_u32(IFLA_MTU, 1500);
    unsigned reason = inner.open_nest(IFLA_PROTO_DOWN_REASON);
    inner.add(IFLA_PROTO_DOWN_REASON_VALUE, "ab", 2);
    inner.close_nest(reason);
    ask(fd, inner, "setlink protodown reason value of 2 bytes");
    request short_nest(RTM_SETLINK, 0, 1, 0, IFF_UP);
    short_nest.add_u32(IFLA_MTU, 1500);
    short_nest.add(IFLA_LINKINFO, "ab", 2);
    ask(fd, short_nest, "setlink link info nest of 2 bytes");
    request short_mtu(RTM_SETLINK, 0, 1, 0, IFF_UP);
    short_mtu.add_u32(IFLA_TXQLEN, 5);
    short_mtu.add(IFLA_MTU, "ab", 2);
    ask(fd, short_mtu, "setlink mtu of 2 bytes");
    request strict(RTM_NEWLINKPROP, 0, 1);
    unsigned list = strict.open_nest(IFLA_PROP_LIST);
    strict.add_str(IFLA_ALT_IFNAME, "loopback0");
    strict.close_nest(list);
    strict.add(IFLA_ALT_IFNAME, nullptr, 0);
    strict.len -= 4;
    unsigned short claim = 8;
    memcpy(strict.buf + strict.len, &claim, 2);
    strict.len += 4;
    ask(fd, strict, "newlinkprop with bytes after the last attribute");
    report_lo(fd, "after the refused requests lo");

    // Without network administration (a child that gave up root): refused before any handler
    // runs.
    long child = fork();
    if (child == 0) {
        CHECK_EQ(syscall(__NR_setuid, 1000), 0l);
        request down(RTM_NEWLINK, 0, 1, 0, IFF_UP);
        ask(fd, down, "as uid 1000 newlink index 1 down");
        request foo2(RTM_NEWLINK, F_CREATE | F_EXCL, 0);
        foo2.add_str(IFLA_IFNAME, "bar0");
        info = foo2.open_nest(IFLA_LINKINFO);
        foo2.add_str(IFLA_INFO_KIND, "bar");
        foo2.close_nest(info);
        ask(fd, foo2, "as uid 1000 newlink kind bar");
        request set(RTM_SETLINK, 0, 1);
        set.add_u32(IFLA_MTU, 1500);
        ask(fd, set, "as uid 1000 setlink mtu 1500");
        report_lo(fd, "as uid 1000 lo");
        exit(check_summary("link_set child") ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);

    check_summary("link_set");
    rt_power_off();
    return 1;
}
