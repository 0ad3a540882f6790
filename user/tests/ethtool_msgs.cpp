// The ethtool family's flow-control, time-stamping, cable-test, tunnel, power-sourcing and
// module EEPROM message types from user space, as /init: "lo" reports the generic software
// time stamping and no hardware clock; it has no pause settings, no PHY for cable tests or
// power sourcing and no tunnel tables; a time-stamping dump that asks for statistics is refused
// at its start; reading module EEPROM needs the administrator's rights.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/ethtool_netlink.h>
#include <uapi/vorel/ethtool_netlink_more.h>
#include <uapi/vorel/genetlink.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/socket.h>

namespace {

// Puts a series of ethtool requests to the kernel over one generic netlink socket and prints a
// line for each outcome. resolve() runs first because later requests use the family id it finds as
// their message type. Single questions go through ask_lo(), which completes the request, sends it
// and hands back the reply in rx, while dump() keeps receiving until a final result arrives.
// Because fd and rx are shared, an exchange has to be finished, and its reply used, before the
// next one starts.
struct attr {
    // type may carry flag bits on top of the attribute number; find() masks them off.
    unsigned short len, type;
};

long fd;
// Goes up by one with each request built, whether or not it is sent.
unsigned seq = 1;
// Overwritten by each receive(), so pointers into it do not outlive the next call.
alignas(4) char rx[32768];

struct request {
    alignas(4) char buf[512];
    unsigned len;
    request(unsigned short type, unsigned short flags, unsigned char cmd)
    {
        // Leaves the reserved header fields and the padding between attributes zero without
        // further writes.
        memset(buf, 0, sizeof(buf));
        auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        nlh->nlmsg_seq = seq++;
        auto *g = reinterpret_cast<genlmsghdr *>(buf + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = 1;
        // 16 bytes of netlink header and 4 of generic header, so the first attribute starts at
        // offset 20.
        len = NLMSG_HDRLEN + GENL_HDRLEN;
    }
    void put(unsigned short type, const void *data, unsigned n)
    {
        auto *a = reinterpret_cast<attr *>(buf + len);
        a->len = (unsigned short)(4 + n);
        a->type = type;
        memcpy(buf + len + 4, data, n);
        // Rounds up for the next attribute only: a 1-byte value has length 5 and takes 8 bytes, a
        // 4-byte value takes exactly 8.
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
    // Rewrites the length of 4 that open() stored, once the members are in place; an unclosed nest
    // would look empty.
    void close(unsigned at) { reinterpret_cast<attr *>(buf + at)->len = (unsigned short)(len - at); }
    long send()
    {
        // Written last, as put() moves len without touching the message header.
        reinterpret_cast<nlmsghdr *>(buf)->nlmsg_len = len;
        sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), len, 0, long(&to), sizeof(to));
    }
};

// Returns one datagram's size, which for a dump may cover several messages, or a value of 0 or
// less when nothing usable came.
long receive() { return syscall(__NR_recvfrom, fd, long(rx), sizeof(rx), 0, 0, 0); }

const attr *find(const char *p, long n, unsigned short type)
{
    for (long at = 0; at + 4 <= n;) {
        auto *a = reinterpret_cast<const attr *>(p + at);
        // A malformed length ends the search as if the attribute were absent.
        if (a->len < 4 || at + a->len > n)
            return nullptr;
        if ((a->type & 0x3fff) == type)
            return a;
        // The last attribute's padding may carry the offset past n; the loop condition then ends
        // the walk.
        at += (a->len + 3) & ~3;
    }
    return nullptr;
}
const char *payload(const attr *a) { return reinterpret_cast<const char *>(a) + 4; }
long payload_len(const attr *a) { return long(a->len) - 4; }
// Copied out instead of read through a cast, so the payload needs no particular alignment or type.
unsigned u32_of(const attr *a) { unsigned v; memcpy(&v, payload(a), 4); return v; }
unsigned u16_of(const attr *a) { unsigned short v; memcpy(&v, payload(a), 2); return v; }
const char *attrs_of(const nlmsghdr *nlh) { return reinterpret_cast<const char *>(nlh) + NLMSG_HDRLEN + GENL_HDRLEN; }
long attrs_len(const nlmsghdr *nlh) { return long(nlh->nlmsg_len) - NLMSG_HDRLEN - GENL_HDRLEN; }
unsigned char genl_cmd_of(const nlmsghdr *nlh)
{
    return reinterpret_cast<const genlmsghdr *>(reinterpret_cast<const char *>(nlh) + NLMSG_HDRLEN)->cmd;
}
int error_of(const nlmsghdr *nlh) { return reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(nlh))->error; }

void append(char *buf, unsigned long size, const char *text)
{
    // buf must already hold a terminated string. Text that does not fit is cut off, and the result
    // stays terminated.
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
    // Each member is itself a nest holding one group, and its type is not a fixed name to look
    // for, so the loop steps through them by hand.
    for (long at = 0; g && at + 4 <= payload_len(g);) {
        auto *grp = reinterpret_cast<const attr *>(payload(g) + at);
        if (grp->len < 4)
            break;
        const attr *gname = find(payload(grp), payload_len(grp), CTRL_ATTR_MCAST_GRP_NAME);
        if (gname) {
            // The separator goes in only once a name is present, so the list has no leading space.
            append(groups, sizeof(groups), groups[0] ? " " : "");
            append(groups, sizeof(groups), payload(gname));
        }
        at += (grp->len + 3) & ~3;
    }
    // The id can differ between boots, so only its range is printed: ids below 16 are reserved for
    // netlink's own control messages.
    printf("ethtool: family name=%s id %s groups=%s\n", name ? payload(name) : "?", family >= 16 ? "valid" : "bad",
           groups);
}

// A request on "lo" with the given header flags: the answer's first message.
const nlmsghdr *ask_lo(request &r, unsigned short header_attr, unsigned flags)
{
    // The header nest may come after attributes the caller has already put, since the kernel finds
    // attributes by type and not by position.
    unsigned h = r.open(header_attr);
    r.put_str(ETHTOOL_A_HEADER_DEV_NAME, "lo");
    if (flags)
        r.put(ETHTOOL_A_HEADER_FLAGS, &flags, 4);
    r.close(h);
    CHECK_EQ(r.send(), long(r.len));
    long n = receive();
    CHECK(n >= long(NLMSG_HDRLEN));
    // Points into rx and may be an NLMSG_ERROR, so callers test the type before reading
    // attributes.
    return reinterpret_cast<const nlmsghdr *>(rx);
}

// A request that should be refused: its error printed.
void expect_error(const char *label, unsigned char cmd, unsigned short header_attr)
{
    request r(family, NLM_F_REQUEST, cmd);
    const nlmsghdr *nlh = ask_lo(r, header_attr, 0);
    // An unexpected answer is printed too, not counted as a failed check; the difference shows in
    // the output line.
    if (nlh->nlmsg_type == NLMSG_ERROR)
        printf("ethtool: %s error=%d\n", label, error_of(nlh));
    else
        printf("ethtool: %s answered type=%u\n", label, unsigned(nlh->nlmsg_type));
}

// The time-stamping information of "lo": its socket capabilities (compact bit set) and whether
// a hardware clock index came.
void tsinfo_lo()
{
    request r(family, NLM_F_REQUEST, ETHTOOL_MSG_TSINFO_GET);
    // The compact form is needed for the capabilities to come as one value word that u32_of() can
    // read.
    const nlmsghdr *nlh = ask_lo(r, ETHTOOL_A_TSINFO_HEADER, ETHTOOL_FLAG_COMPACT_BITSETS);
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        printf("ethtool: tsinfo lo error=%d\n", error_of(nlh));
        return;
    }
    const char *p = attrs_of(nlh);
    long len = attrs_len(nlh);
    const attr *ts = find(p, len, ETHTOOL_A_TSINFO_TIMESTAMPING);
    // The value and size sit inside the time-stamping nest, so the search goes down one level;
    // without the nest both print as 0.
    const attr *value = ts ? find(payload(ts), payload_len(ts), ETHTOOL_A_BITSET_VALUE) : nullptr;
    const attr *size = ts ? find(payload(ts), payload_len(ts), ETHTOOL_A_BITSET_SIZE) : nullptr;
    // Absence is the information here: a device without a hardware clock has no such attribute in
    // its answer.
    const attr *phc = find(p, len, ETHTOOL_A_TSINFO_PHC_INDEX);
    printf("ethtool: tsinfo lo cmd=%u timestamping=0x%x bits=%u phc=%s\n", unsigned(genl_cmd_of(nlh)),
           value ? u32_of(value) : 0u, size ? u32_of(size) : 0u, phc ? "present" : "none");
}

// A dump of cmd (with header flags when non-zero): messages that name "lo", and the final result.
void dump(const char *label, unsigned char cmd, unsigned short header_attr, unsigned flags)
{
    request r(family, NLM_F_REQUEST | NLM_F_DUMP, cmd);
    // Without flags the header nest is left out altogether. No device name is given in either
    // case, so the dump covers the devices the kernel chooses to list.
    if (flags) {
        unsigned h = r.open(header_attr);
        r.put(ETHTOOL_A_HEADER_FLAGS, &flags, 4);
        r.close(h);
    }
    CHECK_EQ(r.send(), long(r.len));
    // -1000 stands for "no final result yet" and is what gets printed if receiving stops before
    // one arrives.
    int lo_seen = 0, messages = 0, done = -1000;
    while (done == -1000) {
        long n = receive();
        if (n <= 0)
            break;
        // One datagram can hold several messages, and a dump can take several datagrams, hence the
        // loop inside a loop.
        for (long at = 0; at + long(NLMSG_HDRLEN) <= n;) {
            auto *nlh = reinterpret_cast<nlmsghdr *>(rx + at);
            // A length that is too short or runs past the datagram drops the rest of it; the outer
            // loop then receives again.
            if (nlh->nlmsg_len < unsigned(NLMSG_HDRLEN) || at + long(nlh->nlmsg_len) > n)
                break;
            if (nlh->nlmsg_type == NLMSG_DONE) {
                // The closing message carries the dump's result as an int right after its netlink
                // header.
                done = *reinterpret_cast<int *>(NLMSG_DATA(nlh));
                break;
            }
            // A dump refused at its start ends with an error message instead of a closing one, so
            // both have to stop the loop.
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                done = error_of(nlh);
                break;
            }
            messages++;
            // The device name is two levels down, in the header nest of each answer. Messages
            // without one still count in the total.
            const attr *h = find(attrs_of(nlh), attrs_len(nlh), header_attr);
            const attr *name = h ? find(payload(h), payload_len(h), ETHTOOL_A_HEADER_DEV_NAME) : nullptr;
            if (name && !strcmp(payload(name), "lo"))
                lo_seen++;
            at += NLMSG_ALIGN(nlh->nlmsg_len);
        }
    }
    printf("ethtool: %s dump result=%d lo=%d messages=%d\n", label, done, lo_seen, messages);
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
    // Keeps the request's payload out of error replies; the error code stays at the front, where
    // error_of() reads it.
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_CAP_ACK, long(&one), sizeof(one)), 0l);
    resolve();
    tsinfo_lo();
    dump("tsinfo", ETHTOOL_MSG_TSINFO_GET, ETHTOOL_A_TSINFO_HEADER, 0);
    // The same request as the line before but for the flag, so a different result is due to the
    // flag alone.
    dump("tsinfo with statistics", ETHTOOL_MSG_TSINFO_GET, ETHTOOL_A_TSINFO_HEADER, ETHTOOL_FLAG_STATS);
    expect_error("pause lo", ETHTOOL_MSG_PAUSE_GET, ETHTOOL_A_PAUSE_HEADER);
    expect_error("cable test lo", ETHTOOL_MSG_CABLE_TEST_ACT, ETHTOOL_A_CABLE_TEST_HEADER);
    expect_error("tunnel info lo", ETHTOOL_MSG_TUNNEL_INFO_GET, ETHTOOL_A_TUNNEL_INFO_HEADER);
    dump("tunnel info", ETHTOOL_MSG_TUNNEL_INFO_GET, ETHTOOL_A_TUNNEL_INFO_HEADER, 0);
    expect_error("pse lo", ETHTOOL_MSG_PSE_GET, ETHTOOL_A_PSE_HEADER);
    // Without the administrator's rights the module memory stays closed (the effective user
    // changes for the request only).
    CHECK_EQ(syscall(__NR_setresuid, -1, 1000, -1), 0l);
    {
        request r(family, NLM_F_REQUEST, ETHTOOL_MSG_MODULE_EEPROM_GET);
        unsigned zero = 0, len = 16;
        unsigned char page = 0, addr = 0x50;
        // The offset, length, page and address are all given, so that the answer does not turn on
        // a missing attribute.
        r.put(ETHTOOL_A_MODULE_EEPROM_OFFSET, &zero, 4);
        r.put(ETHTOOL_A_MODULE_EEPROM_LENGTH, &len, 4);
        r.put(ETHTOOL_A_MODULE_EEPROM_PAGE, &page, 1);
        r.put(ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS, &addr, 1);
        const nlmsghdr *nlh = ask_lo(r, ETHTOOL_A_MODULE_EEPROM_HEADER, 0);
        printf("ethtool: module eeprom lo as user error=%d\n",
               nlh->nlmsg_type == NLMSG_ERROR ? error_of(nlh) : 0);
    }
    // Only the effective user was changed and the real and saved ones stayed 0, which is what
    // permits the way back. It has to happen before the power-off, which needs root's rights.
    CHECK_EQ(syscall(__NR_setresuid, -1, 0, -1), 0l);
    check_summary("ethtool");
    rt_power_off();
    return 1;
}
