// The loopback device seen from user space, as /init: a routing-netlink dump of the links lists
// exactly "lo" with index 1 (its type, flags, MTU, operational state and zero addresses), a get
// by index 1 and by the name "lo" answer the same message, a get of index 2 or of the blackhole
// device's name finds no device, and a child that made a network namespace of its own finds "lo"
// with index 1 there too.  In both namespaces a local socket is bound to "lo" (index 1) and
// reads the name back.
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

constexpr unsigned long NEWNET = 0x40000000;

long nl_socket() { return syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

// A link request: the header, the fixed part and an optional name attribute.
long send_link_request(long fd, unsigned short flags, unsigned seq, int index, const char *name)
{
    struct {
        nlmsghdr h;
        ifinfomsg i;
        unsigned char attr[4 + 16];
    } r = {};
    unsigned len = sizeof(nlmsghdr) + sizeof(ifinfomsg);
    if (name) {
        unsigned short alen = static_cast<unsigned short>(4 + strlen(name) + 1), type = IFLA_IFNAME;
        memcpy(r.attr, &alen, 2);
        memcpy(r.attr + 2, &type, 2);
        memcpy(r.attr + 4, name, strlen(name) + 1);
        len += (alen + 3u) & ~3u;
    }
    r.h.nlmsg_len = len;
    r.h.nlmsg_type = RTM_GETLINK;
    r.h.nlmsg_flags = flags;
    r.h.nlmsg_seq = seq;
    r.i.ifi_index = index;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return syscall(__NR_sendto, fd, long(&r), long(len), 0, long(&kernel), sizeof(kernel));
}

struct reply {
    long len;
    char buf[16384];
};

long receive(long fd, reply *r)
{
    r->len = syscall(__NR_recvfrom, fd, long(r->buf), sizeof(r->buf), 0, 0, 0);
    return r->len;
}

// The bytes of a link message after its header.
struct link_msg {
    unsigned len;
    char body[2048];
};

// Prints one link message: the fixed part and the attributes that describe "lo".
void print_link(const char *what, const char *msg, unsigned len)
{
    ifinfomsg i;
    memcpy(&i, msg + sizeof(nlmsghdr), sizeof(i));
    char name[32] = "?";
    unsigned mtu = 0, operstate = 1000;
    char address[2][48] = {"none", "none"};
    for (unsigned at = sizeof(nlmsghdr) + sizeof(ifinfomsg); at + 4 <= len;) {
        unsigned short alen, type;
        memcpy(&alen, msg + at, 2);
        memcpy(&type, msg + at + 2, 2);
        if (alen < 4 || at + alen > len)
            break;
        const char *data = msg + at + 4;
        unsigned dlen = alen - 4u;
        if (type == IFLA_IFNAME && dlen < sizeof(name)) {
            memcpy(name, data, dlen);
            name[dlen] = 0;
        } else if (type == IFLA_MTU && dlen == 4) {
            memcpy(&mtu, data, 4);
        } else if (type == IFLA_OPERSTATE && dlen == 1) {
            operstate = static_cast<unsigned char>(data[0]);
        } else if ((type == IFLA_ADDRESS || type == IFLA_BROADCAST) && dlen <= 16) {
            char *out = address[type - 1];
            int n = snprintf(out, 48, "%u:", dlen);
            for (unsigned k = 0; k < dlen; k++)
                n += snprintf(out + n, static_cast<unsigned long>(48 - n), "%02x", static_cast<unsigned char>(data[k]));
        }
        at += (alen + 3u) & ~3u;
    }
    printf("link: %s family=%u index=%d name=%s type=%u flags=0x%x mtu=%u operstate=%u address=%s broadcast=%s\n",
           what, i.ifi_family, i.ifi_index, name, i.ifi_type, i.ifi_flags, mtu, operstate, address[0], address[1]);
}

// A dump: prints each link and the end; the first message is kept in first.
void dump_links(long fd, unsigned seq, const char *what, link_msg *first)
{
    CHECK_EQ(send_link_request(fd, NLM_F_REQUEST | NLM_F_DUMP, seq, 0, nullptr), 32l);
    int links = 0;
    for (int round = 0; round < 8; round++) {
        reply r;
        CHECK(receive(fd, &r) > 0);
        bool done = false;
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + long(h.nlmsg_len) > r.len)
                break;
            if (h.nlmsg_type == NLMSG_DONE) {
                printf("link: %s done after %d links\n", what, links);
                done = true;
                break;
            }
            if (h.nlmsg_type == NLMSG_ERROR) {
                int err;
                memcpy(&err, r.buf + at + sizeof(h), 4);
                printf("link: %s error=%d\n", what, err);
                done = true;
                break;
            }
            if (h.nlmsg_type == RTM_NEWLINK) {
                print_link(what, r.buf + at, h.nlmsg_len);
                if (links == 0 && first && h.nlmsg_len - sizeof(nlmsghdr) <= sizeof(first->body)) {
                    first->len = h.nlmsg_len - unsigned(sizeof(nlmsghdr));
                    memcpy(first->body, r.buf + at + sizeof(nlmsghdr), first->len);
                }
                links++;
            }
            at += (h.nlmsg_len + 3u) & ~3u;
        }
        if (done)
            break;
    }
}

// A get: prints the answer (a link or an error) and whether it is the dump's message.
void get_link(long fd, unsigned seq, int index, const char *name, const char *what, const link_msg *want)
{
    CHECK(send_link_request(fd, NLM_F_REQUEST, seq, index, name) > 0);
    reply r;
    CHECK(receive(fd, &r) > 0);
    nlmsghdr h;
    memcpy(&h, r.buf, sizeof(h));
    if (h.nlmsg_type == NLMSG_ERROR) {
        int err;
        memcpy(&err, r.buf + sizeof(h), 4);
        printf("link: %s error=%d\n", what, err);
        return;
    }
    print_link(what, r.buf, h.nlmsg_len);
    bool same = want && h.nlmsg_len - sizeof(nlmsghdr) == want->len &&
                memcmp(r.buf + sizeof(nlmsghdr), want->body, want->len) == 0;
    printf("link: %s is the dump's message: %s\n", what, same ? "yes" : "no");
}

// Binds a local socket of the caller's namespace to "lo": the result and the index it took.
void bind_lo(const char *what)
{
    long ufd = syscall(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
    CHECK(ufd >= 0);
    char name[16] = "lo";
    long ret = syscall(__NR_setsockopt, ufd, SOL_SOCKET, SO_BINDTODEVICE, long(name), 3);
    int index = -1, len = sizeof(index);
    CHECK_EQ(syscall(__NR_getsockopt, ufd, SOL_SOCKET, SO_BINDTOIFINDEX, long(&index), long(&len)), 0l);
    printf("link: %s bind a local socket to lo = %ld index %d\n", what, ret, index);
    char got[16] = {};
    len = sizeof(got);
    ret = syscall(__NR_getsockopt, ufd, SOL_SOCKET, SO_BINDTODEVICE, long(got), long(&len));
    printf("link: %s bound device = %ld \"%s\" length %d\n", what, ret, got, len);
    CHECK_EQ(close(int(ufd)), 0l);
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_socket();
    CHECK(fd >= 0);
    static link_msg lo;
    dump_links(fd, 1, "dump", &lo);
    get_link(fd, 2, 1, nullptr, "get index 1", &lo);
    get_link(fd, 3, 0, "lo", "get name lo", &lo);
    get_link(fd, 4, 2, nullptr, "get index 2", nullptr);
    get_link(fd, 5, 0, "blackhole_dev", "get name blackhole_dev", nullptr);

    // A namespace of its own has its own "lo", again the first device.
    long child = fork();
    if (child == 0) {
        CHECK_EQ(syscall(__NR_unshare, NEWNET), 0l);
        long cfd = nl_socket();
        CHECK(cfd >= 0);
        dump_links(cfd, 1, "child dump", nullptr);
        bind_lo("child");
        exit(check_summary("link child") ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);

    // A local socket bound to "lo" reads the name back.
    bind_lo("own");

    check_summary("link");
    rt_power_off();
    return 1;
}
