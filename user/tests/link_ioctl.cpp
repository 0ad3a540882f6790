// The interface requests on "lo" from user space, as /init: flags, index, MTU (changed and read
// back by a link message too), the name of index 1, up and down, bad records, and the refusal
// of a change after setuid 1000 with no module requested; then /proc/net/dev and
// /proc/net/softnet_stat as they read after the packet-free up and down.  The same program is
// the module loader the kernel starts ("-q -- NAME"): it reports the request on the console.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

#include "module_loader.h"

namespace {

ifreq named(const char *name)
{
    ifreq r;
    memset(&r, 0, sizeof(r));
    unsigned long len = strlen(name);
    memcpy(r.ifr_name, name, len < sizeof(r.ifr_name) ? len : sizeof(r.ifr_name));
    return r;
}

long ifr_call(long fd, unsigned cmd, ifreq *r) { return ioctl(int(fd), cmd, r); }

// The flags and MTU of index 1 by a routing-netlink get.
struct link_view {
    long err;
    unsigned flags;
    unsigned mtu;
};

link_view get_link_1()
{
    link_view v = {-1, 0, 0};
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0) {
        v.err = fd;
        return v;
    }
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req = {};
    req.h.nlmsg_len = sizeof(req);
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = 1;
    req.i.ifi_index = 1;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    syscall(__NR_sendto, fd, long(&req), long(sizeof(req)), 0, long(&kernel), sizeof(kernel));
    static char buf[8192];
    long len = syscall(__NR_recvfrom, fd, long(buf), sizeof(buf), 0, 0, 0);
    close(int(fd));
    if (len < long(sizeof(nlmsghdr) + sizeof(ifinfomsg))) {
        v.err = len < 0 ? len : -1;
        return v;
    }
    nlmsghdr h;
    memcpy(&h, buf, sizeof(h));
    if (h.nlmsg_type != RTM_NEWLINK)
        return v;
    ifinfomsg i;
    memcpy(&i, buf + sizeof(nlmsghdr), sizeof(i));
    v.flags = i.ifi_flags;
    for (unsigned at = sizeof(nlmsghdr) + sizeof(ifinfomsg); at + 4 <= h.nlmsg_len;) {
        unsigned short alen, type;
        memcpy(&alen, buf + at, 2);
        memcpy(&type, buf + at + 2, 2);
        if (alen < 4 || at + alen > h.nlmsg_len)
            break;
        if (type == IFLA_MTU)
            memcpy(&v.mtu, buf + at + 4, 4);
        at += (alen + 3u) & ~3u;
    }
    v.err = 0;
    return v;
}

// Prints the file's lines with a prefix; returns the number of lines.
int print_file(const char *path, const char *prefix)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("%s: open %s = %ld\n", prefix, path, fd);
        return -1;
    }
    static char text[8192];
    long total = 0;
    for (;;) {
        long n = read(int(fd), text + total, sizeof(text) - 1 - unsigned(total));
        if (n <= 0)
            break;
        total += n;
    }
    close(int(fd));
    text[total] = 0;
    int lines = 0;
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("%s: %s\n", prefix, line);
        lines++;
        if (!end)
            break;
        line = end + 1;
    }
    return lines;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (started_as_module_loader(argc, argv, "ioctl"))
        return 1;
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    long fd = syscall(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
    CHECK(fd >= 0);

    ifreq r = named("lo");
    long err = ifr_call(fd, SIOCGIFFLAGS, &r);
    printf("ioctl: SIOCGIFFLAGS lo = %ld flags 0x%x\n", err, unsigned(static_cast<unsigned short>(r.ifr_flags)));
    CHECK_EQ(err, 0l);

    r = named("lo");
    r.ifr_flags = short(IFF_UP);
    err = ifr_call(fd, SIOCSIFFLAGS, &r);
    printf("ioctl: SIOCSIFFLAGS lo up = %ld\n", err);
    CHECK_EQ(err, 0l);
    r = named("lo");
    err = ifr_call(fd, SIOCGIFFLAGS, &r);
    unsigned up_flags = unsigned(static_cast<unsigned short>(r.ifr_flags));
    printf("ioctl: SIOCGIFFLAGS lo = %ld flags 0x%x\n", err, up_flags);
    link_view lv = get_link_1();
    printf("ioctl: RTM_GETLINK 1 = %ld flags 0x%x mtu %u\n", lv.err, lv.flags, lv.mtu);
    CHECK_EQ(up_flags, lv.flags & 0xffffu);
    CHECK_EQ(up_flags & (IFF_UP | IFF_RUNNING), unsigned(IFF_UP | IFF_RUNNING));

    r = named("lo");
    err = ifr_call(fd, SIOCGIFINDEX, &r);
    printf("ioctl: SIOCGIFINDEX lo = %ld index %d\n", err, r.ifr_ifindex);
    CHECK_EQ(r.ifr_ifindex, 1);
    r = named("lo");
    err = ifr_call(fd, SIOCGIFMTU, &r);
    printf("ioctl: SIOCGIFMTU lo = %ld mtu %d\n", err, r.ifr_mtu);
    CHECK_EQ(r.ifr_mtu, 65536);

    r = named("lo");
    r.ifr_mtu = 1500;
    err = ifr_call(fd, SIOCSIFMTU, &r);
    printf("ioctl: SIOCSIFMTU lo 1500 = %ld\n", err);
    r = named("lo");
    ifr_call(fd, SIOCGIFMTU, &r);
    lv = get_link_1();
    printf("ioctl: SIOCGIFMTU lo mtu %d, RTM_GETLINK mtu %u\n", r.ifr_mtu, lv.mtu);
    CHECK_EQ(r.ifr_mtu, 1500);
    CHECK_EQ(lv.mtu, 1500u);
    r = named("lo");
    r.ifr_mtu = 65536;
    err = ifr_call(fd, SIOCSIFMTU, &r);
    r = named("lo");
    ifr_call(fd, SIOCGIFMTU, &r);
    printf("ioctl: SIOCSIFMTU lo 65536 = %ld, mtu %d\n", err, r.ifr_mtu);
    CHECK_EQ(r.ifr_mtu, 65536);

    r = named("");
    r.ifr_ifindex = 1;
    err = ifr_call(fd, SIOCGIFNAME, &r);
    printf("ioctl: SIOCGIFNAME 1 = %ld \"%s\"\n", err, r.ifr_name);
    CHECK_EQ(check_strcmp(r.ifr_name, "lo"), 0);

    // Bad input: a negative MTU, records in unmapped memory, an unterminated name, the rename
    // of "lo" to its own name.
    r = named("lo");
    r.ifr_mtu = -1;
    err = ifr_call(fd, SIOCSIFMTU, &r);
    printf("ioctl: SIOCSIFMTU lo -1 = %ld\n", err);
    CHECK_EQ(err, long(-EINVAL));
    err = ioctl(int(fd), SIOCGIFFLAGS, 0x10ul);
    long err2 = ioctl(int(fd), SIOCSIFMTU, 0x10ul);
    printf("ioctl: unmapped records = %ld, %ld\n", err, err2);
    CHECK_EQ(err, long(-EFAULT));
    CHECK_EQ(err2, long(-EFAULT));
    memset(&r, 'x', sizeof(r));
    err = ifr_call(fd, SIOCGIFFLAGS, &r);
    printf("ioctl: unterminated name = %ld\n", err);
    CHECK_EQ(err, long(-ENODEV));
    r = named("lo");
    strcpy(r.ifr_newname, "lo");
    err = ifr_call(fd, SIOCSIFNAME, &r);
    printf("ioctl: SIOCSIFNAME lo to lo = %ld\n", err);
    CHECK_EQ(err, 0l);

    r = named("lo");
    r.ifr_flags = 0;
    err = ifr_call(fd, SIOCSIFFLAGS, &r);
    r = named("lo");
    ifr_call(fd, SIOCGIFFLAGS, &r);
    printf("ioctl: SIOCSIFFLAGS lo down = %ld flags 0x%x\n", err, unsigned(static_cast<unsigned short>(r.ifr_flags)));
    CHECK_EQ(unsigned(static_cast<unsigned short>(r.ifr_flags)) & IFF_UP, 0u);

    // A missing device asks for its module while the caller may administer the network.
    r = named("nosuch0");
    err = ifr_call(fd, SIOCGIFFLAGS, &r);
    printf("ioctl: SIOCGIFFLAGS nosuch0 = %ld\n", err);
    CHECK_EQ(err, long(-ENODEV));

    int dev_lines = print_file("/proc/net/dev", "ioctl: dev");
    CHECK_EQ(dev_lines, 3);
    int softnet_lines = print_file("/proc/net/softnet_stat", "ioctl: softnet_stat");
    CHECK_EQ(softnet_lines, 1);

    // As an ordinary user (a child, so that the parent may still power off): changes are
    // refused before any module request; reading still works.
    long child = fork();
    if (child == 0) {
        CHECK_EQ(syscall(__NR_setresuid, 1000, 1000, 1000), 0l);
        r = named("nosuch1");
        r.ifr_mtu = 1500;
        err = ifr_call(fd, SIOCSIFMTU, &r);
        printf("ioctl: uid 1000 SIOCSIFMTU nosuch1 = %ld\n", err);
        CHECK_EQ(err, long(-EPERM));
        r = named("lo");
        r.ifr_mtu = 1500;
        err = ifr_call(fd, SIOCSIFMTU, &r);
        printf("ioctl: uid 1000 SIOCSIFMTU lo = %ld\n", err);
        CHECK_EQ(err, long(-EPERM));
        r = named("lo");
        err = ifr_call(fd, SIOCGIFMTU, &r);
        printf("ioctl: uid 1000 SIOCGIFMTU lo = %ld mtu %d\n", err, r.ifr_mtu);
        CHECK_EQ(r.ifr_mtu, 65536);
        exit(check_summary("ioctl child") ? 1 : 0);
    }
    int status = -1;
    CHECK_EQ(wait4(int(child), &status, 0, nullptr), child);
    CHECK_EQ(status, 0);

    check_summary("ioctl");
    rt_power_off();
    return 1;
}
