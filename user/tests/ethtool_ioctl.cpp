// The ethtool ioctl interface from user space, as /init: on a Unix socket, SIOCETHTOOL on "lo"
// reads the link state, the feature words and the size of the feature-name set; unknown
// commands and a features write naming the never-changeable feature are refused; the feature
// words equal the netlink features answer of the same boot, and a netlink features write of
// the current wanted values changes nothing; after giving up root, writes are refused while
// reads still work.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/ethtool_netlink.h>
#include <uapi/vorel/ethtool_netlink_settings.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/socket.h>

namespace {

// Reads the same "lo" device state over two paths, ioctl records on sfd and generic netlink
// messages on fd, so that one can be held against the other. resolve() has to come before any
// request that carries family, since it learns that id from the controller. Requests are built in
// their own buffer, but each reply lands in the shared rx, so what find() returns there holds only
// until the next receive(). The feature words read first by ioctl stay in main for the comparison
// with the netlink answer, whose wanted words then feed the write back.
struct attr {
    // len counts this 4-byte header and the payload but not the padding after it.
    unsigned short len, type;
};

long fd;
// Stamped into each request but not compared with the replies: a reply is matched by order alone,
// so each send() needs its receive() before the next one.
unsigned seq = 1;
// Aligned to 4 because message and attribute headers are read in place through casts.
alignas(4) char rx[32768];

// One message under construction: len is both the bytes used so far and the offset of the next
// attribute. The caller's attributes have to fit in the 512 bytes.
struct request {
    alignas(4) char buf[512];
    unsigned len;
    request(unsigned short type, unsigned short flags, unsigned char cmd)
    {
        // put() skips over padding without writing it, so the zeros have to be there beforehand.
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
        // The stored length is exact while the offset moves on to a multiple of 4: "lo" with its
        // terminator has n = 3, so the attribute says 7 and len grows by 8.
        len += (4 + n + 3) & ~3u;
    }
    void put_str(unsigned short type, const char *s) { put(type, s, unsigned(strlen(s)) + 1); }
    // Opens a nest; close() ends the latest one.
    unsigned open(unsigned short type)
    {
        // The returned offset is the handle close() needs, since the nest's length is unknown
        // until its contents are in.
        unsigned at = len;
        put(type | 0x8000, nullptr, 0); // a nest
        return at;
    }
    // Covers the nest's own header and everything put since. A header nest opened at 20 with "lo"
    // (8 bytes) and flags (8 bytes) ends at len 40, so its length becomes 20.
    void close(unsigned at) { reinterpret_cast<attr *>(buf + at)->len = (unsigned short)(len - at); }
    long send()
    {
        // The total is only final here, so nests must be closed and attributes added before
        // sending. Port 0 in the address below is the kernel.
        reinterpret_cast<nlmsghdr *>(buf)->nlmsg_len = len;
        sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), len, 0, long(&to), sizeof(to));
    }
};

long receive() { return syscall(__NR_recvfrom, fd, long(rx), sizeof(rx), 0, 0, 0); }

// Searches one level only; for a member of a nest, pass the nest's payload and payload length. The
// first match wins.
const attr *find(const char *p, long n, unsigned short type)
{
    for (long at = 0; at + 4 <= n;) {
        auto *a = reinterpret_cast<const attr *>(p + at);
        // Besides keeping reads inside n, this stops a length of 0 from looping forever on the
        // same spot.
        if (a->len < 4 || at + a->len > n)
            return nullptr;
        // The top two bits of a type are flags (0x8000 marks a nest), so a nest is found by its
        // plain number.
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
// Negative for a message shorter than both headers, in which case find() returns nullptr at once.
long attrs_len(const nlmsghdr *nlh) { return long(nlh->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN; }
// Only meaningful when the message type is NLMSG_ERROR; the value is a negative errno, or 0 for an
// acknowledgement.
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
    // Family ids are handed out at run time, but the controller's own id is fixed, so it can be
    // asked by name.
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
    (void)groups;
}


// The socket serves only as a handle for device ioctls; no data passes over it. The forked child
// uses the same one.
long sfd;

// SIOCETHTOOL on "lo" with the record at rec.
long ethtool(void *rec)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    // The kernel reads the command from the record's first word and writes its answer back into
    // the same record, so callers look at rec afterwards.
    ifr.ifr_data = rec;
    return ioctl(int(sfd), SIOCETHTOOL, &ifr);
}

unsigned glink()
{
    // The 77 is a marker: it would show up if a call succeeded without filling in the link state.
    // An error is returned as unsigned, so -1 prints as 4294967295.
    unsigned rec[2] = {0x0a, 77};
    long rc = ethtool(rec);
    return rc ? unsigned(rc) : rec[1];
}

// The four feature words of each block (available, requested, active, never changed) for
// features 0-31 and 32-63.
struct features {
    // Indexed by block first, then by word, which is the order the ioctl record holds them in.
    unsigned w[2][4];
};

// A compact bit set's value (and mask) words.
void bitset_words(const attr *set, unsigned *value, unsigned *mask)
{
    // Cleared first, so that a missing set, a missing mask or a payload shorter than 8 bytes reads
    // as zero bits.
    value[0] = value[1] = mask[0] = mask[1] = 0;
    if (!set)
        return;
    if (const attr *v = find(payload(set), payload_len(set), ETHTOOL_A_BITSET_VALUE))
        memcpy(value, payload(v), payload_len(v) < 8 ? (unsigned long)payload_len(v) : 8);
    if (const attr *m = find(payload(set), payload_len(set), ETHTOOL_A_BITSET_MASK))
        memcpy(mask, payload(m), payload_len(m) < 8 ? (unsigned long)payload_len(m) : 8);
}

} // namespace

int main(int, char **, char **)
{
    fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK(fd >= 0);
    sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&me), sizeof(me)), 0l);
    int one = 1;
    // Extra attributes may follow the error code in a refusal; error_of() is unaffected, as the
    // code comes first.
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    resolve();

    sfd = syscall(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
    CHECK(sfd >= 0);
    {
        ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, "lo", 3);
        // The link has to be up before the state is read; the unprivileged child below also
        // expects a link value of 1.
        ifr.ifr_flags = short(IFF_UP);
        CHECK_EQ(long(ioctl(int(sfd), SIOCSIFFLAGS, &ifr)), 0l);
    }
    printf("ethtool_ioctl: glink lo data=%u\n", glink());

    // The feature words: a header asking for two blocks.
    unsigned gf[2 + 8];
    // Any word the kernel leaves unwritten shows as 0xeeeeeeee instead of passing for an empty
    // feature word.
    memset(gf, 0xee, sizeof(gf));
    gf[0] = 0x3a;
    // Two blocks of four words each, which is why the record is 2 + 8 words long.
    gf[1] = 2;
    long rc = ethtool(gf);
    features f;
    memcpy(f.w, gf + 2, sizeof(f.w));
    printf("ethtool_ioctl: gfeatures rc=%ld cmd=0x%x size=%u never=0x%x,0x%x\n", rc, gf[0], gf[1], f.w[0][3], f.w[1][3]);

    // The set counts of the features string set (bit 4).
    {
        unsigned rec[4 + 1] = {0x37, 0, 0, 0, 0xeeee};
        unsigned long long mask = 1ull << 4;
        // Copied as bytes because rec is only aligned for 32-bit words. In big-endian order 1 << 4
        // leaves rec[2] = 0 and rec[3] = 0x10; the count goes to rec[4], whose 0xeeee stays if
        // none is written.
        memcpy(rec + 2, &mask, 8);
        rc = ethtool(rec);
        // The mask is a 64-bit word in the machine's (big-endian) order.
        printf("ethtool_ioctl: gsset_info rc=%ld mask=0x%x%08x count=%u\n", rc, rec[2], rec[3], rec[4]);
    }
    {
        unsigned rec[2] = {0xff, 0};
        printf("ethtool_ioctl: unknown command rc=%ld\n", ethtool(rec));
    }
    {
        // After the two header words each block has a pair, the bits to change and their new
        // values: bit 10 is named in the first block and asked to become 0.
        unsigned rec[2 + 4] = {0x3b, 2, 1u << 10, 0, 0, 0};
        printf("ethtool_ioctl: sfeatures bit 10 rc=%ld\n", ethtool(rec));
    }
    {
        // A record that is not mapped.
        printf("ethtool_ioctl: unmapped record rc=%ld\n", ethtool(reinterpret_cast<void *>(16)));
    }
    {
        // "lo" has no pause, energy-efficient Ethernet or FEC operations.
        unsigned pause[4] = {0x12, 7, 7, 7}, eee[10] = {0x44}, fec[4] = {0x50, 7, 7, 7};
        long p = ethtool(pause), e = ethtool(eee), f = ethtool(fec);
        printf("ethtool_ioctl: lo pause eee fec rc=%ld,%ld,%ld\n", p, e, f);
    }

    // The netlink features answer of the same device.
    unsigned nl[4][2] = {};
    unsigned hw_mask[2] = {};
    {
        request r(family, NLM_F_REQUEST, ETHTOOL_MSG_FEATURES_GET);
        unsigned h = r.open(ETHTOOL_A_FEATURES_HEADER);
        r.put_str(ETHTOOL_A_HEADER_DEV_NAME, "lo");
        // Compact sets arrive as value and mask words, the only form bitset_words() reads.
        unsigned flags = ETHTOOL_FLAG_COMPACT_BITSETS;
        r.put(ETHTOOL_A_HEADER_FLAGS, &flags, 4);
        r.close(h);
        CHECK_EQ(r.send(), long(r.len));
        long n = receive();
        CHECK(n >= long(NLMSG_HDRLEN));
        auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
        // A refusal would have the type NLMSG_ERROR and so fail here.
        CHECK_EQ(unsigned(nlh->nlmsg_type), unsigned(family));
        unsigned dummy[2];
        const char *p = attrs_of(nlh);
        long len = attrs_len(nlh);
        // The same order as the four words of a features block, so that nl[k] lines up with word
        // k.
        const attr *sets[4] = {find(p, len, ETHTOOL_A_FEATURES_HW), find(p, len, ETHTOOL_A_FEATURES_WANTED),
                               find(p, len, ETHTOOL_A_FEATURES_ACTIVE), find(p, len, ETHTOOL_A_FEATURES_NOCHANGE)};
        // Only this set's mask is kept, for choosing the mask of the write below.
        bitset_words(sets[0], nl[0], hw_mask);
        for (int i = 1; i < 4; i++)
            bitset_words(sets[i], nl[i], dummy);
        printf("ethtool_ioctl: netlink features sets=%d%d%d%d\n", sets[0] != nullptr, sets[1] != nullptr,
               sets[2] != nullptr, sets[3] != nullptr);
        // The indexes are swapped between the two sides: nl is word then block, f.w is block then
        // word.
        bool same = true;
        for (int k = 0; k < 4; k++)
            for (int b = 0; b < 2; b++)
                same &= nl[k][b] == f.w[b][k];
        printf("ethtool_ioctl: ioctl and netlink features equal=%s active=0x%x,0x%x\n", same ? "yes" : "no", nl[2][0],
               nl[2][1]);
    }
    // The current wanted values written back: nothing changes, the reply's masks are empty.
    {
        request r(family, NLM_F_REQUEST, ETHTOOL_MSG_FEATURES_SET);
        unsigned h = r.open(ETHTOOL_A_FEATURES_HEADER);
        r.put_str(ETHTOOL_A_HEADER_DEV_NAME, "lo");
        unsigned flags = ETHTOOL_FLAG_COMPACT_BITSETS;
        r.put(ETHTOOL_A_HEADER_FLAGS, &flags, 4);
        r.close(h);
        unsigned b = r.open(ETHTOOL_A_FEATURES_WANTED);
        // In bits: 64 makes the value and the mask two 32-bit words each, hence the 8 bytes below.
        unsigned size = 64;
        r.put(ETHTOOL_A_BITSET_SIZE, &size, 4);
        r.put(ETHTOOL_A_BITSET_VALUE, nl[1], 8);
        // The mask names the bits the write covers. Whichever one is chosen, the covered bits
        // receive the wanted values just read.
        r.put(ETHTOOL_A_BITSET_MASK, hw_mask[0] || hw_mask[1] ? nl[0] : nl[1], 8);
        r.close(b);
        CHECK_EQ(r.send(), long(r.len));
        long n = receive();
        CHECK(n >= long(NLMSG_HDRLEN));
        auto *nlh = reinterpret_cast<nlmsghdr *>(rx);
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            printf("ethtool_ioctl: netlink features set error=%d\n", error_of(nlh));
        } else {
            // The reply's masks mark bits that differ, so all four words ORed together give 0 when
            // nothing changed.
            unsigned wv[2], wm[2], av[2], am[2];
            bitset_words(find(attrs_of(nlh), attrs_len(nlh), ETHTOOL_A_FEATURES_WANTED), wv, wm);
            bitset_words(find(attrs_of(nlh), attrs_len(nlh), ETHTOOL_A_FEATURES_ACTIVE), av, am);
            printf("ethtool_ioctl: netlink features set cmd=%u masks=0x%x\n",
                   unsigned(reinterpret_cast<genlmsghdr *>(rx + NLMSG_HDRLEN)->cmd), wm[0] | wm[1] | am[0] | am[1]);
        }
    }

    // Without root (in a child, so that the parent may still power off): writes are refused,
    // reads still answer.
    long pid = fork();
    if (pid == 0) {
        syscall(__NR_setuid, 1000);
        // No bit is marked for change, so the expected -EPERM comes from the missing rights and
        // not from the contents. The socket was opened as root, which does not help the child.
        unsigned rec[2 + 4] = {0x3b, 2, 0, 0, 0, 0};
        long set = ethtool(rec);
        unsigned link = glink();
        // "lo" has no pause operations, so -EPERM here also shows that the rights are checked
        // before the operation is looked up.
        unsigned pause[4] = {0x13, 0, 1, 1};
        long spause = ethtool(pause);
        printf("ethtool_ioctl: unprivileged sfeatures rc=%ld\n", set);
        printf("ethtool_ioctl: unprivileged glink data=%u\n", link);
        printf("ethtool_ioctl: unprivileged spause rc=%ld\n", spause);
        // The child's verdict travels in its exit status, because its memory is a copy the parent
        // does not see.
        exit(set == -EPERM && link == 1 && spause == -EPERM ? 0 : 1);
    }
    // Starts non-zero so that a failed wait cannot look like a clean exit.
    int status = -1;
    CHECK_EQ(wait4(int(pid), &status, 0, nullptr), pid);
    CHECK_EQ(status, 0);
    check_summary("ethtool_ioctl");
    // Process 1 must not simply exit, so the return below matters only if this call comes back.
    rt_power_off();
    return 1;
}
