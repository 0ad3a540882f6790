// ARP and boot-time IPv4 configuration from user space, as /init: prints /proc/net/arp, the
// ARP table's default and "lo" parameter files under /proc/sys/net/ipv4/neigh, the answers of
// the ARP table ioctls to requests they refuse, /proc/net/pnp and whether
// /proc/net/ipconfig/ntp_servers exists, and the whole seconds since boot.  The test of the boot options reads the lines.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/socket.h>

namespace {

constexpr unsigned SIOCGARP_NUM = 0x8954, SIOCSARP_NUM = 0x8955;

// The ARP ioctl record: protocol address, hardware address, flags, netmask, device.
struct arp_record {
    unsigned short pa_family;
    unsigned short pa_port;
    unsigned pa_addr;
    unsigned char pa_zero[8];
    unsigned short ha_family;
    unsigned char ha_data[14];
    int flags;
    unsigned short mask_family;
    unsigned char mask_data[14];
    char dev[16];
};
static_assert(sizeof(arp_record) == 68);

// The whole of a small file, NUL-terminated, in a static buffer; -1 in *err when it cannot be
// opened.
const char *read_file(const char *path, long *err)
{
    static char text[4096];
    text[0] = 0;
    long fd = open(path, 0);
    *err = fd < 0 ? fd : 0;
    if (fd < 0)
        return text;
    long len = 0;
    for (;;) {
        long n = read(int(fd), text + len, sizeof(text) - 1 - unsigned(len));
        if (n <= 0)
            break;
        len += n;
    }
    close(int(fd));
    text[len] = 0;
    return text;
}

// Prints each line of a file prefixed with its tag.
void print_file(const char *tag, const char *path)
{
    long err;
    const char *t = read_file(path, &err);
    if (err) {
        printf("arp_ipconfig: %s open %ld\n", tag, err);
        return;
    }
    while (*t) {
        const char *e = strchr(t, '\n');
        unsigned n = e ? unsigned(e - t) : strlen(t);
        char line[256];
        unsigned k = n < sizeof(line) - 1 ? n : unsigned(sizeof(line) - 1);
        memcpy(line, t, k);
        line[k] = 0;
        printf("arp_ipconfig: %s |%s|\n", tag, line);
        t += n + (e ? 1 : 0);
    }
    printf("arp_ipconfig: %s end\n", tag);
}

void print_value(const char *dir, const char *name)
{
    char path[128];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/neigh/%s/%s", dir, name);
    long err;
    const char *t = read_file(path, &err);
    if (err)
        printf("arp_ipconfig: neigh %s %s open %ld\n", dir, name, err);
    else
        printf("arp_ipconfig: neigh %s %s = %s", dir, name, t);
}

long arp_ioctl(int fd, unsigned cmd, unsigned short family, const char *dev, unsigned short ha_family)
{
    arp_record r = {};
    r.pa_family = family;
    r.pa_addr = 0x7f000001; // 127.0.0.1 (network order on this machine)
    r.ha_family = ha_family;
    r.flags = 0x02 | 0x04;
    strcpy(r.dev, dev);
    return ioctl(fd, cmd, &r);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    print_file("arp", "/proc/net/arp");
    static const char *const names[] = {"mcast_solicit", "ucast_solicit", "app_solicit", "unres_qlen_bytes",
                                        "proxy_qlen", "retrans_time_ms", "base_reachable_time_ms", "gc_thresh1",
                                        "gc_thresh2", "gc_thresh3", "locktime", "proxy_delay"};
    for (const char *n : names)
        print_value("default", n);
    for (const char *n : names)
        print_value("lo", n);

    long fd = syscall(__NR_socket, AF_INET, SOCK_RAW, 1); // an ICMP raw socket
    CHECK(fd >= 0);
    printf("arp_ipconfig: SIOCSARP family 10 = %ld\n", arp_ioctl(int(fd), SIOCSARP_NUM, 10, "lo", 772));
    printf("arp_ipconfig: SIOCSARP no device = %ld\n", arp_ioctl(int(fd), SIOCSARP_NUM, AF_INET, "nosuch0", 772));
    printf("arp_ipconfig: SIOCSARP hardware 1 on lo = %ld\n", arp_ioctl(int(fd), SIOCSARP_NUM, AF_INET, "lo", 1));
    printf("arp_ipconfig: SIOCGARP lo = %ld\n", arp_ioctl(int(fd), SIOCGARP_NUM, AF_INET, "lo", 0));
    close(int(fd));

    print_file("pnp", "/proc/net/pnp");
    long err;
    read_file("/proc/net/ipconfig/ntp_servers", &err);
    printf("arp_ipconfig: ntp_servers open = %ld\n", err);
    // The seconds since boot, so a boot that waited for devices shows it.
    const char *up = read_file("/proc/uptime", &err);
    long secs = 0;
    for (const char *c = up; *c >= '0' && *c <= '9'; c++)
        secs = secs * 10 + (*c - '0');
    printf("arp_ipconfig: uptime %ld\n", err ? -1l : secs);
    printf("arp_ipconfig: done\n");
    return 0;
}
