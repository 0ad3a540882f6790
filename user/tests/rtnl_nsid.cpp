// Routing netlink from user space, as /init: a request of an unknown type, a dump no family
// serves and a change by a task that is no administrator are refused; two
// children in network namespaces of their own (one made by clone, one by unshare) get peer ids
// through RTM_NEWNSID, which a listener of group 28 hears announced; a repeated request is
// refused with its extended-ack text; RTM_GETNSID answers the ids, a dump lists both pairs,
// and once a child exited and its namespace was cleaned, the listener hears the id deleted.
// Last the socket is bound to devices: no device exists, so a name is refused and index 0
// (no binding) is taken.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr unsigned long NEWNET = 0x40000000;
constexpr unsigned long SIGCHLD_EXIT = 17;

long nl_socket() { return syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

long nl_bind(long fd)
{
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    return syscall(__NR_bind, fd, long(&a), sizeof(a));
}

long set_int(long fd, int level, int name, int value)
{
    return syscall(__NR_setsockopt, fd, level, name, long(&value), sizeof(value));
}

// A request: header, family byte (padded) and up to two 32-bit attributes.
struct request {
    nlmsghdr h;
    unsigned char family, pad[3];
    unsigned char attrs[16];
};

long send_request(long fd, unsigned short type, unsigned short flags, unsigned seq, int nattr, const unsigned short *types,
                  const int *values)
{
    request r = {};
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = flags;
    r.h.nlmsg_seq = seq;
    // A negative count sends the header alone.
    unsigned len = sizeof(nlmsghdr) + (nattr < 0 ? 0 : 4);
    for (int i = 0; i < nattr; i++) {
        unsigned short alen = 8;
        memcpy(r.attrs + i * 8, &alen, 2);
        memcpy(r.attrs + i * 8 + 2, &types[i], 2);
        memcpy(r.attrs + i * 8 + 4, &values[i], 4);
        len += 8;
    }
    r.h.nlmsg_len = len;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return syscall(__NR_sendto, fd, long(&r), long(len), 0, long(&kernel), sizeof(kernel));
}

struct reply {
    long len;
    char buf[4096];
};

long receive(long fd, reply *r, bool wait)
{
    r->len = syscall(__NR_recvfrom, fd, long(r->buf), sizeof(r->buf), wait ? 0 : MSG_DONTWAIT, 0, 0);
    return r->len;
}

// The 32-bit attribute of a type in an id message (at offset 20), or -1000 when absent.
int attr_of(const char *msg, unsigned len, unsigned short want)
{
    for (unsigned at = sizeof(nlmsghdr) + 4; at + 4 <= len;) {
        unsigned short alen, type;
        memcpy(&alen, msg + at, 2);
        memcpy(&type, msg + at + 2, 2);
        if (alen < 4)
            break;
        if (type == want && alen >= 8) {
            int v;
            memcpy(&v, msg + at + 4, 4);
            return v;
        }
        at += (alen + 3u) & ~3u;
    }
    return -1000;
}

// Prints the one message of an answer: an error with its extended-ack text, or an id message.
void print_answer(const char *what, const reply *r)
{
    if (r->len < long(sizeof(nlmsghdr))) {
        printf("rtnl: %s answer=%ld\n", what, r->len);
        return;
    }
    nlmsghdr h;
    memcpy(&h, r->buf, sizeof(h));
    if (h.nlmsg_type == NLMSG_ERROR) {
        int err;
        memcpy(&err, r->buf + sizeof(h), 4);
        const char *text = "";
        // With the acknowledgement attributes the request's header follows, then the attributes.
        if (h.nlmsg_flags & NLM_F_ACK_TLVS) {
            unsigned at = sizeof(h) + 4 + sizeof(nlmsghdr);
            if (!(h.nlmsg_flags & NLM_F_CAPPED)) {
                nlmsghdr req;
                memcpy(&req, r->buf + sizeof(h) + 4, sizeof(req));
                at = sizeof(h) + 4 + ((req.nlmsg_len + 3u) & ~3u);
            }
            while (at + 4 <= h.nlmsg_len) {
                unsigned short alen, type;
                memcpy(&alen, r->buf + at, 2);
                memcpy(&type, r->buf + at + 2, 2);
                if (alen < 4)
                    break;
                if (type == NLMSGERR_ATTR_MSG)
                    text = r->buf + at + 4;
                at += (alen + 3u) & ~3u;
            }
        }
        printf("rtnl: %s error=%d msg=\"%s\"\n", what, err, text);
        return;
    }
    printf("rtnl: %s type=%u flags=0x%x nsid=%d\n", what, h.nlmsg_type, h.nlmsg_flags,
           attr_of(r->buf, h.nlmsg_len, NETNSA_NSID));
}

// A child in a network namespace of its own: it reports through ready and exits on a byte from go.
long spawn(bool by_clone, int ready, int go)
{
    long pid = by_clone ? clone(NEWNET | SIGCHLD_EXIT, nullptr, nullptr, 0, nullptr) : fork();
    if (pid == 0) {
        char c = 'n';
        if (by_clone || syscall(__NR_unshare, NEWNET) == 0)
            c = 'y';
        write(ready, &c, 1);
        read(go, &c, 1);
        exit(0);
    }
    return pid;
}

long get_nsid(long fd, long pid, unsigned seq, const char *what)
{
    unsigned short t[] = {NETNSA_PID};
    int v[] = {int(pid)};
    CHECK_EQ(send_request(fd, RTM_GETNSID, NLM_F_REQUEST, seq, 1, t, v), 28l);
    reply r;
    CHECK(receive(fd, &r, true) > 0);
    print_answer(what, &r);
    return r.len;
}

void new_nsid(long fd, long pid, unsigned seq, const char *what)
{
    unsigned short t[] = {NETNSA_NSID, NETNSA_PID};
    int v[] = {-1, int(pid)};
    CHECK_EQ(send_request(fd, RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, seq, 2, t, v), 36l);
    reply r;
    CHECK(receive(fd, &r, true) > 0);
    print_answer(what, &r);
}

// The next message the listener hears, waiting up to about five seconds.
void heard(long listener, const char *what)
{
    reply r = {};
    for (int i = 0; i < 500; i++) {
        if (receive(listener, &r, false) > 0)
            break;
        old_timespec32 ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    print_answer(what, &r);
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_socket();
    CHECK(fd >= 0);
    CHECK_EQ(nl_bind(fd), 0l);
    CHECK_EQ(set_int(fd, SOL_NETLINK, NETLINK_EXT_ACK, 1), 0l);
    long listener = nl_socket();
    CHECK(listener >= 0);
    CHECK_EQ(nl_bind(listener), 0l);
    CHECK_EQ(set_int(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0l);

    // An unknown type.
    CHECK_EQ(send_request(fd, 124, NLM_F_REQUEST, 1, 0, nullptr, nullptr), 20l);
    reply r;
    CHECK(receive(fd, &r, true) > 0);
    print_answer("type 124", &r);
    // A request without even its family byte is acknowledged without acting; a dump of a type
    // no family serves is refused.
    CHECK_EQ(send_request(fd, RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, 11, -1, nullptr, nullptr), 16l);
    CHECK(receive(fd, &r, true) > 0);
    print_answer("header only", &r);
    CHECK_EQ(send_request(fd, RTM_GETADDRLABEL, NLM_F_REQUEST | NLM_F_DUMP, 12, 0, nullptr, nullptr), 20l);
    CHECK(receive(fd, &r, true) > 0);
    print_answer("dump of type 74", &r);
    // A task that is no administrator may ask but not change.
    long user = fork();
    if (user == 0) {
        CHECK_EQ(syscall(__NR_setresuid, 1000, 1000, 1000), 0l);
        long ufd = nl_socket();
        CHECK_EQ(nl_bind(ufd), 0l);
        unsigned short t[] = {NETNSA_NSID, NETNSA_PID};
        int v[] = {-1, 1};
        CHECK_EQ(send_request(ufd, RTM_NEWNSID, NLM_F_REQUEST, 13, 2, t, v), 36l);
        reply ur;
        CHECK(receive(ufd, &ur, true) > 0);
        print_answer("newnsid without the capability", &ur);
        exit(0);
    }
    int user_status = -1;
    CHECK_EQ(wait4(int(user), &user_status, 0, nullptr), user);
    CHECK_EQ(user_status, 0);

    int ready[2], go_a[2], go_b[2];
    CHECK_EQ(pipe2(ready, 0), 0l);
    CHECK_EQ(pipe2(go_a, 0), 0l);
    CHECK_EQ(pipe2(go_b, 0), 0l);
    long a = spawn(true, ready[1], go_a[0]);
    long b = spawn(false, ready[1], go_b[0]);
    CHECK(a > 0 && b > 0);
    char c[2] = {};
    CHECK_EQ(read(ready[0], &c[0], 1), 1l);
    CHECK_EQ(read(ready[0], &c[1], 1), 1l);
    printf("rtnl: children in namespaces of their own: %c%c\n", c[0], c[1]);

    get_nsid(fd, a, 2, "getnsid first child");
    new_nsid(fd, a, 3, "newnsid first child");
    heard(listener, "group 28 heard");
    new_nsid(fd, b, 4, "newnsid second child");
    heard(listener, "group 28 heard");
    new_nsid(fd, a, 5, "newnsid first child again");
    get_nsid(fd, a, 6, "getnsid first child");
    get_nsid(fd, b, 7, "getnsid second child");
    get_nsid(fd, 1, 8, "getnsid own namespace");

    // The dump: one multipart message per pair, then the end.
    CHECK_EQ(send_request(fd, RTM_GETNSID, NLM_F_REQUEST | NLM_F_DUMP, 9, 0, nullptr, nullptr), 20l);
    for (int round = 0; round < 4; round++) {
        CHECK(receive(fd, &r, true) > 0);
        bool done = false;
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_type == NLMSG_DONE) {
                printf("rtnl: dump done\n");
                done = true;
                break;
            }
            printf("rtnl: dump type=%u flags=0x%x nsid=%d\n", h.nlmsg_type, h.nlmsg_flags,
                   attr_of(r.buf + at, h.nlmsg_len, NETNSA_NSID));
            at += (h.nlmsg_len + 3u) & ~3u;
        }
        if (done)
            break;
    }

    // The first child ends: its namespace is cleaned and its id deleted; then the second.
    int status = 0;
    CHECK_EQ(write(go_a[1], "x", 1), 1l);
    CHECK_EQ(wait4(int(a), &status, 0, nullptr), a);
    heard(listener, "group 28 heard after the first child exited");
    CHECK_EQ(write(go_b[1], "x", 1), 1l);
    CHECK_EQ(wait4(int(b), &status, 0, nullptr), b);
    heard(listener, "group 28 heard after the second child exited");
    get_nsid(fd, 1, 10, "getnsid own namespace at the end");

    // Binding the socket to a device: no device of that name exists; index 0 is no binding.
    char name[16] = "eth0";
    printf("rtnl: bind to device eth0 = %ld\n", syscall(__NR_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, long(name), 4));
    printf("rtnl: bind to index 0 = %ld\n", set_int(fd, SOL_SOCKET, SO_BINDTOIFINDEX, 0));
    int len = sizeof(name);
    long got = syscall(__NR_getsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, long(name), long(&len));
    printf("rtnl: bound device = %ld length %d\n", got, len);
    printf("rtnl: bind to no name = %ld\n", syscall(__NR_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, long(name), 0));
    printf("rtnl: bind to a negative index = %ld\n", set_int(fd, SOL_SOCKET, SO_BINDTOIFINDEX, -1));

    check_summary("rtnl");
    rt_power_off();
    return 1;
}
