// Netlink from user space, as /init: a uevent socket bound to group 1 receives the "change"
// events that writes to the console's "uevent" file ask for, with root's credentials and
// sequence numbers one apart; /proc/net/netlink lists it; a second uevent socket gets an
// automatic negative port; an empty send is refused; two user sockets exchange a message by
// port; and a socket-diagnostics request for family 46 is answered with an error message.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/sock_diag.h>
#include <uapi/vorel/socket.h>

namespace {

long nl_socket(int protocol) { return syscall(__NR_socket, AF_NETLINK, SOCK_RAW, protocol); }

long nl_bind(long fd, unsigned pid, unsigned groups)
{
    sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
    return syscall(__NR_bind, fd, long(&a), sizeof(a));
}

unsigned nl_port(long fd)
{
    sockaddr_nl a = {};
    int len = sizeof(a);
    CHECK_EQ(syscall(__NR_getsockname, fd, long(&a), long(&len)), 0l);
    return a.nl_pid;
}

struct received {
    long len;
    unsigned uid = ~0u, gid = ~0u, pid = ~0u;
    char buf[2048];
};

// One datagram with its credentials message, if any.
void receive(long fd, received *r, int flags = 0)
{
    iovec iov = {r->buf, sizeof(r->buf)};
    alignas(8) char control[64] = {};
    user_msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    r->len = syscall(__NR_recvmsg, fd, long(&m), flags);
    if (r->len < 0 || m.msg_controllen < sizeof(cmsghdr))
        return;
    auto *c = reinterpret_cast<cmsghdr *>(control);
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        unsigned creds[3];
        memcpy(creds, control + sizeof(cmsghdr), sizeof(creds));
        r->pid = creds[0];
        r->uid = creds[1];
        r->gid = creds[2];
    }
}

// Writes "change" to the console's uevent file and prints the event the socket receives.
unsigned long long change_event(long fd)
{
    long ufd = open("/sys/class/tty/console/uevent", O_WRONLY);
    CHECK(ufd >= 0);
    CHECK_EQ(write(int(ufd), "change", 6), 6l);
    close(int(ufd));
    received r;
    receive(fd, &r);
    CHECK(r.len > 0);
    unsigned long long seqnum = 0;
    if (r.len <= 0)
        return 0;
    printf("netlink: uevent len=%ld uid=%u gid=%u\n", r.len, r.uid, r.gid);
    for (long at = 0; at < r.len;) {
        const char *s = r.buf + at;
        long n = long(strnlen(s, (unsigned long)(r.len - at)));
        printf("netlink: uevent part \"%s\"\n", s);
        if (!strncmp(s, "SEQNUM=", 7))
            for (const char *c = s + 7; *c >= '0' && *c <= '9'; c++)
                seqnum = seqnum * 10 + unsigned(*c - '0');
        at += n + 1;
    }
    return seqnum;
}

void proc_net_netlink(unsigned port)
{
    long fd = open("/proc/net/netlink", O_RDONLY);
    CHECK(fd >= 0);
    static char text[4096];
    long n = 0, got;
    while ((got = read(int(fd), text + n, sizeof(text) - 1 - (unsigned long)(n))) > 0)
        n += got;
    close(int(fd));
    text[n] = 0;
    const char *nl = strchr(text, '\n');
    char header[128] = {};
    if (nl && nl - text < long(sizeof(header)))
        memcpy(header, text, (unsigned long)(nl - text));
    printf("netlink: proc header \"%s\"\n", header);
    // Each line: address, protocol, port, groups, ...
    for (const char *line = nl ? nl + 1 : text + n; *line;) {
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        char addr[20];
        int eth = -1;
        unsigned pid = 0, groups = 0;
        char rest[8];
        (void)rest;
        // Parse the first four columns by hand.
        const char *p = line;
        int i = 0;
        while (*p && *p != ' ' && i < 19)
            addr[i++] = *p++;
        addr[i] = 0;
        while (*p == ' ')
            p++;
        eth = 0;
        while (*p >= '0' && *p <= '9')
            eth = eth * 10 + (*p++ - '0');
        while (*p == ' ')
            p++;
        bool neg = *p == '-';
        while (*p && *p != ' ')
            pid = *p >= '0' && *p <= '9' ? pid * 10 + unsigned(*p - '0') : pid, p++;
        while (*p == ' ')
            p++;
        for (int k = 0; k < 8 && *p; k++, p++)
            groups = groups * 16 + unsigned(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        if (eth == 15 && !neg && pid == port)
            printf("netlink: proc lists protocol %d port %u groups %08x\n", eth, pid, groups);
        line = end + 1;
    }
}

struct diag_request {
    nlmsghdr h;
    sock_diag_req req;
    unsigned char pad[2];
};

long diag_send(long fd, unsigned short type, unsigned short flags, unsigned char family, unsigned seq)
{
    diag_request r = {};
    r.h = {sizeof(nlmsghdr) + sizeof(sock_diag_req), type, flags, seq, 0};
    r.req.sdiag_family = family;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return syscall(__NR_sendto, fd, long(&r), long(r.h.nlmsg_len), 0, long(&kernel), sizeof(kernel));
}

void diag_answer(long fd, const char *what)
{
    received r;
    receive(fd, &r, MSG_DONTWAIT);
    if (r.len < long(sizeof(nlmsghdr) + sizeof(nlmsgerr))) {
        printf("netlink: diag %s answer=%ld\n", what, r.len);
        return;
    }
    nlmsghdr h;
    nlmsgerr e;
    memcpy(&h, r.buf, sizeof(h));
    memcpy(&e, r.buf + sizeof(h), sizeof(e));
    printf("netlink: diag %s type=%u flags=0x%x error=%d len=%u seq=%u\n", what, h.nlmsg_type, h.nlmsg_flags,
           e.error, h.nlmsg_len, h.nlmsg_seq);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    long pid = getpid();

    // The uevent listener.
    long ue = nl_socket(NETLINK_KOBJECT_UEVENT);
    CHECK(ue >= 0);
    CHECK_EQ(nl_bind(ue, 0, 1), 0l);
    unsigned port = nl_port(ue);
    printf("netlink: uevent socket port %s pid\n", long(port) == pid ? "is the" : "is not the");
    int one = 1;
    CHECK_EQ(syscall(__NR_setsockopt, ue, SOL_SOCKET, SO_PASSCRED, long(&one), sizeof(one)), 0l);
    unsigned long long first = change_event(ue);
    unsigned long long second = change_event(ue);
    printf("netlink: seqnum step %lld\n", (long long)(second - first));

    proc_net_netlink(port);

    // A second socket of the process: the pid is taken.
    long ue2 = nl_socket(NETLINK_KOBJECT_UEVENT);
    CHECK(ue2 >= 0);
    CHECK_EQ(nl_bind(ue2, 0, 0), 0l);
    printf("netlink: second uevent socket port %s\n", int(nl_port(ue2)) < 0 ? "negative" : "not negative");
    char none = 0;
    printf("netlink: zero-length send=%ld\n", syscall(__NR_sendto, ue2, long(&none), 0, 0, 0, 0));

    // Two user sockets, by port.
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    CHECK(a >= 0 && b >= 0);
    CHECK_EQ(nl_bind(a, 0, 0), 0l);
    CHECK_EQ(nl_bind(b, 0, 0), 0l);
    sockaddr_nl to_b = {AF_NETLINK, 0, nl_port(b), 0};
    CHECK_EQ(syscall(__NR_sendto, a, long("hello"), 5, 0, long(&to_b), sizeof(to_b)), 5l);
    char got[16] = {};
    sockaddr_nl from = {};
    int fromlen = sizeof(from);
    long n = syscall(__NR_recvfrom, b, long(got), sizeof(got), 0, long(&from), long(&fromlen));
    printf("netlink: usersock received %ld \"%s\" from %s\n", n, got,
           from.nl_pid == nl_port(a) ? "the sender's port" : "another port");

    // Socket diagnostics.
    long diag = nl_socket(NETLINK_SOCK_DIAG);
    CHECK(diag >= 0);
    CHECK_EQ(diag_send(diag, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 46, 1), long(sizeof(nlmsghdr) + 2));
    diag_answer(diag, "family 46");
    CHECK_EQ(diag_send(diag, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK, 46, 2), long(sizeof(nlmsghdr) + 2));
    diag_answer(diag, "family 46 with ack");
    CHECK_EQ(diag_send(diag, NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 0, 3), long(sizeof(nlmsghdr) + 2));
    diag_answer(diag, "noop with ack");
    diag_answer(diag, "nothing more");

    check_summary("netlink");
    rt_power_off();
    return 1;
}
