// IPv4 routes from user space, as /init: "lo" goes up (with its address 127.0.0.1/8); 200 pseudo-random unicast routes via
// "lo" are added with route messages and 300 pseudo-random destinations are looked up through
// the FIB-lookup protocol (the console lines carry every route and answer for the test's own
// longest-prefix model); then the edge routes (a host route beside a default route, a /24 and a
// /25 on one key, an unreachable route), /proc/net/route, the route dump (a route given table
// 100 dumps as 254), refused route messages, a 35-byte lookup message that gets no answer, and
// nexthop objects and groups with the routes that use them.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <uapi/vorel/rtnetlink.h>
#include <uapi/vorel/socket.h>

namespace {

// lo_up sends this bit both as the flag to set and as the mask of flags to change.
constexpr unsigned IFF_UP = 0x1;
// Modifiers of a "new" request: create the object if it is absent, refuse if it exists, or replace
// the existing one.
constexpr unsigned short F_CREATE = 0x400, F_EXCL = 0x200, F_REPLACE = 0x100;

// A fixed start value makes the routes and destinations the same on each run. It must not be 0,
// because the shifts and exclusive-ors of next_random would then return 0 for ever. Main's two
// random loops draw from this one sequence, so an extra draw anywhere changes all values after it.
unsigned seed = 0x2545F491u;
unsigned next_random()
{
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
}

// Opens either the routing or the FIB-lookup protocol. Only the routing socket asks for extended
// acknowledgements, the source of the message text that read_ack and ask_dump look for.
long nl_socket(int protocol)
{
    long fd = syscall(__NR_socket, AF_NETLINK, SOCK_RAW, protocol);
    CHECK(fd >= 0);
    sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_bind, fd, long(&a), sizeof(a)), 0l);
    if (protocol == NETLINK_ROUTE) {
        int one = 1;
        CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, long(&one), sizeof(one)), 0l);
    }
    return fd;
}

// Shared by both sockets: the request constructor and fib_lookup each raise it by one. Main
// compares it with the number of a lookup's answer, so no other request may come between that
// lookup and the comparison.
unsigned seq_no = 100;

// A request under construction: the netlink header, a family header, then attributes.
struct request {
    // The size so far and also the offset of the next attribute. Nothing checks it against the 512
    // bytes of buf, so a caller that adds attributes must know they fit.
    unsigned len;
    alignas(4) char buf[512];

    // hdr_len may be smaller than the real family header. Main passes 8 for a route header to get
    // a message of 16 + 8 = 24 bytes that ends inside that header.
    request(unsigned short type, unsigned short flags, const void *hdr, unsigned hdr_len)
    {
        memset(buf, 0, sizeof(buf));
        nlmsghdr h = {0, type, static_cast<unsigned short>(NLM_F_REQUEST | flags), ++seq_no, 0};
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), hdr, hdr_len);
        len = unsigned(sizeof(h)) + ((hdr_len + 3u) & ~3u);
    }
    // The attribute's own length leaves the padding out while len moves on with it: 2 bytes of
    // data give a length of 6 and an advance of 8. The padding is zero from the constructor's
    // memset. With null data and n 0 the result is a bare 4-byte header, which is how flag
    // attributes such as NHA_FDB are sent.
    void add(unsigned short type, const void *data, unsigned n)
    {
        unsigned short alen = static_cast<unsigned short>(4 + n);
        memcpy(buf + len, &alen, 2);
        memcpy(buf + len + 2, &type, 2);
        if (data)
            memcpy(buf + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    void add_u32(unsigned short type, unsigned v) { add(type, &v, 4); }
    long send(long fd)
    {
        // The total is known only now, so it is written over the 0 that the constructor left in
        // the header's first field.
        memcpy(buf, &len, 4);
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        return syscall(__NR_sendto, fd, long(buf), long(len), 0, long(&kernel), sizeof(kernel));
    }
};

// One receive buffer for the acknowledgements and the dumps. It is static because 32 KB is a lot
// for a stack. Code that runs while a dump is being walked must not send a request through ask or
// start another dump, as that would overwrite the messages still to be read.
struct reply {
    long len;
    alignas(4) char buf[32768];
};
reply r;

// The acknowledgement's error and its extended-ack text.
int read_ack(long fd, char *msg, unsigned msg_size)
{
    // Leaves an empty string when the acknowledgement carries no text.
    msg[0] = 0;
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len >= long(sizeof(nlmsghdr) + 4));
        nlmsghdr h;
        memcpy(&h, r.buf, sizeof(h));
        // Anything that is not an acknowledgement is skipped, such as the object a get request
        // returns ahead of it. An acknowledgement of success has this same type with error 0.
        if (h.nlmsg_type != NLMSG_ERROR)
            continue;
        int err;
        memcpy(&err, r.buf + sizeof(h), 4);
        nlmsghdr req;
        memcpy(&req, r.buf + sizeof(h) + 4, sizeof(req));
        // The attributes come after the error number and the echoed request. A capped reply echoes
        // only the request's header, so they start at 16 + 4 + 16 = 36; otherwise the whole
        // request is there, and one of 44 bytes puts them at 16 + 4 + 44 = 64.
        unsigned at = unsigned(sizeof(h)) + 4 +
                      ((h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof(req)) : ((req.nlmsg_len + 3u) & ~3u));
        while (at + 4 <= h.nlmsg_len) {
            unsigned short alen, type;
            memcpy(&alen, r.buf + at, 2);
            memcpy(&type, r.buf + at + 2, 2);
            // Ends the walk at an attribute shorter than its own header, which might never advance
            // it, or at one that runs past the message.
            if (alen < 4 || at + alen > h.nlmsg_len)
                break;
            // Text that would leave no room for the terminator is dropped whole, not cut.
            if (type == NLMSGERR_ATTR_MSG && alen - 4u < msg_size) {
                memcpy(msg, r.buf + at + 4, alen - 4u);
                msg[alen - 4] = 0;
            }
            at += (alen + 3u) & ~3u;
        }
        return err;
    }
}

// A dump request's answer when it is refused: the error of its end-of-dump (or error) message
// and the text of the extended acknowledgement that follows the error number.
int ask_dump(long fd, request &q, const char *what)
{
    CHECK(q.send(fd) > 0);
    char msg[128] = "";
    int err = 1;
    for (bool done = false; !done;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        // Route messages that precede the end of the dump are stepped over; only the closing
        // message matters here.
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                // The DONE message of a dump carries an error number in the same place as an ERROR
                // message, so one read serves both.
                memcpy(&err, r.buf + at + sizeof(h), 4);
                unsigned a = unsigned(sizeof(h)) + 4;
                // Only an ERROR message echoes the request between the number and the attributes.
                // After DONE the attributes start at once, at offset 16 + 4 = 20.
                if (h.nlmsg_type == NLMSG_ERROR) {
                    nlmsghdr req;
                    memcpy(&req, r.buf + at + a, sizeof(req));
                    a += (h.nlmsg_flags & NLM_F_CAPPED) ? unsigned(sizeof(req)) : ((req.nlmsg_len + 3u) & ~3u);
                }
                while (a + 4 <= h.nlmsg_len) {
                    unsigned short alen, type;
                    memcpy(&alen, r.buf + at + a, 2);
                    memcpy(&type, r.buf + at + a + 2, 2);
                    if (alen < 4 || a + alen > h.nlmsg_len)
                        break;
                    if (type == NLMSGERR_ATTR_MSG && alen - 4u < sizeof(msg)) {
                        memcpy(msg, r.buf + at + a + 4, alen - 4u);
                        msg[alen - 4] = 0;
                    }
                    a += (alen + 3u) & ~3u;
                }
                done = true;
                break;
            }
            at += long((h.nlmsg_len + 3u) & ~3u);
        }
    }
    printf("fib_route: %s = %d \"%s\"\n", what, err, msg);
    return err;
}

// Sends one request and waits for its acknowledgement, so requests on a socket are strictly one at
// a time. quiet leaves the printing to the caller, as for the random routes, whose own line
// carries the prefix and the error.
int ask(long fd, request &q, const char *what, bool quiet = false)
{
    CHECK(q.send(fd) > 0);
    char msg[128];
    int err = read_ack(fd, msg, sizeof(msg));
    if (!quiet)
        printf("fib_route: %s = %d \"%s\"\n", what, err, msg);
    return err;
}

// Addresses travel in network order (the machine's own order on this big-endian processor).
unsigned net_order(unsigned host)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(host);
#else
    return host;
#endif
}

// Marks the route as static, which lets main tell its own routes in a dump from those the kernel
// made for lo's address. The destination itself is an attribute that the caller adds.
rtmsg route_header(unsigned char dst_len, unsigned char type, unsigned char scope, unsigned char table = RT_TABLE_MAIN)
{
    rtmsg m = {};
    m.rtm_family = 2;
    m.rtm_dst_len = dst_len;
    m.rtm_table = table;
    m.rtm_protocol = RTPROT_STATIC;
    m.rtm_scope = scope;
    m.rtm_type = type;
    return m;
}

// An oif or metric of 0 means that the attribute is left out, not sent as 0. Unicast routes get
// link scope because they name a device and no gateway; the other types get universe scope. dst is
// in host order.
int add_route(long fd, unsigned dst, unsigned plen, unsigned metric, int oif, unsigned char type = RTN_UNICAST,
              unsigned short extra = F_EXCL, unsigned char table = RT_TABLE_MAIN, bool quiet = true)
{
    rtmsg m = route_header(static_cast<unsigned char>(plen), type, type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE,
                           table);
    request q(RTM_NEWROUTE, static_cast<unsigned short>(NLM_F_ACK | F_CREATE | extra), &m, sizeof(m));
    q.add_u32(RTA_DST, net_order(dst));
    if (oif)
        q.add_u32(RTA_OIF, unsigned(oif));
    if (metric)
        q.add_u32(RTA_PRIORITY, metric);
    return ask(fd, q, "add route", quiet);
}

// One FIB-lookup answer.
struct lookup_answer {
    // Stays false, with frn all zero, when no complete answer was waiting.
    bool answered;
    unsigned seq;
    fib_result_nl frn;
};

// total is both the length claimed in the header and the number of bytes sent. The default 36 is
// the 16-byte netlink header plus the 20-byte lookup record; 35 cuts off the record's last byte.
// The function has its own buffers and does not touch r.
lookup_answer fib_lookup(long fd, unsigned addr, unsigned char scope = 0, unsigned total = 36)
{
    alignas(4) char buf[64] = {};
    nlmsghdr h = {total, 0, NLM_F_REQUEST, ++seq_no, 0};
    memcpy(buf, &h, sizeof(h));
    fib_result_nl frn = {};
    frn.fl_addr = net_order(addr);
    frn.fl_scope = scope;
    frn.tb_id_in = RT_TABLE_MAIN;
    memcpy(buf + sizeof(h), &frn, sizeof(frn));
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ(syscall(__NR_sendto, fd, long(buf), long(total), 0, long(&kernel), sizeof(kernel)), long(total));
    lookup_answer a = {};
    alignas(4) char in[128];
    // Does not wait, because a message that gets no answer would otherwise block the program for
    // good. This relies on the kernel having queued its answer by the time sendto returns.
    long n = syscall(__NR_recvfrom, fd, long(in), sizeof(in), MSG_DONTWAIT, 0, 0);
    if (n >= long(sizeof(nlmsghdr) + sizeof(fib_result_nl))) {
        nlmsghdr rh;
        memcpy(&rh, in, sizeof(rh));
        a.answered = true;
        a.seq = rh.nlmsg_seq;
        memcpy(&a.frn, in + sizeof(rh), sizeof(a.frn));
    }
    return a;
}

// A route dump: calls visit for every route message.
struct dumped_route {
    // dst is in host order, ready to compare with the constants in main. has_dst tells a default
    // route, which carries no destination attribute, from a route whose dst merely reads 0.
    rtmsg hdr;
    unsigned dst, table, oif, priority, nh_id;
    bool has_dst;
};

// Returns the number of routes visited, the kernel's own included. visit runs while r still holds
// unread messages, so it must not send requests that receive into r.
template <typename F> int dump_routes(long fd, F visit)
{
    rtmsg m = {};
    m.rtm_family = 2;
    request q(RTM_GETROUTE, NLM_F_DUMP, &m, sizeof(m));
    CHECK(q.send(fd) > 0);
    int count = 0;
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            // The end message is the only way out of the outer loop; a datagram boundary means
            // nothing, as a dump can take several.
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
                return count;
            if (h.nlmsg_type == RTM_NEWROUTE) {
                dumped_route d = {};
                memcpy(&d.hdr, r.buf + at + sizeof(h), sizeof(d.hdr));
                for (unsigned a = unsigned(sizeof(h) + sizeof(rtmsg)); a + 4 <= h.nlmsg_len;) {
                    unsigned short alen, type;
                    memcpy(&alen, r.buf + at + a, 2);
                    memcpy(&type, r.buf + at + a + 2, 2);
                    // An attribute length of 0 would keep the walk on the same spot, so anything
                    // below the 4-byte header ends it.
                    if (alen < 4)
                        break;
                    // An attribute with less than 4 bytes of data is read as 0.
                    unsigned v = 0;
                    if (alen >= 8)
                        memcpy(&v, r.buf + at + a + 4, 4);
                    if (type == RTA_DST) {
                        d.dst = net_order(v);
                        d.has_dst = true;
                    } else if (type == RTA_TABLE) {
                        d.table = v;
                    } else if (type == RTA_OIF) {
                        d.oif = v;
                    } else if (type == RTA_PRIORITY) {
                        d.priority = v;
                    } else if (type == RTA_NH_ID) {
                        d.nh_id = v;
                    }
                    a += (alen + 3u) & ~3u;
                }
                visit(d);
                count++;
            }
            at += long((h.nlmsg_len + 3u) & ~3u);
        }
    }
}

// ---- nexthops ----

nhmsg nh_header(unsigned char family)
{
    // Callers pass family 2 (IPv4) for a nexthop of its own and 0 for groups, dumps and deletes.
    nhmsg m = {};
    m.nh_family = family;
    return m;
}

// extra decides what happens when the id is taken: F_EXCL asks for a refusal, F_REPLACE for an
// exchange of the object under the same id.
int add_nexthop(long fd, unsigned id, int oif, unsigned short extra, const char *what)
{
    nhmsg m = nh_header(2);
    request q(RTM_NEWNEXTHOP, static_cast<unsigned short>(NLM_F_ACK | extra), &m, sizeof(m));
    q.add_u32(NHA_ID, id);
    q.add_u32(NHA_OIF, unsigned(oif));
    return ask(fd, q, what);
}

// The members travel as one array in a single attribute, 8 bytes each, so two members make an
// attribute of 4 + 16 = 20 bytes. The weight in an entry is one less than the weight meant.
int add_group(long fd, unsigned id, const nexthop_grp *members, unsigned count, const char *what)
{
    nhmsg m = nh_header(0);
    request q(RTM_NEWNEXTHOP, NLM_F_ACK | F_CREATE | F_EXCL, &m, sizeof(m));
    q.add_u32(NHA_ID, id);
    q.add(NHA_GROUP, members, unsigned(sizeof(nexthop_grp)) * count);
    return ask(fd, q, what);
}

// A nexthop dump (with the forwarding-database filter when asked): prints every object.
void dump_nexthops(long fd, bool fdb_only, const char *what)
{
    nhmsg m = nh_header(0);
    request q(RTM_GETNEXTHOP, NLM_F_DUMP, &m, sizeof(m));
    // The filter is a flag: its presence counts, and it has no data.
    if (fdb_only)
        q.add(NHA_FDB, nullptr, 0);
    CHECK(q.send(fd) > 0);
    for (;;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
                return;
            unsigned id = 0, oif = 0;
            bool blackhole = false, fdb = false, has_oif = false;
            // Collects the members as text, since the flags and the device are printed first.
            // snprintf is given the room left, so a long member list is cut at the end of the
            // buffer.
            char group[96] = "";
            for (unsigned a = unsigned(sizeof(h) + sizeof(nhmsg)); a + 4 <= h.nlmsg_len;) {
                unsigned short alen, type;
                memcpy(&alen, r.buf + at + a, 2);
                memcpy(&type, r.buf + at + a + 2, 2);
                if (alen < 4)
                    break;
                if (type == NHA_ID)
                    memcpy(&id, r.buf + at + a + 4, 4);
                else if (type == NHA_OIF) {
                    memcpy(&oif, r.buf + at + a + 4, 4);
                    has_oif = true;
                } else if (type == NHA_BLACKHOLE)
                    blackhole = true;
                else if (type == NHA_FDB)
                    fdb = true;
                else if (type == NHA_GROUP) {
                    // Starts behind the 4-byte attribute header and takes only whole entries.
                    for (unsigned g = 4; g + 8 <= alen; g += 8) {
                        nexthop_grp e;
                        memcpy(&e, r.buf + at + a + g, sizeof(e));
                        unsigned len = unsigned(strlen(group));
                        // The field holds the weight minus one, split over two bytes: a low byte
                        // of 2 prints as w3, and a low byte of 255 with a high byte of 0 as w256.
                        snprintf(group + len, sizeof(group) - len, " %u/w%u", e.id,
                                 unsigned(e.weight | (e.weight_high << 8)) + 1);
                    }
                }
                a += (alen + 3u) & ~3u;
            }
            printf("fib_route: %s: id %u%s%s%s%s", what, id, blackhole ? " blackhole" : "", fdb ? " fdb" : "",
                   has_oif ? " oif" : "", group[0] ? " group" : "");
            if (has_oif)
                printf(" %u", oif);
            printf("%s\n", group);
            at += long((h.nlmsg_len + 3u) & ~3u);
        }
    }
}


// A resilient group: type 1, the members, and a bucket count (0: none given) and idle timer
// (hundredths of a second; ~0u: none given) in the parameters nest.
int add_res_group(long fd, unsigned id, const nexthop_grp *members, unsigned count, unsigned buckets, unsigned idle,
                  unsigned short flags, const char *what)
{
    nhmsg m = nh_header(0);
    request q(RTM_NEWNEXTHOP, static_cast<unsigned short>(NLM_F_ACK | flags), &m, sizeof(m));
    q.add_u32(NHA_ID, id);
    q.add(NHA_GROUP, members, unsigned(sizeof(nexthop_grp)) * count);
    // The type is a 16-bit value, so the attribute is 6 bytes long and takes up 8.
    unsigned short type = NEXTHOP_GRP_TYPE_RES;
    q.add(NHA_GROUP_TYPE, &type, 2);
    // Room for both inner attributes, each of which takes 8 bytes with its padding.
    alignas(4) unsigned char nest[16] = {};
    unsigned n = 0;
    if (buckets) {
        // The length 6 covers the header and the 16-bit count; n still advances by 8 to keep the
        // next attribute aligned.
        unsigned short hdr[2] = {6, NHA_RES_GROUP_BUCKETS}, b = static_cast<unsigned short>(buckets);
        memcpy(nest + n, hdr, 4);
        memcpy(nest + n + 4, &b, 2);
        n += 8;
    }
    // The mark for "not given" is ~0u rather than 0, so that a timer of 0 can still be sent.
    if (idle != ~0u) {
        unsigned short hdr[2] = {8, NHA_RES_GROUP_IDLE_TIMER};
        memcpy(nest + n, hdr, 4);
        memcpy(nest + n + 4, &idle, 4);
        n += 8;
    }
    // 0x8000 is netlink's flag for an attribute that contains attributes. With neither parameter
    // given, n is 0 and an empty nest is sent.
    q.add(NHA_RES_GROUP | 0x8000, nest, n);
    return ask(fd, q, what);
}

// The buckets of a resilient group per member: "member:count" in member order.
void dump_buckets(long fd, unsigned id, const char *what)
{
    nhmsg m = nh_header(0);
    request q(RTM_GETNEXTHOPBUCKET, NLM_F_DUMP, &m, sizeof(m));
    q.add_u32(NHA_ID, id);
    CHECK(q.send(fd) > 0);
    // Indexed by nexthop id. An id of 64 or more is still part of the bucket total but gets no
    // count of its own, so the members of a group dumped here should have ids below 64.
    unsigned counts[64] = {};
    int buckets = 0;
    for (bool done = false; !done;) {
        r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
        CHECK(r.len > 0);
        for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
            nlmsghdr h;
            memcpy(&h, r.buf + at, sizeof(h));
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            for (unsigned a = unsigned(sizeof(h) + sizeof(nhmsg)); a + 4 <= h.nlmsg_len;) {
                unsigned short alen, type;
                memcpy(&alen, r.buf + at + a, 2);
                memcpy(&type, r.buf + at + a + 2, 2);
                if (alen < 4)
                    break;
                // The top two bits of an attribute type are flags (nested, byte order) and are
                // masked off before the comparison.
                if ((type & 0x3fff) == NHA_RES_BUCKET) {
                    // Walks the attributes inside the nest, from behind its 4-byte header to its
                    // end, with the same rounding as the outer walk.
                    for (unsigned b = a + 4; b + 4 <= a + alen;) {
                        unsigned short blen, btype;
                        memcpy(&blen, r.buf + at + b, 2);
                        memcpy(&btype, r.buf + at + b + 2, 2);
                        if (blen < 4)
                            break;
                        if (btype == NHA_RES_BUCKET_NH_ID) {
                            unsigned member;
                            memcpy(&member, r.buf + at + b + 4, 4);
                            if (member < 64)
                                counts[member]++;
                            buckets++;
                        }
                        b += (blen + 3u) & ~3u;
                    }
                }
                a += (alen + 3u) & ~3u;
            }
            at += long((h.nlmsg_len + 3u) & ~3u);
        }
    }
    printf("fib_route: %s: %d buckets", what, buckets);
    // Going through the ids in ascending order makes the line independent of the order in which
    // the buckets were dumped.
    for (unsigned i = 0; i < 64; i++)
        if (counts[i])
            printf(" %u:%u", i, counts[i]);
    printf("\n");
}

// Asks for a single bucket. The index is 16 bits wide and sits in a nest, hence the inner length
// of 6 in an 8-byte buffer. Only the error is reported: read_ack skips the bucket message itself
// and waits for the acknowledgement that NLM_F_ACK requests.
int get_bucket(long fd, unsigned id, unsigned short index, const char *what)
{
    nhmsg m = nh_header(0);
    request q(RTM_GETNEXTHOPBUCKET, NLM_F_ACK, &m, sizeof(m));
    q.add_u32(NHA_ID, id);
    alignas(4) unsigned char nest[8] = {};
    unsigned short hdr[2] = {6, NHA_RES_BUCKET_INDEX};
    memcpy(nest, hdr, 4);
    memcpy(nest + 4, &index, 2);
    q.add(NHA_RES_BUCKET | 0x8000, nest, 8);
    return ask(fd, q, what);
}

// Must come before the routes, which name lo by its interface index 1.
int lo_up(long fd)
{
    ifinfomsg i = {0, 0, 0, 1, IFF_UP, IFF_UP};
    request q(RTM_NEWLINK, NLM_F_ACK, &i, sizeof(i));
    return ask(fd, q, "newlink lo up");
}

// Mounts /proc itself and checks that this succeeds, so it is meant to be called once.
void read_proc_route()
{
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    long f = open("/proc/net/route", 0);
    CHECK(f >= 0);
    static char text[65536];
    long total = 0;
    for (;;) {
        // Reads on until end of file, since one read need not return the whole table. One byte is
        // held back for the terminator. A line takes 127 columns and a newline, so the buffer
        // holds 511 lines, well above the 200 random routes and the few edge routes.
        long n = read(int(f), text + total, sizeof(text) - 1 - unsigned(total));
        if (n <= 0)
            break;
        total += n;
    }
    close(int(f));
    text[total] = 0;
    int lines = 0, bad = 0;
    char *p = text;
    while (*p) {
        char *nl = strchr(p, '\n');
        if (!nl)
            break;
        long len = nl - p;
        // The column count excludes the newline. The heading line is measured and counted like the
        // routes.
        if (len != 127)
            bad++;
        // The lines the test computes: the host route and the unreachable route.
        if (!strncmp(p, "lo\t0A000001\t", 12) || !strncmp(p, "*\tCB007100\t", 11)) {
            *nl = 0;
            // A copy without the padding spaces at the end, so the closing bracket follows the
            // last field. Ending the line at its newline keeps the copy to this line; nl still
            // points there, so the walk goes on behind it.
            char trimmed[160];
            snprintf(trimmed, sizeof(trimmed), "%s", p);
            for (long k = long(strlen(trimmed)) - 1; k >= 0 && trimmed[k] == ' '; k--)
                trimmed[k] = 0;
            printf("fib_route: proc line [%s]\n", trimmed);
        }
        lines++;
        p = nl + 1;
    }
    printf("fib_route: proc route lines %d, not 127 columns %d\n", lines, bad);
}

} // namespace

int main(int, char **, char **)
{
    // Two sockets, so that a lookup's answer cannot get mixed up with route acknowledgements.
    long fd = nl_socket(NETLINK_ROUTE);
    long lfd = nl_socket(NETLINK_FIB_LOOKUP);
    CHECK_EQ(lo_up(fd), 0);

    // Random unicast routes via lo.
    int added = 0;
    static unsigned dsts[200], plens[200];
    for (int i = 0; i < 200; i++) {
        // Lengths run from 1 to 32; the default route is left to the edge cases below.
        unsigned plen = 1 + next_random() % 32;
        // For length 8, ~0u >> 8 is 0x00ffffff and the mask 0xff000000. Length 32 is handled apart
        // because a shift by the full width is undefined.
        unsigned mask = plen == 32 ? ~0u : ~(~0u >> plen);
        // Clears the host bits, so that the address is a proper prefix; an address with host bits
        // set is one of the refusals tried further down.
        unsigned dst = next_random() & mask;
        unsigned metric = next_random() % 1000;
        int err = add_route(fd, dst, plen, metric, 1);
        printf("fib_route: route %08x/%u metric %u = %d\n", dst, plen, metric, err);
        // Only accepted routes are remembered. The adds are exclusive, so a prefix that is drawn
        // twice can be refused.
        if (!err) {
            dsts[added] = dst;
            plens[added] = plen;
            added++;
        }
    }
    printf("fib_route: added %d random routes\n", added);
    for (int i = 0; i < 300; i++) {
        // Every other destination lies inside an added route's prefix.
        unsigned addr = next_random();
        // The test of added also keeps the modulo below from dividing by zero when no route was
        // accepted.
        if ((i & 1) && added) {
            unsigned k = next_random() % unsigned(added);
            // The complement of the route's mask: the route supplies the network bits and the
            // random address the host bits. With 0x0A000000/8 and 0x12345678 the destination
            // becomes 0x0A345678.
            unsigned host_mask = plens[k] == 32 ? 0 : ~0u >> plens[k];
            addr = dsts[k] | (addr & host_mask);
        }
        lookup_answer a = fib_lookup(lfd, addr);
        printf("fib_route: lookup %08x = %d len %u type %u\n", addr, a.frn.err, a.frn.prefixlen, a.frn.type);
    }

    // A host route beside a default route; a /24 and a /25 on one key; an unreachable route.
    printf("fib_route: edge 10.0.0.1/32 = %d\n", add_route(fd, 0x0A000001, 32, 7, 1));
    printf("fib_route: edge 0.0.0.0/0 = %d\n", add_route(fd, 0, 0, 9, 1));
    // Both routes start at the same address and differ only in length, so a lookup has to tell
    // them apart by length.
    printf("fib_route: edge 192.168.77.0/24 = %d\n", add_route(fd, 0xC0A84D00, 24, 0, 1));
    printf("fib_route: edge 192.168.77.0/25 = %d\n", add_route(fd, 0xC0A84D00, 25, 0, 1));
    // An unreachable route has no device, so oif is 0 and no device attribute is sent.
    printf("fib_route: edge 203.0.113.0/24 unreachable = %d\n", add_route(fd, 0xCB007100, 24, 0, 0, RTN_UNREACHABLE));
    const unsigned edge_lookups[] = {0x0A000001, 0x0A000002, 0xC0A84D05, 0xC0A84DC8, 0xCB007105};
    for (unsigned addr : edge_lookups) {
        lookup_answer a = fib_lookup(lfd, addr);
        printf("fib_route: lookup %08x = %d len %u type %u\n", addr, a.frn.err, a.frn.prefixlen, a.frn.type);
    }
    // A message of 35 bytes gets no answer; the next full one is answered with its own number.
    lookup_answer short_one = fib_lookup(lfd, 0x0A000001, 0, 35);
    // Had the short message been answered late, that answer would be read here, with a number one
    // lower than seq_no.
    lookup_answer full = fib_lookup(lfd, 0x0A000001);
    printf("fib_route: lookup of 35 bytes answered %d; the next one answered %d with its own number %d\n",
           short_one.answered ? 1 : 0, full.answered ? 1 : 0, full.seq == seq_no ? 1 : 0);

    // Has to follow the edge routes, since it prints the lines of two of them.
    read_proc_route();

    // A route given table 100 lands in the main table.
    printf("fib_route: table 100 route = %d\n", add_route(fd, 0xC6336400, 24, 0, 1, RTN_UNICAST, F_EXCL, 100));
    int not_main = 0, with_100_dst = 0, kernel_routes = 0;
    int dumped = dump_routes(fd, [&](const dumped_route &d) {
        // The routes of lo's own address are the kernel's, in the local table.
        if (d.hdr.rtm_protocol == RTPROT_KERNEL) {
            kernel_routes++;
            return;
        }
        // The table appears twice in a dumped route, in the 32-bit attribute and in the header's
        // byte, and both have to say main.
        if (d.table != RT_TABLE_MAIN || d.hdr.rtm_table != RT_TABLE_MAIN)
            not_main++;
        if (d.has_dst && d.dst == 0xC6336400 && d.hdr.rtm_dst_len == 24)
            with_100_dst++;
    });
    printf("fib_route: dump %d routes, %d not in table 254, table-100 route dumped %d\n", dumped - kernel_routes,
           not_main, with_100_dst);
    printf("fib_route: kernel routes in the dump %d\n", kernel_routes);

    // Refusals.
    printf("fib_route: exclusive re-add = %d\n", add_route(fd, 0x0A000001, 32, 7, 1));
    {
        rtmsg m = route_header(32, RTN_UNICAST, RT_SCOPE_LINK);
        request q(RTM_DELROUTE, NLM_F_ACK, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0x0A0000FE));
        ask(fd, q, "delete missing route");
    }
    {
        rtmsg m = route_header(8, RTN_UNICAST, RT_SCOPE_LINK);
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0x0A000001));
        q.add_u32(RTA_OIF, 1);
        ask(fd, q, "prefix 10.0.0.1/8");
    }
    {
        // One more than an IPv4 address has bits.
        rtmsg m = route_header(33, RTN_UNICAST, RT_SCOPE_LINK);
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add_u32(RTA_OIF, 1);
        ask(fd, q, "dst length 33");
    }
    {
        rtmsg m = route_header(24, RTN_UNICAST, RT_SCOPE_LINK);
        // The low two bits of the old TOS byte belong to ECN and are not a route's to match.
        m.rtm_tos = 0x01;
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0x0A010100));
        q.add_u32(RTA_OIF, 1);
        ask(fd, q, "tos with ECN bits");
    }
    {
        rtmsg m = route_header(24, RTN_UNICAST, RT_SCOPE_LINK);
        // Sends 8 of the route header's bytes, so the message ends before the header does.
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, 8);
        ask(fd, q, "message shorter than its header");
    }
    {
        // Host scope stands for destinations on this machine, which contradicts a gateway.
        rtmsg m = route_header(24, RTN_UNICAST, RT_SCOPE_HOST);
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0x0A020200));
        q.add_u32(RTA_OIF, 1);
        q.add_u32(RTA_GATEWAY, net_order(0x0A000001));
        ask(fd, q, "gateway on a host-scope route");
    }
    {
        rtmsg m = route_header(24, RTN_BLACKHOLE, RT_SCOPE_UNIVERSE);
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0x0A030300));
        q.add_u32(RTA_OIF, 1);
        ask(fd, q, "blackhole with a device");
    }
    {
        rtmsg m = route_header(24, RTN_UNICAST, RT_SCOPE_LINK);
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0x0A040400));
        q.add_u32(RTA_OIF, 1);
        q.add_u32(RTA_PREFSRC, net_order(0x0A090909));
        ask(fd, q, "non-local preferred source");
    }
    // Counts what the refused requests left behind, looking for the destinations of four of them;
    // a refusal should leave no trace in the table.
    int refused_left = 0;
    dump_routes(fd, [&](const dumped_route &d) {
        unsigned nets[] = {0x0A020200, 0x0A030300, 0x0A040400, 0x0A010100};
        for (unsigned x : nets)
            if (d.has_dst && d.dst == x)
                refused_left++;
    });
    printf("fib_route: refused routes in the dump %d\n", refused_left);

    // Strictly checked dump requests: a header with a destination length, an unknown attribute.
    {
        // Applies to the whole socket from here on, which is why the option is set back to 0 at
        // the end of this block.
        int one = 1;
        CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, long(&one), sizeof(one)), 0l);
        rtmsg m = {};
        m.rtm_family = 2;
        m.rtm_dst_len = 8;
        request q(RTM_GETROUTE, NLM_F_DUMP, &m, sizeof(m));
        ask_dump(fd, q, "strict dump with a destination length");
        rtmsg m2 = {};
        m2.rtm_family = 2;
        request q2(RTM_GETROUTE, NLM_F_DUMP, &m2, sizeof(m2));
        q2.add_u32(RTA_PRIORITY, 1);
        ask_dump(fd, q2, "strict dump with a priority attribute");
        // table_only counts routes of the requested type, unreachable. Both counters are raised
        // per message, so when the filter works they are equal.
        int table_only = 0, filtered = 0;
        rtmsg m3 = {};
        m3.rtm_family = 2;
        m3.rtm_type = RTN_UNREACHABLE;
        request q3(RTM_GETROUTE, NLM_F_DUMP, &m3, sizeof(m3));
        CHECK(q3.send(fd) > 0);
        for (bool done = false; !done;) {
            r.len = syscall(__NR_recvfrom, fd, long(r.buf), sizeof(r.buf), 0, 0, 0);
            CHECK(r.len > 0);
            for (long at = 0; at + long(sizeof(nlmsghdr)) <= r.len;) {
                nlmsghdr h;
                memcpy(&h, r.buf + at, sizeof(h));
                if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                rtmsg got;
                memcpy(&got, r.buf + at + sizeof(h), sizeof(got));
                table_only += got.rtm_type == RTN_UNREACHABLE;
                // The kernel sets this flag on the messages of a dump to which it applied the
                // request's filter.
                filtered += (h.nlmsg_flags & NLM_F_DUMP_FILTERED) != 0;
                at += long((h.nlmsg_len + 3u) & ~3u);
            }
        }
        printf("fib_route: strict dump of unreachable routes: %d unreachable, %d marked filtered\n", table_only,
               filtered);
        one = 0;
        CHECK_EQ(syscall(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, long(&one), sizeof(one)), 0l);
    }

    // Nexthop objects.
    add_nexthop(fd, 5, 1, F_CREATE | F_EXCL, "nexthop 5 via lo");
    // The same id with F_EXCL tries the refusal, and the next call with F_REPLACE the accepted way
    // to reuse an id.
    add_nexthop(fd, 5, 1, F_CREATE | F_EXCL, "nexthop 5 again");
    add_nexthop(fd, 5, 1, F_CREATE | F_REPLACE, "nexthop 5 replaced");
    add_nexthop(fd, 6, 1, F_CREATE | F_EXCL, "nexthop 6 via lo");
    {
        // A blackhole drops packets, so it names no device.
        nhmsg m = nh_header(2);
        request q(RTM_NEWNEXTHOP, NLM_F_ACK | F_CREATE | F_EXCL, &m, sizeof(m));
        q.add_u32(NHA_ID, 20);
        q.add(NHA_BLACKHOLE, nullptr, 0);
        ask(fd, q, "nexthop 20 blackhole");
    }
    {
        nhmsg m = nh_header(2);
        request q(RTM_NEWNEXTHOP, NLM_F_ACK | F_CREATE | F_EXCL, &m, sizeof(m));
        q.add_u32(NHA_ID, 30);
        q.add(NHA_FDB, nullptr, 0);
        unsigned gw = net_order(0x0A010101);
        q.add(NHA_GATEWAY, &gw, 4);
        ask(fd, q, "nexthop 30 fdb");
    }
    // The fields are the id, the low byte of the weight minus one, its high byte and a reserved
    // field. The 2 for nexthop 6 therefore means weight 3.
    nexthop_grp g13[] = {{5, 0, 0, 0}, {6, 2, 0, 0}};
    add_group(fd, 10, g13, 2, "group 10 of 5/w1 6/w3");
    nexthop_grp self[] = {{11, 0, 0, 0}};
    add_group(fd, 11, self, 1, "group 11 naming itself");
    nexthop_grp unknown[] = {{99, 0, 0, 0}};
    add_group(fd, 12, unknown, 1, "group with an unknown id");
    // A blackhole shares the group with an ordinary nexthop, the combination this request tries
    // out.
    nexthop_grp bh[] = {{20, 0, 0, 0}, {6, 0, 0, 0}};
    add_group(fd, 13, bh, 2, "group with a blackhole and another");
    nexthop_grp dup[] = {{6, 0, 0, 0}, {6, 0, 0, 0}};
    add_group(fd, 14, dup, 2, "group with a duplicate member");
    // The first entry means weight 255 + 1 = 256. The second has both bytes full, and 65535 + 1 =
    // 65536 no longer fits in 16 bits.
    nexthop_grp w256[] = {{5, 255, 0, 0}, {6, 0xff, 0xff, 0}};
    add_group(fd, 15, w256, 2, "group with weight field 0xFFFF");
    dump_nexthops(fd, false, "nexthop dump");
    dump_nexthops(fd, true, "fdb nexthop dump");
    {
        // The route names no device of its own; nexthop 5 supplies it. The next dump looks for the
        // route with that id attached.
        rtmsg m = route_header(16, RTN_UNICAST, RT_SCOPE_UNIVERSE);
        request q(RTM_NEWROUTE, NLM_F_ACK | F_CREATE | F_EXCL, &m, sizeof(m));
        q.add_u32(RTA_DST, net_order(0xAC100000));
        q.add_u32(RTA_NH_ID, 5);
        ask(fd, q, "nexthop route 172.16.0.0/16 via nexthop 5");
    }
    int with_nh = 0;
    dump_routes(fd, [&](const dumped_route &d) {
        if (d.has_dst && d.dst == 0xAC100000 && d.nh_id == 5)
            with_nh++;
    });
    printf("fib_route: routes with nexthop 5 in the dump %d\n", with_nh);
    {
        nhmsg m = nh_header(0);
        request q(RTM_DELNEXTHOP, NLM_F_ACK, &m, sizeof(m));
        q.add_u32(NHA_ID, 5);
        ask(fd, q, "delete nexthop 5");
    }
    with_nh = 0;
    dump_routes(fd, [&](const dumped_route &d) {
        if (d.has_dst && d.dst == 0xAC100000)
            with_nh++;
    });
    printf("fib_route: routes of 172.16.0.0/16 after the delete %d\n", with_nh);
    dump_nexthops(fd, false, "nexthop dump after the delete");

    // Resilient groups: 8 buckets over weights 1 and 1, then 1, 1 and 2 by a replace (the
    // buckets were never used, so they move at once); the bucket count cannot change.
    add_nexthop(fd, 7, 1, F_CREATE | F_EXCL, "nexthop 7 via lo");
    add_nexthop(fd, 8, 1, F_CREATE | F_EXCL, "nexthop 8 via lo");
    // Equal weights over 8 buckets make a fair share of 4 each.
    nexthop_grp r2[] = {{6, 0, 0, 0}, {7, 0, 0, 0}};
    add_res_group(fd, 40, r2, 2, 8, ~0u, F_CREATE | F_EXCL, "resilient group 40 of 6 and 7, 8 buckets");
    dump_buckets(fd, 40, "buckets of group 40");
    // The weights are 1, 1 and 2, so the fair shares of 8 buckets are 2, 2 and 4. The replace
    // passes 0 for the count, which leaves that attribute out.
    nexthop_grp r3[] = {{6, 0, 0, 0}, {7, 0, 0, 0}, {8, 1, 0, 0}};
    add_res_group(fd, 40, r3, 3, 0, ~0u, F_CREATE | F_REPLACE, "group 40 replaced by 6/w1 7/w1 8/w2");
    dump_buckets(fd, 40, "buckets of group 40 after the replace");
    add_res_group(fd, 40, r3, 3, 16, ~0u, F_CREATE | F_REPLACE, "group 40 replaced with 16 buckets");
    add_res_group(fd, 41, r2, 2, 0, 429496729, F_CREATE | F_EXCL, "resilient group with an idle timer too large");
    add_res_group(fd, 42, r2, 2, 0, ~0u, F_CREATE | F_EXCL, "resilient group 42 of default buckets");
    dump_buckets(fd, 42, "buckets of group 42");
    // Group 40 has 8 buckets, numbered from 0: 7 is the last one and 8 the first that does not
    // exist. The two calls after these ask for buckets of a single nexthop and of a plain group,
    // neither of which has them.
    get_bucket(fd, 40, 7, "bucket 7 of group 40");
    get_bucket(fd, 40, 8, "bucket 8 of group 40");
    get_bucket(fd, 6, 0, "bucket of nexthop 6");
    get_bucket(fd, 10, 0, "bucket of group 10");
    // 255 in the low byte alone means weight 256, which the last dump shows as 7/w256 if the group
    // was accepted.
    nexthop_grp heavy[] = {{7, 255, 0, 0}};
    add_group(fd, 43, heavy, 1, "group 43 of weight field 255");
    dump_nexthops(fd, false, "nexthop dump with the groups");

    check_summary("fib_route");
    rt_power_off();
    return 1;
}
