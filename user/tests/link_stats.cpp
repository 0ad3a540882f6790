// Link statistics and bridge requests seen from user space, as /init: a statistics get of "lo"
// (index 1) with filter mask 1 answers with exactly the 200-byte counter record, the same bytes
// as the link message's counters; a statistics dump lists "lo"; a zero mask, short and (for a
// strict socket) unclean headers, index 0 and an unknown index get their errors and texts;
// switching on the offloaded layer-3 statistics twice succeeds twice and is announced once on
// group 36; a forwarding-database add on "lo" (no Ethernet device) is refused.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/neighbour.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

// Speaks route netlink to the kernel through raw system calls and prints or checks the answers.
// Requests leave through send_request, receive takes one datagram into a reply, and attrs_of and
// error_of pick it apart by byte offset. The steps share one plain socket, and answers are matched
// by order alone, never by sequence number, so each step has to consume its replies before the
// next one sends. A second socket with strict checking serves the malformed-header cases, and a
// third listens for the group announcement.
long nl_socket()
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int on = 1;
    if (fd >= 0) {
        // Extended acknowledgements let an error carry a text attribute, which error_of looks for.
        CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&on), sizeof(on)), 0l);
        // Capped acknowledgements echo just the request's header and not its payload; error_of's
        // fixed offset to the attributes depends on that.
        CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_CAP_ACK, long(&on), sizeof(on)), 0l);
    }
    return fd;
}

// Strict checking is a per-socket option, so turning it on here leaves the plain socket on the
// lenient path.
void set_strict(long fd)
{
    int on = 1;
    CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, long(&on), sizeof(on)), 0l);
}

// A request of the header and payload bytes.
long send_request(long fd, unsigned short type, unsigned short flags, unsigned seq, const void *payload,
                  unsigned len)
{
    // The copy into body has no bound of its own, so len must not exceed 256; callers pass small
    // fixed structs.
    struct {
        nlmsghdr h;
        unsigned char body[256];
    } r = {};
    // The length counts header and payload without padding: a 4-byte payload gives 16 + 4 = 20.
    r.h.nlmsg_len = unsigned(sizeof(nlmsghdr)) + len;
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = flags;
    r.h.nlmsg_seq = seq;
    memcpy(r.body, payload, len);
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    return syscall(__NR_sendto, fd, long(&r), long(r.h.nlmsg_len), 0, long(&kernel), sizeof(kernel));
}

// One datagram, which for a dump can hold several messages back to back.
struct reply {
    long len;
    char buf[16384];
};

// Blocks by default; callers that drain a queue pass MSG_DONTWAIT and stop at the first result
// that is not positive.
long receive(long fd, reply *r, unsigned flags = 0)
{
    r->len = syscall(__NR_recvfrom, fd, long(r->buf), sizeof(r->buf), flags, 0, 0);
    return r->len;
}

// A view into the message buffer, not a copy, so it is valid only while that reply lives and is
// not received into again.
struct attr_view {
    unsigned short type;
    unsigned len; // payload bytes
    const char *data;
};

// The attributes of a message after its fixed part of hdrlen bytes (at most max of them).
int attrs_of(const char *msg, unsigned len, unsigned hdrlen, attr_view *out, int max)
{
    int n = 0;
    for (unsigned at = unsigned(sizeof(nlmsghdr)) + hdrlen; at + 4 <= len && n < max;) {
        unsigned short alen, type;
        memcpy(&alen, msg + at, 2);
        memcpy(&type, msg + at + 2, 2);
        // A length below 4 cannot cover the attribute's own header and would make the payload
        // length wrap, and zero would stall the loop; one past the message end would read stray
        // bytes. Either ends the walk, keeping the attributes found so far.
        if (alen < 4 || at + alen > len)
            break;
        out[n++] = {type, alen - 4u, msg + at + 4};
        // Attributes start on 4-byte boundaries although alen excludes the padding: a length of 10
        // advances by 12.
        at += (alen + 3u) & ~3u;
    }
    return n;
}

// The error of an acknowledgement (or of the end of a failed dump) and its text.
bool error_of(const char *msg, unsigned len, int *err, char *text, unsigned text_len)
{
    nlmsghdr h;
    memcpy(&h, msg, sizeof(h));
    // Cleared before the type is looked at, so text is a valid string even when the function
    // returns false; err is left untouched in that case.
    text[0] = 0;
    unsigned attrs;
    // An error holds a 4-byte code and the echoed header, so attributes start at 16 + 4 + 16 = 36;
    // the end of a dump has only the code, so they start at 20.
    if (h.nlmsg_type == NLMSG_ERROR)
        attrs = unsigned(sizeof(nlmsghdr)) + 4 + unsigned(sizeof(nlmsghdr)); // capped: the request's header only
    else if (h.nlmsg_type == NLMSG_DONE)
        attrs = unsigned(sizeof(nlmsghdr)) + 4;
    else
        return false;
    memcpy(err, msg + sizeof(nlmsghdr), 4);
    attr_view a[8];
    // attrs_of adds the message header itself, hence the subtraction: it gets 20 for an error and
    // 4 for a dump's end.
    int n = attrs_of(msg, len, attrs - unsigned(sizeof(nlmsghdr)), a, 8);
    for (int i = 0; i < n; i++) {
        // The strict comparison keeps a byte for the terminator; a text that does not fit is
        // dropped whole, not cut.
        if (a[i].type == NLMSGERR_ATTR_MSG && a[i].len < text_len) {
            memcpy(text, a[i].data, a[i].len);
            text[a[i].len] = 0;
        }
    }
    return true;
}

// Zeroes the family and padding too, which matters on the strict socket, where bad_requests
// dirties a pad on purpose.
if_stats_msg stats_header(unsigned index, unsigned mask)
{
    if_stats_msg m = {};
    m.ifindex = index;
    m.filter_mask = mask;
    return m;
}

// Sends a request whose answer is an error and prints it.
void expect_error(long fd, const char *what, unsigned short type, unsigned short flags, const void *payload,
                  unsigned len)
{
    // Shared by calls on both sockets; the first request sent carries 101.
    static unsigned seq = 100;
    CHECK(send_request(fd, type, flags, ++seq, payload, len) > 0);
    reply r;
    CHECK(receive(fd, &r) > 0);
    // Netlink reports zero or a negative errno, so a leftover 1 would show that no code was
    // stored.
    int err = 1;
    char text[128];
    if (!error_of(r.buf, unsigned(r.len), &err, text, sizeof(text))) {
        nlmsghdr h;
        memcpy(&h, r.buf, sizeof(h));
        printf("stats: %s answered type %u\n", what, h.nlmsg_type);
        return;
    }
    printf("stats: %s error=%d \"%s\"\n", what, err, text);
    // An answer to a dump may carry its end after the error; drop whatever else is queued.
    while (receive(fd, &r, MSG_DONTWAIT) > 0) {
    }
}

// The name of a device from its link message.
void link_name(long fd, int index, char *name, unsigned name_len, char *stats64, bool *have_stats64)
{
    ifinfomsg i = {};
    i.ifi_index = index;
    CHECK(send_request(fd, RTM_GETLINK, NLM_F_REQUEST, 7, &i, sizeof(i)) > 0);
    reply r;
    CHECK(receive(fd, &r) > 0);
    attr_view a[80];
    int n = attrs_of(r.buf, unsigned(r.len), sizeof(ifinfomsg), a, 80);
    // Stays "?" when the reply has no name or one too long for the buffer.
    strcpy(name, "?");
    *have_stats64 = false;
    for (int k = 0; k < n; k++) {
        if (a[k].type == IFLA_IFNAME && a[k].len < name_len) {
            memcpy(name, a[k].data, a[k].len);
            name[a[k].len] = 0;
        }
        // The exact size match protects the caller's buffer, which must hold one
        // rtnl_link_stats64; with any other size have_stats64 stays false.
        if (a[k].type == IFLA_STATS64 && a[k].len == sizeof(rtnl_link_stats64)) {
            memcpy(stats64, a[k].data, a[k].len);
            *have_stats64 = true;
        }
    }
}

// Prints type and payload length, so a 200-byte record of type 1 appears as " [1:200]".
void print_attrs(const attr_view *a, int n)
{
    for (int k = 0; k < n; k++)
        printf(" [%u:%u]", a[k].type, a[k].len);
}

void get_lo_counters(long fd)
{
    // The filter bit of attribute n is 1 << (n - 1), so attribute 1 gives mask 1.
    if_stats_msg m = stats_header(1, IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64));
    CHECK(send_request(fd, RTM_GETSTATS, NLM_F_REQUEST, 1, &m, sizeof(m)) > 0);
    reply r;
    CHECK(receive(fd, &r) > 0);
    nlmsghdr h;
    memcpy(&h, r.buf, sizeof(h));
    if_stats_msg got;
    memcpy(&got, r.buf + sizeof(h), sizeof(got));
    attr_view a[8];
    int n = attrs_of(r.buf, h.nlmsg_len, sizeof(if_stats_msg), a, 8);
    printf("stats: get index 1 mask 1: type=%u family=%u index=%u mask=0x%x attrs=%d", h.nlmsg_type, got.family,
           got.ifindex, got.filter_mask, n);
    print_attrs(a, n);
    printf("\n");
    char stats64[sizeof(rtnl_link_stats64)], name[32];
    bool have = false;
    link_name(fd, 1, name, sizeof(name), stats64, &have);
    // The two records come from separate requests, so they match only if no counter of "lo" moved
    // in between. Testing n first keeps a[0] from being read when no attribute was found.
    bool same = have && n == 1 && a[0].len == sizeof(stats64) && !memcmp(a[0].data, stats64, sizeof(stats64));
    printf("stats: the record is the link message's counters: %s\n", same ? "yes" : "no");
}

void dump_stats(long fd)
{
    if_stats_msg m = stats_header(0, IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64));
    CHECK(send_request(fd, RTM_GETSTATS, NLM_F_REQUEST | NLM_F_DUMP, 2, &m, sizeof(m)) > 0);
    int devices = 0;
    int indexes[16];
    bool done = false;
    // At most 8 datagrams are read, so a dump whose end never arrives cannot loop forever.
    for (int round = 0; round < 8 && !done; round++) {
        reply r;
        CHECK(receive(fd, &r) > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            // A length shorter than the header or beyond the received bytes abandons this datagram
            // only; the outer loop goes on to the next.
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + long(h.nlmsg_len) > r.len)
                break;
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                int err = 0;
                memcpy(&err, r.buf + at + sizeof(h), 4);
                printf("stats: dump done after %d devices, status %d\n", devices, err);
                done = true;
                break;
            }
            // The bound matches indexes; devices past the sixteenth are neither printed nor
            // counted.
            if (h.nlmsg_type == RTM_NEWSTATS && devices < 16) {
                if_stats_msg got;
                memcpy(&got, r.buf + at + sizeof(h), sizeof(got));
                attr_view a[8];
                int n = attrs_of(r.buf + at, h.nlmsg_len, sizeof(if_stats_msg), a, 8);
                printf("stats: dump index %u flags 0x%x attrs=%d", got.ifindex, h.nlmsg_flags, n);
                print_attrs(a, n);
                printf("\n");
                indexes[devices++] = int(got.ifindex);
            }
            // Messages in a datagram are aligned to 4 bytes as well, while nlmsg_len leaves the
            // padding out.
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
    // Names are looked up only after the dump has been read, because link_name takes the next
    // datagram on the same socket as its answer.
    for (int k = 0; k < devices; k++) {
        char name[32], stats64[sizeof(rtnl_link_stats64)];
        bool have;
        link_name(fd, indexes[k], name, sizeof(name), stats64, &have);
        printf("stats: dump device %d is \"%s\"\n", indexes[k], name);
    }
}

void bad_requests(long fd, long strict_fd)
{
    if_stats_msg m = stats_header(1, 0);
    expect_error(fd, "get mask 0", RTM_GETSTATS, NLM_F_REQUEST, &m, sizeof(m));
    m = stats_header(0, 0);
    expect_error(fd, "dump mask 0", RTM_GETSTATS, NLM_F_REQUEST | NLM_F_DUMP, &m, sizeof(m));
    m = stats_header(1, 1);
    // Sends only the first 4 bytes of the 12-byte header, with nlmsg_len set to match, so the
    // message is well formed but too short for its type.
    expect_error(fd, "short header", RTM_GETSTATS, NLM_F_REQUEST, &m, 4);
    m = stats_header(0, 1);
    expect_error(fd, "get index 0", RTM_GETSTATS, NLM_F_REQUEST, &m, sizeof(m));
    m = stats_header(99, 1);
    expect_error(fd, "get index 99", RTM_GETSTATS, NLM_F_REQUEST, &m, sizeof(m));
    m = stats_header(1, 1);
    m.pad1 = 1;
    expect_error(strict_fd, "strict pad", RTM_GETSTATS, NLM_F_REQUEST, &m, sizeof(m));
    // Mask 32 is bit 5, the place of an attribute numbered 6.
    m = stats_header(1, 32);
    expect_error(strict_fd, "strict mask 32", RTM_GETSTATS, NLM_F_REQUEST, &m, sizeof(m));
    m = stats_header(1, 1);
    // The mask is valid and the padding zero, leaving the nonzero index as the one thing to object
    // to in a dump.
    expect_error(strict_fd, "strict dump index 1", RTM_GETSTATS, NLM_F_REQUEST | NLM_F_DUMP, &m, sizeof(m));
}

// Switching the offloaded layer-3 statistics on twice: both succeed, the change is announced
// once on group 36.
void set_l3_stats(long fd)
{
    long listener = nl_socket();
    CHECK(listener >= 0);
    // Bound to a port of its own: group messages skip port 0, the kernel's.
    sockaddr_nl local = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, listener, long(&local), sizeof(local)), 0l);
    // Membership takes a group number, not a mask; group 36 would not fit the 32-bit group mask of
    // sockaddr_nl. Joining has to come before the first set, or its announcement is missed.
    int group = RTNLGRP_STATS;
    CHECK_EQ(syscall(__NR_setsockopt, listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, long(&group), sizeof(group)),
             0l);
    // Header plus one attribute laid out by hand: length 5 is the 4-byte attribute header and one
    // value byte, and pad fills it to 8, for a payload of 12 + 8 = 20.
    struct {
        if_stats_msg m;
        unsigned short alen, type;
        unsigned char value, pad[3];
    } req = {stats_header(1, 0), 5, IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS, 1, {}};
    int results[2];
    for (int k = 0; k < 2; k++) {
        CHECK(send_request(fd, RTM_SETSTATS, NLM_F_REQUEST | NLM_F_ACK, 20 + unsigned(k), &req, sizeof(req)) > 0);
        reply r;
        CHECK(receive(fd, &r) > 0);
        char text[128];
        results[k] = 1;
        CHECK(error_of(r.buf, unsigned(r.len), &results[k], text, sizeof(text)));
    }
    int heard = 0;
    unsigned mask = 0;
    reply r;
    // Runs after both acknowledgements and does not wait, so it counts what is queued by then;
    // mask keeps the last announcement's value.
    while (receive(listener, &r, MSG_DONTWAIT) > 0) {
        nlmsghdr h;
        memcpy(&h, r.buf, sizeof(h));
        if (h.nlmsg_type == RTM_NEWSTATS) {
            if_stats_msg got;
            memcpy(&got, r.buf + sizeof(h), sizeof(got));
            mask = got.filter_mask;
            heard++;
        }
    }
    printf("stats: set l3 on = %d, again = %d, group 36 heard %d (mask 0x%x)\n", results[0], results[1], heard, mask);
    // Reuses the same attribute with value 0 to switch the statistics off again, after the
    // listener was drained, so this change is not in the count.
    req.value = 0;
    CHECK(send_request(fd, RTM_SETSTATS, NLM_F_REQUEST | NLM_F_ACK, 22, &req, sizeof(req)) > 0);
    CHECK(receive(fd, &r) > 0);
    int off = 1;
    char text[128];
    CHECK(error_of(r.buf, unsigned(r.len), &off, text, sizeof(text)));
    printf("stats: set l3 off = %d\n", off);
    CHECK_EQ(close(int(listener)), 0l);
}

// A forwarding-database add of the device itself on "lo".
void fdb_add_on_lo(long fd)
{
    // Same hand-made layout: alen is 4 + 6 = 10, and two pad bytes bring the attribute to 12.
    struct {
        ndmsg ndm;
        unsigned short alen, type;
        unsigned char addr[6], pad[2];
    } req = {};
    req.ndm.ndm_family = 7;
    req.ndm.ndm_ifindex = 1;
    req.ndm.ndm_state = NUD_PERMANENT;
    // Addresses the device's own table rather than that of a bridge it belongs to.
    req.ndm.ndm_flags = NTF_SELF;
    req.alen = 10;
    req.type = NDA_LLADDR;
    // The first byte 0x02 marks a locally administered unicast address, so the address itself is
    // an ordinary one.
    const unsigned char addr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(req.addr, addr, 6);
    CHECK(send_request(fd, RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 30, &req, sizeof(req)) > 0);
    reply r;
    CHECK(receive(fd, &r) > 0);
    int err = 1;
    char text[128];
    CHECK(error_of(r.buf, unsigned(r.len), &err, text, sizeof(text)));
    printf("fdb: add self on lo error=%d \"%s\"\n", err, text);
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_socket();
    CHECK(fd >= 0);
    long strict_fd = nl_socket();
    CHECK(strict_fd >= 0);
    set_strict(strict_fd);

    get_lo_counters(fd);
    dump_stats(fd);
    bad_requests(fd, strict_fd);
    set_l3_stats(fd);
    fdb_add_on_lo(fd);

    // The summary has to come before the power-off, which is meant to end the run; the return
    // below is reached only if that call comes back.
    check_summary("link stats");
    rt_power_off();
    return 1;
}
