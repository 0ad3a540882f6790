// The IPv4 tests' shared set-up: the route tables and the device IPv4 state started once per
// program, addresses added to and removed from devices through the address code, and the
// route set of a namespace read back through a route dump on a netlink socket.
#pragma once

#include "net/net_env.h"
#include "net/nl_env.h"
#include "net/rtnl_msgs.h"
#include "net/sock_env.h"

#include <uapi/vorel/route.h>
#include <vorel/fib_notifier.h>
#include <vorel/inetdevice.h>
#include <vorel/ip_fib.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace ipv4_test {

using namespace vorel;
using namespace nl_test;
using namespace rtnl_test;

// The IPv4 start-up as the image runs it (the route tables, then the device state), once per
// program: not again when another fixture of the program has run it.
inline void ensure_ipv4()
{
    static bool done;
    sock_test::ensure_socket_layer();
    ensure_netlink_family();
    if (!done && !init_net.ipv4.devconf_all) {
        done = true;
        ASSERT_EQ(sysctl_ipv4_init(), 0);
        ASSERT_EQ(inet_init(), 0);
    }
}

// Runs body(n) as process 1 in a new namespace n of its own, so its netlink sockets talk to n;
// the namespace goes when the body is done.
template <typename F> void in_own_net(F body)
{
    cred_test::as_process1([&] {
        {
            net_test::saved_netns_proxy keep;
            ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
            body(current->nsproxy->net_ns);
        }
        net_test::settle_netns();
    });
}

// a.b.c.d in network order.
inline u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return fib_htonl((a << 24) | (b << 16) | (c << 8) | d); }

inline std::string dotted(u32 addr)
{
    u32 h = fib_ntohl(addr);
    char b[20];
    std::snprintf(b, sizeof(b), "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
    return b;
}

struct addr_opts {
    u32 flags = IFA_F_PERMANENT;
    u32 rt_priority = 0;
    bool broadcast = true; // the subnet broadcast (below /31), as "brd +" gives
    const char *label = nullptr;
};

// Adds local/plen to dev (RTNL taken here): the insertion's result.
inline int add_addr(net_device *dev, u32 local, unsigned plen, addr_opts o = {})
{
    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    int err = -ENODEV;
    if (in_dev) {
        in_ifaddr *ifa = inet_alloc_ifa(in_dev);
        err = -ENOBUFS;
        if (ifa) {
            ifa->ifa_local = ifa->ifa_address = local;
            ifa->ifa_prefixlen = u8(plen);
            ifa->ifa_mask = inet_make_mask(int(plen));
            if (o.broadcast && plen < 31)
                ifa->ifa_broadcast = local | ~ifa->ifa_mask;
            ifa->ifa_flags = o.flags;
            ifa->ifa_rt_priority = o.rt_priority;
            ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
            std::snprintf(ifa->ifa_label, sizeof(ifa->ifa_label), "%s", o.label ? o.label : dev->name);
            err = inet_insert_ifa(ifa);
        }
    }
    rtnl_unlock();
    return err;
}

// Removes local/plen from dev: 0, or -EADDRNOTAVAIL when the device has no such address.
inline int del_addr(net_device *dev, u32 local, unsigned plen)
{
    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    int err = -EADDRNOTAVAIL;
    for (in_ifaddr **p = in_dev ? &in_dev->ifa_list : nullptr; p && *p; p = &(*p)->ifa_next) {
        if ((*p)->ifa_local == local && (*p)->ifa_prefixlen == plen) {
            inet_del_ifa(in_dev, p, 1);
            err = 0;
            break;
        }
    }
    rtnl_unlock();
    return err;
}

inline in_ifaddr *find_addr(net_device *dev, u32 local)
{
    in_device *in_dev = __in_dev_get_rtnl(dev);
    for (in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_local == local)
            return ifa;
    return nullptr;
}

// One dumped route, as text "table type dst/len scope src prio dev" for readable comparisons.
struct route_row {
    unsigned table, type;
    std::string dst;
    unsigned plen, scope, protocol;
    std::string src;
    unsigned prio;
    int oif;
    unsigned flags;
    std::string text() const
    {
        char b[160];
        std::snprintf(b, sizeof(b), "%u %u %s/%u scope %u src %s prio %u oif %d", table, type, dst.c_str(), plen, scope,
                 src.c_str(), prio, oif);
        return b;
    }
};

// Every IPv4 route of the caller's namespace, by a route dump, sorted by their text.
inline std::vector<route_row> dump_routes()
{
    int fd = route_socket();
    rtmsg req = {};
    req.rtm_family = 2;
    dump_result r = dump(fd, RTM_GETROUTE, bytes_of(&req, sizeof(req)));
    EXPECT_EQ(r.end.error, 0) << r.end.msg;
    std::vector<route_row> out;
    for (const std::string &m : r.msgs) {
        if (header_of(m).nlmsg_type != RTM_NEWROUTE)
            continue;
        msg<rtmsg> p = parse_msg<rtmsg>(m);
        route_row row = {};
        row.type = p.fixed.rtm_type;
        row.plen = p.fixed.rtm_dst_len;
        row.scope = p.fixed.rtm_scope;
        row.protocol = p.fixed.rtm_protocol;
        row.flags = p.fixed.rtm_flags;
        row.dst = "0.0.0.0";
        row.src = "-";
        row.oif = 0;
        for (const attribute &a : p.attrs) {
            u32 v = a.u32v();
            if (a.kind() == RTA_TABLE)
                row.table = v;
            else if (a.kind() == RTA_DST)
                row.dst = dotted(v);
            else if (a.kind() == RTA_PREFSRC)
                row.src = dotted(v);
            else if (a.kind() == RTA_PRIORITY)
                row.prio = v;
            else if (a.kind() == RTA_OIF)
                row.oif = int(v);
        }
        out.push_back(row);
    }
    close_now(fd);
    std::sort(out.begin(), out.end(),
              [](const route_row &a, const route_row &b) { return a.text() < b.text(); });
    return out;
}

// The dumped routes through the device of index oif, as sorted texts.
inline std::vector<std::string> routes_of(int oif)
{
    std::vector<std::string> out;
    for (const route_row &r : dump_routes())
        if (r.oif == oif)
            out.push_back(r.text());
    std::sort(out.begin(), out.end());
    return out;
}

// The expected rows in the same text form, sorted.
struct want_route {
    unsigned table, type;
    const char *dst;
    unsigned plen, scope;
    const char *src;
    unsigned prio;
};
inline std::vector<std::string> expect_routes(std::initializer_list<want_route> rows, int oif)
{
    std::vector<std::string> out;
    for (const want_route &w : rows) {
        route_row r = {w.table, w.type, w.dst, w.plen, w.scope, RTPROT_KERNEL, w.src, w.prio, oif, 0};
        out.push_back(r.text());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace ipv4_test
