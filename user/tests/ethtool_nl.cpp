// The "ethtool" generic netlink family from user space, as /init: the controller resolves it
// with its group "monitor"; the string sets without a device are the kernel's fixed tables
// (with and without their strings); "lo", brought up, has its link up and no link settings; a
// get without a header is refused; a link-state dump lists "lo" once.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/ethtool_netlink.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/socket.h>

namespace {

struct attr {
    unsigned short len, type;
};

long fd;
unsigned seq = 1;
alignas(4) char rx[32768];

struct request {
    alignas(4) char buf[512];
    unsigned len;
    request(unsigned short type, unsigned short flags, unsigned char cmd)
    {
        memset(buf, 0, sizeof(buf));
        auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = seq++;
        auto *g = reinterpret_cast<genlmsghdr *>(buf + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = 1;
        len = NLMSG_HDRLEN + GENL_HDRLEN;
    }
    void put(unsigned short type, const void *data, unsigned n)
    {
        auto *a = reinterpret_cast<attr *>(buf + len);
        a->len = (unsigned short)(4 + n);
        a->type = type;
        memcpy(buf + len + 4, data, n);
        len += (4 + n + 3) & ~3u;
    }
    void put_str(unsigned short type, const char *s) { put(type, s, unsigned(strlen(s)) + 1); }
    // Opens a nest; close() ends the latest one.
    unsigned open(unsigned short type)
    {
        unsigned at = len;
        put(type | 0x8000, nullptr, 0); // a nest
        return at;
    }
    void close(unsigned at) { reinterpret_cast<attr *>(buf + at)->len = (unsigned short)(len - at); }
    long send()
    {
        reinterpret_cast<nlmsghdr *>(buf)->nlmsg_len = len;
        sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), len, 0, long(&to), sizeof(to));
    }
};

long receive() { return syscall(__NR_recvfrom, fd, long(rx), sizeof(rx), 0, 0, 0); }

const attr *find(const char *p, long n, unsigned short type)
{
    for (long at = 0; at + 4 <= n;) {
        auto *a = reinterpret_cast<const attr *>(p + at);
        if (a->len < 4 || at + a->len > n)
            return nullptr;
        if ((a->type & 0x3fff) == type)
            return a;
        at += (a->len + 3) & ~3;
    }
    return nullptr;
}
const char *payload(const attr *a) { return reinterpret_cast<const char *>(a) + 4; }
long payload_len(const attr *a) { return long(a->len) - 4; }
unsigned u32_of(const attr *a) { unsigned v; memcpy(&v, payload(a), 4); return v; }
unsigned u16_of(const attr *a) { unsigned short v; memcpy(&v, payload(a), 2); return v; }
const char *attrs_of(const nlmsghdr *nlh) { return reinterpret_cast<const char *>(nlh) + NLMSG_HDRLEN + GENL_HDRLEN; }
long attrs_len(const nlmsghdr *nlh) { return long(nlh->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN; }
int error_of(const nlmsghdr *nlh) { return reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(nlh))->error; }

void append(char *buf, unsigned long size, const char *text)
{
    unsigned long at = strlen(buf);
    if (at + 1 < size)
        snprintf(buf + at, size - at, "%s", text);
}

unsigned short family;

// The family and its groups through the controller.
void resolve()
{
    request r(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    r.put_str(CTRL_ATTR_FAMILY_NAME, ETHTOOL_GENL_NAME);
    CHECK_EQ(r.send(), long(r.len));
    long n = receive();
    CHECK(n >= long(NLMSG_HDRLEN));
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    CHECK_EQ(unsigned(nlh->nlmsg_type), unsigned(GENL_ID_CTRL));
    const char *p = attrs_of(nlh);
    long len = attrs_len(nlh);
    const attr *id = find(p, len, CTRL_ATTR_FAMILY_ID);
    const attr *name = find(p, len, CTRL_ATTR_FAMILY_NAME);
    const attr *g = find(p, len, CTRL_ATTR_MCAST_GROUPS);
    CHECK(id && name && g);
    family = (unsigned short)u16_of(id);
    char groups[128] = "";
    for (long at = 0; g && at + 4 <= payload_len(g);) {
        auto *grp = reinterpret_cast<const attr *>(payload(g) + at);
        if (grp->len < 4)
            break;
        const attr *gname = find(payload(grp), payload_len(grp), CTRL_ATTR_MCAST_GRP_NAME);
        if (gname) {
            append(groups, sizeof(groups), groups[0] ? " " : "");
            append(groups, sizeof(groups), payload(gname));
        }
        at += (grp->len + 3) & ~3;
    }
    printf("ethtool: family name=%s id %s groups=%s\n", name ? payload(name) : "?", family >= 16 ? "valid" : "bad",
           groups);
}

// Describes a string-set reply: "id:count" per set and whether strings came with each.
void describe_strsets(const char *label)
{
    long n = receive();
    CHECK(n >= long(NLMSG_HDRLEN));
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        printf("ethtool: %s error=%d\n", label, error_of(nlh));
        return;
    }
    const attr *sets = find(attrs_of(nlh), attrs_len(nlh), ETHTOOL_A_STRSET_STRINGSETS);
    CHECK(sets != nullptr);
    char list[512] = "";
    int count = 0, with_strings = 0, strings_ok = 0;
    for (long at = 0; sets && at + 4 <= payload_len(sets);) {
        auto *set = reinterpret_cast<const attr *>(payload(sets) + at);
        if (set->len < 4)
            break;
        const attr *id = find(payload(set), payload_len(set), ETHTOOL_A_STRINGSET_ID);
        const attr *cnt = find(payload(set), payload_len(set), ETHTOOL_A_STRINGSET_COUNT);
        const attr *strings = find(payload(set), payload_len(set), ETHTOOL_A_STRINGSET_STRINGS);
        char one[32];
        snprintf(one, sizeof(one), "%s%u:%u", list[0] ? " " : "", id ? u32_of(id) : 999, cnt ? u32_of(cnt) : 0);
        append(list, sizeof(list), one);
        count++;
        if (strings) {
            with_strings++;
            // Every string entry present, in order.
            unsigned seen = 0;
            for (long s = 0; s + 4 <= payload_len(strings);) {
                auto *e = reinterpret_cast<const attr *>(payload(strings) + s);
                if (e->len < 4)
                    break;
                const attr *idx = find(payload(e), payload_len(e), ETHTOOL_A_STRING_INDEX);
                if (idx && u32_of(idx) == seen)
                    seen++;
                s += (e->len + 3) & ~3;
            }
            if (cnt && seen == u32_of(cnt))
                strings_ok++;
            // The first string of the link-mode set.
            if (id && u32_of(id) == 9) {
                auto *e = reinterpret_cast<const attr *>(payload(strings));
                const attr *v = find(payload(e), payload_len(e), ETHTOOL_A_STRING_VALUE);
                printf("ethtool: %s link mode 0 = %s\n", label, v ? payload(v) : "?");
            }
        }
        at += (set->len + 3) & ~3;
    }
    printf("ethtool: %s sets=%d with strings=%d complete=%d: %s\n", label, count, with_strings, strings_ok, list);
}

// A get of cmd on a device (null: a header without a device; no header when header is false):
// the reply's attribute value printed, or the error.
void get_u8(const char *label, unsigned char cmd, const char *dev, bool header, unsigned short want)
{
    request r(family, NLM_F_REQUEST, cmd);
    if (header) {
        unsigned h = r.open(1);
        if (dev)
            r.put_str(ETHTOOL_A_HEADER_DEV_NAME, dev);
        r.close(h);
    }
    CHECK_EQ(r.send(), long(r.len));
    long n = receive();
    CHECK(n >= long(NLMSG_HDRLEN));
    auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        printf("ethtool: %s error=%d", label, error_of(nlh));
        if (nlh->nlmsg_flags & NLM_F_ACK_TLVS) {
            long off = NLMSG_HDRLEN + long(sizeof(nlmsgerr));
            if (const attr *m = find(rx + off, long(nlh->nlmsg_len) - off, NLMSGERR_ATTR_MISS_TYPE))
                printf(" missing=%u", u32_of(m));
        }
        printf("\n");
        return;
    }
    const attr *a = find(attrs_of(nlh), attrs_len(nlh), want);
    printf("ethtool: %s value=%d\n", label, a ? int((unsigned char)payload(a)[0]) : -1);
}

} // namespace

int main(int, char **, char **)
{
    fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK(fd >= 0);
    sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&me), sizeof(me)), 0l);
    int one = 1;
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_CAP_ACK, long(&one), sizeof(one)), 0l);
    resolve();

    // The string sets without a device, with strings and counts only.
    {
        request r(family, NLM_F_REQUEST, ETHTOOL_MSG_STRSET_GET);
        r.close(r.open(ETHTOOL_A_STRSET_HEADER));
        CHECK_EQ(r.send(), long(r.len));
        describe_strsets("strings");
        request c(family, NLM_F_REQUEST, ETHTOOL_MSG_STRSET_GET);
        c.close(c.open(ETHTOOL_A_STRSET_HEADER));
        c.put(ETHTOOL_A_STRSET_COUNTS_ONLY, nullptr, 0);
        CHECK_EQ(c.send(), long(c.len));
        describe_strsets("counts");
    }

    // "lo" up: its link is up; it has no link settings.
    long sfd = syscall(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
    CHECK(sfd >= 0);
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    ifr.ifr_flags = short(IFF_UP);
    CHECK_EQ(long(ioctl(int(sfd), SIOCSIFFLAGS, &ifr)), 0l);
    get_u8("linkstate lo", ETHTOOL_MSG_LINKSTATE_GET, "lo", true, ETHTOOL_A_LINKSTATE_LINK);
    get_u8("linkinfo lo", ETHTOOL_MSG_LINKINFO_GET, "lo", true, ETHTOOL_A_LINKINFO_PORT);
    get_u8("linkinfo without header", ETHTOOL_MSG_LINKINFO_GET, nullptr, false, ETHTOOL_A_LINKINFO_PORT);
    get_u8("linkstate without device", ETHTOOL_MSG_LINKSTATE_GET, nullptr, true, ETHTOOL_A_LINKSTATE_LINK);

    // A link-state dump over every device.
    {
        request r(family, NLM_F_REQUEST | NLM_F_DUMP, ETHTOOL_MSG_LINKSTATE_GET);
        CHECK_EQ(r.send(), long(r.len));
        int lo_seen = 0, messages = 0, done = -1000;
        while (done == -1000) {
            long n = receive();
            if (n <= 0)
                break;
            for (long at = 0; at + long(NLMSG_HDRLEN) <= n;) {
                auto *nlh = reinterpret_cast<nlmsghdr *>(rx + at);
                if (nlh->nlmsg_len < unsigned(NLMSG_HDRLEN) || at + long(nlh->nlmsg_len) > n)
                    break;
                if (nlh->nlmsg_type == NLMSG_DONE) {
                    done = *reinterpret_cast<int *>(NLMSG_DATA(nlh));
                    break;
                }
                if (nlh->nlmsg_type == NLMSG_ERROR) {
                    done = error_of(nlh);
                    break;
                }
                messages++;
                const attr *h = find(attrs_of(nlh), attrs_len(nlh), ETHTOOL_A_LINKSTATE_HEADER);
                const attr *name = h ? find(payload(h), payload_len(h), ETHTOOL_A_HEADER_DEV_NAME) : nullptr;
                if (name && !strcmp(payload(name), "lo"))
                    lo_seen++;
                at += NLMSG_ALIGN(nlh->nlmsg_len);
            }
        }
        printf("ethtool: linkstate dump done=%d lo=%d messages>=1 %s\n", done, lo_seen, messages >= 1 ? "yes" : "no");
    }
    check_summary("ethtool");
    rt_power_off();
    return 1;
}
