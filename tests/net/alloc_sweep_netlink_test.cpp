// Allocation failures swept over netlink (the sweep of alloc_sweep_env.h): routing-netlink
// requests on a socket of their own (IPv4 and IPv6 addresses added to the loopback device,
// dumped and removed; IPv4 and IPv6 routes added, dumped, looked up and removed; the loopback
// device dumped, read and changed) and the generic netlink controller's family lookup and
// dump.  A request that fails answers with a memory error in its acknowledgement or on the
// socket (-ENOBUFS when an answer could not be queued); a listener of the address or route
// group hears each new address or route, or is told that it missed a message (-ENOBUFS).  An
// answer or notification that neither arrives nor is reported as lost is a fault.
#include "net/alloc_sweep_env.h"
#include "net/genl_env.h"
#include "net/rtnl_msgs.h"

#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/route.h>

namespace {

using namespace sweep_test;
using rtnl_test::attr;
using rtnl_test::attr_str;
using rtnl_test::attr_u32;
using rtnl_test::bytes_of;

// What a netlink exchange came to: answers up to the acknowledgement or the end of a dump.
struct nl_answer {
    outcome o;
    std::vector<std::string> msgs; // the answers before the acknowledgement or the end
};

// A netlink socket bound to an automatic port: the descriptor, or the error.
int nl_open(fds &f, int protocol)
{
    int fd = f.add(nl_test::nl_socket(protocol));
    if (fd < 0)
        return fd;
    addr a;
    sockaddr_nl sa = {AF_NETLINK, 0, 0, 0};
    std::memcpy(&a.ss, &sa, sizeof(sa));
    a.len = int(sizeof(sa));
    int err = __sys_bind(fd, uaddr(a), a.len);
    return err ? err : fd;
}

// Sends m (a request with the acknowledgement flag, or a dump) and reads until its
// acknowledgement or the dump's end.  An error the socket reports is the request's outcome;
// no answer and no error at all is a fault (-EPROTO).
nl_answer nl_exchange(int fd, const std::string &m, const char *step)
{
    nl_answer r;
    int n = nl_test::nl_send(fd, m);
    if (n < 0) {
        r.o = fail(step, n);
        return r;
    }
    for (int round = 0; round < 1000; round++) {
        int err = 0;
        std::string d = nl_test::nl_recv(fd, 65536, &err);
        if (d.empty()) {
            r.o = fail(step, err && err != -EAGAIN ? err : -EPROTO);
            return r;
        }
        for (auto &msg : rtnl_test::split(d)) {
            u16 type = nl_test::header_of(msg).nlmsg_type;
            if (type == NLMSG_ERROR || type == NLMSG_DONE) {
                int e = nl_test::error_of(msg);
                if (e)
                    r.o = fail(step, e);
                return r;
            }
            r.msgs.push_back(msg);
        }
    }
    r.o = fail(step, -EPROTO);
    return r;
}

outcome rtnl_ask(int fd, u16 type, u16 flags, const std::string &payload, const char *step,
                 std::vector<std::string> *answers = nullptr)
{
    nl_answer r = nl_exchange(fd, nl_test::message(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 1, payload), step);
    if (answers)
        *answers = r.msgs;
    return r.o;
}

nl_answer rtnl_dump(int fd, u16 type, const std::string &payload, const char *step)
{
    return nl_exchange(fd, nl_test::message(type, u16(NLM_F_REQUEST | NLM_F_DUMP), 2, payload), step);
}

// Whether one of msgs holds an attribute of kind with payload want (after a fixed header of
// fixed bytes).
bool has_attr(const std::vector<std::string> &msgs, size_t fixed, u16 kind, const std::string &want)
{
    for (const std::string &m : msgs) {
        size_t at = sizeof(nlmsghdr) + NLMSG_ALIGN(fixed);
        if (m.size() < at)
            continue;
        for (auto &a : rtnl_test::parse_attrs(m.substr(at)))
            if (a.kind() == kind && a.payload == want)
                return true;
    }
    return false;
}

// A listener of one routing group (a socket of its own, joined by the membership option).
int nl_listener(fds &f, int group)
{
    int fd = nl_open(f, NETLINK_ROUTE);
    if (fd < 0)
        return fd;
    int err = __sys_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, uint_opt(group), int(sizeof(int)));
    return err ? err : fd;
}

// What a listener heard of a change: a message of type holding the attribute kind with payload
// want, or the socket's report that a message was lost (-ENOBUFS).  Hearing neither is a
// notification lost without a word (-EPROTO).
outcome heard(int fd, u16 type, size_t fixed, u16 kind, const std::string &want, const char *step)
{
    // An IPv6 address is announced by its detection work, which may come a little later.
    for (int idle = 0;;) {
        int err = 0;
        std::string d = nl_test::nl_recv(fd, 65536, &err);
        if (d.empty() && err == -EAGAIN && idle++ < 5) {
            msleep(20);
            continue;
        }
        if (d.empty())
            return fail(step, err && err != -EAGAIN ? err : -EPROTO);
        std::vector<std::string> msgs;
        for (auto &m : rtnl_test::split(d))
            if (nl_test::header_of(m).nlmsg_type == type)
                msgs.push_back(m);
        if (has_attr(msgs, fixed, kind, want))
            return {};
    }
}

// ---- addresses ----------------------------------------------------------------------------------

std::string ifa(u8 family, u8 plen, u8 flags = 0)
{
    ifaddrmsg h = {family, plen, flags, 0, 1};
    return bytes_of(&h, sizeof(h));
}

// An address on the loopback device added, found in a dump and removed.
outcome rtnl_addr_op(int family, int attempt)
{
    fds f;
    int fd = nl_open(f, NETLINK_ROUTE);
    if (fd < 0)
        return fail("socket", fd);
    std::string a;
    u8 plen;
    if (family == AF_INET) {
        u32 v = ipv4_test::ip(10, 9, unsigned(attempt), 1);
        a = bytes_of(&v, 4);
        plen = 24;
    } else {
        in6_addr v = a6(attempt ? "2001:db8:9::2" : "2001:db8:9::1");
        a = bytes_of(&v, 16);
        plen = 64;
    }
    int lis = nl_listener(f, family == AF_INET ? RTNLGRP_IPV4_IFADDR : 9 /* the IPv6 address group */);
    if (lis < 0)
        return fail("listener", lis);
    std::string body = ifa(u8(family), plen, family == AF_INET6 ? IFA_F_NODAD : 0) + attr(IFA_LOCAL, a) +
                       attr(IFA_ADDRESS, a);
    outcome o = rtnl_ask(fd, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, body, "new address");
    if (o.err)
        return o;
    o = heard(lis, RTM_NEWADDR, sizeof(ifaddrmsg), family == AF_INET ? IFA_LOCAL : IFA_ADDRESS, a,
              "address notification");
    if (o.err)
        return o;
    nl_answer d = rtnl_dump(fd, RTM_GETADDR, ifa(u8(family), 0), "address dump");
    if (d.o.err)
        return d.o;
    if (!has_attr(d.msgs, sizeof(ifaddrmsg), family == AF_INET ? IFA_LOCAL : IFA_ADDRESS, a))
        return fail("address dump", -EIO);
    return rtnl_ask(fd, RTM_DELADDR, 0, body, "delete address");
}

TEST_F(sweep_env, netlink_addresses_over_ipv4_and_ipv6)
{
    sweep({"rtnl addr4", nullptr, [](net *, int attempt) { return rtnl_addr_op(AF_INET, attempt); }, nullptr,
           {}});
    sweep({"rtnl addr6", nullptr, [](net *, int attempt) { return rtnl_addr_op(AF_INET6, attempt); }, nullptr,
           {ipv6_dst_cache()}});
}

// ---- routes ---------------------------------------------------------------------------------------

std::string rtm(u8 family, u8 plen)
{
    rtmsg r = {};
    r.rtm_family = family;
    r.rtm_dst_len = plen;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = family == AF_INET ? RT_SCOPE_LINK : 0;
    r.rtm_type = RTN_UNICAST;
    return bytes_of(&r, sizeof(r));
}

// A route through the loopback device added, found in a dump, looked up and removed.
outcome rtnl_route_op(int family, int attempt)
{
    fds f;
    int fd = nl_open(f, NETLINK_ROUTE);
    if (fd < 0)
        return fail("socket", fd);
    std::string dst, host;
    u8 plen;
    if (family == AF_INET) {
        u32 v = ipv4_test::ip(10, 77, unsigned(attempt), 0), h = ipv4_test::ip(10, 77, unsigned(attempt), 5);
        dst = bytes_of(&v, 4);
        host = bytes_of(&h, 4);
        plen = 24;
    } else {
        in6_addr v = a6(attempt ? "2001:db8:77:1::" : "2001:db8:77::"),
                 h = a6(attempt ? "2001:db8:77:1::5" : "2001:db8:77::5");
        dst = bytes_of(&v, 16);
        host = bytes_of(&h, 16);
        plen = 64;
    }
    int lis = nl_listener(f, family == AF_INET ? RTNLGRP_IPV4_ROUTE : 11 /* the IPv6 route group */);
    if (lis < 0)
        return fail("listener", lis);
    std::string body = rtm(u8(family), plen) + attr(RTA_DST, dst) + attr_u32(RTA_OIF, 1);
    outcome o = rtnl_ask(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body, "new route");
    if (o.err)
        return o;
    o = heard(lis, RTM_NEWROUTE, sizeof(rtmsg), RTA_DST, dst, "route notification");
    if (o.err)
        return o;
    nl_answer d = rtnl_dump(fd, RTM_GETROUTE, rtm(u8(family), 0), "route dump");
    if (d.o.err)
        return d.o;
    if (!has_attr(d.msgs, sizeof(rtmsg), RTA_DST, dst))
        return fail("route dump", -EIO);
    std::vector<std::string> got;
    rtmsg q = {};
    q.rtm_family = u8(family);
    q.rtm_dst_len = u8(family == AF_INET ? 32 : 128);
    o = rtnl_ask(fd, RTM_GETROUTE, 0, bytes_of(&q, sizeof(q)) + attr(RTA_DST, host),
                 family == AF_INET ? "route lookup" : "ipv6 route lookup", &got);
    if (o.err)
        return o;
    if (!has_attr(got, sizeof(rtmsg), RTA_OIF, bytes_of("\1\0\0\0", 4)))
        return fail("route lookup", -EIO);
    return rtnl_ask(fd, RTM_DELROUTE, 0, body, "delete route");
}

TEST_F(sweep_env, netlink_routes_over_ipv4_and_ipv6)
{
    sweep({"rtnl route4", nullptr, [](net *, int attempt) { return rtnl_route_op(AF_INET, attempt); }, nullptr,
           {ipv4_dst_ops.kmem_cachep}});
    sweep({"rtnl route6", nullptr, [](net *, int attempt) { return rtnl_route_op(AF_INET6, attempt); }, nullptr,
           {ipv6_dst_cache()}});
}

// ---- links ------------------------------------------------------------------------------------------

// The links dumped, the loopback device read by index and changed (an alias and an MTU, by
// a set-link and by a new-link request on the existing device).
outcome rtnl_link_op(int attempt)
{
    fds f;
    int fd = nl_open(f, NETLINK_ROUTE);
    if (fd < 0)
        return fail("socket", fd);
    ifinfomsg any = {};
    nl_answer d = rtnl_dump(fd, RTM_GETLINK, bytes_of(&any, sizeof(any)), "link dump");
    if (d.o.err)
        return d.o;
    if (!has_attr(d.msgs, sizeof(ifinfomsg), IFLA_IFNAME, std::string("lo\0", 3)))
        return fail("link dump", -EIO);
    ifinfomsg lo = {};
    lo.ifi_index = 1;
    std::vector<std::string> got;
    outcome o = rtnl_ask(fd, RTM_GETLINK, 0, bytes_of(&lo, sizeof(lo)), "get link", &got);
    if (o.err)
        return o;
    if (got.size() != 1)
        return fail("get link", -EIO);
    std::string alias = attempt ? "swept again" : "swept";
    o = rtnl_ask(fd, RTM_SETLINK, 0,
                 bytes_of(&lo, sizeof(lo)) + attr_str(IFLA_IFALIAS, alias) + attr_u32(IFLA_MTU, u32(60000 + attempt)),
                 "set link");
    if (o.err)
        return o;
    o = rtnl_ask(fd, RTM_NEWLINK, 0, bytes_of(&lo, sizeof(lo)) + attr_u32(IFLA_TXQLEN, u32(100 + attempt)),
                 "change link");
    if (o.err)
        return o;
    o = rtnl_ask(fd, RTM_GETLINK, 0, bytes_of(&lo, sizeof(lo)), "get link", &got);
    if (o.err)
        return o;
    if (!has_attr(got, sizeof(ifinfomsg), IFLA_IFALIAS, alias + std::string(1, '\0')) &&
        !has_attr(got, sizeof(ifinfomsg), IFLA_IFALIAS, alias))
        return fail("the alias", -EIO);
    return {};
}

TEST_F(sweep_env, netlink_links)
{
    sweep({"rtnl link", nullptr, [](net *, int attempt) { return rtnl_link_op(attempt); }, nullptr,
           {}});
}

// ---- generic netlink ------------------------------------------------------------------------------

// The controller asked for its own family by name, then every family dumped.
outcome genl_family_op(int)
{
    fds f;
    int fd = nl_open(f, NETLINK_GENERIC);
    if (fd < 0)
        return fail("socket", fd);
    genl_test::request r(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY);
    r.str(CTRL_ATTR_FAMILY_NAME, "nlctrl");
    nl_answer a = nl_exchange(fd, r.bytes(), "family lookup");
    if (a.o.err)
        return a.o;
    if (a.msgs.size() != 1 || genl_test::genl_attrs(a.msgs[0]).count(CTRL_ATTR_FAMILY_ID) != 1)
        return fail("family lookup", -EIO);
    genl_test::request all(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY);
    a = nl_exchange(fd, all.bytes(), "family dump");
    if (a.o.err)
        return a.o;
    if (a.msgs.empty())
        return fail("family dump", -EIO);
    return {};
}

TEST_F(sweep_env, generic_netlink_family_lookup)
{
    genl_test::ensure_genl();
    sweep({"genl family", nullptr, [](net *, int attempt) { return genl_family_op(attempt); }, nullptr,
           {}});
}

} // namespace
