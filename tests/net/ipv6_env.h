// The IPv6 tests' shared set-up: the IPv6 layer started once per program (an initcall in the
// image) after the IPv4 route tables and the FIB notifier core, addresses written as text,
// routes made without or with devices and inserted and deleted under the table lock, the
// settings' entries read and written through their handlers, and /proc/net files read in
// chunks of a given size.
#pragma once

#include "net/ipv4_env.h"
#include "net/net_env.h"
#include "net/netdev_env.h"
#include "net/sock_env.h"

#include "../../fs/proc/internal.h"
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/ip6_fib.h>
#include <vorel/mount.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/read_write.h>
#include <vorel/task_work.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace ipv6_test {

using namespace vorel;

inline void inet6_start() { ASSERT_EQ(inet6_init(), 0); }

// The IPv6 family's start-up, once (after IPv4's); devices registered afterwards get IPv6 state.
inline void ensure_inet6()
{
    sock_test::ensure_socket_layer();
    ipv4_test::ensure_ipv4();
    static bool started;
    if (!started) {
        started = true;
        net_test::start_up(inet6_start);
    }
}

struct ipv6_env : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet6();
    }
};

// Runs body(n) as process 1 in a namespace of its own (its /proc/self/net is n's).
template <typename F> void in_own_net(F body)
{
    cred_test::as_process1([&] {
        {
            net_test::saved_netns_proxy keep;
            ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
            body(current->nsproxy->net_ns);
        }
        // The namespace's sockets go after their grace period, then the namespace: waited
        // for here, in the process, which may sleep.
        net_test::settle_netns();
    });
    net_test::settle_netns();
}

// An address in the usual text form ("2001:db8::1", "::ffff:102:304"); hexadecimal groups only.
inline in6_addr a6(const char *text)
{
    u16 head[8] = {}, tail[8] = {};
    int nh = 0, nt = 0;
    bool gap = false;
    const char *p = text;
    if (p[0] == ':' && p[1] == ':') {
        gap = true;
        p += 2;
    }
    while (*p) {
        unsigned v = 0;
        int digits = 0;
        while (*p && *p != ':') {
            char c = *p++;
            v = v * 16 + unsigned(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
            digits++;
        }
        if (digits)
            (gap ? tail[nt++] : head[nh++]) = u16(v);
        if (*p == ':') {
            p++;
            if (*p == ':') {
                gap = true;
                p++;
            }
        }
    }
    in6_addr a = {};
    u16 g[8] = {};
    for (int i = 0; i < nh; i++)
        g[i] = head[i];
    for (int i = 0; i < nt; i++)
        g[8 - nt + i] = tail[i];
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = u8(g[i] >> 8);
        a.s6_addr[2 * i + 1] = u8(g[i]);
    }
    return a;
}

// A route (the caller's reference) for pfx/plen in the namespace's table, on dev when given,
// through gw when given.
inline fib6_info *mkroute_addr(net *n, const in6_addr &pfx, int plen, u32 metric, net_device *dev = nullptr,
                               const char *gw = nullptr, u32 flags = RTF_UP)
{
    fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
    rt->fib6_table = fib6_get_table(n, RT6_TABLE_MAIN);
    rt->fib6_dst.addr = pfx;
    rt->fib6_dst.plen = plen;
    rt->fib6_metric = metric;
    rt->fib6_flags = flags | (gw ? RTF_GATEWAY : 0);
    rt->fib6_type = RTN_UNICAST;
    rt->fib6_protocol = RTPROT_STATIC;
    fib_nh_common &c = rt->fib6_nh->nh_common;
    c.nhc_family = 10;
    c.nhc_weight = 1;
    if (dev) {
        dev_hold(dev);
        c.nhc_dev = dev;
        c.nhc_oif = dev->ifindex;
    }
    if (gw) {
        c.nhc_gw_family = 10;
        in6_addr g = a6(gw);
        std::memcpy(c.nhc_gw.ipv6, g.s6_addr, 16);
    }
    return rt;
}

inline fib6_info *mkroute(net *n, const char *dst, int plen, u32 metric, net_device *dev = nullptr,
                          const char *gw = nullptr, u32 flags = RTF_UP)
{
    return mkroute_addr(n, a6(dst), plen, metric, dev, gw, flags);
}

// Inserts rt: with request flags nlflags when nonzero (a request header), else without one.
inline int add(net *n, fib6_info *rt, u16 nlflags = 0, netlink_extack *extack = nullptr)
{
    nl_info info = {};
    info.nl_net = n;
    nlmsghdr h = {};
    if (nlflags) {
        h.nlmsg_flags = nlflags;
        info.nlh = &h;
    }
    fib6_table *t = rt->fib6_table;
    spin_lock_bh(&t->tb6_lock);
    int err = fib6_add(&t->tb6_root, rt, &info, extack);
    spin_unlock_bh(&t->tb6_lock);
    return err;
}

inline int del(net *n, fib6_info *rt)
{
    nl_info info = {};
    info.nl_net = n;
    fib6_table *t = fib6_get_table(n, RT6_TABLE_MAIN);
    spin_lock_bh(&t->tb6_lock);
    int err = fib6_del(rt, &info);
    spin_unlock_bh(&t->tb6_lock);
    return err;
}

// The route a lookup of the destination chooses (the null route when none).
inline fib6_info *lookup_route(net *n, const char *dst, int oif = 0, int strict = 0)
{
    flowi6 fl6 = {};
    fl6.daddr = a6(dst);
    fib6_result res = {};
    fib6_lookup(n, oif, &fl6, &res, strict);
    return res.f6i;
}

inline const ctl_table *find_entry(ctl_table_header *h, const char *name)
{
    for (int i = 0; h && i < h->table_size; i++)
        if (!std::strcmp(h->table[i].procname, name))
            return &h->table[i];
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}
inline const ctl_table *ipv6_entry(net *n, const char *name) { return find_entry(n->ipv6.sysctl.hdr, name); }
inline const ctl_table *route_entry(net *n, const char *name) { return find_entry(n->ipv6.sysctl.route_hdr, name); }

inline long write_entry(const ctl_table *t, const char *text)
{
    char buf[128];
    size_t len = std::strlen(text);
    std::memcpy(buf, text, len);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

inline std::string read_entry(const ctl_table *t)
{
    static char buf[4096];
    size_t len = sizeof buf;
    loff_t pos = 0;
    int err = t->proc_handler(t, 0, buf, &len, &pos);
    if (err)
        return "error " + std::to_string(err);
    return std::string(buf, len);
}

// /proc/net/NAME of the caller's namespace, read chunk bytes at a time.
inline std::string proc_net_text(net *, const char *name, size_t chunk)
{
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    std::string p = std::string("self/net/") + name;
    struct file *f = file_open_root(&root, p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string out(chunk, '\0');
    loff_t pos = 0;
    std::string all;
    for (;;) {
        vorel::ssize_t got = kernel_read(f, out.data(), out.size(), &pos);
        if (got <= 0)
            break;
        all.append(out.data(), size_t(got));
    }
    fput(f);
    task_work_run();
    return all;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

} // namespace ipv6_test
