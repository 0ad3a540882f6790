// Allocation failures swept over the socket options that allocate (the sweep of
// alloc_sweep_env.h), each with a datagram over loopback that uses what the option set up:
// IPV6_RECVPKTINFO with a datagram sent with IPV6_PKTINFO and IPV6_HOPLIMIT ancillary data
// and read back with its packet information; a classic filter attached with SO_ATTACH_FILTER
// (the datagram passes it), then detached; IP_OPTIONS on the sender (a record-route option)
// with IP_RECVOPTS on the receiver, which reads the options back.  (The TCP signature option
// is not built.)
#include "net/alloc_sweep_env.h"

#include <uapi/vorel/in_sockopt.h>
#include <vorel/filter.h>

namespace {

using namespace sweep_test;

// User memory of one message's header, its buffer list and its ancillary data, placed once for
// each process and each test.
struct umsg {
    void *hdr, *iov, *ctl;
};
const char msg_keys[3] = {};
umsg msg_slots()
{
    return {test_user::place_once(&msg_keys[0], sizeof(user_msghdr)), test_user::place_once(&msg_keys[1], sizeof(iovec)),
            test_user::place_once(&msg_keys[2], 256)};
}

// Sends len bytes of ubuf() to `to` with the ancillary data ctl.
int send_with(int fd, size_t len, const addr &to, const bytes &ctl)
{
    umsg m = msg_slots();
    iovec v = {ubuf(), len};
    test_user::write(m.iov, &v, sizeof(v));
    if (!ctl.empty())
        test_user::write(m.ctl, ctl.data(), ctl.size());
    user_msghdr h = {};
    h.msg_name = uaddr(to);
    h.msg_namelen = to.len;
    h.msg_iov = m.iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl.empty() ? nullptr : m.ctl;
    h.msg_controllen = u32(ctl.size());
    test_user::write(m.hdr, &h, sizeof(h));
    return int(__sys_sendmsg(fd, static_cast<user_msghdr *>(m.hdr), MSG_DONTWAIT));
}

// Reads a datagram into ubuf() with room for 256 bytes of ancillary data: its length (or the
// error), the ancillary data in *ctl.
int recv_with(int fd, bytes *ctl)
{
    umsg m = msg_slots();
    iovec v = {ubuf(), 70000};
    test_user::write(m.iov, &v, sizeof(v));
    user_msghdr h = {};
    h.msg_iov = m.iov;
    h.msg_iovlen = 1;
    h.msg_control = m.ctl;
    h.msg_controllen = 256;
    test_user::write(m.hdr, &h, sizeof(h));
    int n = int(__sys_recvmsg(fd, static_cast<user_msghdr *>(m.hdr), MSG_DONTWAIT));
    if (n >= 0) {
        std::memcpy(&h, test_user::read(m.hdr, sizeof(h)).data(), sizeof(h));
        std::string c = test_user::read(m.ctl, h.msg_controllen);
        ctl->assign(c.begin(), c.end());
    }
    return n;
}

// One control message.
bytes cmsg(int level, int type, const void *data, size_t len)
{
    bytes b(CMSG_SPACE(len), 0);
    cmsghdr c = {u32(CMSG_LEN(len)), level, type};
    std::memcpy(b.data(), &c, sizeof(c));
    std::memcpy(b.data() + CMSG_ALIGN(sizeof(cmsghdr)), data, len);
    return b;
}

// Whether ctl holds a control message of level and type.
bool has_cmsg(const bytes &ctl, int level, int type)
{
    for (size_t at = 0; at + sizeof(cmsghdr) <= ctl.size();) {
        cmsghdr c;
        std::memcpy(&c, ctl.data() + at, sizeof(c));
        if (c.cmsg_len < sizeof(cmsghdr))
            break;
        if (c.cmsg_level == level && c.cmsg_type == type)
            return true;
        at += CMSG_ALIGN(c.cmsg_len);
    }
    return false;
}

int set_int(int fd, int level, int opt, int v) { return __sys_setsockopt(fd, level, opt, uint_opt(v), int(sizeof(v))); }

// A receiver bound to loopback port and a sender: their descriptors in *r and *s.
outcome pair(fds &f, int family, u16 port, int *r, int *s)
{
    addr ra = loopback(family, port);
    *r = f.add(__sys_socket(family, SOCK_DGRAM, 0));
    if (*r < 0)
        return fail("socket", *r);
    int err = __sys_bind(*r, uaddr(ra), ra.len);
    if (err)
        return fail("bind", err);
    *s = f.add(__sys_socket(family, SOCK_DGRAM, 0));
    if (*s < 0)
        return fail("socket", *s);
    return {};
}

// The datagram read back: its length and the ancillary data.
outcome read_back(int r, size_t len, bytes *ctl, const char *step)
{
    run_rx();
    int n = recv_with(r, ctl);
    if (n == -EAGAIN)
        return lost(step);
    if (n != int(len))
        return fail(step, n < 0 ? n : -EIO);
    return {};
}

// ---- IPv6 packet information ----------------------------------------------------------------------

outcome pktinfo_op(int attempt)
{
    fds f;
    int r, s;
    u16 port = u16(43000 + attempt);
    outcome o = pair(f, AF_INET6, port, &r, &s);
    if (o.err)
        return o;
    int err = set_int(r, SOL_IPV6, IPV6_RECVPKTINFO, 1);
    if (err)
        return fail("IPV6_RECVPKTINFO", err);
    in6_pktinfo pi = {a6("::1"), 0};
    int hops = 7;
    bytes ctl = cmsg(SOL_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
    bytes hl = cmsg(SOL_IPV6, IPV6_HOPLIMIT, &hops, sizeof(hops));
    ctl.insert(ctl.end(), hl.begin(), hl.end());
    bytes data = pattern(500, unsigned(attempt));
    test_user::write(ubuf(), data.data(), data.size());
    int n = send_with(s, data.size(), loopback(AF_INET6, port), ctl);
    if (n < 0)
        return fail("ipv6 send", n);
    bytes got;
    o = read_back(r, data.size(), &got, "ipv6 receive");
    if (o.err || o.dropped)
        return o;
    if (!has_cmsg(got, SOL_IPV6, IPV6_PKTINFO))
        return fail("the packet information", -EIO);
    return {};
}

TEST_F(sweep_env, ipv6_packet_information_ancillary_data)
{
    sweep({"pktinfo6", nullptr, [](net *, int attempt) { return pktinfo_op(attempt); }});
}

// ---- socket filters ---------------------------------------------------------------------------------

outcome filter_op(int family, int attempt)
{
    fds f;
    int r, s;
    u16 port = u16(44000 + attempt);
    outcome o = pair(f, family, port, &r, &s);
    if (o.err)
        return o;
    // Load the length, accept it whole: two instructions.
    static const char prog_key = 0; // one placement per test and task
    const classic_insn insns[2] = {{0x80, 0, 0, 0}, {0x16, 0, 0, 0}};
    void *prog = test_user::place_once(&prog_key, sizeof(insns));
    test_user::write(prog, insns, sizeof(insns));
    static const char fp_slot_key = 0; // one placement per test and task
    void *fp_slot = test_user::place_once(&fp_slot_key, sizeof(classic_program));
    classic_program fp = {2, static_cast<classic_insn *>(prog)};
    test_user::write(fp_slot, &fp, sizeof(fp));
    int err = __sys_setsockopt(r, SOL_SOCKET, SO_ATTACH_FILTER, fp_slot, int(sizeof(fp)));
    if (err)
        return fail("SO_ATTACH_FILTER", err);
    const char *v6 = family == AF_INET6 ? "ipv6 send" : "send";
    for (int round = 0; round < 2; round++) {
        bytes data = pattern(300, unsigned(attempt + round));
        test_user::write(ubuf(), data.data(), data.size());
        int n = __sys_sendto(s, ubuf(), data.size(), MSG_DONTWAIT, uaddr(loopback(family, port)), loopback(family, port).len);
        if (n < 0)
            return fail(v6, n);
        bytes ctl;
        o = read_back(r, data.size(), &ctl, round ? "receive unfiltered" : "receive filtered");
        if (o.err || o.dropped)
            return o;
        if (!round) {
            err = __sys_setsockopt(r, SOL_SOCKET, SO_DETACH_FILTER, uint_opt(0), int(sizeof(int)));
            if (err)
                return fail("SO_DETACH_FILTER", err);
        }
    }
    return {};
}

TEST_F(sweep_env, socket_filters_over_ipv4_and_ipv6)
{
    sweep({"filter4", nullptr, [](net *, int attempt) { return filter_op(AF_INET, attempt); }});
    sweep({"filter6", nullptr, [](net *, int attempt) { return filter_op(AF_INET6, attempt); }});
}

// ---- IPv4 options -------------------------------------------------------------------------------------

outcome ip_options_op(int attempt)
{
    fds f;
    int r, s;
    u16 port = u16(45000 + attempt);
    outcome o = pair(f, AF_INET, port, &r, &s);
    if (o.err)
        return o;
    // Record route with room for one address, then the end of the list.
    static const char opt_slot_key = 0; // one placement per test and task
    void *opt_slot = test_user::place_once(&opt_slot_key, 8);
    const u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    test_user::write(opt_slot, rr, sizeof(rr));
    int err = __sys_setsockopt(s, SOL_IP, IP_OPTIONS, opt_slot, int(sizeof(rr)));
    if (err)
        return fail("IP_OPTIONS", err);
    err = set_int(r, SOL_IP, IP_RECVOPTS, 1);
    if (err)
        return fail("IP_RECVOPTS", err);
    bytes data = pattern(400, unsigned(attempt));
    test_user::write(ubuf(), data.data(), data.size());
    int n = __sys_sendto(s, ubuf(), data.size(), MSG_DONTWAIT, uaddr(loopback(AF_INET, port)),
                         loopback(AF_INET, port).len);
    if (n < 0)
        return fail("send", n);
    bytes ctl;
    o = read_back(r, data.size(), &ctl, "receive");
    if (o.err || o.dropped)
        return o;
    if (!has_cmsg(ctl, SOL_IP, IP_RECVOPTS))
        return fail("the options", -EIO);
    return {};
}

TEST_F(sweep_env, ipv4_options_on_a_socket)
{
    sweep({"ip options", nullptr, [](net *, int attempt) { return ip_options_op(attempt); }});
}

} // namespace
