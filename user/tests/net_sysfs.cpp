// Network devices in sysfs from user space, as /init: with sysfs mounted on /sys, "lo" shows its
// index, MTU, type, flags, operational state, address, transmit queue length, a counter and its
// queue directories; bringing it up changes its flags; a child in a namespace of its own mounts
// its own sysfs and sees only its own "lo", whose events reach a uevent listener made in that
// namespace and not one of the initial namespace; moving the child's "lo" to the initial
// namespace is refused;
// the "netdev" generic netlink family resolves through the controller and describes "lo".
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netdev.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "dir_names.h"

namespace {

constexpr long NEWNET = 0x40000000;
constexpr unsigned IFF_UP = 0x1;

// The first line of a file (without its newline) into buf, or the error.
long read_line(const char *path, char *buf, unsigned long size)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = read(int(fd), buf, size - 1);
    close(int(fd));
    if (n < 0)
        return n;
    buf[n] = '\0';
    if (char *nl = strchr(buf, '\n'))
        *nl = '\0';
    return n;
}

bool exists(const char *path)
{
    struct stat64 st = {};
    return stat64(path, &st) == 0;
}

// Prints and checks one attribute of lo under root.
void expect_attr(const char *root, const char *name, const char *want)
{
    char path[128], text[64];
    snprintf(path, sizeof path, "%s/class/net/lo/%s", root, name);
    long n = read_line(path, text, sizeof text);
    if (n < 0)
        snprintf(text, sizeof text, "error %ld", n);
    printf("net_sysfs: %s/class/net/lo/%s = %s\n", root, name, text);
    check_case("%s/class/net/lo/%s", root, name);
    CHECK(strcmp(text, want) == 0);
    check_case(nullptr);
}

long nl_socket(int protocol, unsigned groups)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, protocol);
    CHECK(fd >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    int one = 1;
    syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one));
    return fd;
}

// A request: a netlink header, a family header of hdr_len bytes, then attributes.
struct request {
    alignas(4) char buf[512];
    unsigned len;
    request(unsigned short type, unsigned short flags, const void *hdr, unsigned hdr_len)
    {
        memset(buf, 0, sizeof buf);
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), 9, 0};
        memcpy(buf, &h, sizeof h);
        memcpy(buf + sizeof h, hdr, hdr_len);
        len = unsigned(sizeof h) + ((hdr_len + 3u) & ~3u);
    }
    void add(unsigned short type, const void *data, unsigned n)
    {
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        memcpy(buf + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    void add_u32(unsigned short type, unsigned v) { add(type, &v, 4); }
    long send(long fd)
    {
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

alignas(4) char rx[8192];

// The answer: its length, or the error of the receive.
long receive(long fd, int flags = 0) { return syscall(__NR_recvfrom, fd, long(rx), sizeof(rx), flags, 0, 0); }

// The first attribute of type in [p, p + n) (flag bits ignored), or null.
const char *find_attr(const char *p, long n, unsigned short type, unsigned short *alen)
{
    for (long at = 0; at + 4 <= n;) {
        unsigned short l, t;
        memcpy(&l, p + at, 2);
        memcpy(&t, p + at + 2, 2);
        if (l < 4 || at + l > n)
            return nullptr;
        if ((t & 0x3fff) == type) {
            *alen = l;
            return p + at;
        }
        at += (l + 3) & ~3;
    }
    return nullptr;
}

// The error of an acknowledgement in rx and its extended-ack text.
int ack_of(char *msg, unsigned size)
{
    msg[0] = 0;
    nlmsghdr h;
    memcpy(&h, rx, sizeof h);
    if (h.nlmsg_type != NLMSG_ERROR)
        return 1;
    int err;
    memcpy(&err, rx + sizeof h, 4);
    nlmsghdr req;
    memcpy(&req, rx + sizeof h + 4, sizeof req);
    unsigned at = unsigned(sizeof h) + 4 + ((h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof req) : ((req.nlmsg_len + 3u) & ~3u));
    unsigned short alen;
    if (const char *a = find_attr(rx + at, long(h.nlmsg_len) - at, NLMSGERR_ATTR_MSG, &alen)) {
        unsigned n = alen - 4u < size ? alen - 4u : size - 1;
        memcpy(msg, a + 4, n);
        msg[n] = 0;
    }
    return err;
}

void bring_lo_up()
{
    long fd = nl_socket(NETLINK_ROUTE, 0);
    ifinfomsg i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    request q(RTM_NEWLINK, NLM_F_ACK, &i, sizeof i);
    CHECK(q.send(fd) > 0);
    CHECK(receive(fd) > 0);
    char msg[96];
    int err = ack_of(msg, sizeof msg);
    printf("net_sysfs: newlink lo up = %d\n", err);
    CHECK_EQ(err, 0);
    close(int(fd));
}

// From the child's namespace: its "lo" towards the namespace of process 1.
void move_lo_refused()
{
    long fd = nl_socket(NETLINK_ROUTE, 0);
    ifinfomsg i = {0, 0, 0, 1, 0, 0};
    request q(RTM_SETLINK, NLM_F_ACK, &i, sizeof i);
    q.add_u32(IFLA_NET_NS_PID, 1);
    CHECK(q.send(fd) > 0);
    CHECK(receive(fd) > 0);
    char msg[96];
    int err = ack_of(msg, sizeof msg);
    printf("net_sysfs: setlink lo net_ns_pid = %d \"%s\"\n", err, msg);
    check_case("moving lo");
    CHECK_EQ(err, -EINVAL);
    CHECK(strcmp(msg, "The interface netns is immutable") == 0);
    check_case(nullptr);
    close(int(fd));
}

// Whether a uevent for lo's device is waiting on fd (without blocking); prints what it saw.
bool lo_event_waiting(long fd, const char *who)
{
    bool seen = false;
    for (;;) {
        long n = receive(fd, MSG_DONTWAIT);
        if (n <= 0)
            break;
        rx[n < long(sizeof rx) ? n : long(sizeof rx) - 1] = 0;
        if (strstr(rx, "@/devices/virtual/net/lo")) {
            printf("net_sysfs: %s listener heard %s\n", who, rx);
            seen = true;
        }
    }
    return seen;
}

// The child: a namespace of its own with its own sysfs view and uevent socket.
int child_main()
{
    long r = syscall(__NR_unshare, NEWNET);
    printf("net_sysfs: child unshare(CLONE_NEWNET) = %ld\n", r);
    CHECK_EQ(r, 0l);
    long ue = nl_socket(NETLINK_KOBJECT_UEVENT, 1);
    CHECK_EQ(mkdir("/sys2", 0755), 0l);
    CHECK_EQ(mount("sysfs", "/sys2", "sysfs", 0, nullptr), 0l);
    dir_names names;
    CHECK(read_dir_names("/sys2/class/net", &names));
    printf("net_sysfs: child /sys2/class/net has %d entries:", names.n);
    for (int i = 0; i < names.n; i++)
        printf(" %s", names.name[i]);
    printf("\n");
    CHECK_EQ(names.n, 1);
    CHECK(strcmp(names.name[0], "lo") == 0);
    // The two mounts show two devices: the child's lo is down, the parent's is up.
    expect_attr("/sys2", "ifindex", "1");
    expect_attr("/sys2", "flags", "0x8");
    expect_attr("/sys", "flags", "0x9");
    struct stat64 mine = {}, parents = {};
    CHECK_EQ(stat64("/sys2/class/net/lo/ifindex", &mine), 0l);
    CHECK_EQ(stat64("/sys/class/net/lo/ifindex", &parents), 0l);
    printf("net_sysfs: child's ifindex file is %s the parent's\n", mine.st_ino != parents.st_ino ? "not" : "");
    CHECK(mine.st_ino != parents.st_ino);
    // An event asked of the child's lo goes to the child's namespace.
    long fd = open("/sys2/class/net/lo/uevent", O_WRONLY);
    CHECK(fd >= 0);
    CHECK_EQ(write(int(fd), "add", 3), 3l);
    close(int(fd));
    bool heard = lo_event_waiting(ue, "child");
    printf("net_sysfs: child listener %s the child's lo add\n", heard ? "heard" : "missed");
    CHECK(heard);
    CHECK_EQ(umount2("/sys2", 0), 0l);
    move_lo_refused();
    return check_summary("net_sysfs child") ? 1 : 0;
}

// "netdev" through the controller, then a device get of index 1.
void netdev_family()
{
    long fd = nl_socket(NETLINK_GENERIC, 0);
    genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
    request q(GENL_ID_CTRL, 0, &g, sizeof g);
    q.add(CTRL_ATTR_FAMILY_NAME, "netdev", 7);
    CHECK(q.send(fd) > 0);
    long n = receive(fd);
    CHECK(n > long(NLMSG_HDRLEN + GENL_HDRLEN));
    const char *attrs = rx + NLMSG_HDRLEN + GENL_HDRLEN;
    long alen_total = n - NLMSG_HDRLEN - GENL_HDRLEN;
    unsigned short alen = 0;
    const char *id_attr = find_attr(attrs, alen_total, CTRL_ATTR_FAMILY_ID, &alen);
    CHECK(id_attr != nullptr);
    unsigned short id = 0;
    if (id_attr)
        memcpy(&id, id_attr + 4, 2);
    bool mgmt = false;
    if (const char *groups = find_attr(attrs, alen_total, CTRL_ATTR_MCAST_GROUPS, &alen)) {
        for (long at = 4; at + 4 <= alen;) {
            unsigned short gl;
            memcpy(&gl, groups + at, 2);
            if (gl < 4)
                break;
            unsigned short nl;
            if (const char *name = find_attr(groups + at + 4, gl - 4, CTRL_ATTR_MCAST_GRP_NAME, &nl))
                if (!strcmp(name + 4, "mgmt"))
                    mgmt = true;
            at += (gl + 3) & ~3;
        }
    }
    printf("net_sysfs: family netdev id %s, group mgmt %s\n", id ? "assigned" : "missing", mgmt ? "present" : "missing");
    CHECK(id != 0);
    CHECK(mgmt);

    genlmsghdr dg = {NETDEV_CMD_DEV_GET, 1, 0};
    request d(id, 0, &dg, sizeof dg);
    d.add_u32(NETDEV_A_DEV_IFINDEX, 1);
    CHECK(d.send(fd) > 0);
    n = receive(fd);
    CHECK(n > long(NLMSG_HDRLEN + GENL_HDRLEN));
    nlmsghdr h;
    memcpy(&h, rx, sizeof h);
    CHECK_EQ(h.nlmsg_type, id);
    attrs = rx + NLMSG_HDRLEN + GENL_HDRLEN;
    alen_total = n - NLMSG_HDRLEN - GENL_HDRLEN;
    unsigned ifindex = 0;
    unsigned long long features = ~0ull;
    if (const char *a = find_attr(attrs, alen_total, NETDEV_A_DEV_IFINDEX, &alen))
        memcpy(&ifindex, a + 4, 4);
    if (const char *a = find_attr(attrs, alen_total, NETDEV_A_DEV_XDP_FEATURES, &alen))
        if (alen == 12)
            memcpy(&features, a + 4, 8);
    printf("net_sysfs: netdev dev-get 1: ifindex %u xdp-features %llu\n", ifindex, features);
    CHECK_EQ(ifindex, 1u);
    CHECK_EQ(features, 0ull);

    // An index without a device.
    request bad(id, NLM_F_ACK, &dg, sizeof dg);
    bad.add_u32(NETDEV_A_DEV_IFINDEX, 77);
    CHECK(bad.send(fd) > 0);
    CHECK(receive(fd) > 0);
    char msg[64];
    int err = ack_of(msg, sizeof msg);
    printf("net_sysfs: netdev dev-get 77 = %d\n", err);
    CHECK_EQ(err, -ENODEV);
    close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
    check_case("mount sysfs");
    CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0l);
    check_case(nullptr);

    expect_attr("/sys", "ifindex", "1");
    expect_attr("/sys", "mtu", "65536");
    expect_attr("/sys", "type", "772");
    expect_attr("/sys", "flags", "0x8");
    expect_attr("/sys", "operstate", "down");
    expect_attr("/sys", "address", "00:00:00:00:00:00");
    expect_attr("/sys", "tx_queue_len", "1000");
    expect_attr("/sys", "statistics/rx_packets", "0");
    const char *dirs[] = {"/sys/class/net/lo/queues/rx-0", "/sys/class/net/lo/queues/tx-0",
                          "/sys/class/net/lo/queues/tx-0/tx_timeout"};
    for (const char *d : dirs) {
        printf("net_sysfs: %s %s\n", d, exists(d) ? "exists" : "missing");
        check_case("%s", d);
        CHECK(exists(d));
    }
    // The loopback device transmits without a queue: it keeps no byte queue limits.
    bool bql = exists("/sys/class/net/lo/queues/tx-0/byte_queue_limits");
    printf("net_sysfs: lo tx-0 byte_queue_limits %s\n", bql ? "present" : "absent");
    check_case("lo byte_queue_limits");
    CHECK(!bql);
    check_case(nullptr);

    bring_lo_up();
    expect_attr("/sys", "flags", "0x9");

    long ue = nl_socket(NETLINK_KOBJECT_UEVENT, 1);
    long pid = fork();
    if (pid == 0)
        exit(child_main());
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    bool heard = lo_event_waiting(ue, "initial");
    printf("net_sysfs: initial listener %s the child's lo events\n", heard ? "heard" : "did not hear");
    check_case("initial listener");
    CHECK(!heard);
    check_case(nullptr);

    netdev_family();

    check_summary("net_sysfs");
    rt_power_off();
    return 1;
}
